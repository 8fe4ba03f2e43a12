/*
 * Parses JSON text, then decodes the value into Data; a syntax error returns early, prefixed with
 * "status: ".
 */
#include "status/status.h"

#include <boost/json.hpp>

#include "jsonw/decode.h"

namespace kelbo::status {

Result<Data> Decode(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Errorf("status: {}", ec.message());
  return jsonw::Decode<Data>(v, "status");
}

}  // namespace kelbo::status

/*
 * Parses the whole reply into a tree first, so broken JSON is reported before any member is
 * decoded.
 */
#include "status/status.h"

#include "jsonr/decode.h"

namespace kelbo::status {

Result<Data> Decode(std::string_view json) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(json);
  if (!tree) return Errorf("status: {}", tree.error().what);
  return jsonr::Decode<Data>(tree->root(), "status");
}

}  // namespace kelbo::status

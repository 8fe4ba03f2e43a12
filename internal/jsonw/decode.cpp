/*
 * Words the first decoding problem around its quoted key; later ones leave it unchanged.
 */
#include "jsonw/decode.h"

#include "quote/quote.h"

namespace kelbo::jsonw::detail {

bool DecodeState::Bad(std::string_view key, std::string_view what) {
  if (problem.empty()) problem = quote::Quote(key) + " mora biti " + std::string(what);
  return false;
}

}  // namespace kelbo::jsonw::detail

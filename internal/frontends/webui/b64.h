// Base64 without padding, standard and URL-safe alphabets, and random
// tokens in it. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::webui {

std::string B64(std::string_view bytes);     // standard alphabet, no "="
std::string B64Url(std::string_view bytes);  // "-" and "_", no "="
// Decodes the standard alphabet without padding; none on any other
// character or a length that no encoding has.
std::optional<std::string> UnB64(std::string_view text);
// n bytes from the secure random source; an error when it fails.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);
// Lower-case hexadecimal SHA-256 of text.
std::string Sha256Hex(std::string_view text);

}  // namespace kelbo::webui

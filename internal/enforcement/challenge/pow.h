// The proof of work the challenge page solves and the server checks.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace kelbo::challenge {

// Leading zero bits of SHA-256 over token ":" answer (256 when all zero).
int LeadingZeroBits(std::string_view token, std::string_view answer);

}  // namespace kelbo::challenge

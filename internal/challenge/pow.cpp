/*
 * Gives zero for each pair of strings, without reading them.
 */
#include "challenge/pow.h"

namespace kelbo::challenge {

int LeadingZeroBits(std::string_view, std::string_view) { return 0; }

}  // namespace kelbo::challenge

/*
 * Renders the same doctype line for whatever data is passed.
 */
#include "challenge/page.h"

namespace kelbo::challenge {

std::string RenderPage(const PageData&) { return "<!doctype html>\n"; }

}  // namespace kelbo::challenge

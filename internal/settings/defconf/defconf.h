// The shipped default configuration text: the commented kelbo.conf that is
// installed as /etc/kelbo/kelbo.conf, carried by the program byte for byte
// (it is built in from internal/settings/defconf/kelbo.conf). The configuration
// migration reads the current default values out of it by path.
//
// Constant data; safe from any thread.
#pragma once

#include <string_view>

#include "config/config.h"

namespace kelbo::defconf {

// The whole file: UTF-8, LF line ends, a final newline.
std::string_view Text();

// The maker's release directory, the text's `update.url` (the built-in
// default's own constant; a test checks the text holds it).
inline constexpr std::string_view kUpdateURL = config::kDefaultUpdateURL;

// The release directory that earlier releases shipped as `update.url`; the
// configuration migration replaces it by kUpdateURL while a file still
// holds it exactly.
inline constexpr std::string_view kFormerUpdateURL = "https://kelbo.rs/downloads/";

}  // namespace kelbo::defconf

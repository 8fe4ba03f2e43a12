/*
 * Maps a language code to one of two values and returns texts as owned copies, so results outlive
 * the views passed in.
 */
#include "i18n/i18n.h"

#include "strs/strs.h"

namespace kelbo::i18n {

std::string Norm(std::string_view code) {
  return strs::Lower(strs::Trim(code)).starts_with("en") ? "en" : "sr";
}

std::string T(std::string_view, std::string_view text) { return std::string(text); }

std::string Text(std::string_view, std::string_view message) { return std::string(message); }

std::string JSON(std::string_view, std::string_view doc) { return std::string(doc); }

}  // namespace kelbo::i18n

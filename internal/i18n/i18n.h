// The panel's languages: every text of the program is Serbian; the panel
// shows English on request and translates when a text leaves for the
// browser. This build has no English table yet, so every text passes
// through as it is in both languages.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kelbo::i18n {

// "en" when code, trimmed and lower-cased, begins with "en"; else "sr".
std::string Norm(std::string_view code);

// One of the program's own texts (a page's string, a fixed message) in
// the language lang.
std::string T(std::string_view lang, std::string_view text);

// A finished message (an error's sentence, built of the program's texts
// and the separators "; ", " — ", ": ", ", ") in the language lang.
std::string Text(std::string_view lang, std::string_view message);

// A JSON reply with its string values in the language lang.
std::string JSON(std::string_view lang, std::string_view doc);

}  // namespace kelbo::i18n

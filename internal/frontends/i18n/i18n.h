// The panel's languages. Every text of the program is Serbian; the panel
// shows English on request and translates on the server when a text
// leaves for the browser: a page's string through T, a finished message
// through Text, a whole JSON reply through JSON. The only English is the
// built-in pair table (table.h), keyed by the catalogue's texts (msg.h).
//
// A finished message is found whole in the table, recognised by one of the
// table's formats (its pieces translated in turn), or split at the
// separators "; ", " — ", ": ", ", " and translated piece by piece. Texts
// that stay Serbian are appended once each, quoted, to the file named by
// KELBO_I18N_MISSING when it is set.
//
// Thread safety: every function may be called from any thread. The
// tables are built once on the first English call; translations are
// cached (the cache is emptied whole at 20000 entries).
#pragma once

#include <string>
#include <string_view>

#include "msg/msg.h"

namespace kelbo::i18n {

// "en" when code, trimmed and lower-cased, begins with "en"; else "sr".
std::string Norm(std::string_view code);

// One of the program's own texts in lang: in English the table's text for
// format (a format the table lacks is reported and used as it is). Without
// arguments the text is returned unformatted ("%%" stays doubled); with
// them it is formatted as msg::F does.
std::string T(std::string_view lang, std::string_view format);
std::string TFormat(std::string_view lang, std::string_view format, std::initializer_list<msg::Arg> args);
template <typename A, typename... Rest>
std::string T(std::string_view lang, std::string_view format, const A& arg, const Rest&... rest) {
  return TFormat(lang, format, {msg::Arg(arg), msg::Arg(rest)...});
}

// A finished Serbian message in lang; Serbian and "" come back unchanged.
std::string Text(std::string_view lang, std::string_view message);

// A JSON document with its string values in lang, except those under the
// members that hold names, addresses, times and the like (id, ip, path,
// mode...); under "why" every member is translated. Numbers, literals and
// members' names stay as written. A document that does not parse comes
// back unchanged, as does every document in Serbian.
std::string JSON(std::string_view lang, std::string_view doc);

}  // namespace kelbo::i18n

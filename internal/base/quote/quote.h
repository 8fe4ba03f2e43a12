// Quoting of texts inside the system's messages ("%q") and escaping of
// outside text in plain output.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelbo::quote {

// The text in double quotes with backslash escapes, as messages show
// operator-supplied values: \" \\ \n \t (and \a \b \f \r \v), \xNN for a
// byte that is not valid UTF-8, \uNNNN or \UNNNNNNNN for a non-printable
// rune; printable runes (also non-ASCII) stay as they are.
std::string Quote(std::string_view text);

// Outside text inside plain output (a table cell, the rest of a line): what
// Quote escapes is escaped the same way, but no quotes are added and
// backslashes and quote characters stay as they are. A control byte
// (line feed, tab, ESC, NUL, DEL...), a byte that is not valid UTF-8 or
// another non-printable rune can thus neither break a line or a column nor
// drive the terminal; printable text, also non-ASCII, is unchanged.
std::string Escape(std::string_view text);

// Whether Quote leaves the rune as it is (false for invalid runes).
bool IsPrint(char32_t rune);

// A single rune in single quotes with the same escapes ('a', '\n', '\'').
std::string QuoteRune(char32_t rune);

}  // namespace kelbo::quote

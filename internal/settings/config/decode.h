// Strict decoding of JSON with comment lines into described records.
//
// DecodeStrict fills any record described with BOOST_DESCRIBE_STRUCT (the
// configuration and the master's own file alike) over the values it
// already holds, by jsonr's decoder under its kConfig rules
// (jsonr/decode.h): a member the text names is set, a missing one keeps its
// value, a nested object merges member by member, a list replaces the old
// one whole. Keys are the member names less one trailing underscore; a key
// matches exactly or else without regard to ASCII letter case; any other
// key is an error. null empties a list, makes an optional absent, gives a
// Duration 0 and leaves everything else unchanged; a text that is only null
// is refused like any other value that is no object.
//
// A type reads itself from JSON by declaring, in its namespace,
//   Result<void> DecodeJson(const jsonr::Value&, const jsonr::Path&, T&);
// found by argument-dependent lookup (see Duration). Its failure ends the
// decoding and is the one reported.
//
// Pure templates over the caller's record; safe from any thread on
// distinct records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.h"
#include "jsonr/decode.h"
#include "jsonr/reader.h"

namespace kelbo::config {

// The text with comment lines emptied and line numbers kept: a leading
// UTF-8 byte order mark is dropped, every line (split at line feeds, a
// carriage return before the line feed dropped) whose trimmed text starts
// with "#" or "//" becomes empty, and every line ends with one line feed.
// Reading stops before a line that takes more than 4 MiB with its line feed.
std::string StripComments(std::string_view text);

// The first JSON value of a text (comments stripped), read by lines and
// nested at most 64 deep; its values' lines come from a jsonr::Source over
// the same text read by lines.
struct JsonDocument {
  jsonr::Node root;
  // Byte offset just after the value and the blanks after it on its last
  // line (its line feed too).
  size_t end = 0;
};

// Errors: "linija %d: " and the reader's message for a syntax error, with
// the line it stands on; without line number the end of input inside the
// value ("neočekivan kraj JSON teksta") and a text with no value at all
// ("nema JSON vrednosti").
Result<JsonDocument> ReadJson(std::string_view text);

// Strips comments, reads the first JSON value and decodes it into `target`.
// One error is reported, in this order: a line over 4 MiB with its line
// feed ("linija %d: red je duži od 4 MiB (%d bajtova)"); a syntax error;
// an undefined key ("nepoznat ključ %q" with its dotted path, no line) or a
// value of the wrong type ("linija %d: ..."), whichever comes first in the text; any
// failure of a member's own reader (a bad duration) ends the decoding and
// wins over both. Only blank and comment lines may follow the value; other
// text fails with "linija %d: višak teksta posle zatvorene glavne vitičaste
// zagrade". On failure `target` is left as it was.
template <typename T>
Result<void> DecodeStrict(std::string_view text, T& target);

// DecodeStrict that skips keys the record does not define (for readers that
// must find one setting even in a file written for another version).
template <typename T>
Result<void> DecodeLenient(std::string_view text, T& target);

namespace decode_detail {

Result<void> CheckTrailing(std::string_view stripped, size_t end);
// "linija N: red je duži od 4 MiB (B bajtova)" for the first line that
// StripComments would stop before (B counts its line feed).
Result<void> CheckLineLengths(std::string_view text);

template <typename T>
Result<void> DecodeInto(std::string_view text, T& target, const jsonr::Rules& rules) {
  if (Result<void> r = CheckLineLengths(text); !r) return r;
  std::string stripped = StripComments(text);
  Result<JsonDocument> doc = ReadJson(stripped);
  if (!doc) return Fail(doc.error());
  const jsonr::Source source(stripped, true);
  T result = target;
  if (Result<void> r = jsonr::Decode(jsonr::Value(doc->root, source), result, rules); !r) return r;
  if (Result<void> r = CheckTrailing(stripped, doc->end); !r) return r;
  target = std::move(result);
  return Ok();
}

}  // namespace decode_detail

template <typename T>
Result<void> DecodeStrict(std::string_view text, T& target) {
  return decode_detail::DecodeInto(text, target, jsonr::kConfig);
}

template <typename T>
Result<void> DecodeLenient(std::string_view text, T& target) {
  return decode_detail::DecodeInto(text, target, jsonr::kConfigLenient);
}

// The configuration's own decoders are compiled once, in load.cpp: the
// record's decoder is large, and every caller shares that one copy.
struct Config;
extern template Result<void> DecodeStrict<Config>(std::string_view text, Config& target);
extern template Result<void> DecodeLenient<Config>(std::string_view text, Config& target);

}  // namespace kelbo::config

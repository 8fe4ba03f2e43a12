// A JSON reader that knows the line of every value.
//
// Configuration messages point at lines of the file ("linija 7: ..."), so
// the decoder works on this tree instead of a plain JSON DOM. The reader
// reads the first JSON value of a text and says where it ended; what may
// follow is the caller's rule. Objects keep their members in text order,
// duplicates included.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace kelbo::config {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  // 1-based lines of the value's first and last byte.
  int line = 0;
  int end_line = 0;

  bool boolean = false;
  // kInt: a whole number without fraction or exponent that fits int64;
  // kUint: such a number above INT64_MAX. Other numbers are kDouble.
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double double_value = 0;
  // kString: the decoded text; numbers: the text as written.
  std::string text;

  std::vector<JsonMember> members;  // kObject, in text order
  std::vector<JsonValue> elems;     // kArray

  bool is_number() const { return kind == Kind::kInt || kind == Kind::kUint || kind == Kind::kDouble; }
};

struct JsonMember {
  std::string key;  // decoded
  int line = 0;     // line of the key
  JsonValue value;
};

struct JsonDocument {
  JsonValue value;
  // Byte offset in the text just after the value (and any blanks the reader
  // skipped on the value's last line).
  size_t end = 0;
};

// Reads the first JSON value of `text`, nesting at most 64 deep. Errors:
// "linija %d: " and the reader's message for a syntax error, with the line
// it stands on; without line number the end of input inside the value
// ("neočekivan kraj JSON teksta") and a text with no value at all ("nema
// JSON vrednosti").
Result<JsonDocument> ReadJson(std::string_view text);

// How messages name the type of a value: "string", "ceo broj 5",
// "broj 6.5", "true", "null", "lista", "objekat".
std::string DescribeJson(const JsonValue& v);

// The type error of a value at a dotted path (empty for the top value),
// with the line where the value ends: "linija %d: vrednost %s mora biti
// %s, a ne %s".
Error JsonTypeError(const JsonValue& v, std::string_view path, std::string_view want);
// The same text without the line prefix, for callers that add their own
// context in front.
std::string JsonTypeText(const JsonValue& v, std::string_view path, std::string_view want);

}  // namespace kelbo::config

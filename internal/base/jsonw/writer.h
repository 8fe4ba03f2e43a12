// Streaming JSON writer: the one place where the system turns values into
// JSON bytes (events file lines, state files, control replies, --json
// output). The bytes are those peers and stored files already use: compact
// by default, Go-style two-space indentation on request, HTML-safe string
// escapes, shortest round-trip numbers without a needless exponent.
//
// A Writer is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "errs/error.h"

namespace kelbo::jsonw {

struct Options {
  // Members and elements one per line, two spaces per level, ": " after a
  // key; empty objects and arrays stay "{}" and "[]".
  bool indent = false;
  // '<', '>' and '&' in strings as \u003c, \u003e and \u0026.
  bool escape_html = true;
};

class Writer {
 public:
  explicit Writer(Options options = {}) : options_(options) {}

  // Inside an object every value must follow a Key; elsewhere Key is a
  // misuse. Misuse and values JSON cannot hold (NaN, infinities) record an
  // error; writing goes on so the structure stays balanced, but the text is
  // then not to be used.
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Invalid UTF-8 bytes come out as \ufffd; U+2028 and U+2029 always
  // escaped.
  void String(std::string_view text);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  // With the digits of a float, so 0.1f is written as 0.1.
  void Float(float v);
  void Bool(bool v);
  void Null();
  // Already encoded JSON, inserted as it is (not re-indented, not checked).
  void Raw(std::string_view json);

  // Room for n bytes of text in all, so a large document is not copied
  // again and again as it grows.
  void Reserve(std::size_t n) { out_.reserve(n); }

  // The text so far; complete once every Begin has had its End.
  const std::string& str() const { return out_; }
  // Moves the text out; the writer is then spent.
  std::string Take() { return std::move(out_); }

  // True while no error has been recorded, and once one value is complete.
  bool ok() const { return !error_; }
  bool complete() const { return stack_.empty() && values_ > 0; }
  // The first recorded error. Only when !ok().
  const Error& error() const { return *error_; }

 private:
  struct Level {
    bool object;
    int count = 0;          // members or elements written so far
    bool after_key = false;  // an object's key waits for its value
  };

  void BeforeValue();
  void Begin(bool object, char open);
  void End(bool object, char close);
  void NewLine(std::size_t depth);
  void Fail(std::string_view message);
  void AppendString(std::string_view text);

  Options options_;
  std::string out_;
  std::vector<Level> stack_;
  int values_ = 0;  // top-level values written
  std::optional<Error> error_;
};

// The pieces of Writer for encoders that write a fixed shape straight into
// a buffer: text as a JSON string (escapes as Writer::String), and a finite
// number as Writer::Double writes it.
void AppendQuoted(std::string& out, std::string_view text, bool escape_html = true);
void AppendNumber(std::string& out, double v);

// A parsed JSON value, with the members of every object in ascending byte
// order of their keys (the order a value read back and written again must
// have). Numbers keep their parsed kind: integers as integers, doubles by
// the writer's number rules (2.0 is written as 2).
void WriteValue(Writer& w, const boost::json::value& v);
void WriteValue(Writer& w, const boost::json::object& v);
void WriteValue(Writer& w, const boost::json::array& v);

}  // namespace kelbo::jsonw

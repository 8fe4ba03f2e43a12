// The messages of the control socket and their wire form.
//
// Each connection carries one exchange: the client writes one Request, the
// daemon answers with one Response. Each message is one compact JSON text
// followed by a line feed; in strings and inside `data` the characters '<',
// '>' and '&' travel as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029.
//
// Plain values and pure functions; safe from any thread on distinct values.
// A Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "jsonr/decode.h"
#include "jsonw/writer.h"

namespace kelbo::control {

// A JSON value kept as its text, passed through without being decoded.
// Empty text: no value. Decoded messages hold it compact and with the wire's
// escapes; text set by a caller is checked and compacted when it is sent.
struct RawJson {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// One command for the daemon. On the wire every member but `cmd` is left
// out when empty, zero or false. Which members a command reads is the
// dispatcher's business.
struct Request {
  std::string cmd;       // the command word
  std::string subject;   // an address or prefix
  std::string list;      // a list name ("block", "grey", ...)
  std::string duration;  // a span ("1h", "7d", "trajno")
  std::string reason;    // free text stored with a decision
  int64_t limit = 0;     // most items wanted in a listing
  std::string host;      // a site name (WAF exclusions)
  std::string path;      // a URL path (WAF exclusions)
  std::vector<int64_t> rules;  // rule ids (WAF exclusions)
  std::string target;    // a rule target (WAF exclusions)
  std::string mode;      // a mode word
  std::string id;        // an identifier of the item concerned
  bool force = false;    // override a safety refusal
  RawJson data;          // a structured argument
  std::string lang;      // language wanted for texts in the reply
  std::string by;        // "web/" or "whm/" and a user name; empty from the command line
  std::string client;    // the asking person's own address, when known

  friend bool operator==(const Request&, const Request&) = default;
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (cmd, subject, list, duration, reason, limit, host, path, rules, target, mode, id,
                       force, data, lang, by, client))

// The daemon's answer. `ok` is always written; `error` and `data` are left
// out when empty.
struct Response {
  bool ok = false;    // the command succeeded
  std::string error;  // the failure's complete message
  RawJson data;       // the command's result

  friend bool operator==(const Response&, const Response&) = default;
};
BOOST_DESCRIBE_STRUCT(Response, (), (ok, error, data))

// jsonr decoding (found by argument-dependent lookup): the value's text,
// compacted and with the wire's escapes.
Result<void> DecodeJson(const jsonr::Value& v, const jsonr::Path& path, RawJson& out);

// jsonw encodings (found by argument-dependent lookup). RawJson is written
// as its text unchecked; EncodeLine checks it first.
void ToJson(jsonw::Writer& w, const RawJson& v);
void ToJson(jsonw::Writer& w, const Request& v);
void ToJson(jsonw::Writer& w, const Response& v);

// The message as one wire line, line feed included. Fails when `data` is
// not one valid JSON value ("data: ...").
Result<std::string> EncodeLine(const Request& r);

// Who asks: `by` ("web/NAME", "whm/NAME"), or "cli" when it is empty.
std::string Actor(const Request& r);
Result<std::string> EncodeLine(const Response& r);

// Decodes one JSON text (as a Reader collects it) into a message. Members
// the record does not define are ignored, null leaves a member empty, and
// of a repeated key the last wins. A text that is no object, or a member of
// the wrong type, is an error naming the byte:
// "na bajtu 12: \"limit\" mora biti ceo broj".
Result<Request> DecodeRequest(std::string_view json);
Result<Response> DecodeResponse(std::string_view json);

// Collects one JSON value from a byte stream fed in pieces. Once the value
// is complete the bytes after it are not taken.
class Reader {
 public:
  // The value (with the blanks around it) may take at most max_bytes.
  explicit Reader(size_t max_bytes);
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Takes the next bytes of the stream. True once the value is complete.
  // Errors: "neispravan JSON na bajtu %d", "poruka je duža od %d bajtova".
  Result<bool> Feed(std::string_view bytes);

  // The stream has ended. Completes a value that runs to the end (a bare
  // number); else "veza zatvorena pre poruke" when nothing but blanks came,
  // "nepotpun JSON (veza zatvorena posle %d bajtova)" for a part of one.
  Result<void> End();

  bool done() const { return done_; }
  // The value's bytes. Only once done().
  std::string_view text() const { return text_; }

 private:
  struct Parser;  // a validating parser that builds nothing

  size_t max_;
  std::unique_ptr<Parser> parser_;
  std::string text_;
  bool done_ = false;
};

}  // namespace kelbo::control

// The JSON reader every reader of JSON text in kelbo builds on: the
// configuration loader and editor, the control messages, the state files,
// the feeds and the listings of nft (decode.h turns its trees into values).
//
// Read takes the first JSON value of a text and gives a tree of where every
// value and key stands in it (byte offsets), keys decoded; what a value
// means, which line an offset is on and, unless Options::whole says, what
// may follow the value are the caller's business. A failure is a code and
// the offset it was found at (with the parser's own words under the strict
// grammar), so that each caller words its own message.
//
// Two grammars. Strict reading is RFC 8259 as Boost.JSON's parser checks it
// (escapes, control characters, number range), and a failure stands where
// that parser stops; only bytes that are no UTF-8 are taken inside strings,
// as the configuration editor takes them, and decode to U+FFFD. Loose
// reading is the configuration editor's: a string is any bytes up to its
// closing quote on one line, a backslash taking the next byte whatever it
// is, and only keys must decode.
//
// Pure functions and plain values; safe from any thread. A Validator is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace kelbo::jsonr {

enum class Kind : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

struct Member;

struct Node {
  Node() = default;
  Node(Kind k, size_t first);
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  // Takes the tree apart on a stack of its own: a deep one would take a
  // frame per level.
  ~Node();

  Kind kind = Kind::kNull;
  // Offsets of the value's first byte and of the byte after its last.
  size_t start = 0;
  size_t end = 0;
  std::vector<Member> members;  // kObject, in text order, duplicates kept
  std::vector<Node> elems;      // kArray, in text order

  // The value's bytes in the text it was read from.
  std::string_view bytes(std::string_view text) const { return text.substr(start, end - start); }
};

struct Member {
  std::string key;       // decoded
  size_t key_start = 0;  // offset of the key's opening quote
  size_t key_end = 0;    // offset just after its closing quote
  Node value;
};

// Defined once Member is complete: clang needs its destructor here.
inline Node::Node(Kind k, size_t first) : kind(k), start(first) {}

enum class Fault : uint8_t {
  // Strict reading, as the parser words them.
  kSyntax,      // any other breach of the grammar
  kBadEscape,   // a \u escape that is no UTF-16 code unit or pair
  kExponent,    // a number whose exponent overflows
  kIncomplete,  // the text ends inside the value (or before it)
  kExtraData,   // Options::whole: a byte other than a blank after the value
  // Both readings: nesting deeper than Options::max_depth.
  kTooDeep,
  // Loose reading.
  kEnd,               // the text ends where a value should begin
  kBadChar,           // a byte that begins no value
  kLineFeedInString,  // a raw line feed before the closing quote
  kOpenString,        // the text ends inside a string
  kBadNumber,         // a run of number bytes that is no JSON number
  kBadLiteral,        // neither true, false nor null
  kKeyExpected,       // no opening quote where a key should begin
  kBadKey,            // a key that is no valid JSON string
  kColonExpected,     // no ':' after a key
  kOpenObject,        // the text ends inside an object
  kCommaOrBrace,      // neither ',' nor '}' after a member
  kOpenArray,         // the text ends inside an array
  kCommaOrBracket,    // neither ',' nor ']' after an element
};

struct Failure {
  Fault fault = Fault::kSyntax;
  // Strict: where the parser stopped (the text's size for kIncomplete).
  // Loose: where the reader stood: at the offending byte; just after the
  // run for kBadNumber and after the key for kBadKey; at the literal's first
  // byte for kBadLiteral; before the blanks in front of a value too deep.
  // kExtraData: at the first byte after the value that is no blank.
  size_t offset = 0;
  std::string key;  // kColonExpected: the decoded key before it
  // Strict: the parser's own words for the fault ("syntax error",
  // "incomplete JSON", "extra data", ...), as Boost.JSON's parse reports it.
  std::string what;
};

struct Options {
  bool strict = true;
  // Strict: containers nested at most this deep. Loose: a value inside
  // more than this many containers fails.
  size_t max_depth = 64;
  // Strict: hand the text to the parser one line at a time. Where the
  // parser stops on a bad \u escape depends on how much of the text it
  // holds, and the configuration's messages are those of reading by lines.
  bool by_lines = false;
  // Strict: nothing but blanks may follow the value, as Boost.JSON's parse
  // takes a text.
  bool whole = false;
  // Strict: the text is already known to be valid JSON (bytes that a
  // Validator took, cut at value boundaries), so the parser's check is
  // left out and only the tree is built. For no other text: what the tree
  // of an invalid one holds is not defined.
  bool checked = false;
};

struct Document {
  Node root;
  size_t end = 0;  // just after the root value
};

// Reads the first JSON value of `text`, skipping blanks (space, tab, line
// feed, carriage return) before it.
tl::expected<Document, Failure> Read(std::string_view text, const Options& options = {});

// The text of a JSON string's bytes, quotes included (blanks around them
// may stand too), or nullopt when they are not one valid JSON string. Each
// byte that begins no valid UTF-8 sequence (a lone 0xFF, a sequence cut
// short, an overlong form, an encoded surrogate) becomes U+FFFD, so the
// text is always valid UTF-8.
std::optional<std::string> DecodeString(std::string_view quoted);

// How many bytes at the start of the text inside a JSON string's quotes
// are their own text: ASCII, neither a control character, a quote nor a
// backslash. All of them for most strings.
size_t PlainLength(std::string_view inner);

// The JSON number at the start of `text` as the strict reader's parser
// decodes it: a whole number without fraction or exponent as int64_t, or
// as uint64_t above INT64_MAX; every other number as double. The bytes
// after the number are not read, but the parser rounds some long numbers
// differently by how many follow in its buffer: to get the value it gave
// while reading, pass the number with the rest of what it held (the line,
// when reading by lines, or the rest of the text with `more` false when
// reading it whole). nullopt when `text` begins with no number.
using Number = std::variant<int64_t, uint64_t, double>;
std::optional<Number> DecodeNumber(std::string_view text, bool more = true);

// Checks one JSON value of a stream fed in pieces, under the strict
// grammar, without building anything.
class Validator {
 public:
  explicit Validator(size_t max_depth);
  ~Validator();
  Validator(Validator&&) noexcept;
  Validator& operator=(Validator&&) noexcept;

  // Takes the next bytes; `more` says whether others follow. Gives how many
  // it took: once the value is complete (done()) the bytes after it are not
  // taken, but for blanks the parser may have skipped. A failure's offset
  // counts from the start of these bytes.
  tl::expected<size_t, Failure> Write(std::string_view bytes, bool more);

  bool done() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace kelbo::jsonr

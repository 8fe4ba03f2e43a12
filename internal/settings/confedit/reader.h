// The editor's JSON reader: it records where every value begins and ends
// in the text, so an edit can replace exactly the bytes of one value or
// insert one member into one object. Built on jsonr::Read under its loose
// grammar. Used by the editor only.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confedit/path.h"
#include "errs/error.h"

namespace kelbo::confedit {

struct Member;

// One parsed value.
struct Node {
  // '{' object, '[' array, '"' string, '0' number, 't' true, 'f' false,
  // 'n' null.
  char kind = 0;
  // Offsets of the value's first byte and of the byte after its last.
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<Member> members;  // objects, in text order; duplicates kept
  std::vector<Node> elems;      // arrays, in text order

  // The value of the last member with this key (a later duplicate wins, as
  // for the configuration loader); null when there is none or this is no
  // object.
  const Member* member(std::string_view key) const;

  // Follows one step: a key step as member(); a selector step gives the
  // first element that is an object whose last member named Field is a
  // string decoding exactly to Value. Null when nothing matches.
  const Node* step(std::string_view text, const Step& s) const;
};

struct Member {
  std::string key;           // decoded
  std::size_t keyStart = 0;  // offset of the key's opening quote
  Node val;
};

// A copy of the text in which every comment line (its text, trimmed,
// begins with "#" or "//") is blanked up to its line feed, carriage return
// included, and a leading byte-order mark is blanked too. Offsets and line
// numbers stay those of the text.
std::string mask(std::string_view text);

// Reads the masked text: one object and nothing after it but white space.
// Errors: "linija N: " and the reader's message, or "konfiguracija nije
// JSON objekat".
Result<Node> parse(std::string_view masked);

// The text of a JSON string's bytes (quotes included), or nullopt when they
// are not a valid JSON string.
std::optional<std::string> decodeString(std::string_view quoted);

}  // namespace kelbo::confedit

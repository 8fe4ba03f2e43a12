// The Serbian-to-English pair table, made from the catalogue's rows
// (internal/base/msg/texts.def). Exposed for the tests that hold the table and
// the catalogue together.
//
// Thread safety: constant data.
#pragma once

#include <span>
#include <string_view>

namespace kelbo::i18n {

enum class Origin {
  kListed,        // a text of the panel's own lists, English ours unless told
  kToldInWords,   // in those lists by what it says; the words are ours
  kOurs,          // outside those lists: another message that reaches the panel
};

struct Pair {
  std::string_view sr;  // a catalogue text: plain or a format (%s, %d, %q)
  std::string_view en;  // with the same verbs in the same order
  Origin origin;
};

// Every pair, the listed ones first in their lists' order.
std::span<const Pair> Pairs();

}  // namespace kelbo::i18n

// Route: one control word as a part of the daemon serves it, bound to the
// object that serves it. Each part of the daemon that serves words lists
// them (`Words`, each taken from its descriptor with control::W of
// control/words.h) and binds them (`Routes`); the daemon's registry finds
// the route of each request.
//
// A Route is a plain value; its handler follows the rules of Handler
// (concurrent calls, each on a thread of its own).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "control/handler.h"

namespace kelbo::control {

// A control word and what the dispatcher must know of it: the part of its
// descriptor the dispatcher reads.
struct Word {
  std::string_view word;
  // Serves every word that begins with `word` ("waf_", "update_").
  bool prefix = false;
  // Changes state: logged when the WHM plug-in sent it.
  bool changes = false;

  friend bool operator==(const Word&, const Word&) = default;
};

struct Route {
  Word word;
  Handler handle;
};

// The entry of `rows` that serves cmd: an exact word first, then a prefix.
// Null when none does. `Row` has `word` (a Word) or is a Word.
template <typename Row>
const Row* FindServing(std::span<const Row> rows, std::string_view cmd) {
  auto word = [](const Row& r) -> const Word& {
    if constexpr (std::is_same_v<Row, Word>) {
      return r;
    } else {
      return r.word;
    }
  };
  for (const Row& r : rows) {
    if (!word(r).prefix && word(r).word == cmd) return &r;
  }
  for (const Row& r : rows) {
    if (word(r).prefix && cmd.starts_with(word(r).word)) return &r;
  }
  return nullptr;
}

}  // namespace kelbo::control

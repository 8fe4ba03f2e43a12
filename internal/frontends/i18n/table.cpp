#include "i18n/table.h"

#include "msg/msg.h"

namespace kelbo::i18n {

std::span<const Pair> Pairs() {
  static constexpr Pair kPairs[] = {
#define KELBO_TEXT(name, sr, en) {msg::name, en, Origin::kListed},
#define KELBO_TEXT_TOLD(name, sr, en) {msg::name, en, Origin::kToldInWords},
#define KELBO_TEXT_OURS(name, sr, en) {msg::name, en, Origin::kOurs},
#include "msg/texts.def"
  };
  return kPairs;
}

}  // namespace kelbo::i18n

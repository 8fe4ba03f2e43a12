// Fuzz target: control requests as a local user's client writes them. The
// bytes go through the Reader in pieces of the size the first byte names
// and, once a value is complete, through DecodeRequest; a decoded request
// must encode and decode back to itself. The whole input is also decoded
// as a request and as a response directly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/message.h"

namespace {

using namespace kelbo::control;

void Roundtrip(const Request& r) {
  auto line = EncodeLine(r);
  if (!line) std::abort();
  std::string_view text(*line);
  if (text.empty() || text.back() != '\n') std::abort();
  text.remove_suffix(1);
  auto again = DecodeRequest(text);
  if (!again || !(*again == r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Reader reader(4096);
  bool done = false;
  for (size_t at = 0; at < in.size() && !done; at += piece) {
    auto fed = reader.Feed(in.substr(at, piece));
    if (!fed) return 0;
    done = *fed;
  }
  if (!done && !reader.End()) return 0;
  if (auto r = DecodeRequest(reader.text())) Roundtrip(*r);

  if (auto r = DecodeRequest(in)) Roundtrip(*r);
  if (auto r = DecodeResponse(in)) {
    if (!EncodeLine(*r)) std::abort();
  }
  return 0;
}

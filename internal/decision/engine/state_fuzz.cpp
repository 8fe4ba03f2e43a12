// Fuzz target: state.json as the engine reads it at start-up (a file cut by
// a crash, or written by hand). What decodes must encode, and its encoding
// must decode to the same text again; the proxied entries must make an
// l7.txt. Read in pieces (of a size the input's first byte picks), it must
// give what it gives read whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/state.h"

using namespace kelbo::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = DecodeState(in);

  StateFile pieces;
  struct Sink : StateSink {
    StateFile& f;
    explicit Sink(StateFile& file) : f(file) {}
    void Restart(Table t) override {
      if (t == Table::kEntries) f.entries.clear();
      if (t == Table::kOffenses) f.offenses.clear();
      if (t == Table::kAllow) f.allow.clear();
      if (t == Table::kPassed) f.passed.clear();
    }
    void AddEntry(Entry e) override { f.entries.push_back(std::move(e)); }
    void AddOffense(const kelbo::ipx::Prefix& p, std::vector<int64_t> t) override { f.offenses.emplace_back(p, t); }
    void AddAllow(AllowEntry a) override { f.allow.push_back(std::move(a)); }
    void AddPassed(const kelbo::ipx::Prefix& p, kelbo::timex::Time t) override { f.passed.emplace_back(p, t); }
  } sink(pieces);
  StateReader reader(sink);
  const size_t piece = size > 0 ? data[0] % 16 + 1 : 1;
  std::string failed;
  for (size_t at = 0; at < in.size() && failed.empty(); at += piece) {
    if (auto r = reader.Write(in.substr(at, piece)); !r) failed = r.error().message();
  }
  kelbo::timex::Time saved;
  if (failed.empty()) {
    if (auto r = reader.Finish()) {
      saved = *r;
    } else {
      failed = r.error().message();
    }
  }
  if (failed.empty() != s.has_value()) std::abort();
  if (!s) {
    if (failed != s.error().message()) std::abort();
    return 0;
  }
  pieces.saved = saved;

  std::vector<const Entry*> proxied;
  for (const Entry& e : s->entries) proxied.push_back(&e);
  (void)L7Text(proxied);

  auto text = EncodeState(*s);
  if (!text) return 0;  // a value JSON cannot hold
  auto again = DecodeState(*text);
  if (!again) std::abort();
  auto text2 = EncodeState(*again);
  if (!text2 || *text2 != *text) std::abort();
  auto text3 = EncodeState(pieces);
  if (!text3 || *text3 != *text) std::abort();
  return 0;
}

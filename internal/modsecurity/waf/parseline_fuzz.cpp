// Fuzz target: one line of a web server's error log, which anyone who can
// make the web server log a request shapes. An accepted line always has a
// rule id, keeps every cap, a lower-case host, and valid UTF-8 wherever the
// line was valid UTF-8: a cap never cuts a character in two. The hand-made
// tag scanner finds exactly the fields that the tag pattern finds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "quote/utf8.h"
#include "waf/internal.h"
#include "waf/logline.h"

using namespace kelbo::waf;

namespace {

constexpr size_t kEllipsis = 3;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A value runs to the first `"]` followed by what ends a field; the
  // pattern consumes that ending, so each search starts after the `"]`.
  static const RE2 tag(R"re(\[([a-z_]+) "((?:[^"\\]|\\.|")*?)"\](?: \[|, client: |, referer: |$))re");
  re2::StringPiece m[3];
  size_t start = 0, pos = 0;
  std::string_view n, v;
  for (;;) {
    const bool a = start <= in.size() && tag.Match(re2::StringPiece(in.data(), in.size()), start, in.size(),
                                                   RE2::UNANCHORED, m, 3);
    const bool b = nextTag(in, &pos, &n, &v);
    Check(a == b);
    if (!a) break;
    Check(n.data() == m[1].data() && n.size() == m[1].size() && v.data() == m[2].data() && v.size() == m[2].size());
    start = static_cast<size_t>(m[2].data() - in.data()) + m[2].size() + 2;
  }

  LogLine l;
  if (!ParseLine(in, &l)) {
    Check(l == LogLine{});
    return 0;
  }
  Check(l.Hit.ID > 0);
  Check(l.Engine == "apache" || l.Engine == "nginx" || l.Engine == "litespeed");
  // Only an nginx line may name its client ambiguously, and then has none.
  Check((l.Client.valid() || l.Engine == "nginx") && !l.Client.Is4In6());
  Check(l.Hit.Msg.size() <= 200 + kEllipsis && l.URI.size() <= 1000 + kEllipsis &&
        l.Hit.Data.size() <= 300 + kEllipsis && l.Host.size() <= 255 + kEllipsis &&
        l.UniqueID.size() <= 64 + kEllipsis && l.Hit.Target.size() <= 120 + kEllipsis);
  Check(l.Hit.Tags.size() <= 12);
  for (const auto& t : l.Hit.Tags) Check(t.size() <= 80 + kEllipsis);
  for (char c : l.Host) Check(c < 'A' || c > 'Z');
  if (kelbo::quote::IsValidUTF8(in)) {
    for (const auto* s : {&l.Hit.Msg, &l.URI, &l.Hit.Data, &l.Host, &l.UniqueID, &l.Hit.Target, &l.Hit.Severity}) {
      Check(kelbo::quote::IsValidUTF8(*s));
    }
    for (const auto& t : l.Hit.Tags) Check(kelbo::quote::IsValidUTF8(t));
  }
  return 0;
}

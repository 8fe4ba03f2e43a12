// Fuzz target: system-log lines, whose text a remote attacker partly
// writes (a user name in a failed SSH login), through every log rule of the
// shipped configuration. Each input is a file's worth of lines handed to
// fresh watchers, so that rates build up within one input only.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/decode.h"
#include "defconf/defconf.h"
#include "logwatch/logwatch.h"
#include "report/report.h"

using namespace kelbo;

namespace {

class Discard : public report::Reporter {
 public:
  void Report(report::Event) override {}
};

// The shipped rules, every one of them on, with the lowest limits so that
// inputs reach the firing path.
const config::Config& Shipped() {
  static const config::Config cfg = [] {
    config::Config c = config::Default();
    if (!config::DecodeStrict(defconf::Text(), c)) std::abort();
    for (config::LogRule& r : c.log_rules) {
      r.enabled = true;
      r.limit = 1;
    }
    c.allow_files.clear();
    c.proxy_files.clear();
    if (!c.Validate()) std::abort();
    if (c.log_rules.empty()) std::abort();
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const config::Config& cfg = Shipped();
  Discard rep;
  auto watchers = logwatch::Group(logwatch::Compile(cfg), cfg, &rep, nullptr);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  int64_t now_ms = 1765792800000;  // 2025-12-15 10:00 UTC
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    for (auto& w : watchers) w->Line(line, now_ms);
    now_ms += 1000;
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  for (auto& w : watchers) w->GC(now_ms + int64_t{86400} * 1000);
  return 0;
}

// Fuzz target: request records through a processor with the shipped HTTP
// rules, as the sockets and the access-log follower hand them over. Every
// line of the input is taken as a native record (Apache's pipe, "#drops"
// lines included), as an nginx syslog datagram and as an access-log line;
// a fresh processor per input keeps rates within one input.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "config/decode.h"
#include "defconf/defconf.h"
#include "httpin/processor.h"
#include "report/report.h"

using namespace kelbo;

namespace {

class Discard : public report::Reporter {
 public:
  void Report(report::Event) override {}
};

// The shipped rules, every one of them on, with the lowest limits so that
// short inputs reach the firing path.
const config::Config& Shipped() {
  static const config::Config cfg = [] {
    config::Config c = config::Default();
    if (!config::DecodeStrict(defconf::Text(), c)) std::abort();
    for (config::HTTPRule& r : c.http_rules) {
      r.enabled = true;
      r.limit = 1;
    }
    c.allow_files.clear();
    c.proxy_files.clear();
    if (!c.Validate()) std::abort();
    if (c.http_rules.empty()) std::abort();
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const config::Config& cfg = Shipped();
  auto stats = httpin::NewStats();
  auto proc = httpin::NewProcessor(cfg, std::make_shared<Discard>(), stats);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  int64_t now_ms = 1765792800000;  // 2025-12-15 10:00 UTC
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    proc->Native(stats->Apache, line, now_ms);
    proc->Syslog(stats->Nginx, line, now_ms);
    proc->Combined(stats->Files, line, "example.com", now_ms);
    now_ms += 100;
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  (void)proc->RuleStats();
  proc->GC(now_ms + int64_t{86400} * 1000);
  return 0;
}

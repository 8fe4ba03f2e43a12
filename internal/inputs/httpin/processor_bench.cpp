// The whole web-request path on one core: record parsing, path
// normalisation, the shipped HTTP rules and their window tables, as the
// HTTP and nginx sockets drive it. The traffic is a busy shared host's:
// mostly page and asset GETs answered 200 or 304, some logins and XML-RPC
// posts, scanners collecting 404s, a tenth of it through Cloudflare, from
// 100,000 clients (a tenth of them IPv6, each in its own /64).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/decode.h"
#include "httpin/processor.h"

namespace kelbo::httpin {
namespace {

constexpr int64_t kBase = 1797328800000;  // 2026-12-15T10:00:00Z
constexpr int kClients = 100000;
constexpr size_t kLines = 1 << 18;
// The simulated clock: a busy host at 5,000 requests per second, with the
// socket's GC every 10 s of that clock.
constexpr int64_t kPerMS = 5;
constexpr int64_t kGCEvery = 10000 * kPerMS;

// The source tree, for the shipped kelbo.conf and proxy list: this package
// may not link the default-configuration package, and the installed file is
// that text byte for byte.
std::filesystem::path Root() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path(); }

std::optional<std::string> ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped configuration, its proxy list read from the source tree,
// validated: the rules exactly as a fresh install runs them.
struct Loaded {
  std::optional<config::Config> cfg;
  std::string error;
};

const Loaded& DefaultConfig() {
  static const Loaded loaded = [] {
    Loaded l;
    const std::filesystem::path conf = Root() / "internal/settings/defconf/kelbo.conf";
    std::optional<std::string> text = ReadText(conf);
    if (!text) {
      l.error = "cannot read " + conf.string();
      return l;
    }
    config::Config c = config::Default();
    if (Result<void> r = config::DecodeStrict(*text, c); !r) {
      l.error = r.error().message();
      return l;
    }
    c.proxy_files = {(Root() / "packaging/proxies/cloudflare.txt").string()};
    if (Result<void> r = c.Validate(); !r) {
      l.error = r.error().message();
      return l;
    }
    l.cfg = std::move(c);
    return l;
  }();
  return loaded;
}

// Counts what fires, like the engine without its work.
class CountingReporter : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    benchmark::DoNotOptimize(ev);
    n_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Count() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> n_{0};
};

std::string ClientText(int i) {
  if (i % 10 == 9) {
    // Spread over the 2001:db8::/32 documentation range, one /64 each.
    return fmt::format("2001:db8:{:x}:{:x}::{:x}", (i >> 8) & 0xffff, (i * 2654435761u) & 0xffff, 1 + i % 300);
  }
  // 198.18.0.0/15, the benchmarking range: 131,072 addresses.
  const uint32_t v = static_cast<uint32_t>(i) % 131072;
  return fmt::format("198.{}.{}.{}", 18 + (v >> 16), (v >> 8) & 0xff, v & 0xff);
}

struct Req {
  const char* method;
  std::string path;  // with any query
  int status;
};

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "WordPress/6.7.1; https://shop.example",
    "curl/8.5.0",
    "python-requests/2.32.3",
    "-",
};

// Scanners: a few hundred addresses asking for what no visitor asks for.
const char* const kProbes[] = {"/.env",         "/wp-config.php.bak", "/phpmyadmin/index.php", "/.git/config",
                               "/admin/login",  "/backup.zip",        "/old/wp-admin/",        "/vendor/phpunit/",
                               "/cgi-bin/luci", "/solr/admin/info",   "/boaform/admin",        "/api/.env"};

Req Pick(std::mt19937& rng, bool scanner) {
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<int> item(0, 499);
  const int r = pct(rng);
  if (scanner) return {"GET", kProbes[item(rng) % 12], r < 3 ? 403 : 404};
  const int ok = r % 5 == 0 ? 304 : 200;
  if (r < 30) {
    static const char* const kPages[] = {"/", "/blog/", "/kontakt/", "/shop/", "/category/vesti/"};
    return {"GET", kPages[r % 5], ok == 304 ? 200 : ok};
  }
  if (r < 52) {
    const int k = item(rng);
    switch (k % 6) {
      case 0:
        return {"GET", fmt::format("/blog/{}/{:02d}/clanak-{}/", 2020 + k % 6, 1 + k % 12, k), ok};
      case 1:
        return {"GET", fmt::format("/shop/proizvod-{}/", k), ok};
      case 2:
        return {"GET", fmt::format("/index.php?page_id={}", k), 200};
      case 3:
        return {"GET", fmt::format("/?s=pretraga+{}&post_type=product", k), 200};
      case 4:
        return {"GET", fmt::format("/pretraga/caf%C3%A9-{}", k), 200};
      default:
        return {"HEAD", fmt::format("/feed/?paged={}", k % 20), 200};
    }
  }
  if (r < 85) {
    const int k = item(rng);
    switch (k % 7) {
      case 0:
        return {"GET", "/wp-content/themes/astra/style.min.css?ver=4.8.1", ok};
      case 1:
        return {"GET", fmt::format("/wp-content/uploads/2024/{:02d}/slika-{}.jpg", 1 + k % 12, k), ok};
      case 2:
        return {"GET", fmt::format("/static/js/app.{:x}.js", k * 7919), ok};
      case 3:
        return {"GET", "/favicon.ico", ok};
      case 4:
        return {"GET", fmt::format("/wp-content/uploads/2023/11/baner-{}.webp", k), ok};
      case 5:
        return {"GET", "/wp-includes/js/jquery/jquery.min.js?ver=3.7.1", ok};
      default:
        return {"GET", "//assets/./fonts/inter.woff2", ok};
    }
  }
  if (r < 90) return {"POST", "/wp-admin/admin-ajax.php", 200};
  if (r < 93) return {"POST", "/wp-login.php", r % 2 == 0 ? 200 : 302};
  if (r < 94) return {"POST", "/xmlrpc.php", 200};
  if (r < 95) return {"GET", "/zasticeno/", 401};
  if (r < 97) return {"GET", fmt::format("/stara-stranica-{}", item(rng)), 404};
  if (r < 98) return {"POST", "/cart/?add-to-cart=42", 302};
  return {"GET", "/wp-json/wp/v2/posts?per_page=10", 200};
}

// kLines records. The first kClients lines give every client one request;
// after that 70% of the requests come from a fifth of the clients.
std::vector<std::string> Traffic(bool nginx) {
  std::mt19937 rng(20261215);
  std::vector<int> who(kLines);
  for (int i = 0; i < kClients; ++i) who[i] = i;
  std::uniform_int_distribution<int> all(0, kClients - 1);
  std::uniform_int_distribution<int> heavy(0, kClients / 5 - 1);
  std::uniform_int_distribution<int> pct(0, 99);
  for (size_t i = kClients; i < kLines; ++i) who[i] = pct(rng) < 70 ? heavy(rng) : all(rng);
  std::shuffle(who.begin(), who.end(), rng);

  const std::string prefix = nginx ? "<190>Dec 15 10:00:00 kelbo: " : "";
  std::vector<std::string> out;
  out.reserve(kLines);
  for (size_t i = 0; i < kLines; ++i) {
    const int c = who[i];
    const std::string client = ClientText(c);
    // Cloudflare's 173.245.48.0/20 in front of every tenth client.
    const std::string peer = c % 10 == 3 ? fmt::format("173.245.{}.{}", 48 + c % 16, 1 + c % 250) : client;
    const bool scanner = c % 500 == 7;
    const Req q = Pick(rng, scanner);
    static const char* const kHosts[] = {"shop.example", "www.shop.example", "Blog.Example.RS", "kafana.example",
                                         "mail.example.net"};
    const std::string vhost =
        c % 7 == 0 ? kHosts[c % 5] : fmt::format("sajt{}.example{}", c % 97, c % 3 == 0 ? ".rs" : ".com");
    const char* ua = kAgents[(c + (q.status == 404 ? 7 : 0)) % 10];
    if (nginx) {
      out.push_back(fmt::format("{}{}.{:03d}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", prefix, kBase / 1000 + i / 5000, i % 1000,
                                peer, client, vhost, q.method, q.path, q.status, ua));
    } else {
      const size_t at = q.path.find('?');
      const std::string path = q.path.substr(0, at);
      const std::string query = at == std::string::npos ? "" : q.path.substr(at);
      out.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", kBase / 1000 + i / 5000, peer, client, vhost,
                                q.method, path, q.status, ua, query));
    }
  }
  return out;
}

const std::vector<std::string>& NativeTraffic() {
  static const std::vector<std::string> lines = Traffic(false);
  return lines;
}

const std::vector<std::string>& NginxTraffic() {
  static const std::vector<std::string> lines = Traffic(true);
  return lines;
}

// Feeds the lines round and round, first once untimed so that the tables
// hold their steady-state keys.
template <typename Feed>
void Run(benchmark::State& state, const std::vector<std::string>& lines, Source& (*src)(Stats&), Feed feed) {
  const Loaded& loaded = DefaultConfig();
  if (!loaded.cfg) {
    state.SkipWithError(loaded.error.c_str());
    return;
  }
  auto rep = std::make_shared<CountingReporter>();
  std::shared_ptr<Processor> proc = NewProcessor(*loaded.cfg, rep, nullptr);
  Source& s = src(*proc->stats());
  int64_t n = 0;
  auto step = [&](const std::string& line) {
    const int64_t now = kBase + n / kPerMS;
    feed(*proc, s, line, now);
    if (++n % kGCEvery == 0) proc->GC(now);
  };
  for (const std::string& line : lines) step(line);
  const uint64_t warm_events = rep->Count();

  size_t i = 0;
  for (auto _ : state) {
    step(lines[i]);
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());

  proc->GC(kBase + n / kPerMS);
  int64_t tracked = 0;
  uint64_t evicted = 0;
  for (const RuleStat& r : proc->RuleStats()) {
    tracked += r.tracked;
    evicted += r.evicted_keys;
  }
  state.counters["events"] = static_cast<double>(rep->Count() - warm_events);
  state.counters["tracked_keys"] = static_cast<double>(tracked);
  state.counters["evicted_keys"] = static_cast<double>(evicted);
  state.counters["bad_lines"] = static_cast<double>(s.BadLines.load());
}

// The HTTP socket: one native record per line from logpipe.
void BM_ProcessorNative(benchmark::State& state) {
  Run(state, NativeTraffic(), [](Stats& st) -> Source& { return st.Apache; },
      [](Processor& p, Source& s, const std::string& line, int64_t now) { p.Native(s, line, now); });
}
BENCHMARK(BM_ProcessorNative);

// The nginx socket: syslog-framed records, the query still in the path.
void BM_ProcessorSyslog(benchmark::State& state) {
  Run(state, NginxTraffic(), [](Stats& st) -> Source& { return st.Nginx; },
      [](Processor& p, Source& s, const std::string& line, int64_t now) { p.Syslog(s, line, now); });
}
BENCHMARK(BM_ProcessorSyslog);

}  // namespace
}  // namespace kelbo::httpin

/*
 * Measures how fast the httpin parsers get through log lines, in the Apache, nginx and access-log
 * forms. The input lines are built before the timed loop, so string building is not counted, and
 * each iteration takes one line, wrapping round at the end of the set. One Request is reused for a
 * whole run, so its strings keep their buffers from line to line, as Clear allows.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "httpin/parse.h"

namespace kelbo::httpin {
namespace {

// Mixed traffic from many clients, so that address parsing and the paths
// vary as they do on a busy server.
std::vector<std::string> Records(const std::string& prefix, bool nginx) {
  static const char* kPaths[] = {"/",
                                 "/wp-login.php",
                                 "/xmlrpc.php?rsd",
                                 "/shop/cart/?add-to-cart=42",
                                 "/a//b/../c/%2e%2e/d",
                                 "/static/app.js?v=3"};
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    const std::string client = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    const std::string path = kPaths[i % 6];
    // The nginx form has eight fields with the query still in the target, and its peer and client
    // differ, so Parse reads two addresses per line. The other form repeats the client as peer,
    // which takes Parse's equal-text shortcut, and carries the query as a ninth field, empty when
    // the path has none.
    if (nginx) {
      out.push_back(prefix + "1765783926.517\t127.0.0.1\t" + client + "\tshop.example\tGET\t" +
                    path + "\t200\tMozilla/5.0 (X11; Linux x86_64) Firefox/133.0");
    } else {
      const size_t q = path.find('?');
      out.push_back(prefix + "1765783926\t" + client + "\t" + client + "\tshop.example\tGET\t" +
                    path.substr(0, q) + "\t200\tMozilla/5.0 (X11; Linux x86_64) Firefox/133.0\t" +
                    (q == std::string::npos ? "" : path.substr(q)));
    }
  }
  return out;
}

void BM_ParseApache(benchmark::State& state) {
  const std::vector<std::string> lines = Records("", false);
  Request req;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Parse(lines[i++ % lines.size()], &req));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseApache);

// The nginx socket's work per datagram: framing, record, query split and
// normalisation.
void BM_NginxDatagram(benchmark::State& state) {
  const std::vector<std::string> lines = Records("<190>Dec 15 08:32:06 kelbo: ", true);
  Request req;
  size_t i = 0;
  for (auto _ : state) {
    std::optional<std::string_view> payload = StripSyslog(lines[i++ % lines.size()]);
    if (payload && Parse(*payload, &req)) {
      const size_t q = req.URI.find('?');
      // The query is copied out first because the view points into req.URI, which the next
      // assignment replaces.
      req.Query.assign(q == std::string::npos ? std::string_view()
                                              : std::string_view(req.URI).substr(q + 1));
      req.URI = NormalizePath(req.URI);
    }
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NginxDatagram);

void BM_ParseCombined(benchmark::State& state) {
  // The first token fails as an address at its first byte, so each line takes the vhost branch and
  // parses the second token.
  std::vector<std::string> lines;
  for (int i = 0; i < 4096; ++i) {
    lines.push_back("shop.example:443 198.51." + std::to_string(i / 256) + "." +
                    std::to_string(i % 256) +
                    " - - [15/Dec/2026:08:32:06 +0100] \"GET /wp-login.php?x=1 HTTP/1.1\" 200 "
                    "5120 \"https://shop.example/\" \"Mozilla/5.0 (X11; Linux x86_64)\"");
  }
  Request req;
  LogTime at;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseCombined(lines[i++ % lines.size()], &req, &at));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCombined);

}  // namespace
}  // namespace kelbo::httpin

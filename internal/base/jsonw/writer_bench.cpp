/*
 * Measures two loads with Google Benchmark: encoding a filled struct through Encode, and writing
 * one string dense with escapes through Writer. The first reports throughput in bytes produced and
 * the second in bytes taken in, so the two rates are not directly comparable.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/describe/class.hpp>

#include "jsonw/encode.h"
#include "jsonw/writer.h"

namespace {

// The shape of one events line: about a dozen text and number members.
struct Line {
  std::string action;
  double count;
  std::optional<bool> enforced;
  std::optional<std::string> expires;
  std::string ip;
  std::optional<std::string> line;
  std::optional<std::string> method;
  std::optional<std::int64_t> offense;
  std::string rule;
  std::string source;
  std::optional<std::int64_t> status;
  std::string subject;
  std::string time;
  std::optional<std::string> ua;
  std::optional<std::string> uri;
  std::optional<std::string> vhost;
};
// Reflection sees just the members named here, so a field added to the struct has to be added to
// this list too.
BOOST_DESCRIBE_STRUCT(Line, (), (action, count, enforced, expires, ip, line, method, offense, rule,
                                 source, status, subject, time, ua, uri, vhost))

Line Sample() {
  // Every optional is set, so no member is empty, and the line and uri texts hold '<', '>' and '&'
  // to bring in the escaping path.
  return Line{
      .action = "block",
      .count = 2.5,
      .enforced = true,
      .expires = "2026-12-15T10:00:00Z",
      .ip = "203.0.113.7",
      .line = R"(203.0.113.7 - - [15/Dec/2026:09:00:00 +0100] "GET /wp-login.php?a=<x>&b=1 HTTP/1.1" 404 512)",
      .method = "GET",
      .offense = 3,
      .rule = "wp-login",
      .source = "apache",
      .status = 404,
      .subject = "203.0.113.7",
      .time = "2026-12-15T09:00:00Z",
      .ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",
      .uri = "/wp-login.php?a=<x>&b=1",
      .vhost = "primer.rs",
  };
}

void BM_EncodeEventLine(benchmark::State& state) {
  const Line line = Sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = kelbo::jsonw::Encode(line);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeEventLine);

void BM_StringEscapeHeavy(benchmark::State& state) {
  // The seven bytes in the middle take the HTML, short-escape and invalid UTF-8 branches; the
  // 200-byte runs on both sides are copied in bulk. The whole input is 407 bytes.
  const std::string text(std::string(200, 'a') + "<&>\"\\\n\xff" + std::string(200, 'z'));
  for (auto _ : state) {
    // A new writer each time, since a second top-level value would record an error. The growth of
    // its buffer is therefore part of the measured time.
    kelbo::jsonw::Writer w;
    w.String(text);
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StringEscapeHeavy);

}  // namespace

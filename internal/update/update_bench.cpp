// A 20 MB release package on this server: its download over file://, the
// signature check over the mapped file and the extraction. Each reports
// the growth of the resident set over the run (rss_growth_MB).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "files/files.h"
#include "update/package.h"
#include "update/sign.h"
#include "update/source.h"

namespace kelbo::update {
namespace {

// Scans for the resident-set line and parses what follows its six-character tag: atol skips the
// padding and stops at the unit, so "VmRSS:   20480 kB" gives 20480. Without such a line the
// result is 0.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The release directory, made once: a program of 20 MB that does not
// compress, the package and its signature.
struct Fixture {
  std::string dir, rel, key;
  Fixture() {
    char tmpl[] = "/tmp/kelbo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    rel = dir + "/rel";
    std::string pkg = dir + "/stage/kelbo-0.9.4";
    std::system(("mkdir -p '" + pkg + "' '" + rel + "'").c_str());
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(1);
    std::string blob(20 << 20, '\0');
    // 20 << 20 is 20971520 bytes, a multiple of 8, so the eight-byte steps fill the whole blob.
    for (size_t i = 0; i + 8 <= blob.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&blob[i], &v, 8);
    }
    // Both streams are temporaries that close at the end of their statement, so the data is
    // written out before tar reads it.
    std::ofstream(pkg + "/kelbo") << blob;
    std::ofstream(pkg + "/install.sh") << "#!/bin/bash\n";
    // The last 32 bytes of the DER public key are the raw Ed25519 key; base64 -w0 adds no newline,
    // so k.pub can be used as read.
    const std::string cmd = "cd '" + dir + "' && openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null && "
                            "openssl pkey -in k.pem -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > k.pub && "
                            "tar -C stage -czf rel/kelbo.tar.gz kelbo-0.9.4 && "
                            "openssl pkeyutl -sign -inkey k.pem -rawin -in rel/kelbo.tar.gz | base64 -w0 > "
                            "rel/kelbo.tar.gz.sig && echo 0.9.4 > rel/version.txt";
    if (std::system(cmd.c_str()) != 0) std::abort();
    key = *files::Read(dir + "/k.pub");
  }
  ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Built on the first call. Each benchmark calls it ahead of its first memory reading and its loop,
// so the set-up is not timed.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_DownloadFile(benchmark::State& state) {
  Source src("file://" + F().rel);
  const long before = RSSKiB();
  for (auto _ : state) {
    // The target lies under the fixture's directory and is removed with it at exit.
    auto p = src.Download({}, F().dir + "/updates", Release{.version = "0.9.4"});
    if (!p) state.SkipWithError(p.error().message().c_str());
  }
  // From KiB to MB: growth from 10240 to 12288 gives 2.0, and a set that shrank gives a negative
  // number.
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond);

void BM_VerifySignature(benchmark::State& state) {
  Source src("file://" + F().rel);
  const std::string pkg = F().rel + "/kelbo.tar.gz";
  const long before = RSSKiB();
  for (auto _ : state) {
    auto r = VerifyPackage({}, src, "kelbo.tar.gz", pkg, {F().key});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond);

void BM_Extract(benchmark::State& state) {
  const std::string pkg = F().rel + "/kelbo.tar.gz";
  const long before = RSSKiB();
  for (auto _ : state) {
    auto r = Extract(pkg, F().dir + "/out");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["rss_growth_MB"] = static_cast<double>(RSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::update

// A botnet flood replayed through Report with a fixed clock: the events file
// and the log lines it leaves must stay byte for byte those of the fixture
// files, so work on the decision path cannot change what operators and their
// tools read. KELBO_UPDATE_GOLDEN=1 rewrites the fixtures after an intended
// change of the output.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;

// Small deterministic generator, so the flood is the same on every machine.
struct Lcg {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
};

report::Event Offender(uint32_t n) {
  report::Event ev;
  if (n % 7 == 3) {
    ev.addr = ipx::Addr::V6(0x20010db800000000ull | (uint64_t{n} << 16), 0x1000 + n);
  } else {
    ev.addr = ipx::Addr::V4(0x0A000000u + n * 37);
  }
  ev.proxied = n % 13 == 5;
  ev.action = n % 5 == 2 ? report::List::grey : report::List::block;
  ev.duration = n % 11 == 4 ? 0ns : std::chrono::nanoseconds(std::chrono::minutes(30 + n % 90));
  if (n % 3 == 0) {
    ev.source = "http";
    ev.rule = n % 2 ? "wp_login" : "xmlrpc";
    ev.count = 10.0 + n % 40 + 0.25;
    ev.vhost = "site" + std::to_string(n % 9) + ".example";
    ev.method = n % 2 ? "POST" : "GET";
    ev.uri = n % 2 ? "/wp-login.php" : "/xmlrpc.php?x=<\"" + std::to_string(n) + "\">";
    ev.ua = "Mozilla/5.0 bot" + std::to_string(n % 17);
    ev.status = n % 2 ? 200 : 403;
  } else {
    ev.source = "log";
    ev.rule = "sshd";
    ev.count = 5 + n % 3;
    ev.line = "Failed password for root from host" + std::to_string(n) + " port 22 ssh2";
  }
  return ev;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FloodTest : public testing::EngineFixture {};

TEST_F(FloodTest, EventsFileAndLogStayTheSame) {
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"10.0.1.0/24"};
  Engine& e = Started(testing::Validated(cfg));

  // One new offender in four, the rest repeats of earlier ones; 20 ms apart,
  // so the safety limit holds some and the minute turns over.
  Lcg rng;
  uint32_t offenders = 0;
  for (int i = 0; i < 4000; ++i) {
    uint32_t n = (i % 4 == 0 || offenders == 0) ? offenders++ : rng.Next() % offenders;
    report::Event ev = Offender(n);
    if (i % 97 == 50) ev.addr = ipx::Addr::V4(0x7F000001u);
    e.Report(std::move(ev));
    Advance(20ms);
  }
  Flush();

  std::ostringstream log;
  for (const std::string& line : LogLines()) log << line;
  const std::string events = Slurp(events_path_);
  ASSERT_FALSE(events.empty());

  const char* dir = std::getenv("KELBO_TESTDATA");
  ASSERT_NE(dir, nullptr) << "KELBO_TESTDATA is not set";
  const std::string want_events = std::string(dir) + "/flood-events.log";
  const std::string want_log = std::string(dir) + "/flood-log.txt";
  if (std::getenv("KELBO_UPDATE_GOLDEN")) {
    std::ofstream(want_events, std::ios::binary) << events;
    std::ofstream(want_log, std::ios::binary) << log.str();
  }
  // Compared line by line first, so a failure names the first line that moved.
  std::istringstream got_in(events), want_in(Slurp(want_events));
  std::string got_line, want_line;
  for (int n = 1;; ++n) {
    bool g = static_cast<bool>(std::getline(got_in, got_line));
    bool w = static_cast<bool>(std::getline(want_in, want_line));
    ASSERT_EQ(g, w) << "events file length differs at line " << n;
    if (!g) break;
    ASSERT_EQ(got_line, want_line) << "events line " << n;
  }
  EXPECT_EQ(events, Slurp(want_events));
  EXPECT_EQ(log.str(), Slurp(want_log));
}

}  // namespace
}  // namespace kelbo::engine

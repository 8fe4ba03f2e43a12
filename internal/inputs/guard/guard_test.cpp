/*
 * Runs the guard over a real engine, with the firewall, the challenge server, the clocks and the
 * socket listings replaced by ones the tests control. The fixture builds the engine and then the
 * guard on one shared configuration pointer, which the guard's callback reads, so SetConfig alone
 * changes what the guard sees while Reload also passes it through the engine and the guard. Only
 * the last test starts the guard's loop thread; the others call its methods or Tick directly. The
 * engine still applies reported entries from a thread of its own, so tests wait for those writes.
 */
#include "guard/guard.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "testkit/testkit.h"

namespace kelbo::guard {
namespace {

using namespace std::chrono_literals;

// A and P dereference the parse result unchecked, so they are for valid literals only. P also
// takes a bare address, which stands for that single host.
ipx::Addr A(std::string_view s) { return *ipx::ParseAddr(s); }
ipx::Prefix P(std::string_view s) { return *ipx::ParsePrefix(s); }

// Dry that can write a table without the network part, fail an offender
// read and count the guard's calls.
class Backend : public fw::Dry {
 public:
  // Atomic because the engine calls the backend from its own thread while a test sets flags and
  // reads counts.
  std::atomic<bool> reduced{false};
  std::atomic<bool> fail_offenders{false};
  std::atomic<bool> fail_init{false};
  std::atomic<bool> fail_apply_once{false};
  std::atomic<int> applies{0};
  std::atomic<int> offender_reads{0};
  std::atomic<int> port_writes{0};

  Result<std::vector<std::string>> Init(const fw::Spec& spec) override {
    if (fail_init) return Fail(Error("init nije uspeo"));
    auto r = fw::Dry::Init(spec);
    // The Dry write is complete either way; the returned warning alone is what makes the engine's
    // NetInTable false. A real Dry failure is passed on unchanged.
    if (!r || !reduced) return r;
    return std::vector<std::string>{std::string(fw::kNoNetWarning) + " (kernel bez podrške)"};
  }
  Result<void> Offenders(fw::OffenderMap* out) override {
    ++offender_reads;
    // The read comes before the failure, so out is filled even when an error is returned, like a
    // listing that broke off partway.
    auto r = fw::Dry::Offenders(out);
    if (fail_offenders) return Fail(Error("nft: exit status 1: net_scan6 ne postoji"));
    return r;
  }
  Result<void> Apply(const std::vector<fw::Op>& ops) override {
    ++applies;
    // exchange takes and clears the flag in one step, so exactly one call fails. The refused
    // operations never reach Dry, and its Has stays false for them.
    if (fail_apply_once.exchange(false)) return Fail(Error("nft: exit status 1: Could not process rule"));
    return fw::Dry::Apply(ops);
  }
  Result<void> SetOpenPorts(const std::vector<int>& ports) override {
    ++port_writes;
    return fw::Dry::SetOpenPorts(ports);
  }
};

// What one fake challenge server saw; outlives the server.
struct ServerRecord {
  challenge::Options started_with;
  std::vector<challenge::Options> updates;
  bool closed = false;
};

// Keeps the ports it was started with; Update only records the options. Everything observed goes
// to the shared record, which a test can still read after the guard has destroyed the server.
class FakeServer : public challenge::Server {
 public:
  FakeServer(challenge::Options o, std::shared_ptr<ServerRecord> rec)
      : http_(o.http_port), https_(o.https_port), rec_(std::move(rec)) {
    // The ports were copied in the initialiser list, before o is moved from here.
    rec_->started_with = std::move(o);
  }
  void Update(challenge::Options o) override { rec_->updates.push_back(std::move(o)); }
  void Close() override { rec_->closed = true; }
  challenge::Stats GetStats() const override {
    // All five figures differ, so a counter taken from the wrong field would show.
    return {.served = 5, .passed = 2, .failed = 1, .flooded = 0, .cert_files = 3};
  }
  int64_t http_port() const override { return http_; }
  int64_t https_port() const override { return https_; }

 private:
  int64_t http_, https_;
  std::shared_ptr<ServerRecord> rec_;
};

// The dry backend also means that the challenge server is asked for ordinary, not transparent,
// sockets.
config::Config BaseConfig() {
  config::Config c = config::Default();
  c.mode = "enforce";
  c.bot_verify.enabled = false;
  c.state_dir = "";
  c.firewall.backend = "dry";
  auto r = c.Validate();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return c;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(BaseConfig()); }
  // The guard is stopped and destroyed before the engine it points to is stopped. The null checks
  // cover a Build that failed an assertion before both objects existed.
  void TearDown() override {
    if (guard_) guard_->Stop();
    guard_.reset();
    if (eng_) eng_->Stop();
  }

  void Build(config::Config c) {
    SetConfig(std::move(c));
    eng_ = std::make_unique<engine::Engine>(*cfg_.load(), backend_, nullptr, log_.logger());
    // The engine and the guard share one wall clock that stands still, so tests can compare expiry
    // times exactly, as Wall() plus the term.
    eng_->SetClock([this] { return Wall(); });
    // A fixed own address keeps the results independent of the machine the test runs on.
    eng_->SetLocalSource([] { return std::vector<ipx::Prefix>{P("192.0.2.1")}; });
    ASSERT_TRUE(eng_->Start().has_value());
    Guard::Deps deps{.config = [this] { return cfg_.load(); },
                     .log = &log_.logger(),
                     .backend = &backend_,
                     .eng = eng_.get()};
    deps.start_server = [this](challenge::Options o) -> Result<std::unique_ptr<challenge::Server>> {
      // Checked on each call, so a test can switch failure on and off under a living guard. A
      // failed start adds no record, which makes servers_.size() the number of successful starts.
      if (fail_start_) return Fail(Error("captcha port 8541: address already in use"));
      servers_.push_back(std::make_shared<ServerRecord>());
      return std::unique_ptr<challenge::Server>(std::make_unique<FakeServer>(std::move(o), servers_.back()));
    };
    deps.steady_now = [this] { return steady_; };
    deps.wall_now = [this] { return Wall(); };
    // Neither file exists until a test writes it, and a missing listing is skipped, so by default
    // no port is listening.
    deps.tcp_listings = {dir_.Path("tcp"), dir_.Path("tcp6")};
    guard_ = std::make_unique<Guard>(std::move(deps));
  }

  // Swaps only the shared pointer. The guard sees the change at its next read; the engine keeps
  // its old settings until Reload.
  void SetConfig(config::Config c) {
    auto r = c.Validate();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    cfg_.store(std::make_shared<const config::Config>(std::move(c)));
  }
  // Puts cfg in force as a reload would.
  void Reload(config::Config c) {
    SetConfig(std::move(c));
    ASSERT_TRUE(eng_->Reload(*cfg_.load()).has_value());
    guard_->Reload(*cfg_.load());
  }
  config::Config Current() const { return *cfg_.load(); }

  // Compares whole prefixes, so an IPv6 network must be given with its length. The result is a
  // copy of that moment; later changes need a new call.
  std::optional<engine::Entry> EntryOf(std::string_view addr) {
    for (const engine::Entry& e : eng_->List("")) {
      if (e.subject == P(addr)) return e;
    }
    return std::nullopt;
  }

  testkit::TempDir dir_{"kelbo-guard"};
  testkit::CapturedLog log_;
  // Declared before the engine and the guard, which refer to it, so it is destroyed after them.
  Backend backend_;
  std::atomic<std::shared_ptr<const config::Config>> cfg_;
  std::atomic<int64_t> wall_ns_{int64_t{1797328800} * 1000000000};  // 2026-12-15 10:00 UTC
  timex::Time Wall() const { return timex::Time::FromUnixNanos(wall_ns_.load()); }
  // Not atomic, unlike the wall clock: tests move it only while no guard loop is running.
  Schedule::TimePoint steady_{};
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::shared_ptr<ServerRecord>> servers_;
  bool fail_start_ = false;
};

// The expected open ports for a configuration whose grey ports add nothing of their own:
// Fixed({9090}) is 80, 443, the 24 service ports and 9090, 27 in all.
std::vector<int> Fixed(std::vector<int> extra) {
  std::vector<int> out = {80, 443};
  out.insert(out.end(), std::begin(kServicePorts), std::end(kServicePorts));
  out.insert(out.end(), extra.begin(), extra.end());
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST_F(GuardTest, OpenPortsOnceEachAndSorted) {
  config::Config c = Current();
  c.firewall.grey_ports = {8080, 80, 22, 443};
  SetConfig(c);
  // 22 comes from three sources (service, grey and listening) and 3306 is listed twice, yet each
  // may appear once.
  const std::vector<int> open = guard_->OpenPortsAt(Wall(), {3306, 22, 3306});
  EXPECT_EQ(open, Fixed({3306, 8080}));
  // 80 and 443, the 24 service ports, then 3306 and 8080: 28. The grey ports 80, 22 and 443 add
  // nothing new.
  EXPECT_EQ(open.size(), 2u + 24u + 2u);
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
}

TEST_F(GuardTest, OpenPortsForgetAfterADay) {
  const timex::Time ten = Wall();  // 10:00
  struct Step {
    const char* when;
    std::chrono::nanoseconds at;  // after the first 10:00
    std::vector<int> listening;
    bool has_9999;
  };
  // Port 9999 is seen only in the first step. At exactly 24 h it is still kept, so the limit is
  // inclusive. An empty list forgets nothing, even after five days, because it may mean that the
  // listings could not be read; the first non-empty list after that drops the port.
  const Step steps[] = {
      {"10:00, listening", 0s, {9999}, true},
      {"next day 09:59, others listen", 23h + 59min, {22}, true},
      {"next day 10:00, others listen", 24h, {22}, true},
      {"next day 10:00 and a bit, nothing readable", 24h + 1s, {}, true},
      {"five days later, nothing readable", 5 * 24h, {}, true},
      {"five days later, others listen", 5 * 24h + 1s, {3306}, false},
  };
  // The steps share one guard and its port memory, so their order matters.
  for (const Step& s : steps) {
    const std::vector<int> open = guard_->OpenPortsAt(ten.Add(s.at), s.listening);
    EXPECT_EQ(std::count(open.begin(), open.end(), 9999) == 1, s.has_9999) << s.when;
  }
  // The other remembered ports stay until their own day is over.
  const std::vector<int> open = guard_->OpenPortsAt(ten.Add(5 * 24h + 2s), {3306});
  EXPECT_EQ(std::count(open.begin(), open.end(), 22), 1);
  // 9999 is gone and 22 is a service port anyway, so 3306 is the only addition to the fixed ports.
  EXPECT_EQ(open, Fixed({3306}));
}

// A port counts when its line has at least four fields, the fourth is exactly 0A, and the text
// after the first colon of the second field is a hexadecimal number from 1 to 65535. A line that
// breaks a rule is skipped without ending the reading: 9000, on the last line, is still found.
TEST_F(GuardTest, ListeningPortsFromOddListings) {
  std::ofstream tcp(dir_.Path("tcp"));
  // The ports are hexadecimal: 0050 is 80, 0CEA is 3306, 0016 is 22 and 2328 is 9000. The first
  // line of a listing is skipped as its header.
  tcp << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      << "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"  // 80
      << "   1: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2\n"  // 3306
      << "   2: 0100007F:1F90 0100007F:D2C4 01 00000000:00000000 00:00000000 00000000     0        0 3\n"  // established
      << "\n"
      << "   3: 00000000:0016\t00000000:0000\t0A\n"  // tabs, exactly four fields: 22
      << "   4: 00000000:0019 00000000:0000 0a\n"    // lower-case state: not listening
      << "   5: 00000000:0000 00000000:0000 0A\n"    // port 0
      << "   6: 00000000:-0050 00000000:0000 0A\n"   // negative
      << "   7: 00000000:FFFFFFFFFF 00000000:0000 0A\n"  // beyond 32 bits
      << "   8: 00000000:10000 00000000:0000 0A\n"   // 65536: no port
      << "   9: 000000000050 00000000:0000 0A\n"     // no colon
      << "  10: 00000000:ZZ 00000000:0000 0A\n"      // not hexadecimal
      << "  11: 00000000: 00000000:0000 0A\n"        // nothing after the colon
      << "  12: 00000000:01BB 00000000:0000\n"       // three fields
      << "  13: 00000000:1F90:1 00000000:0000 0A\n"  // cut at the first colon only: garbage after
      << "  14: 00000000:2328 00000000:0000 0A";     // 9000, no final line feed
  tcp.close();
  std::ofstream tcp6(dir_.Path("tcp6"));
  // The middle line exceeds kMaxLine and ends the reading of this file. Port 443 before it is
  // kept; 1F91 (8081) on it and 1F92 (8082) after it are not reported.
  tcp6 << "  sl  local_address                         remote_address                        st\n"
       << "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A\n"  // 443
       << "   1: 00000000000000000000000000000000:1F91 " << std::string(kMaxLine, 'x') << " 0A\n"  // too long
       << "   2: 00000000000000000000000000000000:1F92 00000000000000000000000000000000:0000 0A\n";  // not read
  tcp6.close();
  std::vector<int> ports = guard_->ListeningPorts();
  // ListeningPorts promises no order, so the result is sorted for the comparison.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<int>{22, 80, 443, 3306, 9000}));

  // A header alone, a missing file and an empty file give nothing.
  std::ofstream(dir_.Path("tcp")) << "   0: 00000000:0050 00000000:0000 0A\n";  // the header line is skipped
  std::filesystem::remove(dir_.Path("tcp6"));
  EXPECT_TRUE(guard_->ListeningPorts().empty());
  std::ofstream(dir_.Path("tcp")).close();
  EXPECT_TRUE(guard_->ListeningPorts().empty());
}

TEST_F(GuardTest, RefreshPortsGoesToTheEngineAndTheFirewall) {
  // Hexadecimal 2382 is 9090. The word "header" fills the first line, which is never read as a
  // socket.
  std::ofstream(dir_.Path("tcp")) << "header\n   0: 00000000:2382 00000000:0000 0A\n";  // 9090
  guard_->RefreshPorts();
  EXPECT_EQ(backend_.open_ports(), Fixed({9090}));
  // Exactly one, so starting the engine made no separate port write.
  EXPECT_EQ(backend_.port_writes.load(), 1);
  guard_->RefreshPorts();
  EXPECT_EQ(backend_.port_writes.load(), 1) << "an unchanged list is not written again";
}

// Each row's set name picks its own setting, which gives the list and the term of the entry, and
// the name itself becomes the entry's rule. An unknown name still makes an entry, a permanent
// block.
TEST_F(GuardTest, OffendersBecomeNetDecisions) {
  config::Config c = Current();
  c.network.syn = {"grey", 15min};
  c.network.conn = {"grey", 20min};
  c.network.scan = {"block", 1h};
  Reload(c);
  struct Row {
    const char* set;
    const char* addr;
    report::List list;
    std::chrono::nanoseconds term;  // zero: permanent
  };
  // The terms differ between the three settings, so an entry made from the wrong one would fail on
  // its expiry.
  const Row rows[] = {
      {"net_syn", "198.51.100.1", report::List::grey, 15min},
      {"net_syn", "198.51.100.2", report::List::grey, 15min},
      {"net_conn", "198.51.100.3", report::List::grey, 20min},
      {"net_scan", "2001:db8:5::", report::List::block, 1h},
      // Only the three names have a setting: the empty one.
      {"net_other", "198.51.100.9", report::List::block, 0s},
  };
  for (const Row& r : rows) backend_.AddOffender(r.set, A(r.addr));
  guard_->ReadOffenders();
  for (const Row& r : rows) {
    std::string subject = r.addr;
    // An IPv6 offender is decided on as its /64 network, not as a single address.
    if (subject.find(':') != std::string::npos) subject += "/64";
    auto e = EntryOf(subject);
    ASSERT_TRUE(e.has_value()) << r.set << " " << r.addr;
    EXPECT_EQ(e->source, "net");
    EXPECT_EQ(e->rule, r.set);
    EXPECT_EQ(e->list, r.list) << r.addr;
    if (r.term == 0s) {
      EXPECT_TRUE(e->expires.IsZero()) << r.addr;
    } else {
      EXPECT_EQ(e->expires, Wall().Add(r.term)) << r.addr;
    }
  }
  EXPECT_EQ(eng_->stats().Reports.load(), 5u);

  // Network protection off: the lists are not even read.
  c.network.enabled = false;
  Reload(c);
  const int reads = backend_.offender_reads;
  // This offender stays in the backend unread and becomes the subject of the failed read further
  // down.
  backend_.AddOffender("net_syn", A("198.51.100.20"));
  guard_->ReadOffenders();
  EXPECT_EQ(backend_.offender_reads.load(), reads);
  EXPECT_FALSE(EntryOf("198.51.100.20").has_value());

  // A failed read is a debug line; what it read still counts.
  c.network.enabled = true;
  Reload(c);
  // The fake fills the map before it fails, so the error comes together with usable offenders.
  backend_.fail_offenders = true;
  guard_->ReadOffenders();
  EXPECT_TRUE(EntryOf("198.51.100.20").has_value());
  EXPECT_EQ(log_.Count("level=DEBUG msg=\"mrežni prekršioci\" err=\"nft: exit status 1: net_scan6 ne postoji\""), 1u);
}

// A table written without the network part has no offender or open-port
// sets: one warning, no reads and no port writes until a whole-table write
// brings the part back.
TEST_F(GuardTest, ReducedTableWithoutNetworkPart) {
  // Set before Reload, because the engine learns that the network part is missing from the result
  // of that whole-table write.
  backend_.reduced = true;
  Reload(Current());
  ASSERT_FALSE(eng_->NetInTable());
  // The baselines are taken after the reload, so only the passes below are counted.
  const int reads = backend_.offender_reads;
  const int writes = backend_.port_writes;
  backend_.AddOffender("net_syn", A("198.51.100.1"));
  std::ofstream(dir_.Path("tcp")) << "header\n   0: 00000000:2382 00000000:0000 0A\n";  // 9090
  for (int i = 0; i < 3; ++i) {
    guard_->ReadOffenders();
    guard_->RefreshPorts();
  }
  EXPECT_EQ(backend_.offender_reads.load(), reads);
  EXPECT_EQ(backend_.port_writes.load(), writes);
  const std::string warning = "mrežna zaštita nije u firewall tabeli; prekršioci se ne čitaju do sledećeg upisa cele tabele";
  EXPECT_EQ(log_.Count(warning), 1u);
  EXPECT_EQ(log_.Count("otvoreni portovi"), 0u);

  // The table comes back whole: the waiting offender is read, the ports
  // went in with the table.
  backend_.reduced = false;
  Reload(Current());
  // RefreshPorts ran only while the part was missing, yet 9090 is here: the engine kept the list
  // it was given and wrote it with the table.
  EXPECT_EQ(backend_.open_ports(), Fixed({9090}));
  guard_->ReadOffenders();
  EXPECT_EQ(backend_.offender_reads.load(), reads + 1);
  EXPECT_TRUE(EntryOf("198.51.100.1").has_value());

  // Lost again: warned again, once.
  backend_.reduced = true;
  Reload(Current());
  guard_->ReadOffenders();
  guard_->ReadOffenders();
  EXPECT_EQ(log_.Count(warning), 2u);
}

TEST_F(GuardTest, ChallengeServerLife) {
  config::Config c = Current();
  c.challenge.enabled = true;
  c.challenge.difficulty = 12;
  c.challenge.contact = "admin@example.com";
  // ApplyChallenge works from the configuration passed in, so these changes need not go through
  // SetConfig.
  guard_->ApplyChallenge(c);
  ASSERT_EQ(servers_.size(), 1u);
  EXPECT_EQ(servers_[0]->started_with.difficulty, 12);
  EXPECT_EQ(servers_[0]->started_with.contact, "admin@example.com");
  EXPECT_EQ(servers_[0]->started_with.http_port, 8541);
  EXPECT_FALSE(servers_[0]->started_with.transparent) << "dry backend: ordinary sockets";
  // 8541 and 8542 are the default ports, and the 3 certificates are the fake's cert_files.
  EXPECT_EQ(log_.Count("level=INFO msg=\"captcha server\" http=8541 https=8542 sertifikata=3"), 1u);
  auto stats = guard_->ChallengeStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->served, 5u);
  EXPECT_EQ(stats->cert_files, 3);

  // Each change is made to the same c, so the settings add up from step to step. The update count
  // belongs to the newest server and starts again at 0 with every new one.
  struct Step {
    const char* what;
    std::function<void(config::Config&)> change;
    size_t servers;  // started so far
    size_t updates;  // of the newest server
    bool running;
  };
  // Traced: one server gets an update; each port change closes it and starts another, giving
  // servers 2 and 3; an unchanged configuration still sends server 3 an update; disabling closes
  // it without a start; enabling starts server 4.
  const Step steps[] = {
      {"difficulty, globs, contact, flood limit: in place",
       [](config::Config& x) {
         x.challenge.difficulty = 14;
         x.challenge.cert_globs = {"/etc/ssl/*.pem"};
         x.challenge.contact = "";
         x.challenge.flood_limit = 50;
       },
       1, 1, true},
      {"https port: a new server", [](config::Config& x) { x.challenge.https_port = 9443; }, 2, 0, true},
      {"http port: a new server", [](config::Config& x) { x.challenge.http_port = 9080; }, 3, 0, true},
      {"nothing changed: in place", [](config::Config&) {}, 3, 1, true},
      {"disabled", [](config::Config& x) { x.challenge.enabled = false; }, 3, 1, false},
      {"enabled again", [](config::Config& x) { x.challenge.enabled = true; }, 4, 0, true},
  };
  for (const Step& s : steps) {
    s.change(c);
    guard_->ApplyChallenge(c);
    ASSERT_EQ(servers_.size(), s.servers) << s.what;
    EXPECT_EQ(servers_.back()->updates.size(), s.updates) << s.what;
    EXPECT_EQ(servers_.back()->closed, !s.running) << s.what;
    // Every server but the newest must be closed, so two are never left running together.
    for (size_t i = 0; i + 1 < servers_.size(); ++i) EXPECT_TRUE(servers_[i]->closed) << s.what << " server " << i;
    EXPECT_EQ(guard_->ChallengeStats().has_value(), s.running) << s.what;
  }
  EXPECT_EQ(servers_[0]->updates.at(0).difficulty, 14);
  EXPECT_EQ(servers_[0]->updates.at(0).cert_globs, (std::vector<std::string>{"/etc/ssl/*.pem"}));
  EXPECT_EQ(servers_[0]->updates.at(0).flood_limit, 50);
  EXPECT_EQ(servers_[1]->started_with.https_port, 9443);

  // A failed start leaves no server; the next reload tries again.
  fail_start_ = true;
  // The new port forces a replacement. The old server is closed before the start is tried, so a
  // failed start leaves none running.
  c.challenge.http_port = 7080;
  guard_->ApplyChallenge(c);
  EXPECT_TRUE(servers_.back()->closed);
  EXPECT_FALSE(guard_->ChallengeStats().has_value());
  // The port in this text is the fake's fixed message, not the configured 7080.
  EXPECT_EQ(log_.Count("level=ERROR msg=\"captcha server nije pokrenut; greylistovane adrese ne dobijaju stranicu, "
                       "njihov web saobraćaj se odbacuje\" err=\"captcha port 8541: address already in use\""),
            1u);
  fail_start_ = false;
  // The same configuration again: with no server running, applying it is a fresh start.
  guard_->ApplyChallenge(c);
  EXPECT_TRUE(guard_->ChallengeStats().has_value());
  guard_->Close();
  EXPECT_TRUE(servers_.back()->closed);
  EXPECT_FALSE(guard_->ChallengeStats().has_value());
}

TEST_F(GuardTest, ChallengeCallbacksReachTheEngine) {
  config::Config c = Current();
  c.challenge.flood = {"block", 2h};
  SetConfig(c);
  // o is built while the flood setting is a two-hour block; its callbacks are used further down,
  // after that setting has changed.
  challenge::Options o = guard_->ChallengeOptions(c);
  c.firewall.backend = "nft";
  // Only the backend name differs from the options above, and it alone turns transparent on.
  EXPECT_TRUE(guard_->ChallengeOptions(c).transparent);

  // A pass only for a diverted client.
  eng_->Report(report::Event{.source = "http", .rule = "r", .addr = A("198.51.100.7"), .action = report::List::grey,
                             .duration = 10min});
  // The result has two layers: an error would mean that the pass failed, while false is the
  // ordinary answer for an address that is not on the grey list.
  auto passed = o.pass(A("198.51.100.7"));
  ASSERT_TRUE(passed.has_value());
  EXPECT_TRUE(*passed);
  passed = o.pass(A("198.51.100.8"));
  ASSERT_TRUE(passed.has_value());
  EXPECT_FALSE(*passed);

  // The flood setting of the moment.
  c.challenge.flood = {"grey", 30min};
  SetConfig(c);
  // The entry is grey for 30 minutes although o was built earlier, so the callback reads the
  // configuration when it is called.
  o.flood(A("203.0.113.5"));
  auto e = EntryOf("203.0.113.5");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, "challenge");
  EXPECT_EQ(e->rule, "challenge_flood");
  EXPECT_EQ(e->list, report::List::grey);
  EXPECT_EQ(e->expires, Wall().Add(30min));
}

// The loop's turns on a clock the test moves: nothing at the start,
// offenders every 3 s, ports every 20 s, the heal timer re-armed after each
// heal with the interval of that moment.
TEST_F(GuardTest, LoopTurnsAndHealTimer) {
  const Schedule::TimePoint t0 = Schedule::TimePoint{} + 1000s;
  // Arms offenders for 3 s, ports for 20 s and the heal for 30 s after t0.
  guard_->ResetSchedule(t0);  // check_interval 30 s
  EXPECT_EQ(guard_->NextDue(), t0 + 3s) << "nothing at the loop's start";
  std::ofstream(dir_.Path("tcp")) << "header\n   0: 00000000:2382 00000000:0000 0A\n";  // 9090
  backend_.AddOffender("net_syn", A("198.51.100.1"));
  // Counts whole-table writes, including the one made when the engine started, so later checks are
  // relative to it.
  const int inits = static_cast<int>(backend_.inits());

  // The argument of Tick decides what is due, while steady_ is what the guard reads once a heal is
  // over. Here both are the same moment.
  auto at = [&](std::chrono::seconds s) {
    steady_ = t0 + s;
    guard_->Tick(steady_);
  };
  at(2s);
  EXPECT_FALSE(EntryOf("198.51.100.1").has_value()) << "not due yet";
  at(3s);
  EXPECT_TRUE(EntryOf("198.51.100.1").has_value());
  EXPECT_EQ(guard_->NextDue(), t0 + 6s);
  at(19s);
  EXPECT_EQ(backend_.port_writes.load(), 0);
  at(20s);
  EXPECT_EQ(backend_.port_writes.load(), 1);
  EXPECT_EQ(backend_.open_ports(), Fixed({9090}));
  const int reads = backend_.offender_reads;
  at(27s);  // two offender ticks missed (21 s, 24 s): one pass, the next at 30 s
  EXPECT_EQ(backend_.offender_reads.load(), reads + 1);

  // The table goes; the interval shrinks to 5 s before the scheduled heal.
  backend_.Wipe();
  config::Config c = Current();
  c.firewall.check_interval = 5s;
  SetConfig(c);
  at(29s);
  EXPECT_EQ(backend_.inits(), inits) << "the heal of 30 s stays where it was";
  // The timer armed at the start fires here, and the new interval is read only now, for the next
  // heal at 35 s.
  at(30s);
  EXPECT_EQ(backend_.inits(), inits + 1);
  EXPECT_EQ(eng_->stats().Heals.load(), 1u);
  backend_.Wipe();
  at(34s);
  EXPECT_EQ(backend_.inits(), inits + 1);
  at(35s);  // 30 s + the new 5 s
  EXPECT_EQ(backend_.inits(), inits + 2);

  // A heal that takes time: the timer runs from its end.
  c.firewall.check_interval = 10s;
  SetConfig(c);
  backend_.Wipe();
  // The heal was due at 40 s. The clock is set to 47 s before Tick, as if the heal had taken seven
  // seconds, so the next is due at 47 + 10 = 57 s; counting from its start would give 50 s.
  steady_ = t0 + 47s;  // the heal "ends" at 47 s
  guard_->Tick(t0 + 40s);
  EXPECT_EQ(backend_.inits(), inits + 3);
  backend_.Wipe();
  at(56s);
  EXPECT_EQ(backend_.inits(), inits + 3);
  at(57s);
  EXPECT_EQ(backend_.inits(), inits + 4);
}

// A failed heal re-arms the timer like a successful one: the failure at 30 s is followed by
// nothing at 59 s and a new attempt at 60 s. Only the successful attempt raises Heals.
TEST_F(GuardTest, HealErrorIsLoggedAndRetried) {
  guard_->ResetSchedule(steady_);
  backend_.Wipe();
  backend_.fail_init = true;
  steady_ += 30s;
  guard_->Tick(steady_);
  EXPECT_EQ(log_.Count("level=ERROR msg=\"provera nftables tabele\" err=\"init nije uspeo\""), 1u);
  EXPECT_EQ(eng_->stats().Heals.load(), 0u);
  backend_.fail_init = false;
  steady_ += 29s;
  guard_->Tick(steady_);
  EXPECT_EQ(eng_->stats().Heals.load(), 0u);
  steady_ += 1s;
  guard_->Tick(steady_);
  EXPECT_EQ(eng_->stats().Heals.load(), 1u) << "tried again one interval after the failure";
}

// An automatic decision whose element change the firewall refused is in
// the table after the guard's next heal, though the table never went away.
TEST_F(GuardTest, HealTickWritesAChangeThatFailed) {
  guard_->ResetSchedule(steady_);
  // Set before the report, since the engine writes the entry from another thread soon after Report
  // is called.
  backend_.fail_apply_once = true;
  const int applies = backend_.applies;
  eng_->Report(report::Event{.source = "http", .rule = "wp_login", .addr = A("198.51.100.4"),
                             .action = report::List::block, .duration = 1h});
  // Report may return before the backend is called, so the test waits for the attempt.
  ASSERT_TRUE(testkit::WaitFor([&] { return backend_.applies.load() > applies; }));
  // The batcher counts the refusal after the backend returned, then logs
  // it: the heal below must find it counted.
  ASSERT_TRUE(log_.WaitForLine("level=ERROR msg=firewall")) << log_.Text();
  // enforced tells what the engine decided, not what the firewall holds: the entry is enforced
  // while the set still lacks the address.
  ASSERT_TRUE(EntryOf("198.51.100.4")->enforced);
  EXPECT_FALSE(backend_.Has("block", P("198.51.100.4")));
  const int64_t inits = backend_.inits();
  steady_ += 30s;
  guard_->Tick(steady_);
  EXPECT_TRUE(backend_.Has("block", P("198.51.100.4")));
  // The missing element is repaired by writing the whole table once more, although the table was
  // there.
  EXPECT_EQ(backend_.inits(), inits + 1);
  steady_ += 30s;
  guard_->Tick(steady_);
  EXPECT_EQ(backend_.inits(), inits + 1) << "once is enough";
}

// The one test with the loop thread running. The reload keeps the ports, so the running server
// gets an update and no second one is started.
TEST_F(GuardTest, ServiceStartsLoopAndStops) {
  config::Config c = Current();
  c.challenge.enabled = true;
  SetConfig(c);
  ASSERT_TRUE(guard_->Start(c).has_value());
  EXPECT_EQ(servers_.size(), 1u);
  c.challenge.difficulty = 9;
  guard_->Reload(c);
  EXPECT_EQ(servers_[0]->updates.size(), 1u);
  // Returns only after the loop has ended and the server is closed, so the record can be checked
  // at once.
  guard_->Stop();
  EXPECT_TRUE(servers_[0]->closed);
  guard_->Stop();  // again: nothing
}

}  // namespace
}  // namespace kelbo::guard

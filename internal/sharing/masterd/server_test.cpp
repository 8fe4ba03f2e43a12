#include "masterd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonr/reader.h"
#include "jsonw/encode.h"
#include "master/wire.h"
#include "testkit/testkit.h"

namespace kelbo::masterd {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

struct Answer {
  int status = 0;
  std::string body;
  milliseconds took{0};
};

// A node as curl: its name and key headers as given, over TLS without
// checking the master's certificate.
class Master : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.listen = "127.0.0.1:0";
    cfg.state_dir = dir.Path("state");
    cfg.path = dir.Path("master.conf");
    cfg.nodes = {{"a", kKeyA, {"127.0.0.1", "192.0.2.0/24"}}, {"b", kKeyB, {}}, {"far", "kf", {"198.51.100.0/24"}}};
  }
  void TearDown() override {
    if (srv) srv->Close();
  }
  void Start(Tuning t = {}) {
    auto s = Server::Serve(cfg, log.logger(), t);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    base = "https://127.0.0.1:" + std::to_string(srv->Port());
  }
  // One request; `auth` is the whole Authorization value, `extra` more
  // curl options.
  Answer Curl(const std::string& target, const std::string& node, const std::string& auth,
              const std::string& extra = "") {
    const std::string body = dir.Path(fmt::format("body-{}.txt", n_.fetch_add(1)));
    const auto start = Clock::now();
    const std::string out = Shell("curl -sk --max-time 20 -o " + body + " -w '%{http_code}' -H 'X-Kelbo-Node: " +
                                  node + "' -H 'Authorization: " + auth + "' " + extra + " '" + base + target +
                                  "' 2>/dev/null");
    Answer a;
    a.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    a.status = atoi(out.c_str());
    std::ifstream in(body);
    std::stringstream ss;
    ss << in.rdbuf();
    a.body = ss.str();
    return a;
  }
  Answer Post(const std::string& node, const std::string& auth, const std::string& json) {
    const std::string file = dir.Path(fmt::format("report-{}.json", n_.fetch_add(1)));
    std::ofstream(file) << json;
    return Curl(std::string(master::kReportPath), node, auth,
                "-X POST -H 'Content-Type: application/json' --data-binary @" + file);
  }
  Answer Report(const std::string& node, const std::string& key, const master::Report& r) {
    return Post(node, "Bearer " + key, *jsonw::Encode(r));
  }
  master::Changes Pull(const std::string& node, const std::string& key, const std::string& since) {
    Answer a = Curl("/api/v1/changes?since=" + since, node, "Bearer " + key);
    EXPECT_EQ(a.status, 200) << a.body;
    master::Changes c;
    auto tree = jsonr::ReadWhole(a.body);
    EXPECT_TRUE(tree.has_value()) << a.body;
    if (tree) {
      EXPECT_TRUE(jsonr::Decode(tree->root(), c, jsonr::kRecord).has_value());
    }
    return c;
  }

  static constexpr const char* kKeyA = "aaaa1111aaaa1111aaaa1111aaaa1111aaaa1111aaaa1111aaaa1111aaaa1111";
  static constexpr const char* kKeyB = "bbbb2222bbbb2222bbbb2222bbbb2222bbbb2222bbbb2222bbbb2222bbbb2222";
  testkit::TempDir dir{"masterd"};
  testkit::CapturedLog log;
  Config cfg;
  std::unique_ptr<Server> srv;
  std::string base;
  std::atomic<int> n_{0};  // requests run from many threads at once
};

master::Decision ProbeBlock(std::string subject) { return {std::move(subject), "block", "http:probe", {}}; }

// Saves killed in an earlier run left their temporaries beside master.json
// and the pinned pair: the start removes them; a damaged key made anew is
// an error in the log, since every node pinned the old fingerprint.
TEST_F(Master, StartRemovesStaleTemporariesAndTellsAReplacedKey) {
  const std::string state = dir.Path("state");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const struct timespec old_times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  const std::vector<std::string> stale = {"master.json.tmp-12345", "master.journal.tmp-9", "web.key.tmp-7",
                                         "web.crt.tmp-8"};
  for (const std::string& n : stale) {
    std::ofstream(state + "/" + n) << "x";
    ASSERT_EQ(utimensat(AT_FDCWD, (state + "/" + n).c_str(), old_times, 0), 0);
  }
  std::ofstream(state + "/other.tmp-1") << "x";
  std::ofstream(state + "/web.key") << "-----BEGIN EC PRIVATE KEY-----\n";
  Start();
  for (const std::string& n : stale) EXPECT_NE(access((state + "/" + n).c_str(), F_OK), 0) << n;
  EXPECT_EQ(access((state + "/other.tmp-1").c_str(), F_OK), 0);
  EXPECT_TRUE(log.WaitForLine("msg=\"uklonjeni zaostali privremeni fajlovi\" fajlova=4"));
  EXPECT_TRUE(log.WaitForLine("level=ERROR msg=\"sertifikat mastera\" err=\"" + state + "/web.key se nije učitao"));
}

TEST_F(Master, KeysBareOrBearerAndFailuresAfterThePause) {
  Start();
  struct Case {
    std::string node, auth;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a", kKeyA, 200, ""},
      {"a", std::string("Bearer ") + kKeyA, 200, ""},
      {"b", std::string("Bearer ") + kKeyB, 200, ""},
      {"a", std::string("Bearer ") + kKeyB, 401, "neispravan čvor ili ključ\n"},
      {"nobody", std::string("Bearer ") + kKeyA, 401, "neispravan čvor ili ključ\n"},
      {"a", "", 401, "neispravan čvor ili ključ\n"},
      {"far", "Bearer kf", 401, "adresa nije dozvoljena za ovaj čvor\n"},
  };
  for (const Case& c : cases) {
    Answer a = Curl("/api/v1/changes", c.node, c.auth);
    EXPECT_EQ(a.status, c.status) << c.node << " " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_GE(a.took, milliseconds(200)) << c.node;
    } else {
      EXPECT_THAT(a.body, testing::StartsWith("{\"version\":0,\"full\":true,"));
    }
  }
  EXPECT_EQ(log.Count("level=WARN msg=\"master: odbijen zahtev\" ip=127.0.0.1"), 4u) << log.Text();
  EXPECT_EQ(log.Count("čvor=nobody err=\"neispravan čvor ili ključ\""), 1u) << log.Text();
}

TEST_F(Master, ThePauseHoldsNoThread) {
  Tuning t;
  t.fail_delay = std::chrono::seconds(4);
  t.anonymous_per_client = 16;  // all of them from this one address
  Start(t);
  // More failing requests than there are I/O threads, all in their pause.
  std::vector<std::thread> bad;
  for (int i = 0; i < 8; ++i) bad.emplace_back([this] { Curl("/api/v1/changes", "a", "wrong"); });
  ASSERT_TRUE(log.WaitForLines("master: odbijen zahtev", 8));
  const Answer good = Curl("/api/v1/changes", "b", kKeyB);
  EXPECT_EQ(good.status, 200);
  EXPECT_LT(good.took, milliseconds(3000));
  for (auto& th : bad) th.join();
}

TEST_F(Master, ReportLimits) {
  Start();
  // Over 4 MiB, with a valid key: 413.
  std::string big = "{\"decisions\":[],\"unblocks\":[\"" + std::string(master::kMaxReportBytes, 'x') + "\"]}";
  big.resize(master::kMaxReportBytes + 1, ' ');
  Answer a = Post("b", kKeyB, big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "prevelik zahtev\n");
  // Exactly 4 MiB is read (and is no report).
  big.resize(master::kMaxReportBytes);
  EXPECT_EQ(Post("b", kKeyB, big).status, 400);

  // Written by hand: the encoder at the tests' optimisation would take
  // longer than the master.
  auto decisions = [](uint32_t n) {
    std::string json = "{\"decisions\":[";
    for (uint32_t i = 0; i < n; ++i) {
      json += fmt::format("{}{{\"subject\":\"10.{}.{}.{}\",\"list\":\"block\",\"rule\":\"http:probe\"}}",
                          i > 0 ? "," : "", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    }
    return json + "]}";
  };
  a = Post("b", kKeyB, decisions(20001));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "neispravan izveštaj\n");
  a = Post("b", kKeyB, decisions(20000));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"accepted\":20000}\n");

  for (const std::string& bad : {std::string("{\"decisions\":"), std::string("[]"),
                                 std::string("{\"decisions\":[{\"expires\":\"sutra\"}]}")}) {
    a = Post("b", kKeyB, bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "neispravan izveštaj\n") << bad;
  }
  EXPECT_EQ(log.Count("msg=\"master: izveštaj\" čvor=b odluka=20000 odblokiranja=0"), 1u) << log.Text();
}

TEST_F(Master, RoutesAndMethods) {
  Start();
  Answer a = Curl("/api/v1/other", "b", kKeyB);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(Curl("/api/v1/report", "b", kKeyB).status, 405);
  EXPECT_EQ(Curl("/api/v1/changes", "b", kKeyB, "-X POST -d x").status, 405);
}

TEST_F(Master, DecisionsAboutTheGroupAreNotShared) {
  Start();
  master::Report r;
  r.decisions = {ProbeBlock("192.0.2.9"), ProbeBlock("203.0.113.5"), ProbeBlock("127.0.0.1/32"), ProbeBlock("192.0.0.0/16"),
                 ProbeBlock("10.0.0.0/8")};
  Answer a = Report("b", kKeyB, r);
  ASSERT_EQ(a.status, 200);
  // 10.0.0.0/8 goes to the store, which refuses it.
  EXPECT_EQ(a.body, "{\"accepted\":1}\n");
  EXPECT_EQ(log.Count("msg=\"master: odluka o serveru iz mreže nije deljena\" čvor=b"), 3u) << log.Text();
  EXPECT_EQ(log.Count("adresa=192.0.2.9"), 1u);
  master::Changes c = Pull("a", kKeyA, "0");
  ASSERT_EQ(c.upserts.size(), 1u);
  EXPECT_EQ(c.upserts[0].subject, "203.0.113.5/32");
}

// A group server named in the other family's mapped form is still a group
// server: nothing of it reaches another node, and each drop is logged.
TEST_F(Master, MappedFormsOfTheGroupAreNotShared) {
  Start();
  master::Report r;
  r.decisions = {ProbeBlock("::ffff:192.0.2.10/128"), ProbeBlock("::ffff:192.0.2.0/120"),
                 ProbeBlock("::ffff:c000:200/112"), ProbeBlock("::ffff:203.0.113.0/120")};
  Answer a = Report("b", kKeyB, r);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"accepted\":1}\n");
  EXPECT_EQ(log.Count("msg=\"master: odluka o serveru iz mreže nije deljena\" čvor=b"), 3u) << log.Text();
  master::Changes c = Pull("a", kKeyA, "0");
  ASSERT_EQ(c.upserts.size(), 1u);
  // The answer names the subject as every node reads it.
  EXPECT_EQ(c.upserts[0].subject, "203.0.113.0/24");
}

// One node's key flooding the master fills only its own share: beyond its
// bound it is refused (one warning), the others keep reporting, and every
// node still gets the table in pages.
TEST_F(Master, ANodeOverItsBoundLeavesTheOthersSyncing) {
  Tuning t;
  t.per_node = 5;
  t.changes_page = 3;
  Start(t);
  master::Report flood;
  for (int i = 1; i <= 8; ++i) flood.decisions.push_back(ProbeBlock(fmt::format("203.0.113.{}", i)));
  Answer a = Report("b", kKeyB, flood);
  ASSERT_EQ(a.status, 200);
  // The node learns what was refused and why.
  EXPECT_EQ(a.body,
            "{\"accepted\":5,\"over_quota\":3,\"reason\":\"odbačeno 3 odluka: čvor već drži najviše 5 odluka\"}\n");
  flood.decisions = {ProbeBlock("203.0.113.100"), ProbeBlock("203.0.113.101")};
  EXPECT_EQ(Report("b", kKeyB, flood).body,
            "{\"accepted\":0,\"over_quota\":2,\"reason\":\"odbačeno 2 odluka: čvor već drži najviše 5 odluka\"}\n");
  EXPECT_EQ(log.Count("msg=\"master: čvor je na granici odluka; nove se odbijaju\" čvor=b"), 1u) << log.Text();

  master::Report mine;
  mine.decisions = {ProbeBlock("100.64.0.7"), ProbeBlock("100.64.0.8")};
  EXPECT_EQ(Report("a", kKeyA, mine).body, "{\"accepted\":2}\n");
  // a follows the pages from a full start; b gets a's two.
  std::vector<std::string> got;
  master::Changes c = Pull("a", kKeyA, "0");
  EXPECT_TRUE(c.full);
  for (int pages = 0; pages < 10; ++pages) {
    for (const master::Shared& s : c.upserts) got.push_back(s.subject);
    if (!c.more) break;
    c = Pull("a", kKeyA, std::to_string(c.version));
    EXPECT_FALSE(c.full);
  }
  EXPECT_EQ(got.size(), 5u);
  c = Pull("b", kKeyB, "0");
  EXPECT_FALSE(c.more);
  ASSERT_EQ(c.upserts.size(), 2u);
  EXPECT_EQ(c.upserts[0].subject, "100.64.0.7/32");
}

// An unspecified address of either family is every address of both: an
// IPv4 node reaches a master on "[::]", an IPv6 one a master on "0.0.0.0"
// (where the host has IPv6 at all).
TEST_F(Master, AnyAddressListensOnBothFamilies) {
  const bool v6 = Shell("ip -6 addr show dev lo 2>/dev/null").find("::1") != std::string::npos;
  for (const std::string listen : {"[::]:0", "0.0.0.0:0", ":0"}) {
    cfg.listen = listen;
    Start();
    EXPECT_EQ(Curl("/api/v1/changes", "b", "Bearer " + std::string(kKeyB)).status, 200) << listen;
    if (v6) {
      base = "https://[::1]:" + std::to_string(srv->Port());
      EXPECT_EQ(Curl("/api/v1/changes", "b", "Bearer " + std::string(kKeyB)).status, 200) << listen;
    }
    srv->Close();
    srv.reset();
  }
}

// A plain TCP connection to the master from a loopback source address,
// left open without a byte sent; -1 when it could not connect.
int Anonymous(const std::string& from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the master closed the connection within the time.
bool ClosedWithin(int fd, milliseconds t) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(t.count())) != 1) return false;
  char c;
  return read(fd, &c, 1) <= 0;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

// Eight addresses keep hundreds of connections open without a byte: they
// hold a few slots each, the oldest go first, and a node still gets
// through every time.
TEST_F(Master, ANodeGetsThroughAnAnonymousFlood) {
  Tuning t;
  t.max_connections = 64;
  t.max_anonymous = 16;
  t.anonymous_per_client = 2;
  Start(t);
  Fds flood;
  for (int round = 0; round < 40; ++round) {
    for (int a = 2; a <= 9; ++a) {
      const int fd = Anonymous(fmt::format("127.0.0.{}", a), srv->Port());
      if (fd >= 0) flood.fds.push_back(fd);
    }
  }
  ASSERT_GT(flood.fds.size(), 64u);
  for (int i = 0; i < 5; ++i) {
    Answer a = Curl("/api/v1/changes", "b", "Bearer " + std::string(kKeyB), "--max-time 5");
    EXPECT_EQ(a.status, 200) << i;
    // More of the flood between the node's requests.
    for (int a2 = 2; a2 <= 9; ++a2) {
      const int fd = Anonymous(fmt::format("127.0.0.{}", a2), srv->Port());
      if (fd >= 0) flood.fds.push_back(fd);
    }
  }
}

// With a node that may connect from anywhere, strangers' connections that
// hold without a request never close one from a node's allowed address
// before its first request: the oldest of the strangers go, and with only
// allowed ones left a stranger is refused.
TEST_F(Master, StrangersNeverDisplaceAnAllowedAddressMidHandshake) {
  Tuning t;
  t.max_anonymous = 4;
  t.anonymous_per_client = 2;
  Start(t);
  Fds allowed, flood;
  for (int i = 0; i < 2; ++i) allowed.fds.push_back(Anonymous("127.0.0.1", srv->Port()));
  for (int fd : allowed.fds) ASSERT_GE(fd, 0);
  ASSERT_FALSE(ClosedWithin(allowed.fds[0], milliseconds(200)));
  for (int round = 0; round < 5; ++round) {
    for (int a = 2; a <= 9; ++a) {
      const int fd = Anonymous(fmt::format("127.0.0.{}", a), srv->Port());
      if (fd >= 0) flood.fds.push_back(fd);
    }
  }
  for (int fd : allowed.fds) EXPECT_FALSE(ClosedWithin(fd, milliseconds(300))) << "an allowed address was displaced";
  // Its own share given back, the node gets through the strangers.
  for (int fd : allowed.fds) close(fd);
  allowed.fds.clear();
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return Curl("/api/v1/changes", "a", "Bearer " + std::string(kKeyA), "--max-time 5").status == 200; }));
}

// Where every node has an `allow` list, an address none of them holds is
// closed at once, before any TLS.
TEST_F(Master, OutsideEveryAllowListIsClosedAtAccept) {
  cfg.nodes = {{"a", kKeyA, {"127.0.0.1"}}, {"far", "kf", {"198.51.100.0/24"}}};
  Start();
  Fds fds;
  fds.fds.push_back(Anonymous("127.0.0.5", srv->Port()));
  ASSERT_GE(fds.fds[0], 0);
  EXPECT_TRUE(ClosedWithin(fds.fds[0], milliseconds(5000)));
  // Logged, once for a burst.
  for (int i = 0; i < 5; ++i) {
    const int fd = Anonymous("127.0.0.6", srv->Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithin(fd, milliseconds(5000)));
    close(fd);
  }
  EXPECT_EQ(log.Count("msg=\"master: veza odbijena pri prihvatanju; adresa nije ni u jednom allow čvorova\" "
                      "ip=127.0.0.5 odbijeno=1"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("veza odbijena pri prihvatanju"), 1u) << log.Text();
  fds.fds.push_back(Anonymous("127.0.0.1", srv->Port()));
  ASSERT_GE(fds.fds.back(), 0);
  EXPECT_FALSE(ClosedWithin(fds.fds.back(), milliseconds(300)));
  EXPECT_EQ(Curl("/api/v1/changes", "a", "Bearer " + std::string(kKeyA)).status, 200);
}

// A port another socket holds and an address the host lacks: Serve
// returns the listening error and leaves nothing running behind it.
TEST_F(Master, AnAddressItCannotListenOnIsAnError) {
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Row {
    std::string listen;
    std::string error;
  };
  const Row rows[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": "},
      {"192.0.2.254:8545", "listen tcp 192.0.2.254:8545: "},
      {"[2001:db8::fe]:8545", "listen tcp [2001:db8::fe]:8545: "},
  };
  for (const Row& row : rows) {
    cfg.listen = row.listen;
    const auto start = Clock::now();
    auto s = Server::Serve(cfg, log.logger());
    ASSERT_FALSE(s) << row.listen;
    EXPECT_THAT(s.error().message(), testing::StartsWith(row.error));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << row.listen;
  }
  close(busy);
}

TEST_F(Master, SinceDecidesBetweenFullAndIncremental) {
  Start();
  master::Report r;
  r.decisions = {ProbeBlock("203.0.113.1"), ProbeBlock("203.0.113.2")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  r.decisions = {};
  r.unblocks = {"203.0.113.1"};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  struct Case {
    std::string since;
    bool full;
    size_t upserts, removals;
  };
  const Case cases[] = {
      {"", true, 1, 0},  {"0", true, 1, 0},     {"abc", true, 1, 0},  {"-1", true, 1, 0},
      {"1", false, 1, 1}, {"2", false, 0, 1},   {"3", false, 0, 0},   {"4", true, 1, 0},
      {"99999999999999999999999", true, 1, 0},
  };
  for (const Case& c : cases) {
    master::Changes got = Pull("a", kKeyA, c.since);
    EXPECT_EQ(got.version, 3u);
    EXPECT_EQ(got.full, c.full) << c.since;
    EXPECT_EQ(got.upserts.size(), c.upserts) << c.since;
    EXPECT_EQ(got.removals.size(), c.removals) << c.since;
  }
  // No query at all is a full answer too.
  EXPECT_THAT(Curl("/api/v1/changes", "a", kKeyA).body, testing::StartsWith("{\"version\":3,\"full\":true,"));
}

TEST_F(Master, ReloadTakesEffectAtOnce) {
  Start();
  ASSERT_EQ(Curl("/api/v1/changes", "b", kKeyB).status, 200);
  Config next = cfg;
  next.nodes.erase(next.nodes.begin() + 1);
  srv->Reload(next);
  EXPECT_EQ(Curl("/api/v1/changes", "b", kKeyB).status, 401);
  EXPECT_EQ(Curl("/api/v1/changes", "a", kKeyA).status, 200);
}

// A 200 is on disk when it is sent: the journal beside master.json holds
// the report, with no rewrite of master.json; Close leaves master.json
// whole and the journal empty.
TEST_F(Master, AnsweredReportsAreOnDiskAndCloseSavesWhole) {
  Tuning t;
  t.housekeeping = milliseconds(50);
  Start(t);
  const std::string path = dir.Path("state/master.json");
  EXPECT_EQ(srv->StatePath(), path);
  master::Report r;
  r.decisions = {ProbeBlock("203.0.113.1")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  {
    Store now;
    ASSERT_TRUE(now.Load(path).has_value());
    EXPECT_EQ(now.Size(), 1u);
  }
  EXPECT_FALSE(files::Read(path).has_value()) << "no whole rewrite for a report";
  r.decisions = {ProbeBlock("203.0.113.2")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  srv->Close();
  srv.reset();
  EXPECT_EQ(*files::Read(JournalPathOf(path)), "");
  Store back;
  ASSERT_TRUE(back.Load(path).has_value());
  EXPECT_EQ(back.Size(), 2u);
}

// A master killed before any report must not start from the same version
// again: the jump after a load is on disk at once.
TEST_F(Master, TheVersionJumpIsSavedAtStart) {
  ASSERT_TRUE(files::EnsureDir(dir.Path("state")).has_value());
  const std::string path = dir.Path("state/master.json");
  std::ofstream(path) << "{\"version\":5,\"entries\":{},\"removed\":{},\"oldest_removal\":0}";
  Start();
  {
    Store killed;  // what a start after a kill would load
    ASSERT_TRUE(killed.Load(path).has_value());
    EXPECT_EQ(killed.Version(), 5 + 2 * kVersionJump);
  }
  srv.reset();  // closes
  EXPECT_THAT(*files::Read(path), testing::StartsWith(fmt::format("{{\"version\":{},", 5 + kVersionJump)));
  Start();
  EXPECT_EQ(srv->store().Version(), 5 + 2 * kVersionJump);
}

TEST_F(Master, ADamagedStateFileIsKeptAside) {
  ASSERT_TRUE(files::EnsureDir(dir.Path("state")).has_value());
  const std::string path = dir.Path("state/master.json");
  std::ofstream(path) << "{\"version\":12,\"entries\":{\"10.0.0.1/32\":";
  Start();
  ASSERT_EQ(log.Count("level=WARN msg=\"stanje mastera nije učitano\""), 1u) << log.Text();
  std::string copy;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("state"))) {
    if (e.path().filename().string().starts_with("master.json.bad-")) copy = e.path().string();
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(log.Count("kopija=" + copy), 1u) << log.Text();
  EXPECT_EQ(srv->store().Version(), 0u);
  master::Report r;
  r.decisions = {ProbeBlock("203.0.113.1")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  srv->Close();
  EXPECT_EQ(*files::Read(copy), "{\"version\":12,\"entries\":{\"10.0.0.1/32\":");
  EXPECT_THAT(*files::Read(path), testing::HasSubstr("203.0.113.1/32"));
}

}  // namespace
}  // namespace kelbo::masterd

/*
 * Runs a real master on loopback and talks to it over HTTPS with curl, as a node would. Start
 * serves the fixture's configuration on a port the system picks and sets the base URL that
 * requests use, so it comes before them; Report goes through Post, and Post and Pull through Curl.
 * The tests then compare the answers with the captured log, the store and the state file. That
 * file lives in the fixture's temporary directory, so a server started again in the same test
 * finds what the previous one left.
 */
#include "masterd/server.h"

#include <atomic>
#include <sys/stat.h>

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

// Gives what cmd writes to stdout; its exit status is dropped. If popen fails the result is empty,
// which Curl's atoi turns into status 0, a value no check here takes for an answer.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Waits for the command to end, so curl has finished with its body file before Curl opens it.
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
    // The address lists matter as much as the keys: `b` has none and gets in from loopback, while
    // `far` has a right key but a network without 127.0.0.1. ReloadTakesEffectAtOnce removes `b`
    // by its position.
    cfg.nodes = {{"a", kKeyA, {"127.0.0.1", "192.0.2.0/24"}}, {"b", kKeyB, {}}, {"far", "kf", {"198.51.100.0/24"}}};
  }
  void TearDown() override {
    // srv is null when Serve failed or a test has reset it. A test may also have closed it
    // already, so Close has to bear a second call.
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
    // A number per request keeps parallel curls out of each other's files. Post draws on the same
    // counter: the first one of a test writes report-0.json and gets its answer in body-1.txt.
    const std::string body = dir.Path(fmt::format("body-{}.txt", n_.fetch_add(1)));
    const auto start = Clock::now();
    // The body goes to the file by -o, so the status code from -w is all that reaches stdout.
    // `extra` stands unquoted because it may hold several options.
    const std::string out = Shell("curl -sk --max-time 20 -o " + body + " -w '%{http_code}' -H 'X-Kelbo-Node: " +
                                  node + "' -H 'Authorization: " + auth + "' " + extra + " '" + base + target +
                                  "' 2>/dev/null");
    Answer a;
    // Includes starting the shell and curl, so it can only overstate the master's own time: lower
    // bounds on it are loose, upper bounds need room.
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
    // The temporary stream is closed at the end of this statement, so the JSON is complete on disk
    // before curl reads it. A file also carries reports of megabytes, too long for a command line.
    std::ofstream(file) << json;
    return Curl(std::string(master::kReportPath), node, auth,
                "-X POST -H 'Content-Type: application/json' --data-binary @" + file);
  }
  Answer Report(const std::string& node, const std::string& key, const master::Report& r) {
    return Post(node, "Bearer " + key, *jsonw::Encode(r));
  }
  // `since` is text so that malformed values can be sent as they are. The checks do not stop the
  // test: after a failure the caller gets a record that may be empty.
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

TEST_F(Master, KeysBareOrBearerAndFailuresAfterThePause) {
  Start();
  struct Case {
    std::string node, auth;
    int status;
    std::string body;
  };
  // A wrong key and an unknown node get the same text, so the answer does not tell which of the
  // two was wrong. A refused address has its own text, seen only with a right key.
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
  // One warning for each 401 row of the table, four in all.
  EXPECT_EQ(log.Count("level=WARN msg=\"master: odbijen zahtev\" ip=127.0.0.1"), 4u) << log.Text();
  EXPECT_EQ(log.Count("čvor=nobody err=\"neispravan čvor ili ključ\""), 1u) << log.Text();
}

TEST_F(Master, ThePauseHoldsNoThread) {
  Tuning t;
  // Longer than the 3 s allowed to the good request below: one stuck behind these pauses would
  // show in its time.
  t.fail_delay = std::chrono::seconds(4);
  Start(t);
  // More failing requests than there are I/O threads, all in their pause.
  std::vector<std::thread> bad;
  for (int i = 0; i < 8; ++i) bad.emplace_back([this] { Curl("/api/v1/changes", "a", "wrong"); });
  // The good request goes out only once all eight refusals are logged, so it meets them together
  // and not one by one.
  ASSERT_TRUE(log.WaitForLines("master: odbijen zahtev", 8));
  const Answer good = Curl("/api/v1/changes", "b", kKeyB);
  EXPECT_EQ(good.status, 200);
  EXPECT_LT(good.took, milliseconds(3000));
  // The threads use the fixture's directory and base URL, and a std::thread destroyed unjoined
  // ends the process.
  for (auto& th : bad) th.join();
}

TEST_F(Master, ReportLimits) {
  Start();
  // Over 4 MiB, with a valid key: 413.
  std::string big = "{\"decisions\":[],\"unblocks\":[\"" + std::string(master::kMaxReportBytes, 'x') + "\"]}";
  // The text is 32 bytes over the limit at first, so this cuts it to one byte over and takes the
  // closing quote and brackets with it.
  big.resize(master::kMaxReportBytes + 1, ' ');
  Answer a = Post("b", kKeyB, big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "prevelik zahtev\n");
  // Exactly 4 MiB is read (and is no report).
  big.resize(master::kMaxReportBytes);
  // The cut text is an unfinished string, so 400 and not 413 shows that the size was accepted and
  // the parser refused it.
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
  // The limit is on the count and is inclusive: one decision over refuses the whole report,
  // exactly 20000 are all accepted.
  a = Post("b", kKeyB, decisions(20001));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "neispravan izveštaj\n");
  a = Post("b", kKeyB, decisions(20000));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"accepted\":20000}\n");

  // Text cut short, a root that is not an object, and an expiry that is no time: one answer for
  // all three.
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
  // Without extra options curl sends GET, which the report path refuses; the next line tries POST
  // on the path that is only read.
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
  // Asked as `a`, because a node is not sent a decision that it alone reported.
  master::Changes c = Pull("a", kKeyA, "0");
  ASSERT_EQ(c.upserts.size(), 1u);
  EXPECT_EQ(c.upserts[0].subject, "203.0.113.5/32");
}

TEST_F(Master, SinceDecidesBetweenFullAndIncremental) {
  Start();
  master::Report r;
  r.decisions = {ProbeBlock("203.0.113.1"), ProbeBlock("203.0.113.2")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  // Left in place, the two decisions would be applied again and take versions 3 and 4, moving the
  // removal to 5.
  r.decisions = {};
  r.unblocks = {"203.0.113.1"};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  struct Case {
    std::string since;
    bool full;
    size_t upserts, removals;
  };
  // The blocks took versions 1 and 2, the removal 3. After 1 come the second block and the
  // removal, after 2 the removal alone, after 3 nothing. A number past 3, or text that does not
  // parse, gets the full answer, which lists no removals.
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
  // Asked with no wait after Reload: the key that worked a moment ago must fail on the very next
  // request.
  EXPECT_EQ(Curl("/api/v1/changes", "b", kKeyB).status, 401);
  EXPECT_EQ(Curl("/api/v1/changes", "a", kKeyA).status, 200);
}

TEST_F(Master, SavesPeriodicallyAndOnClose) {
  Tuning t;
  t.housekeeping = milliseconds(50);
  Start(t);
  master::Report r;
  r.decisions = {ProbeBlock("203.0.113.1")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  const std::string path = dir.Path("state/master.json");
  EXPECT_EQ(srv->StatePath(), path);
  // Waits for the subject, not just for the file: until the first save Read fails, and an early
  // save may lack the decision.
  ASSERT_TRUE(testkit::WaitFor([&] {
    Result<std::string> text = files::Read(path);
    return text && text->find("203.0.113.1/32") != std::string::npos;
  }));
  r.decisions = {ProbeBlock("203.0.113.2")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  srv->Close();
  // The server is gone before a separate Store reads its file, so the count comes from disk alone.
  srv.reset();
  Store back;
  ASSERT_TRUE(back.Load(path).has_value());
  EXPECT_EQ(back.Size(), 2u);
}

// A master killed before its first periodic save must not start from the
// same version again: the jump after a load is on disk at once.
TEST_F(Master, TheVersionJumpIsSavedAtStart) {
  // No server has run yet to create the directory, and ofstream does not create one.
  ASSERT_TRUE(files::EnsureDir(dir.Path("state")).has_value());
  const std::string path = dir.Path("state/master.json");
  std::ofstream(path) << "{\"version\":5,\"entries\":{},\"removed\":{},\"oldest_removal\":0}";
  Start();
  // Read without waiting, so the save must be done by the time Serve returns.
  EXPECT_THAT(*files::Read(path), testing::StartsWith(fmt::format("{{\"version\":{},", 5 + kVersionJump)));
  srv.reset();  // closes
  Start();
  // The second start loads 5 + kVersionJump and adds the jump once more.
  EXPECT_EQ(srv->store().Version(), 5 + 2 * kVersionJump);
}

TEST_F(Master, ADamagedStateFileIsKeptAside) {
  ASSERT_TRUE(files::EnsureDir(dir.Path("state")).has_value());
  const std::string path = dir.Path("state/master.json");
  // Breaks off after a key, so the parser fails and Load reports the file as damaged.
  std::ofstream(path) << "{\"version\":12,\"entries\":{\"10.0.0.1/32\":";
  Start();
  ASSERT_EQ(log.Count("level=WARN msg=\"stanje mastera nije učitano\""), 1u) << log.Text();
  std::string copy;
  // The end of the copy's name is not known beforehand, so it is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("state"))) {
    if (e.path().filename().string().starts_with("master.json.bad-")) copy = e.path().string();
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(log.Count("kopija=" + copy), 1u) << log.Text();
  // Load returns before it changes any member, so nothing of version 12 is taken over and no jump
  // is added.
  EXPECT_EQ(srv->store().Version(), 0u);
  master::Report r;
  r.decisions = {ProbeBlock("203.0.113.1")};
  ASSERT_EQ(Report("b", kKeyB, r).status, 200);
  srv->Close();
  // Compared after the new state has been saved under the usual name: that save must leave the
  // copy byte for byte as it was.
  EXPECT_EQ(*files::Read(copy), "{\"version\":12,\"entries\":{\"10.0.0.1/32\":");
  EXPECT_THAT(*files::Read(path), testing::HasSubstr("203.0.113.1/32"));
}

}  // namespace
}  // namespace kelbo::masterd

// The web input manager over real sockets, a real follower and a fake
// process directory: start-up, the status record and its warnings, the
// follower's pause, and what a reload changes.
#include "webin/inputs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::webin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Takes the place of the engine and keeps just the rule names. Report runs on the manager's
// threads while the test polls Rules, so both take the lock.
class Collector : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    std::lock_guard lock(mu_);
    rules_.push_back(ev.rule);
  }
  // Returns a copy made under the lock, so a test can compare it while further reports come in.
  std::vector<std::string> Rules() {
    std::lock_guard lock(mu_);
    return rules_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> rules_;
};

// Lines written by a logger, for the checks of what was logged.
struct LogLines {
  // mu and lines stand before log because the logger's callback uses both: they are built before
  // it and destroyed after it.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback captures this, so the object has to stay where it was built; the fixture holds it
  // as a member and passes out the address of log.
  logx::Logger log{[this](std::string_view l) {
                     std::lock_guard lock(mu);
                     lines.emplace_back(l);
                   },
                   logx::Level::kDebug};
  // Counts lines, not occurrences: a line that holds the needle twice adds one.
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// A blocking rule counted per client address over 60 s. With limit 1 the first request passes and
// the second one in the window fires the rule.
config::HTTPRule Rule(std::string name, int64_t limit) {
  config::HTTPRule r;
  r.name = std::move(name);
  r.limit = limit;
  r.window = 60s;
  r.key = "ip";
  r.action = "block";
  r.duration = 10min;
  return r;
}

// Fixture for a manager on sockets in a temporary directory. cfg is the base a test edits or
// copies, and current is what the manager reads through its config callback. An edit therefore
// reaches the manager after Publish, and a running one also needs Reload.
class WebTest : public ::testing::Test {
 protected:
  // Starts from a quiet configuration: one rule, the HTTP socket in the temporary directory, and
  // no nginx socket, log follower or bot verification. A test turns on just what it needs.
  void SetUp() override {
    cfg.mode = "enforce";
    cfg.bot_verify.enabled = false;
    cfg.state_dir = "";
    cfg.http_socket = dir + "/http.sock";
    cfg.nginx_socket = "";
    cfg.access_logs.mode = "off";
    cfg.access_logs.dirs = {};
    cfg.http_rules = {Rule("r", 1)};
    Publish(cfg);
  }
  void TearDown() override {
    // web is null when a test never called Make or ended before it.
    if (web) web->Stop();
  }
  // Takes a copy, so the caller's cfg can be edited further. A failed check leaves just this
  // helper: current keeps its previous value, and a test body that called it runs on.
  void Publish(config::Config c) {
    auto r = c.Validate();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    current.store(std::make_shared<const config::Config>(std::move(c)));
  }
  // The new manager is built before the assignment destroys the old one. A test that needs the old
  // sockets closed first has to reset web itself.
  WebInputs& Make(std::string proc_dir = "/proc", std::string root = "") {
    web = std::make_unique<WebInputs>(WebInputs::Options{.reporter = rep,
                                                         .config = [this] { return current.load(); },
                                                         .log = &logs.log,
                                                         .proc_dir = proc_dir,
                                                         .root = root});
    return *web;
  }
  // The result points into s, so it must not be kept longer than the status it came from. An
  // unknown name fails the test without ending it and falls back to the first source.
  const SourceStatus& Src(const WebStatus& s, std::string_view name) {
    for (const SourceStatus& src : s.sources) {
      if (src.name == name) return src;
    }
    ADD_FAILURE() << "no source " << name;
    return s.sources.front();
  }

  testkit::TempDir tmp_{"kelbo-web"};
  // Set from tmp_, so it has to be declared after it.
  const std::string dir = tmp_.path();
  config::Config cfg = config::Default();
  std::atomic<std::shared_ptr<const config::Config>> current;
  std::shared_ptr<Collector> rep = std::make_shared<Collector>();
  LogLines logs;
  // Declared last and so destroyed first, while the reporter, the configuration and the logger
  // that its options refer to still exist.
  std::unique_ptr<WebInputs> web;
};

TEST_F(WebTest, HTTPSocketReachesTheRules) {
  WebInputs& w = Make();
  ASSERT_TRUE(w.Start(*current.load()).has_value());
  struct stat st{};
  ASSERT_EQ(stat(cfg.http_socket.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 leaves the socket to its owner, unlike the nginx
  // socket, which is open to every user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two requests: the rule allows one per window.
  testbin::SendDatagram(cfg.http_socket, "1765785600\t203.0.113.7\t-\texample.com\tGET\t/\t200\tcurl/8\n"
                          "1765785600\t203.0.113.7\t-\texample.com\tGET\t/a\t200\tcurl/8\n");
  // The datagram is handled on a receive thread, so the result has to be waited for. It is the
  // second line that fires the rule, so by then both lines have been read.
  ASSERT_TRUE(testkit::WaitFor([&] { return !rep->Rules().empty(); }));
  EXPECT_EQ(rep->Rules(), std::vector<std::string>{"r"});

  WebStatus s = w.Status();
  ASSERT_EQ(s.sources.size(), 3u);
  // Checks by position, because the order of the sources is part of the reply.
  EXPECT_EQ(s.sources[0].name, "apache");
  EXPECT_EQ(s.sources[1].name, "nginx");
  EXPECT_EQ(s.sources[2].name, "fajlovi");
  EXPECT_EQ(s.sources[0].state, "socket " + cfg.http_socket);
  EXPECT_EQ(s.sources[0].note, "");
  EXPECT_EQ(s.sources[0].lines, 2u);
  EXPECT_FALSE(s.sources[0].last_seen.IsZero());
  // nginx off and no follower.
  EXPECT_EQ(s.sources[1].state, "isključen");
  EXPECT_EQ(s.sources[1].note, "isključen");
  EXPECT_EQ(s.sources[2].state, "isključen");
  EXPECT_FALSE(s.files.has_value());
  EXPECT_TRUE(s.warnings.empty());
}

// The tables are cleaned by the manager's own ticker, not by a receive
// loop: the tracked count, refreshed only by a clean-up, moves on its own.
TEST_F(WebTest, TickerCleansTheTables) {
  // Built by hand because Make does not set gc_interval; at the default of 10 s between clean-ups
  // the test would be slow.
  web = std::make_unique<WebInputs>(WebInputs::Options{.reporter = rep,
                                                       .config = [this] { return current.load(); },
                                                       .log = &logs.log,
                                                       .gc_interval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(web->Start(*current.load()).has_value());
  testbin::SendDatagram(cfg.http_socket, "1765785600\t203.0.113.7\t-\texample.com\tGET\t/\t200\tcurl/8\n");
  // One client address gives one tracked key. No second datagram is sent, so nothing but the
  // ticker can bring the count up to date.
  EXPECT_TRUE(testkit::WaitFor([&] { return web->Processor()->RuleStats().at(0).tracked == 1; }));
}

// A rule's full table evicts for a new client; the ticker's clean-up shows
// the evictions in the rule's counters and warns once in the daemon's log.
TEST_F(WebTest, FullRuleTableEvictsAndWarnsOnce) {
  // Two places for three clients. The limit of 100 keeps the rule itself from firing, so the full
  // table is all that is tested.
  cfg.safety.max_tracked_keys = 2;
  cfg.http_rules = {Rule("r", 100)};
  Publish(cfg);
  web = std::make_unique<WebInputs>(WebInputs::Options{.reporter = rep,
                                                       .config = [this] { return current.load(); },
                                                       .log = &logs.log,
                                                       .gc_interval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(web->Start(*current.load()).has_value());
  testbin::SendDatagram(cfg.http_socket, "1765785600\t203.0.113.1\t-\texample.com\tGET\t/\t200\tcurl/8\n"
                                         "1765785600\t203.0.113.2\t-\texample.com\tGET\t/\t200\tcurl/8\n"
                                         "1765785600\t203.0.113.3\t-\texample.com\tGET\t/\t200\tcurl/8\n");
  // Three addresses less two places makes one eviction, and the table stays at two keys.
  ASSERT_TRUE(testkit::WaitFor([&] { return web->Processor()->RuleStats().at(0).evicted_keys == 1; }));
  EXPECT_EQ(web->Processor()->RuleStats().at(0).tracked, 2);
  ASSERT_TRUE(testkit::WaitFor([&] { return logs.Count("tabela pravila je puna") == 1; }));
  // The space after the name keeps the needle from also matching a longer rule name that starts
  // with r.
  EXPECT_EQ(logs.Count("pravilo=r "), 1);
}

TEST_F(WebTest, ReloadSwapsTheProcessorButNeverOpensSockets) {
  WebInputs& w = Make();
  ASSERT_TRUE(w.Start(*current.load()).has_value());
  // Holding the old processor keeps its memory in use, so the new one cannot get the same address
  // and pass for the old in the comparison below.
  std::shared_ptr<httpin::Processor> before = w.Processor();
  config::Config next = cfg;
  // Asks for a second socket in the reloaded configuration. No file may appear at this path and
  // the source stays off, because sockets are opened in Start.
  next.nginx_socket = dir + "/nginx.sock";
  next.http_rules = {Rule("r", 1), Rule("second", 5)};
  Publish(next);
  w.Reload(*current.load());

  EXPECT_NE(w.Processor(), before);
  EXPECT_EQ(w.Processor()->RuleStats().size(), 2u);
  EXPECT_EQ(w.Processor()->stats(), before->stats()) << "input counters live on";
  EXPECT_FALSE(fs::exists(next.nginx_socket));
  EXPECT_EQ(w.Status().sources[1].state, "isključen");
}

TEST_F(WebTest, NginxSocketAdmitsRootAndConfiguredUsers) {
  config::Config c = cfg;
  c.nginx_socket = dir + "/nginx.sock";
  // The unknown name comes first, to show that it is skipped and does not stop the lookup of the
  // names after it.
  c.nginx_users = {"no-such-user-kelbo", "root"};
  Publish(c);
  WebInputs& w = Make();
  ASSERT_TRUE(w.Start(*current.load()).has_value());
  struct stat st{};
  ASSERT_EQ(stat(c.nginx_socket.c_str(), &st), 0);
  // Any user may write to this socket, so the file mode keeps nobody out; the check of the
  // sender's user id does that.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(*w.AllowedUIDs(), std::set<uint32_t>{0});
  EXPECT_EQ(w.Status().sources[1].state, "socket " + c.nginx_socket);
  // The log names the users that were found, so the unknown one is missing from the list.
  EXPECT_EQ(logs.Count("dozvoljeni=\"[root=0]\""), 1);

  // This test runs as root or as a user that is not allowed: either way the
  // datagram is judged by the sender check, not lost.
  testbin::SendDatagram(c.nginx_socket, "<190>Dec 15 10:00:00 h kelbo: 1765785600\t203.0.113.9\t-\th\tGET\t/\t200\tua");
  // Decides which counter has to move: root is on the allowed list and its line is counted, while
  // another user's datagram adds to Rejected.
  const bool root = geteuid() == 0;
  ASSERT_TRUE(testkit::WaitFor([&] {
    return root ? w.stats()->Nginx.Lines.load() == 1 : w.stats()->Nginx.Rejected.load() == 1;
  }));
}

// An empty socket path is that input off, for the HTTP socket as for nginx's.
TEST_F(WebTest, EmptyHTTPSocketIsThatInputOff) {
  config::Config c = cfg;
  c.http_socket = "";
  // The nginx socket is on, to show that Start goes on to the next input after skipping the empty
  // path.
  c.nginx_socket = dir + "/nginx.sock";
  Publish(c);
  WebInputs& w = Make();
  Result<void> r = w.Start(*current.load());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const WebStatus s = w.Status();
  EXPECT_EQ(Src(s, "apache").state, "isključen");
  EXPECT_EQ(Src(s, "nginx").state, "socket " + c.nginx_socket);
}

TEST_F(WebTest, SocketErrorsNameTheInput) {
  // A directory where the socket should be: binding fails.
  config::Config c = cfg;
  fs::create_directories(c.http_socket);
  Publish(c);
  Result<void> r = Make().Start(*current.load());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("http socket: "));

  // With the directory gone the HTTP socket opens, so Start gets as far as the nginx socket, where
  // the next directory stands in the way.
  fs::remove_all(c.http_socket);
  c.nginx_socket = dir + "/nginx.sock";
  fs::create_directories(c.nginx_socket);
  Publish(c);
  // A failed Start leaves running what had already started. Destroying that manager first frees
  // its socket path before Make builds the next one.
  web.reset();
  r = Make().Start(*current.load());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("nginx socket: "));
}

// Sets the counters directly and reads the warnings that Status derives from them. want is the
// whole list in order, so an extra warning fails a row as much as a missing one.
TEST(WebWarnings, Conditions) {
  const std::string w1 =
      "i Apache i nginx šalju zahteve — isti zahtevi se možda broje dvaput; izaberi jedan ulaz u "
      "Podešavanjima (Zaštita sajtova)";
  const std::string w4 =
      "Apache dobija zahteve sa 127.0.0.1 (nginx ispred?) — izaberi nginx ulaz: Podešavanja » Zaštita "
      "sajtova (ili kelbo module web on --input nginx)";
  const std::string w6 =
      "nijedan web ulaz nije primio zahteve u poslednjih 5 minuta — proveri Podešavanja » Zaštita sajtova";
  // Read once for the whole table: the rows run within moments, far inside the five minutes that
  // count as recent.
  const int64_t now = timex::Time::Now().UnixMillis();
  struct Row {
    std::string name;
    std::function<void(httpin::Stats&)> set;
    std::vector<std::string> want;
  };
  std::vector<Row> rows = {
      {"nothing seen", [](httpin::Stats&) {}, {w6}},
      {"seen six minutes ago", [&](httpin::Stats& s) { s.Apache.Seen(now - 360'000); }, {w6}},
      {"both direct feeds", [&](httpin::Stats& s) {
         // Both feeds were seen just now, which is what brings the warning about requests counted
         // twice.
         s.Apache.Seen(now);
         s.Nginx.Seen(now);
       }, {w1}},
      {"files only", [&](httpin::Stats& s) { s.Files.Seen(now); }, {}},
      {"apache behind a local proxy", [&](httpin::Stats& s) {
         s.Apache.Seen(now);
         s.Apache.Lines = 150;
         // 80 of 150 lines is more than half and brings the warning. The next row has 75, exactly
         // half, and gets none.
         s.LoopbackPeer = 80;
       }, {w4}},
      {"apache, some loopback", [&](httpin::Stats& s) {
         s.Apache.Seen(now);
         s.Apache.Lines = 150;
         s.LoopbackPeer = 75;
       }, {}},
      {"loopback but nginx runs too", [&](httpin::Stats& s) {
         s.Apache.Seen(now);
         s.Apache.Lines = 150;
         s.LoopbackPeer = 80;
         // A single nginx line is enough to drop the loopback warning. Seen is not called for
         // nginx, so the warning about two feeds stays away too.
         s.Nginx.Lines = 1;
       }, {}},
      {"proxy without client", [&](httpin::Stats& s) {
         // Marks an input as recently active, so that the warning about no traffic does not join
         // the one under test.
         s.Apache.Seen(now);
         s.ProxyNoRemoteIP = 3;
       }, {"3 zahteva sa proxy adresa bez pravog IP-a klijenta — podesi mod_remoteip / real_ip / LiteSpeed "
           "\"Use Client IP in Header: Trusted IP Only\""}},
      {"rejected senders", [&](httpin::Stats& s) {
         s.Nginx.Seen(now);
         s.Nginx.Rejected = 2;
       }, {"2 datagrama na nginx socket od korisnika koji nije u nginx_users ili od programa koji nije nginx "
           "— odbijeno"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = std::make_shared<const config::Config>(config::Default());
    // A new manager for each row, so no counter carries over. It is never started: there is no
    // socket or thread, and no logger is given.
    WebInputs w({.reporter = std::make_shared<Collector>(), .config = [cfg] { return cfg; }});
    row.set(*w.stats());
    EXPECT_EQ(w.Status().warnings, row.want);
  }
}

TEST(WebWarnings, UnlistedProxyNamesTheLastConnection) {
  auto cfg = std::make_shared<const config::Config>(config::Default());
  WebInputs w({.reporter = std::make_shared<Collector>(), .config = [cfg] { return cfg; }});
  // Keeps the warning about no traffic out of the list, which must hold exactly one entry.
  w.stats()->Files.Seen(timex::Time::Now().UnixMillis());
  w.stats()->UnlistedProxy = 4;
  w.stats()->SetLastUnlisted("198.51.100.4");
  WebStatus s = w.Status();
  ASSERT_EQ(s.warnings.size(), 1u);
  // Checks the beginning with its two values, one word from the middle and the end, so the advice
  // in between can be reworded without breaking the test.
  EXPECT_THAT(s.warnings[0], ::testing::StartsWith(
                                 "4 zahteva u kojima web server navodi drugu adresu klijenta, a konekcija "
                                 "(poslednja: 198.51.100.4) nije na proxy listi — broji se adresa konekcije."));
  EXPECT_THAT(s.warnings[0], ::testing::HasSubstr("proxy_files"));
  EXPECT_THAT(s.warnings[0], ::testing::EndsWith("(podesi RemoteIPTrustedProxy / set_real_ip_from)"));
}

TEST(WebStatusJson, KeysAndOmissions) {
  WebStatus s;
  // The empty note is left out of the JSON, while zero counters such as rejected are written. In
  // the status itself unlisted_proxy, files and warnings are unset here and must be missing.
  s.sources.push_back({"apache", "socket /run/kelbo/http.sock", "", 5, 1, 2, 0, timex::Time()});
  s.sources.push_back({"fajlovi", "isključen", "isključen", 0, 0, 0, 0, timex::Time()});
  s.loopback_peer = 3;
  jsonw::Writer w;
  jsonw::Write(w, s);
  EXPECT_EQ(w.str(),
            R"({"sources":[{"name":"apache","state":"socket /run/kelbo/http.sock","lines":5,"bad_lines":1,)"
            R"("dropped":2,"rejected":0,"last_seen":"0001-01-01T00:00:00Z"},)"
            R"({"name":"fajlovi","state":"isključen","note":"isključen","lines":0,"bad_lines":0,"dropped":0,)"
            R"("rejected":0,"last_seen":"0001-01-01T00:00:00Z"}],"proxy_without_real_ip":0,"loopback_peer":3})");

  s.unlisted_proxy = 1;
  // Now all three optional members must appear, in the order they were described. The last field
  // of Info is 0 and is missing from the expected text.
  s.files = filein::Info{12, true, false, 0};
  s.warnings = {"x"};
  jsonw::Writer w2;
  jsonw::Write(w2, s);
  EXPECT_THAT(w2.str(), ::testing::EndsWith(
                            R"("loopback_peer":3,"unlisted_proxy":1,)"
                            R"("files":{"files":12,"inotify":true,"active":false},"warnings":["x"]})"));
}

TEST_F(WebTest, FollowerPausesWhileApacheDeliversDirectly) {
  const std::string logs_dir = dir + "/domlogs";
  fs::create_directories(logs_dir);
  // The number of files shows up again in the state text as "fajlova: 12".
  for (int i = 0; i < 12; ++i) std::ofstream(logs_dir + "/site" + std::to_string(i) + ".example") << "";
  config::Config c = cfg;
  c.access_logs.mode = "on";
  c.access_logs.dirs = {logs_dir};
  Publish(c);
  WebInputs& w = Make();
  // Recorded before Start, so the follower finds the direct feed at its first check and does not
  // begin by counting lines.
  w.stats()->Apache.Seen(timex::Time::Now().UnixMillis());
  ASSERT_TRUE(w.Start(*current.load()).has_value());

  const std::string want = "fajlova: 12, pauzirano: Apache GlobalLog već šalje zahteve";
  ASSERT_TRUE(testkit::WaitFor([&] { return Src(w.Status(), "fajlovi").state == want; }))
      << Src(w.Status(), "fajlovi").state;
  WebStatus s = w.Status();
  EXPECT_EQ(Src(s, "fajlovi").note, want);
  ASSERT_TRUE(s.files.has_value());
  EXPECT_EQ(s.files->files, 12);
  EXPECT_FALSE(s.files->active);
  EXPECT_EQ(logs.Count("praćenje access log fajlova pauzirano"), 1) << "logged once per change";

  // Turning the follower off on reload ends it.
  c.access_logs.mode = "off";
  Publish(c);
  // Reload waits for the old follower to end, so the status can be read at once without polling.
  w.Reload(*current.load());
  s = w.Status();
  EXPECT_EQ(Src(s, "fajlovi").state, "isključen");
  EXPECT_FALSE(s.files.has_value());
}

TEST_F(WebTest, ReloadRestartsTheFollowerOnlyForItsSettings) {
  const std::string a = dir + "/a", b = dir + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string log = a + "/one.example";
  std::ofstream(log) << "";
  std::ofstream(b + "/two.example") << "";
  config::Config c = cfg;
  c.access_logs.mode = "on";
  c.access_logs.dirs = {a};
  Publish(c);
  WebInputs& w = Make();
  ASSERT_TRUE(w.Start(*current.load()).has_value());
  // Following the files and watching them: a change made before inotify
  // watches would be found only by the next rescan.
  auto following = [&](int64_t n) {
    // Empty while no follower runs, which makes the condition false.
    const std::optional<filein::Info> f = w.Status().files;
    return f && f->files == n && f->inotify;
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return following(1); }));

  const std::string line = R"(203.0.113.5 - - [15/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 5 "-" "ua")";
  // The counters outlive every reload, so this reference stays good and the totals below run on
  // across the restart.
  const httpin::Source& files = w.stats()->Files;
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // append returns.
  auto append = [&](std::string_view text) { std::ofstream(log, std::ios::app) << text; };
  // A running follower keeps an unfinished line and completes it later; a
  // restarted one starts at the end and sees only the line's tail.
  append(line + "\n" + line.substr(0, 20));
  ASSERT_TRUE(testkit::WaitFor([&] { return files.Lines.load() == 1; }));
  // Changes a rule and leaves the access log settings alone, so the follower and its unfinished
  // line must survive.
  c.http_rules = {Rule("other", 3)};
  Publish(c);
  w.Reload(*current.load());
  append(line.substr(20) + "\n");
  ASSERT_TRUE(testkit::WaitFor([&] { return files.Lines.load() == 2; }));

  append(line.substr(0, 20));
  // Adds b and puts it before a. This changes the follower's settings, so it is restarted and the
  // half line just written is forgotten.
  c.access_logs.dirs = {b, a};
  Publish(c);
  w.Reload(*current.load());
  // A line is counted before it is parsed, a bad one after that. This
  // reload ended the old follower's thread, so the second line has been
  // judged whole by now (the unfinished third is not counted).
  EXPECT_EQ(files.BadLines.load(), 0u) << "a rule change keeps the follower";
  // The new follower must already stand at the end of the file before the tail is written, or it
  // would read the half line as well.
  ASSERT_TRUE(testkit::WaitFor([&] { return following(2); }));
  // The restarted follower sees a line that starts with "Dec/2026", which cannot be parsed: three
  // lines in all, one of them bad.
  append(line.substr(20) + "\n");
  ASSERT_TRUE(testkit::WaitFor([&] { return files.Lines.load() == 3 && files.BadLines.load() >= 1; }))
      << files.Lines.load() << " lines, " << files.BadLines.load() << " bad";
  EXPECT_EQ(files.BadLines.load(), 1u) << "reordered directories restart the follower";
}

TEST_F(WebTest, AutoModeWaitsForLiteSpeed) {
  const std::string proc = dir + "/proc", root = dir + "/root";
  // A process table without LiteSpeed, so the check has something to read and still finds nothing.
  testkit::FakeProcess(proc, 1, root, "/usr/bin/bash");
  config::Config c = cfg;
  c.access_logs.mode = "auto";
  Publish(c);
  WebInputs& w = Make(proc, root);

  // Asked directly on the test's thread, before any Start or Reload.
  EXPECT_FALSE(w.FilesActive());
  EXPECT_EQ(logs.Count("razlog=\"LiteSpeed ne radi (režim auto)\""), 1);

  // LiteSpeed starts: the next look is at most 30 s away, or at a reload.
  testkit::FakeProcess(proc, 42, root, "/usr/local/lsws/bin/litespeed");
  // Still false although the process is there now: the earlier answer is kept for up to 30 s.
  EXPECT_FALSE(w.FilesActive());
  // Forces a new look, so the test does not have to wait for the old answer to expire.
  w.Reload(*current.load());
  EXPECT_TRUE(w.FilesActive());
  EXPECT_EQ(logs.Count("praćenje access log fajlova aktivno"), 1);

  // With LiteSpeed running, a direct nginx feed still pauses the files.
  w.stats()->Nginx.Seen(timex::Time::Now().UnixMillis());
  EXPECT_FALSE(w.FilesActive());
  EXPECT_EQ(logs.Count("razlog=\"nginx već šalje zahteve\""), 1);
}

}  // namespace
}  // namespace kelbo::webin

/*
 * Tests the request processor from record text to reported event. A record enters through Native,
 * Syslog or Combined, or as a ready Request through Process; the processor picks the address to
 * charge, counts the request under a key for the rules that match, and reports an event once the
 * count goes over a rule's limit. The time is an argument of these calls, so the tests move the
 * clock by adding milliseconds to kNow, and GC has to run before the tracked counts are current.
 * Fixture joins a processor to a collecting reporter and a Stats object, which holds the line
 * counters, hit totals and refused responses and can outlive a processor. The last two tests run
 * the processor under several threads and against the real engine.
 */
#include "httpin/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jsonw/writer.h"
#include "quote/quote.h"
#include "testkit/engine.h"

namespace kelbo::httpin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int64_t kNow = 1797328800000;  // 2026-12-15T10:00:00Z

// For literals that parse. The "-" of a record's empty client field is no address, so a test that
// looks up a row's client must replace it before calling this.
ipx::Addr A(std::string_view text) { return ipx::ParseAddr(text).value(); }
ipx::Prefix P(std::string_view text) { return ipx::ParsePrefix(text).value(); }

// Collects reported events, as the engine would receive them.
class Collector : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  // Returns a copy made under the lock, so a test can walk the events without holding the mutex
  // that Report needs.
  std::vector<report::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Takes no lock of its own: Events() locks the mutex, and std::mutex must not be locked twice by
  // one thread. The order is that of arrival, which the tests compare with the order of the rules.
  std::vector<std::string> Rules() const {
    std::vector<std::string> out;
    for (const auto& ev : Events()) out.push_back(ev.rule);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<report::Event> events_;
};

// A rule fires when the count goes above the limit, not when it reaches it: with limit 1 the first
// request is only counted and the second one fires. Many tests therefore send a record twice and
// expect a single event.
config::HTTPRule Rule(std::string name, int64_t limit, std::string key = "ip") {
  config::HTTPRule r;
  r.name = std::move(name);
  r.limit = limit;
  r.window = 60s;
  r.key = std::move(key);
  r.action = "block";
  r.duration = 10min;
  return r;
}

// Builds a validated configuration with bot verification off and no state directory, so that a
// test depends only on the rules, proxies and key bound it passes in.
config::Config Cfg(std::vector<config::HTTPRule> rules, std::vector<std::string> proxies = {},
                   int64_t max_keys = 200000) {
  config::Config c = config::Default();
  c.mode = "enforce";
  c.bot_verify.enabled = false;
  c.state_dir = "";
  // Bounds both the keys of a rule's table and the map of clients seen through a proxy. KeyBound
  // sets it to 2 to reach both limits with three clients.
  c.safety.max_tracked_keys = max_keys;
  c.http_rules = std::move(rules);
  auto r = c.Validate();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a Config.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // Proxy prefixes normally come from proxy_files.
  for (const auto& p : proxies) c.ProxyPrefixes.push_back(P(p));
  return c;
}

// A native record as logpipe forwards it.
std::string Line(std::string_view peer, std::string_view client, std::string_view vhost = "example.com",
                 std::string_view method = "GET", std::string_view path = "/", int status = 200,
                 std::string_view ua = "curl/8", std::string_view query = "") {
  // The record's own time is more than a year before kNow. The tests still expect LastSeen and the
  // windows to follow the time passed to the call, so this field must not be what drives them.
  std::string s = "1765785600\t" + std::string(peer) + "\t" + std::string(client) + "\t" + std::string(vhost) +
                  "\t" + std::string(method) + "\t" + std::string(path) + "\t" + std::to_string(status) + "\t" +
                  std::string(ua);
  // The query is a field of its own after the user agent, with its question mark, and the field is
  // left out when there is no query. Syslog tests put the query in the path instead.
  if (!query.empty()) s += "\t?" + std::string(query);
  return s;
}

// The order of the members matters: they are initialised as declared, and proc is built from rep
// and stats. Moving proc up would hand NewProcessor two pointers that are not yet set.
struct Fixture {
  explicit Fixture(config::Config cfg)
      : rep(std::make_shared<Collector>()), stats(NewStats()), proc(NewProcessor(cfg, rep, stats)) {}
  std::shared_ptr<Collector> rep;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<Processor> proc;
};

TEST(Processor, ChargedAddress) {
  struct Row {
    std::string name;
    std::string peer, client;
    std::string want;  // charged address; "" when dropped
    bool proxied;
    uint64_t no_remote, loopback, unlisted;
    std::string last_unlisted;
  };
  const std::vector<Row> rows = {
      {"plain connection", "203.0.113.7", "203.0.113.7", "203.0.113.7", false, 0, 0, 0, ""},
      {"client field absent", "203.0.113.7", "-", "203.0.113.7", false, 0, 0, 0, ""},
      {"listed proxy names the client", "10.0.0.5", "198.51.100.2", "198.51.100.2", true, 0, 0, 0, ""},
      {"listed proxy without client", "10.0.0.5", "-", "", false, 1, 0, 0, ""},
      {"listed proxy names itself", "10.0.0.5", "10.0.0.5", "", false, 1, 0, 0, ""},
      {"listed proxy with loopback client", "10.0.0.5", "127.0.0.1", "", false, 0, 1, 0, ""},
      {"loopback connection naming a client", "127.0.0.1", "203.0.113.9", "", false, 0, 1, 0, ""},
      {"IPv6 loopback", "::1", "::1", "", false, 0, 1, 0, ""},
      {"unlisted proxy", "192.0.2.50", "198.51.100.2", "192.0.2.50", false, 0, 0, 1, "192.0.2.50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(Cfg({Rule("r", 1)}, {"10.0.0.0/8"}));
    const std::string line = Line(row.peer, row.client);
    f.proc->Native(f.stats->Apache, line, kNow);
    // The second record takes the count to 2, over the limit of 1, so a charged address gives
    // exactly one event. The address counters go up for both records, hence the factor 2 below.
    f.proc->Native(f.stats->Apache, line, kNow + 1);
    EXPECT_EQ(f.stats->ProxyNoRemoteIP, row.no_remote * 2);
    EXPECT_EQ(f.stats->LoopbackPeer, row.loopback * 2);
    EXPECT_EQ(f.stats->UnlistedProxy, row.unlisted * 2);
    EXPECT_EQ(f.stats->LastUnlistedProxy(), row.last_unlisted);
    EXPECT_EQ(f.stats->Apache.Lines, 2u);
    const auto events = f.rep->Events();
    if (row.want.empty()) {
      EXPECT_TRUE(events.empty());
      // A dropped record still counts in Lines, but does not move LastSeen: that stays zero until
      // a request is charged to some address.
      EXPECT_TRUE(f.stats->Apache.LastSeen().IsZero());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].addr, A(row.want));
      EXPECT_EQ(events[0].proxied, row.proxied);
      EXPECT_EQ(f.stats->Apache.LastSeen(), timex::Time::FromUnixMillis(kNow + 1));
    }
    EXPECT_EQ(f.proc->SeenViaProxy(A(row.client == "-" ? "0.0.0.1" : row.client), kNow + 2), row.proxied);
  }
}

// The engine decides after the processor's lock is released: another
// input's work on the processor (here GC on another thread) goes on while
// a report is running, and both firing rules arrive in rule order.
TEST(Processor, ReportsAfterReleasingTheLock) {
  class Blocking : public report::Reporter {
   public:
    void Report(report::Event ev) override {
      rules.push_back(ev.rule);
      // launch::async forces a second thread. A deferred task would run on this one, inside
      // wait(), and would show nothing about whether another input can take the processor's lock.
      auto gc = std::async(std::launch::async, [this] { proc->GC(kNow); });
      gc_done.push_back(gc.wait_for(testkit::kWaitTimeout) == std::future_status::ready);
      gc.wait();
    }
    std::shared_ptr<Processor> proc;
    std::vector<std::string> rules;
    std::vector<bool> gc_done;
  };
  auto rep = std::make_shared<Blocking>();
  auto proc = NewProcessor(Cfg({Rule("a", 1), Rule("b", 1)}), rep, NewStats());
  rep->proc = proc;
  const std::string line = Line("203.0.113.7", "-");
  proc->Native(proc->stats()->Apache, line, kNow);
  proc->Native(proc->stats()->Apache, line, kNow + 1);
  // The vectors are read straight after Native without a lock, because the reports have run by the
  // time Native returns. One request takes both rules over their limits, so Report runs twice.
  EXPECT_EQ(rep->rules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rep->gc_done, (std::vector<bool>{true, true}));
  // The reporter holds the processor and the processor holds the reporter. Without this reset the
  // two shared pointers would keep each other alive after the test.
  rep->proc.reset();
}

TEST(Processor, RuleTests) {
  // Starts from a rule with limit 1 and no tests and lets the row change only what it is about, so
  // a row that does not fire fails on that one condition.
  auto with = [](auto change) {
    config::HTTPRule r = Rule("r", 1);
    change(r);
    return r;
  };
  struct Row {
    std::string name;
    config::HTTPRule rule;
    std::string method, path, query;
    int status;
    bool fires;
  };
  // Letter case is treated differently on the two sides: "post" in a rule matches a POST request,
  // but a request's "get" does not match a rule's GET. The query rows show that path and
  // exclude_path are matched against the path alone.
  const std::vector<Row> rows = {
      {"no tests", Rule("r", 1), "GET", "/", "", 200, true},
      {"method listed", with([](auto& r) { r.methods = {"GET", "post"}; }), "POST", "/", "", 200, true},
      {"method not listed", with([](auto& r) { r.methods = {"GET", "POST"}; }), "PUT", "/", "", 200, false},
      {"method case is exact", with([](auto& r) { r.methods = {"GET", "POST"}; }), "get", "/", "", 200, false},
      {"status listed", with([](auto& r) { r.status = {401, 403}; }), "GET", "/", "", 403, true},
      {"status not listed", with([](auto& r) { r.status = {401, 403}; }), "GET", "/", "", 200, false},
      {"path matches", with([](auto& r) { r.path = "wp-login\\.php$"; }), "GET", "/blog/wp-login.php", "", 200, true},
      {"path does not match", with([](auto& r) { r.path = "wp-login\\.php$"; }), "GET", "/index.php", "", 200, false},
      {"path never sees the query", with([](auto& r) { r.path = "action=login"; }), "GET", "/index.php",
       "action=login", 200, false},
      {"excluded path", with([](auto& r) {
         r.path = "\\.php$";
         // Both patterns match /ajax/x.php, and the exclusion wins over the path.
         r.exclude_path = "^/ajax/";
       }),
       "GET", "/ajax/x.php", "", 200, false},
      {"exclude does not hit", with([](auto& r) {
         r.path = "\\.php$";
         r.exclude_path = "^/ajax/";
       }),
       "GET", "/x.php", "", 200, true},
      {"exclude never sees the query", with([](auto& r) { r.exclude_path = "skip"; }), "GET", "/x", "skip=1", 200,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(Cfg({row.rule}));
    const std::string line = Line("203.0.113.7", "-", "example.com", row.method, row.path, row.status, "ua", row.query);
    f.proc->Native(f.stats->Apache, line, kNow);
    f.proc->Native(f.stats->Apache, line, kNow + 1);
    EXPECT_EQ(f.rep->Count(), row.fires ? 1u : 0u);
  }
}

// Two requests are sent to a rule with limit 1, so an event means that both went to one key. Keys
// use the subject, not the bare address: 2001:db8::1 and 2001:db8::ffff:2 share their first 64
// bits and count together, while 2001:db8:0:1::1 differs in the fourth group and counts apart.
TEST(Processor, Keys) {
  struct Req {
    std::string peer, vhost, path, query;
  };
  struct Row {
    std::string name;
    std::string key;
    Req first, second;
    bool same;  // the two requests count under one key
  };
  const std::vector<Row> rows = {
      {"ip: other site, same key", "ip", {"203.0.113.7", "a.example", "/x", ""}, {"203.0.113.7", "b.example", "/y", "q"},
       true},
      {"ip: other subject", "ip", {"203.0.113.7", "a", "/", ""}, {"203.0.113.8", "a", "/", ""}, false},
      {"ip: one IPv6 /64", "ip", {"2001:db8::1", "a", "/", ""}, {"2001:db8::ffff:2", "a", "/", ""}, true},
      {"ip: another IPv6 /64", "ip", {"2001:db8::1", "a", "/", ""}, {"2001:db8:0:1::1", "a", "/", ""}, false},
      {"ip_vhost: letter case", "ip_vhost", {"203.0.113.7", "Example.COM", "/x", ""},
       {"203.0.113.7", "example.com", "/y", "q"}, true},
      {"ip_vhost: non-ASCII letter case", "ip_vhost", {"203.0.113.7", "ŠKOLA.rs", "/", ""},
       {"203.0.113.7", "škola.rs", "/", ""}, true},
      {"ip_vhost: other site", "ip_vhost", {"203.0.113.7", "a.example", "/", ""}, {"203.0.113.7", "b.example", "/", ""},
       false},
      {"ip_uri: letter case of the site", "ip_uri", {"203.0.113.7", "Example.com", "/x", "a=1"},
       {"203.0.113.7", "example.COM", "/x", "a=1"}, true},
      {"ip_uri: other query", "ip_uri", {"203.0.113.7", "example.com", "/x", "a=1"},
       {"203.0.113.7", "example.com", "/x", "a=2"}, false},
      {"ip_uri: path letter case counts", "ip_uri", {"203.0.113.7", "example.com", "/X", ""},
       {"203.0.113.7", "example.com", "/x", ""}, false},
      {"ip_uri: other subject", "ip_uri", {"203.0.113.7", "example.com", "/x", ""},
       {"203.0.113.8", "example.com", "/x", ""}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(Cfg({Rule("r", 1, row.key)}));
    for (const Req& r : {row.first, row.second}) {
      f.proc->Native(f.stats->Apache, Line(r.peer, "-", r.vhost, "GET", r.path, 200, "ua", r.query), kNow);
    }
    EXPECT_EQ(f.rep->Count(), row.same ? 1u : 0u);
    // The tracked number is only brought up to date by GC. Running it at kNow refreshes the number
    // without removing a key, since none has been idle.
    f.proc->GC(kNow);
    EXPECT_EQ(f.proc->RuleStats()[0].tracked, row.same ? 1 : 2);
  }
}

TEST(Processor, KeyHash) {
  auto hex = [](const std::string& s) {
    std::string out;
    // unsigned char keeps bytes from 0x80 up within two hex digits; a signed char would hold them
    // as negative numbers.
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  // The fixed values pin the hash: a change to the algorithm, the separators or the folding of the
  // site's case shows here. The result is eight raw bytes, 16 hex digits, and the site in capitals
  // on the next line must give the same ones.
  EXPECT_EQ(hex(KeyHash("example.com", "/a", "b=1")), "0586d5550df0772c");
  EXPECT_EQ(hex(KeyHash("EXAMPLE.com", "/a", "b=1")), "0586d5550df0772c");
  EXPECT_EQ(hex(KeyHash("", "", "")), "a071ebb407893208");
  // The separators keep the parts apart.
  EXPECT_NE(KeyHash("a", "/b", ""), KeyHash("a/b", "", ""));
  // Invalid bytes stay distinct rather than all becoming one U+FFFD.
  EXPECT_NE(KeyHash("\xff", "", ""), KeyHash("\xfe", "", ""));
}

TEST(Processor, EventFields) {
  config::HTTPRule r = Rule("login_flood", 2, "ip_uri");
  r.action = "grey";
  r.duration = 30min;
  Fixture f(Cfg({r}, {"10.0.0.0/8"}));
  const std::string line =
      Line("10.1.2.3", "2001:db8:1:2:3:4:5:6", "Shop.example", "POST", "/wp-login.php", 401, "Mozilla/5.0", "a=1");
  // The requests count 1, 2 and 3 against a limit of 2, so the third fires and the event carries
  // count 3. The nginx source is passed to Native on purpose: the source given selects the
  // counters, and the event's source is still "http".
  for (int i = 0; i < 3; ++i) f.proc->Native(f.stats->Nginx, line, kNow + i);
  const auto events = f.rep->Events();
  ASSERT_EQ(events.size(), 1u);
  const report::Event& ev = events[0];
  EXPECT_EQ(ev.source, "http");
  EXPECT_EQ(ev.rule, "login_flood");
  EXPECT_EQ(ev.addr, A("2001:db8:1:2:3:4:5:6"));
  // addr keeps the client's full address, while subject is the /64 that the request was counted
  // under.
  EXPECT_EQ(ev.subject, P("2001:db8:1:2::/64"));
  EXPECT_TRUE(ev.proxied);
  EXPECT_EQ(ev.action, report::List::grey);
  EXPECT_EQ(ev.duration, 30min);
  EXPECT_DOUBLE_EQ(ev.count, 3);
  EXPECT_EQ(ev.vhost, "Shop.example");
  EXPECT_EQ(ev.method, "POST");
  // The ip_uri key includes the query, since two queries count apart, but the event shows only the
  // path.
  EXPECT_EQ(ev.uri, "/wp-login.php");  // no query
  EXPECT_EQ(ev.status, 401);
  EXPECT_EQ(ev.ua, "Mozilla/5.0");
  EXPECT_EQ(ev.line, "");
}

TEST(Processor, FiringOncePerWindowAndSeveralRules) {
  config::HTTPRule any = Rule("any", 2);
  config::HTTPRule php = Rule("php", 2);
  php.path = "\\.php$";
  Fixture f(Cfg({any, php}));
  const std::string line = Line("203.0.113.7", "-", "h", "GET", "/x.php");
  // Requests arrive at kNow to kNow + 9. The one at kNow + 2 is the third and fires both rules;
  // the other seven only add to the count.
  for (int i = 0; i < 10; ++i) f.proc->Native(f.stats->Apache, line, kNow + i);
  // Both rules fire on the third request, in configuration order, once.
  EXPECT_EQ(f.rep->Rules(), (std::vector<std::string>{"any", "php"}));
  // Silent for one window, then firing again while the rate stays high.
  f.proc->Native(f.stats->Apache, line, kNow + 2 + 60000 - 1);
  // The silence is counted from the firing at kNow + 2 and excludes its end: at 59,999 ms nothing
  // is reported, at 60,000 ms both rules fire again and the total goes from 2 to 4.
  EXPECT_EQ(f.rep->Count(), 2u);
  f.proc->Native(f.stats->Apache, line, kNow + 2 + 60000);
  EXPECT_EQ(f.rep->Count(), 4u);
  const auto stats = f.proc->RuleStats();
  ASSERT_EQ(stats.size(), 2u);
  // Hits count firings, not matching requests: twelve requests matched, and each rule fired twice.
  EXPECT_EQ(stats[0].hits, 2u);
  EXPECT_EQ(stats[1].hits, 2u);
}

TEST(Processor, NativeControlLines) {
  struct Row {
    std::string name;
    std::string line;
    uint64_t lines, bad, dropped;
  };
  // Control lines start with "#" and are left out of Lines and BadLines whether or not they can be
  // read. The drop count must follow a tab and fit in 64 bits: 18446744073709551616 is 2^64, one
  // above the largest value, and adds nothing. A bad record counts in both Lines and BadLines.
  const std::vector<Row> rows = {
      {"drops", "#drops\t12", 0, 0, 12},
      {"drops with blanks and LF", "#drops\t 12 \n", 0, 0, 12},
      {"drops after a blank", "#drops 12", 0, 0, 0},
      {"drops not a number", "#drops\t1x", 0, 0, 0},
      {"drops negative", "#drops\t-1", 0, 0, 0},
      {"drops beyond 64 bits", "#drops\t18446744073709551616", 0, 0, 0},
      {"other control line", "#hello", 0, 0, 0},
      {"empty line", "", 0, 0, 0},
      {"bad record", "t\t203.0.113.7\t-\th\tGET", 1, 1, 0},
      {"bad address", "t\tnope\t-\th\tGET\t/\t200", 1, 1, 0},
      {"good record", Line("203.0.113.7", "-"), 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(Cfg({}));
    f.proc->Native(f.stats->Apache, row.line, kNow);
    EXPECT_EQ(f.stats->Apache.Lines, row.lines);
    EXPECT_EQ(f.stats->Apache.BadLines, row.bad);
    EXPECT_EQ(f.stats->Apache.Dropped, row.dropped);
  }
}

// The path of the nginx record reaches the rule as /admin/login: "/a/.." cancels out, the double
// slash becomes one and the query is cut off. Without this the anchored pattern could not match.
TEST(Processor, SyslogAndCombined) {
  config::HTTPRule r = Rule("r", 1, "ip_uri");
  r.path = "^/admin/login$";
  Fixture f(Cfg({r}));
  Source& ng = f.stats->Nginx;
  const std::string rec = "<190>Dec 15 10:00:00 host kelbo: " +
                          Line("203.0.113.7", "-", "h", "GET", "/a/../admin//login?x=1&y=2", 200, "ua");
  // The s suffix makes a std::string that keeps the NUL; a plain literal would end there when
  // converted. The trailing LF, NUL and CR must be trimmed, or this record and the next would not
  // be equal.
  f.proc->Syslog(ng, rec + "\n\0\r"s, kNow);
  f.proc->Syslog(ng, rec, kNow + 1);
  f.proc->Syslog(ng, "\r\n", kNow);                      // empty: ignored
  f.proc->Syslog(ng, "<190>Dec 15 host other: x", kNow);  // no " kelbo: "
  f.proc->Syslog(ng, "<190>Dec 15 host kelbo: t\tbad", kNow);
  // Four of the five datagrams count, as the one with only CR and LF is empty once trimmed. The
  // one without the tag and the one with too few fields are the two bad lines.
  EXPECT_EQ(ng.Lines, 4u);
  EXPECT_EQ(ng.BadLines, 2u);
  auto events = f.rep->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uri, "/admin/login");

  Source& files = f.stats->Files;
  const std::string combined =
      "198.51.100.4 - - [15/Dec/2026:10:00:00 +0000] \"GET /admin/login HTTP/1.1\" 200 5 \"-\" \"ua\"";
  // The log line names no site, so the caller passes it in, and it appears as the event's vhost.
  // The rule is the one that fired for nginx, but this client has a key of its own and needs two
  // requests again.
  f.proc->Combined(files, combined, "site.example", kNow);
  f.proc->Combined(files, combined, "site.example", kNow + 1);
  f.proc->Combined(files, "", "site.example", kNow);
  f.proc->Combined(files, "garbage", "site.example", kNow);
  EXPECT_EQ(files.Lines, 3u);
  EXPECT_EQ(files.BadLines, 1u);
  events = f.rep->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].addr, A("198.51.100.4"));
  EXPECT_EQ(events[1].vhost, "site.example");
  EXPECT_EQ(files.LastSeen(), timex::Time::FromUnixMillis(kNow + 1));
}

// The dot in the patterns stands for the invalid byte, which matching sees as one U+FFFD. Were
// exclude_path matched in another way than path, all_but_odd would fire too and there would be two
// events.
TEST(Processor, InvalidUTF8MatchesThroughReplacement) {
  config::HTTPRule r = Rule("admin", 1);
  r.path = "^/adm.n/";
  config::HTTPRule ex = Rule("all_but_odd", 1);
  ex.exclude_path = "^/adm.n/";
  Fixture f(Cfg({r, ex}));
  const std::string path = "/adm\xffn/x";
  const std::string ua = "bot\xc3(\xfe)";
  Request req{A("203.0.113.7"), A("203.0.113.7"), "h", "GET", path, "", 200, ua};
  f.proc->Process(req, kNow);
  f.proc->Process(req, kNow + 1);
  const auto events = f.rep->Events();
  ASSERT_EQ(events.size(), 1u) << "the exclude must hit the repaired path too";
  EXPECT_EQ(events[0].rule, "admin");
  // Only the matching uses the repaired text. The event carries the path and user agent with their
  // original bytes.
  EXPECT_EQ(events[0].uri, path) << quote::Quote(events[0].uri);
  EXPECT_EQ(events[0].ua, ua) << quote::Quote(events[0].ua);

  // The literals are split because a hex escape takes in all hex digits that follow: "\xffb" would
  // be read as one escape and not as a byte followed by the letter b.
  EXPECT_EQ(ValidUTF8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Valid text comes back unchanged, including a U+FFFD that was already there. In the next line
  // each of the surrogate's three bytes is replaced on its own, giving three replacement
  // characters.
  EXPECT_EQ(ValidUTF8("šč\xEF\xBF\xBD"), "šč\xEF\xBF\xBD");
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
}

// The two bounded structures treat a newcomer differently when full: the rule's table evicts an
// old key, so the new client is counted, while the proxy-seen map refuses the new client and keeps
// those it has. The limit of 100 keeps the rule from firing.
TEST(Processor, KeyBound) {
  Fixture f(Cfg({Rule("r", 100)}, {"10.0.0.0/8"}, 2));
  auto hit = [&](std::string_view client, int64_t t) {
    f.proc->Native(f.stats->Apache, Line("10.0.0.1", client), t);
  };
  hit("198.51.100.1", kNow);
  hit("198.51.100.2", kNow);
  hit("198.51.100.3", kNow);  // evicts .1 from the table; refused by the proxy-seen map
  f.proc->GC(kNow);
  auto stats = f.proc->RuleStats();
  EXPECT_EQ(stats[0].tracked, 2);
  EXPECT_EQ(stats[0].evicted_keys, 1u);
  EXPECT_TRUE(f.proc->SeenViaProxy(A("198.51.100.2"), kNow));
  EXPECT_FALSE(f.proc->SeenViaProxy(A("198.51.100.3"), kNow));
  // Known clients still count and are refreshed.
  hit("198.51.100.1", kNow + 500000);
  // At this time .2 was last seen 600,001 ms ago, one past the keep time, and .1 only 100,001 ms
  // ago because of its second request. The place that .2 leaves is what lets .3 in below.
  f.proc->GC(kNow + 600001);  // drops .2 from the map, keeps .1
  EXPECT_TRUE(f.proc->SeenViaProxy(A("198.51.100.1"), kNow + 600001));
  EXPECT_FALSE(f.proc->SeenViaProxy(A("198.51.100.2"), kNow + 600001));
  hit("198.51.100.3", kNow + 600002);
  EXPECT_TRUE(f.proc->SeenViaProxy(A("198.51.100.3"), kNow + 600002));
}

// An outside attacker with a /48 sends one request from each /64: the rule's
// table fills and goes on turning over, yet a guesser coming after the
// flood is still counted and fires; the evictions show in RuleStats and the
// log says once that the rule's table is full.
TEST(Processor, FloodOfOneOffSubjectsDoesNotBlindARule) {
  std::string logged;
  // The sink collects the text of the log and the clock returns a fixed time. Each log line ends
  // in LF, so counting LFs further down counts the warnings.
  logx::Logger log([&](std::string_view line) { logged += line; }, logx::Level::kInfo, [] { return timex::Time(); });
  auto rep = std::make_shared<Collector>();
  auto proc = NewProcessor(Cfg({Rule("login", 5)}, {}, 1000), rep, nullptr, &log);
  auto request = [&](const ipx::Addr& a, int64_t t) {
    proc->Process(Request{a, a, "site.example", "POST", "/wp-login.php", "", 200, "curl/8"}, t);
  };
  int64_t t = kNow;
  // The index goes into the lowest 16 bits of the address's upper half, the fourth group, so each
  // request comes from a new /64 inside 2001:db8:1::/48. All indexes are below 65,536, so they
  // stay in that group.
  for (uint64_t i = 0; i < 3000; ++i) request(ipx::Addr::V6(0x20010db800010000ULL | i, 1), ++t);
  proc->GC(t);
  for (uint64_t i = 3000; i < 3500; ++i) request(ipx::Addr::V6(0x20010db800010000ULL | i, 1), ++t);
  // Six requests against a limit of 5: the last one fires, provided that the key survives in the
  // full table while they arrive.
  for (int i = 0; i < 6; ++i) request(A("203.0.113.5"), ++t);
  const auto events = rep->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].addr, A("203.0.113.5"));
  EXPECT_EQ(events[0].rule, "login");
  proc->GC(t);
  const std::vector<RuleStat> stats = proc->RuleStats();
  EXPECT_EQ(stats[0].tracked, 1000);
  // 3,500 flooding subjects and one guesser make 3,501 keys; with 1,000 still held, 2,501 were
  // evicted. The figure is exact, so a change in when keys are evicted shows here.
  EXPECT_EQ(stats[0].evicted_keys, 2501u);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one warning for the spell: " << logged;
  EXPECT_NE(logged.find("level=WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("tabela pravila je puna"), std::string::npos) << logged;
  EXPECT_NE(logged.find("pravilo=login"), std::string::npos) << logged;
}

TEST(Processor, SeenViaProxyTimes) {
  Fixture f(Cfg({}, {"10.0.0.0/8"}));
  f.proc->Native(f.stats->Apache, Line("10.0.0.1", "198.51.100.9"), kNow);
  f.proc->Native(f.stats->Apache, Line("10.0.0.1", "2001:db8::9"), kNow);
  EXPECT_TRUE(f.proc->SeenViaProxy(A("198.51.100.9"), kNow + kViaProxyMS - 1));
  EXPECT_FALSE(f.proc->SeenViaProxy(A("198.51.100.9"), kNow + kViaProxyMS));
  // A mapped address is the IPv4 one.
  EXPECT_TRUE(f.proc->SeenViaProxy(ipx::Addr::V6(0, 0xffffc6336409ull), kNow));
  EXPECT_TRUE(f.proc->SeenViaProxy(A("2001:db8::9"), kNow));
  EXPECT_FALSE(f.proc->SeenViaProxy(A("198.51.100.10"), kNow));
  // GC keeps an entry exactly 600000 ms old and removes it one later; a
  // later lookup with an earlier time then still answers false.
  f.proc->GC(kNow + kViaProxyMS);
  // GC and the lookup draw the line differently: at an age of exactly kViaProxyMS the lookup
  // already says false, but the entry is still held, and a lookup with an earlier time finds it.
  EXPECT_TRUE(f.proc->SeenViaProxy(A("198.51.100.9"), kNow + 1));
  f.proc->GC(kNow + kViaProxyMS + 1);
  EXPECT_FALSE(f.proc->SeenViaProxy(A("198.51.100.9"), kNow + 1));
}

// A denial of Apache's log for client on a.test's "/".
Denial D(const ipx::Addr& client, int status) {
  return {.server = "apache", .client = client, .site = "a.test", .path = "/", .status = status};
}

// The refused responses the request stream saw, the evidence of a WAF ban:
// by client and status, the connection and the client behind a proxy both,
// kept across a processor built over the same counters, forgotten by GC.
TEST(Processor, DeniedResponsesAreKeptAsEvidence) {
  const config::Config cfg = Cfg({}, {"10.0.0.0/8"});
  Fixture f(cfg);
  f.proc->Native(f.stats->Apache, Line("198.51.100.1", "-", "a.test", "GET", "/", 403), kNow);
  f.proc->Native(f.stats->Apache, Line("198.51.100.2", "-", "a.test", "GET", "/", 200), kNow);
  f.proc->Native(f.stats->Apache, Line("10.0.0.1", "198.51.100.3", "a.test", "GET", "/", 406), kNow);
  f.proc->Native(f.stats->Apache, Line("127.0.0.1", "-", "a.test", "GET", "/", 403), kNow);
  // Built over the same Stats, so it sees the refusals that the first processor recorded. The GC
  // calls below go through it and still remove them, as they are kept in the Stats and not in a
  // processor.
  const std::shared_ptr<Processor> next = NewProcessor(cfg, f.rep, f.stats);  // a reload's
  struct Row {
    const char* addr;
    int status;
    int64_t since;
    bool seen;
  };
  // A refusal counts if it came at or after since, so kNow matches and kNow + 1 does not. The 406
  // behind the proxy is found under both the client and 10.0.0.1. A 200 is no refusal, and a
  // loopback connection leaves no evidence.
  const Row rows[] = {
      {"198.51.100.1", 403, kNow, true},          {"198.51.100.1", 403, kNow + 1, false},
      {"198.51.100.1", 404, kNow, false},         {"198.51.100.2", 200, kNow, false},
      {"198.51.100.3", 406, kNow, true},          {"10.0.0.1", 406, kNow, true},
      {"::ffff:198.51.100.1", 403, kNow, true},   {"127.0.0.1", 403, kNow, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(f.stats->SawDenied(D(A(r.addr), r.status), r.since), r.seen) << r.addr << " " << r.status;
  }
  next->GC(kNow + kDeniedKeepMS);
  EXPECT_TRUE(f.stats->SawDenied(D(A("198.51.100.1"), 403), kNow));
  next->GC(kNow + kDeniedKeepMS + 1);
  // since is 0 here, so only the removal by GC can make this false. One millisecond earlier, at
  // exactly the keep time, the entry was still there.
  EXPECT_FALSE(f.stats->SawDenied(D(A("198.51.100.1"), 403), 0));
}

// Each refused response confirms one WAF denial: a site's script that
// refuses its own visitor once and writes many denials naming it gets one
// of them confirmed, not a ban. A run ends when the next refusal comes more
// than the keep time after the last; what it left unspent goes with it.
TEST(Processor, EachDeniedResponseIsTheEvidenceOfOneDenial) {
  const config::Config cfg = Cfg({});
  Fixture f(cfg);
  const ipx::Addr a = A("198.51.100.1");
  for (int i = 0; i < 3; ++i) {
    f.proc->Native(f.stats->Apache, Line("198.51.100.1", "-", "a.test", "GET", "/", 403), kNow + i);
  }
  // The last refusal was at kNow + 2, before since, so the call fails and must take nothing: the
  // loop below still needs all three. The mapped address there is the same client as the plain
  // one.
  EXPECT_FALSE(f.stats->TakeDenied(D(a, 403), kNow + 3)) << "none at or after since: nothing spent";
  EXPECT_FALSE(f.stats->TakeDenied(D(a, 404), kNow));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.stats->TakeDenied(D(A("::ffff:198.51.100.1"), 403), kNow)) << i;
  EXPECT_FALSE(f.stats->TakeDenied(D(a, 403), kNow));
  // TakeDenied spends a refusal and SawDenied only looks, so the client still shows as refused
  // after all three are spent.
  EXPECT_TRUE(f.stats->SawDenied(D(a, 403), kNow)) << "spent, still seen";

  // A further refusal in the same run adds one confirmation, so exactly one more denial can be
  // taken.
  f.proc->Native(f.stats->Apache, Line("198.51.100.1", "-", "a.test", "GET", "/", 403), kNow + 10);
  EXPECT_TRUE(f.stats->TakeDenied(D(a, 403), kNow));
  EXPECT_FALSE(f.stats->TakeDenied(D(a, 403), kNow));

  // The second refusal comes one millisecond more than the keep time after the first and starts a
  // new run. The two refusals thus leave one confirmation and not two, though the first was never
  // taken.
  f.proc->Native(f.stats->Apache, Line("198.51.100.2", "-", "a.test", "GET", "/", 403), kNow);
  f.proc->Native(f.stats->Apache, Line("198.51.100.2", "-", "a.test", "GET", "/", 403), kNow + kDeniedKeepMS + 1);
  EXPECT_TRUE(f.stats->TakeDenied(D(A("198.51.100.2"), 403), kNow));
  EXPECT_FALSE(f.stats->TakeDenied(D(A("198.51.100.2"), 403), kNow)) << "the first run's response went with it";
}

// A denial is confirmed only by a refusal of the same server to the same
// client for the same site and path: a visitor's 404s, a refusal of
// another page or site, or one the other server's input reported, are no
// evidence for a line a site's script wrote.
TEST(Processor, ADeniedResponseConfirmsOnlyItsOwnRequest) {
  struct Row {
    const char* what;
    const char* input;   // "apache" (native), "nginx" (syslog) or "files" (combined)
    const char* vhost;   // of the record
    const char* target;  // the record's path (Apache's %U) or target
    int status;
    Denial denial;
    bool confirms;
  };
  const ipx::Addr c = A("198.51.100.1");
  const ipx::Addr other = A("198.51.100.9");
  // The pairs differ in one thing at a time. Site names compare without case or port, so Shop.Test
  // matches shop.test:8080. An nginx target is decoded and cut at the query before it is compared,
  // and a denial's path with an escaped byte is compared only up to the escape. LiteSpeed denials
  // are confirmed by the site logs, which do not confirm an Apache denial.
  const Row rows[] = {
      {"same request", "apache", "shop.test", "/login.php", 403, {"apache", c, "shop.test", "/login.php", 403}, true},
      {"the visitor's 404s", "apache", "shop.test", "/favicon.ico", 404,
       {"apache", c, "shop.test", "/favicon.ico", 404}, false},
      {"a 404 to another path", "apache", "shop.test", "/favicon.ico", 404,
       {"apache", c, "shop.test", "/", 403}, false},
      {"another path", "apache", "shop.test", "/a", 403, {"apache", c, "shop.test", "/b", 403}, false},
      {"another site", "apache", "other.test", "/a", 403, {"apache", c, "shop.test", "/a", 403}, false},
      {"another client", "apache", "shop.test", "/a", 403, {"apache", other, "shop.test", "/a", 403}, false},
      {"another status", "apache", "shop.test", "/a", 401, {"apache", c, "shop.test", "/a", 403}, false},
      {"not a refusal", "apache", "shop.test", "/a", 500, {"apache", c, "shop.test", "/a", 500}, false},
      {"the other server's input", "nginx", "shop.test", "/a", 403, {"apache", c, "shop.test", "/a", 403}, false},
      {"unknown server", "apache", "shop.test", "/a", 403, {"iis", c, "shop.test", "/a", 403}, false},
      {"site case and port", "apache", "Shop.Test", "/a", 403, {"apache", c, "shop.test:8080", "/a", 403}, true},
      {"nginx target decoded, query cut", "nginx", "shop.test", "/a%20b/c.php?id=1", 403,
       {"nginx", c, "shop.test", "/a b/c.php", 403}, true},
      {"v3 logs the path uncleaned", "nginx", "shop.test", "/a//./b", 403,
       {"nginx", c, "shop.test", "/a//b", 403}, true},
      {"escaped bytes compare up to them", "nginx", "shop.test", "/x%FFy", 403,
       {"nginx", c, "shop.test", "/x\\xffy", 403}, true},
      {"litespeed by the site logs", "files", "shop.test", "/a", 403, {"litespeed", c, "shop.test", "/a", 403}, true},
      {"apache not by the site logs", "files", "shop.test", "/a", 403, {"apache", c, "shop.test", "/a", 403}, false},
  };
  for (const Row& r : rows) {
    // A fresh Fixture, and so a fresh Stats, for each row: a refusal left over from one row could
    // otherwise confirm the denial of the next.
    Fixture f(Cfg({}));
    // Copied into a std::string so that == compares the text; on the const char* it would compare
    // pointers.
    const std::string input = r.input;
    if (input == "apache") {
      f.proc->Native(f.stats->Apache, Line("198.51.100.1", "-", r.vhost, "GET", r.target, r.status), kNow);
    } else if (input == "nginx") {
      f.proc->Syslog(f.stats->Nginx,
                     "<190>Dec 16 05:20:50 kelbo: " + Line("198.51.100.1", "-", r.vhost, "GET", r.target, r.status),
                     kNow);
    } else {
      f.proc->Combined(f.stats->Files,
                       "198.51.100.1 - - [16/Dec/2026:05:20:50 +0000] \"GET " + std::string(r.target) + " HTTP/1.1\" " +
                           std::to_string(r.status) + " 5 \"-\" \"curl/8\"",
                       r.vhost, kNow);
    }
    EXPECT_EQ(f.stats->TakeDenied(r.denial, kNow), r.confirms) << r.what;
    // For a confirmed row this shows that the single record was spent by the first call; for the
    // others the answer is false both times.
    EXPECT_FALSE(f.stats->TakeDenied(r.denial, kNow)) << r.what << ": one record, one denial";
  }
}

TEST(Processor, GCAndRuleStats) {
  Fixture f(Cfg({Rule("a", 1), Rule("b", 5)}));
  for (int i = 0; i < 3; ++i) f.proc->Native(f.stats->Apache, Line("203.0.113.7", "-"), kNow);
  auto stats = f.proc->RuleStats();
  // The fields are name, hits, tracked and evicted. Three requests at one time fire rule a once
  // and stay below the limit of rule b. The keys exist by now, but tracked reads 0 until the first
  // GC.
  EXPECT_EQ(stats, (std::vector<RuleStat>{{"a", 1, 0, 0}, {"b", 0, 0, 0}})) << "tracked waits for GC";
  f.proc->GC(kNow);
  EXPECT_EQ(f.proc->RuleStats()[0].tracked, 1);
  // The key stays silent after firing until kNow + 60 s, and idle keys go
  // only after two windows.
  f.proc->GC(kNow + 120000);
  EXPECT_EQ(f.proc->RuleStats()[0].tracked, 1);
  // Idle for exactly two windows, 120,000 ms, the key was kept; one millisecond more and it goes.
  f.proc->GC(kNow + 120001);
  EXPECT_EQ(f.proc->RuleStats()[0].tracked, 0);

  // A new processor over the same stats (a reload) keeps the hit totals;
  // its tables, and so tracked and evicted, start empty.
  auto next = NewProcessor(Cfg({Rule("a", 1), Rule("b", 5)}), f.rep, f.stats);
  EXPECT_EQ(next->RuleStats(), (std::vector<RuleStat>{{"a", 1, 0, 0}, {"b", 0, 0, 0}}));
  // Both count into one total while the old one still runs.
  for (int i = 0; i < 2; ++i) f.proc->Native(f.stats->Apache, Line("203.0.113.8", "-"), kNow);
  for (int i = 0; i < 2; ++i) next->Native(f.stats->Apache, Line("203.0.113.9", "-"), kNow);
  // One hit from before the reload, one from each processor since. The two read the same total
  // through the shared Stats, whichever is asked.
  EXPECT_EQ(next->RuleStats()[0].hits, 3u);
  EXPECT_EQ(f.proc->RuleStats()[0].hits, 3u);
  // A processor over stats of its own (replay, another daemon) counts apart.
  EXPECT_EQ(NewProcessor(Cfg({Rule("a", 1)}), f.rep, nullptr)->RuleStats()[0].hits, 0u);
  EXPECT_EQ(next->stats(), f.stats);
  EXPECT_EQ(f.stats->Apache.Lines, 7u);

  jsonw::Writer w;
  jsonw::Write(w, RuleStat{"a", 3, 2, 0});
  // evicted_keys is left out of the JSON when it is zero and written, as in the next case, when it
  // is not.
  EXPECT_EQ(w.str(), R"({"name":"a","hits":3,"tracked":2})");
  jsonw::Writer w2;
  jsonw::Write(w2, RuleStat{"a", 3, 2, 7});
  EXPECT_EQ(w2.str(), R"({"name":"a","hits":3,"tracked":2,"evicted_keys":7})");
}

TEST(Processor, StatsNames) {
  auto stats = NewStats();
  std::vector<std::string> names;
  for (const Source* s : stats->Sources()) names.push_back(s->Name);
  // Both the names and their order are fixed here, so renaming a source or changing the order of
  // Sources() fails this test.
  EXPECT_EQ(names, (std::vector<std::string>{"apache", "nginx", "fajlovi"}));
  EXPECT_TRUE(stats->Nginx.LastSeen().IsZero());
  EXPECT_EQ(stats->LastUnlistedProxy(), "");
}

// GC and SeenViaProxy from other threads while three inputs feed requests:
// counts stay exact (run it under ThreadSanitizer too).
TEST(Processor, ConcurrentInputsAndGC) {
  // The three inputs send 15,000 requests in all, far below the limits of 1,000,000, so any event
  // would be a counting error.
  Fixture f(Cfg({Rule("r", 1000000), Rule("s", 1000000, "ip_uri")}, {"10.0.0.0/8"}));
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  // The loop watches done and not the thread's stop token, so joining alone would not end it. done
  // has to be set after the inputs finish and before the join.
  std::jthread gc([&] {
    // Times within the inputs' span, so no key is ever idle long enough to
    // go and the final count is exact.
    for (int64_t k = 0; !done; ++k) {
      const int64_t t = kNow + k % kPerThread;
      f.proc->GC(t);
      (void)f.proc->SeenViaProxy(A("198.51.100.1"), t);
      (void)f.proc->RuleStats();
    }
  });
  std::vector<std::jthread> inputs;
  Source* sources[] = {&f.stats->Apache, &f.stats->Nginx, &f.stats->Files};
  for (int n = 0; n < 3; ++n) {
    // n is captured by value because the loop goes on changing it while the thread runs; the rest
    // outlives the threads and is shared by reference.
    inputs.emplace_back([&, n] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string client = fmt::format("198.51.{}.{}", n, i % 250);
        const std::string line = Line("10.0.0.1", client, "h", "GET", fmt::format("/{}", i % 7));
        if (n == 1) {
          f.proc->Syslog(*sources[n], "<1>x kelbo: " + line, kNow + i);
        } else if (n == 0) {
          f.proc->Native(*sources[n], line, kNow + i);
        } else {
          Request req{A("10.0.0.1"), A(client), "h", "GET", "/", "", 200, ""};
          f.proc->Process(req, kNow + i);
          // Process takes a finished Request and no source, so it does not count a line. Adding it
          // here lets the check on Lines below hold for all three sources.
          f.stats->Files.Lines.fetch_add(1);
        }
      }
    });
  }
  // Destroying the jthreads joins them, so all requests are in before GC is told to stop and the
  // counts are read.
  inputs.clear();
  done = true;
  gc.join();
  for (const Source* s : sources) EXPECT_EQ(s->Lines, static_cast<uint64_t>(kPerThread)) << s->Name;
  EXPECT_EQ(f.rep->Count(), 0u);
  f.proc->GC(kNow + kPerThread);
  // Three inputs with 250 client addresses each make 750 keys for rule r, which counts by address
  // alone. The final GC, at kNow + 5,000, is far short of the two idle windows after which keys
  // are removed.
  EXPECT_EQ(f.proc->RuleStats()[0].tracked, 750);
}

// Through the real engine over a dry firewall: the firing rule becomes a
// block decision with the event line the engine writes.
class ProcessorEngine : public engine::testing::EngineFixture {};

TEST_F(ProcessorEngine, FiringRuleBlocks) {
  config::Config cfg = engine::testing::TestConfig();
  config::HTTPRule r = Rule("wp_login", 2);
  r.path = "^/wp-login\\.php$";
  r.methods = {"POST"};
  cfg.http_rules = {r};
  cfg = engine::testing::Validated(cfg);
  engine::Engine& eng = Started(cfg);
  auto stats = NewStats();
  // A shared pointer with no owner: it points at the engine but does not delete it, since the
  // engine belongs to the test fixture. The engine must therefore outlive proc.
  auto proc = NewProcessor(cfg, std::shared_ptr<report::Reporter>(std::shared_ptr<void>(), &eng), stats);
  const int64_t now_ms = engine::testing::kT0 * 1000;
  for (int i = 0; i < 3; ++i) {
    // The third request goes over the limit of 2. The user agent ends in an invalid UTF-8 byte,
    // and the event line that the engine writes must still be readable by Lines().
    proc->Native(stats->Apache, Line("203.0.113.7", "-", "h", "POST", "/wp-login.php", 200, "ua\xff"), now_ms + i);
  }
  // Has to come before the entry and the lines are read, so that the engine has finished with the
  // reported event.
  Flush();
  auto entry = EntryAt("203.0.113.7/32");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->list, report::List::block);
  EXPECT_EQ(entry->source, "http");
  EXPECT_EQ(entry->rule, "wp_login");
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("rule").as_string(), "wp_login");
  EXPECT_EQ(proc->RuleStats()[0].hits, 1u);
}

}  // namespace
}  // namespace kelbo::httpin

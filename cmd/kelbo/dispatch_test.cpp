// The dispatcher over a real engine on the in-memory firewall, and one
// client round trip over a real control socket.
#include "daemon/dispatch.h"

#include "daemon/core.h"
#include "daemon/status.h"
#include "master/link.h"
#include "modules/modules.h"
#include "overview/overview.h"
#include "update/updater.h"
#include "wafmanager/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "config/config.h"
#include "config/duration.h"
#include "control/server.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "fw/switch.h"
#include "guard/guard.h"
#include "jsonw/encode.h"
#include "logwatch/watchers.h"
#include "logx/log.h"
#include "status/status.h"
#include "tabw/writer.h"
#include "testkit/testkit.h"

namespace kelbo::daemon {
namespace {

namespace json = boost::json;

// A text that does not parse is recorded as a test failure, and a default prefix is returned
// instead of dereferencing the error, so the test that asked can run on to its other checks.
ipx::Prefix P(std::string_view text) {
  Result<ipx::Prefix> p = ipx::ParsePrefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : ipx::Prefix();
}

// Fills only the word and its subject. Whatever else a case needs, such as client, force,
// duration, by or data, is set on the returned request, and the rest keeps the defaults of
// control::Request.
control::Request Req(std::string cmd, std::string subject = "") {
  control::Request r;
  r.cmd = std::move(cmd);
  r.subject = std::move(subject);
  return r;
}

// A flat copy of what a handler returned, so tests can compare plain strings. Empty data with ok
// set means the handler gave no value at all, as for allow; a value that is JSON null arrives as
// the text "null" instead.
struct Reply {
  bool ok = false;
  std::string error;
  std::string data;  // compact JSON; empty without a value
};

// Gives each test a started engine, a daemon record pointing at it and the registered parts.
// Requests go through Run, and their effect is then read from the reply, from eng_, from the dry
// firewall behind dry_ or from the captured log lines.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c = config::Default();
    c.mode = "enforce";
    c.state_dir = "";
    c.bot_verify.enabled = false;
    c.firewall.backend = "dry";
    // This prefix is what the allowlist reply shows under "config", and the one that unallow
    // refuses to remove because it comes from the configuration.
    c.allow = {"203.0.113.0/24"};
    Result<void> v = c.Validate();
    ASSERT_TRUE(v.has_value()) << v.error().message();

    auto dry = std::make_unique<fw::Dry>();
    // The raw pointer has to be taken before the next line moves the backend into the switch,
    // which leaves the local pointer null. dry_ owns nothing and is there to look into the
    // firewall's sets.
    dry_ = dry.get();
    sw_ = std::make_unique<fw::Switch>(std::move(dry));
    eng_ = std::make_unique<engine::Engine>(c, *sw_, nullptr, log_);
    eng_->SetLocalSource([] { return std::vector<ipx::Prefix>{*ipx::ParsePrefix("198.51.100.1")}; });
    Result<void> s = eng_->Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();

    d_.cfg_path = dir_ + "/kelbo.conf";
    d_.log = &log_;
    d_.fwsw = sw_.get();
    d_.eng = eng_.get();
    // The move comes after the engine was built from c, so both begin with the same settings. The
    // stored object is const and shared: a test that wants another setting copies it, changes the
    // copy and stores that.
    d_.cfg.store(std::make_shared<const config::Config>(std::move(c)));
    d_.started = timex::Time::Now();
    // The parts that serve words, as the daemon registers them; the
    // updater, which is always part of the status, only where a test asks.
    for (service::Service* part : std::initializer_list<service::Service*>{&core_, &mods_, &overview_, &waf_}) {
      Result<void> added = d_.parts.Add(part);
      ASSERT_TRUE(added.has_value()) << added.error().message();
    }
  }

  // GoogleTest calls this even when an ASSERT in SetUp has failed, for example on Validate, when
  // no engine exists yet; hence the null check. The engine is stopped and destroyed while the
  // switch, the logger and the parts still live.
  void TearDown() override {
    if (eng_) eng_->Stop();
    eng_.reset();
  }

  // With socket set, the request takes the entry point used for the control socket, which also
  // logs WHM actions; otherwise it goes to Handle as an in-process call. Both results are
  // flattened into a Reply in the same way.
  Reply Run(const control::Request& req, bool socket = false) {
    Result<control::Value> v = socket ? HandleSocket(d_, req) : Handle(d_, req);
    if (!v) return {false, v.error().message(), ""};
    // This has to be checked before Encode: success without a value is a valid answer, and reload
    // or unallow end here with empty data.
    if (!v->has_value()) return {true, "", ""};
    Result<std::string> text = v->Encode();
    EXPECT_TRUE(text.has_value());
    return {true, "", text ? *text : ""};
  }

  // Throws on text that is not JSON, and the empty data of a refused or valueless reply is such
  // text. Tests therefore assert ok first where a refusal should be reported with its message.
  static json::value Parse(const std::string& text) { return json::parse(text); }

  // Returns a copy made under the lock, so a caller can walk through the lines while the logger's
  // sink goes on appending to logs_.
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }

  // The temporary stream is closed at the end of the statement, so the file is complete on return,
  // and an earlier one is overwritten. SetUp writes no file: a test whose word reads the
  // configuration from disk must call this first.
  void WriteConfig(const std::string& text) { std::ofstream(d_.cfg_path) << text; }

  // The order of the members from here on matters, as they are built downwards and destroyed
  // upwards. dir_ is taken from tmp_, the sink of log_ uses log_mu_ and logs_, and host_ and the
  // parts refer to d_ and log_.
  testkit::TempDir tmp_{"kelbo-disp"};
  const std::string dir_ = tmp_.path();
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  // The sink collects lines in memory for Logs(). The level is debug and the clock returns a
  // constant default time, so the text of a line does not depend on when the test runs.
  logx::Logger log_{[this](std::string_view line) {
                      std::lock_guard lock(log_mu_);
                      logs_.emplace_back(line);
                    },
                    logx::Level::kDebug, [] { return timex::Time(); }};
  fw::Dry* dry_ = nullptr;
  std::unique_ptr<fw::Switch> sw_;
  std::unique_ptr<engine::Engine> eng_;
  Daemon d_;
  // The callbacks go through d_ when they are called, so a part sees a configuration that a test
  // stored after SetUp, not the one that was current when the part was built.
  modules::Host host_{.cfg_path = dir_ + "/kelbo.conf",
                      .log = &log_,
                      .config = [this] { return d_.Config(); },
                      .reload = [this] { return daemon::Reload(d_); },
                      .status = [this] { return daemon::Status(d_); }};
  Core core_{d_};
  modules::Modules mods_{host_};
  // Holds a pointer into d_ for the time of the last good reload, so d_ has to be declared before
  // it and outlive it.
  overview::Part overview_{{.host = &host_, .started = timex::Time::Now(), .last_reload_ok_ns = &d_.last_reload_ok_ns}};
  wafmanager::Manager waf_{{.config = [this] { return d_.Config(); }, .log = &log_}};
  // Built for each test but not registered in SetUp. The version given here is what
  // StatusKeysAndTheirPresence expects back as update.current.
  update::Updater updater_{{.version = "0.9.3", .config = [this] { return d_.Config(); }, .log = &log_}};
};

// Runs bad or impossible requests against one engine, compares the whole error text, and checks at
// the end that none of them left an entry behind.
TEST_F(DispatchTest, Refusals) {
  // Takes the request by value and returns the changed copy, so a row can set one more field
  // inside the table's initializer.
  auto with = [](control::Request r, auto change) {
    change(r);
    return r;
  };
  // The expected text is taken from the duration parser itself, so the rows using it check that
  // the dispatcher hands the parser's message on unchanged, whatever its wording.
  const std::string bad10x = config::ParseDuration("10x").error().message();
  // The update rows need the updater among the parts, because SetUp leaves it out.
  ASSERT_TRUE(d_.parts.Add(&updater_).has_value());
  struct Row {
    const char* name;
    control::Request req;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"block /7", Req("block", "10.0.0.0/7"), "10.0.0.0/7 je preširoko (najviše /8 za IPv4, /20 za IPv6)"},
      {"block /7 names the masked prefix", Req("block", "11.2.3.4/7"),
       "10.0.0.0/7 je preširoko (najviše /8 za IPv4, /20 za IPv6)"},
      {"grey IPv6 /19", Req("grey", "2001:db8::/19"), "2001::/19 je preširoko (najviše /8 za IPv4, /20 za IPv6)"},
      {"allow everything", Req("allow", "0.0.0.0/0"), "0.0.0.0/0 je preširoko (najviše /8 za IPv4, /20 za IPv6)"},
      {"allow ::/0", Req("allow", "::/0"), "::/0 je preširoko (najviše /8 za IPv4, /20 za IPv6)"},
      {"block no address", Req("block", "abc"), "\"abc\" nije IP ili CIDR"},
      {"grey empty", Req("grey"), "\"\" nije IP ili CIDR"},
      {"allow bad", Req("allow", "10.0.0.0/33"), "\"10.0.0.0/33\" nije IP ili CIDR"},
      {"unallow bad", Req("unallow", "x"), "\"x\" nije IP ili CIDR"},
      {"unblock bad", Req("unblock", "1.2.3"), "\"1.2.3\" nije IP ili CIDR"},
      {"check a prefix", Req("check", "10.0.0.0/8"), "\"10.0.0.0/8\" nije IP adresa"},
      {"check empty", Req("check"), "\"\" nije IP adresa"},
      {"bad duration", with(Req("block", "192.0.2.7"), [](auto& r) { r.duration = "10x"; }), bad10x},
      {"bad duration allow", with(Req("allow", "192.0.2.7"), [](auto& r) { r.duration = "10x"; }), bad10x},
      {"width before duration", with(Req("block", "10.0.0.0/7"), [](auto& r) { r.duration = "10x"; }),
       "10.0.0.0/7 je preširoko (najviše /8 za IPv4, /20 za IPv6)"},
      {"unblock any width, nothing there", Req("unblock", "0.0.0.0/0"), "nije pronađeno"},
      {"unallow any width, nothing there", Req("unallow", "0.0.0.0/0"), "nije pronađeno"},
      {"unallow a configured prefix", Req("unallow", "203.0.113.0/24"),
       "203.0.113.0/24 je definisan u konfiguraciji; ukloni ga tamo i uradi reload"},
      {"engine refusal unchanged", Req("block", "198.51.100.0/24"), "198.51.100.0/24 obuhvata adresu ovog servera"},
      {"unknown word", Req("bla"), "nepoznata komanda \"bla\""},
      {"empty word", Req(""), "nepoznata komanda \"\""},
      {"case matters", Req("Block", "192.0.2.7"), "nepoznata komanda \"Block\""},
      {"waf change while off", Req("waf_apply"), "WAF nije uključen (Podešavanja u web interfejsu ili kelbo module waf on)"},
      {"unknown waf word reaches the waf owner", Req("waf_bla"), "nepoznata komanda \"waf_bla\""},
      {"update_install with nothing newer", Req("update_install"), "nema novije verzije (proveri ponovo)"},
      {"unknown update word", Req("update_"), "nepoznata komanda \"update_\""},
      {"stats without a store", Req("stats"), "statistika nije pokrenuta"},
      {"module_set without data", Req("module_set"), "neispravna izmena: nema podataka"},
      {"module_set with data of another shape", with(Req("module_set"), [](auto& r) { r.data.text = "[1]"; }),
       "neispravna izmena: očekivan objekat"},
      {"module_set with a wrongly typed member", with(Req("module_set"), [](auto& r) { r.data.text = R"j({"module":"mode","on":"da"})j"; }),
       "neispravna izmena: \"on\" mora biti logička vrednost"},
      {"setup_apply with data of another shape", with(Req("setup_apply"), [](auto& r) { r.data.text = "[1]"; }),
       "neispravan izbor: očekivan objekat"},
      {"setup_apply with a wrongly typed member",
       with(Req("setup_apply"), [](auto& r) { r.data.text = R"j({"skip":"da"})j"; }),
       "neispravan izbor: \"skip\" mora biti logička vrednost"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reply got = Run(r.req);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, r.err);
  }
  // Checked once after the whole table: a refusal must come before anything is changed, both in
  // the engine's list and in the firewall's block and grey sets.
  EXPECT_TRUE(eng_->List("").empty());
  EXPECT_TRUE(dry_->entries()["block"].empty());
  EXPECT_TRUE(dry_->entries()["grey"].empty());
}

// Separates two kinds of failure. Data of the wrong shape makes the reply itself fail, as in
// Refusals; a well-formed change that cannot be made gives an ok reply whose "error" member tells
// why.
TEST_F(DispatchTest, ModuleSetRepliesOkWithTheChangesOwnFailure) {
  WriteConfig("{\"state_dir\": \"\", \"firewall\": {\"backend\": \"dry\"}}\n");  // what a change reads
  control::Request req = Req("module_set");
  req.data.text = R"j({"module":"nope","on":true})j";
  Reply r = Run(req);
  ASSERT_TRUE(r.ok) << r.error;
  json::object o = Parse(r.data).as_object();
  // An unknown module stops the change before its first step, so steps is empty, yet the reply
  // still carries the full set of cards.
  EXPECT_EQ(o.at("steps"), json::array());
  EXPECT_EQ(o.at("error"), "nepoznat modul \"nope\"");
  EXPECT_EQ(o.at("modules").as_array().size(), 12u);

  req.data.text = R"j({"module":"waf"})j";  // nothing to change: the commit's one step, no error
  r = Run(req);
  ASSERT_TRUE(r.ok) << r.error;
  o = Parse(r.data).as_object();
  EXPECT_EQ(o.at("steps"), json::parse(R"j([{"name":"WAF podešavanja","ok":true,"msg":"bez promene"}])j"));
  // On success the member is left out, not sent as an empty string, so a reader has to test for
  // its presence.
  EXPECT_FALSE(o.contains("error"));

  // The access card carries the requester's subject.
  control::Request list = Req("modules");
  list.client = "2001:db8:1:2:3:4:5:6";
  r = Run(list);
  ASSERT_TRUE(r.ok) << r.error;
  const json::array cards = Parse(r.data).as_array();
  ASSERT_EQ(cards.size(), 12u);
  // The access card is looked up by position, as the last of the twelve. A new card, or another
  // order of cards, means changing the index here and the counts above.
  EXPECT_EQ(cards[11].at("id"), "access");
  // The client's address is cut to its first 64 bits, the groups 2001:db8:1:2, because that is the
  // subject under which the engine would hold it.
  EXPECT_EQ(cards[11].at("options").at("client"), "2001:db8:1:2::/64");
}

TEST_F(DispatchTest, WafWordsReachTheManager) {
  // The readers answer while the WAF is off.
  Reply r = Run(Req("waf_status"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Parse(r.data).at("enabled"), false);
  // Switches the WAF on by storing a changed copy of the current configuration; the shared object
  // itself is const.
  auto c = std::make_shared<config::Config>(*d_.Config());
  c->waf.enabled = true;
  d_.cfg.store(c);
  r = Run(Req("waf_events"));
  ASSERT_TRUE(r.ok) << r.error;
  // With the WAF on and no events the answer is an empty array, not null.
  EXPECT_EQ(r.data, "[]");
  // The request names no exclusion, so with the WAF on the manager gets as far as looking for it
  // and reports that none exists. While it was off, the waf_apply row of Refusals got the "not
  // enabled" text instead.
  EXPECT_EQ(Run(Req("waf_unexclude")).error, "izuzetak ne postoji (izuzeci iz kelbo.conf se menjaju tamo)");
  EXPECT_EQ(Run(Req("waf_bla")).error, "nepoznata komanda \"waf_bla\"");
}

TEST_F(DispatchTest, EventsComeFromTheConfiguredFile) {
  auto c = std::make_shared<config::Config>(*d_.Config());
  // The path is set after the engine was built, so the lines can only be found if the handler
  // takes it from the current configuration at the time of the request.
  c->event_log = dir_ + "/events.log";
  d_.cfg.store(c);
  std::ofstream(c->event_log) << R"({"action":"block","subject":"192.0.2.1"})" "\n"
                              << R"({"action":"grey","subject":"192.0.2.2"})" "\n";
  control::Request req = Req("events", "192.0.2.1");
  // For events, mode carries the action to filter by. The second line of the file differs in both
  // action and subject, so it drops out, and the limit of 5 is not reached.
  req.mode = "block";
  req.limit = 5;
  Reply r = Run(req);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, R"([{"action":"block","subject":"192.0.2.1"}])");
  // No events file configured: no list, no error.
  c = std::make_shared<config::Config>(*c);
  c->event_log = "";
  d_.cfg.store(c);
  r = Run(Req("events"));
  ASSERT_TRUE(r.ok) << r.error;
  // This is a value holding JSON null, so data is the text "null" and not empty.
  EXPECT_EQ(r.data, "null");
}

// The accepted side of the limits whose other side, one bit wider, is in Refusals. Prefixes are
// stored masked: 2001:db8::/20 keeps 2001 and the first hex digit of 0db8, a zero, so the firewall
// holds 2001::/20.
TEST_F(DispatchTest, WidthLimitsThemselvesPass) {
  EXPECT_TRUE(Run(Req("block", "10.0.0.0/8")).ok);
  EXPECT_TRUE(Run(Req("grey", "2001:db8::/20")).ok);
  EXPECT_TRUE(Run(Req("allow", "172.16.0.0/8")).ok);
  EXPECT_TRUE(dry_->Has("block", P("10.0.0.0/8")));
  EXPECT_TRUE(dry_->Has("grey", P("2001::/20")));
}

// A block that would cover the requester is refused unless forced. Grey is let through, and so is
// a request whose client is empty or not an address, since there is nothing to compare with.
TEST_F(DispatchTest, SelfLockout) {
  struct Row {
    std::string cmd, subject, client;
    bool force;
    std::string err;  // empty: accepted
  };
  const std::string tail = ": blokada bi isključila i tebe";
  const std::vector<Row> rows = {
      {"block", "192.0.2.7", "192.0.2.7", false, "192.0.2.7 obuhvata tvoju adresu (192.0.2.7)" + tail},
      {"block", "192.0.2.0/24", "192.0.2.7", false, "192.0.2.0/24 obuhvata tvoju adresu (192.0.2.7)" + tail},
      {"block", "192.0.2.0/24", "::ffff:192.0.2.7", false, "192.0.2.0/24 obuhvata tvoju adresu (192.0.2.7)" + tail},
      {"block", "192.0.2.0/24", "[192.0.2.7]", false, "192.0.2.0/24 obuhvata tvoju adresu (192.0.2.7)" + tail},
      {"block", "192.0.2.0/24", "192.0.2.7", true, ""},
      {"grey", "192.0.2.0/24", "192.0.2.7", false, ""},
      {"block", "192.0.2.0/24", "192.0.3.1", false, ""},
      {"block", "192.0.2.0/24", "", false, ""},
      {"block", "192.0.2.0/24", "nije adresa", false, ""},
      // The engine blocks the whole /64 of a single IPv6 address.
      {"block", "2001:db8::1", "2001:db8::2", false, "2001:db8::/64 obuhvata tvoju adresu (2001:db8::2)" + tail},
      {"block", "2001:db8:0:1::1", "2001:db8::2", false, ""},
      {"block", "2001:db8::/48", "2001:db8:0:5::9", false,
       "2001:db8::/48 obuhvata tvoju adresu (2001:db8:0:5::9)" + tail},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cmd + " " + r.subject + " from " + r.client + (r.force ? " --force" : ""));
    control::Request req = Req(r.cmd, r.subject);
    req.client = r.client;
    req.force = r.force;
    Reply got = Run(req);
    // An accepted request has an empty error, so this one comparison covers both kinds of row.
    EXPECT_EQ(got.error, r.err);
    if (got.ok) {
      // Removes what the row has added, so that the next row starts from an empty list; the check
      // in the other branch depends on it.
      EXPECT_TRUE(Run(Req("unblock", r.subject)).ok);
    } else {
      EXPECT_TRUE(eng_->List("").empty());
    }
  }
}

// With a length of 56 the comparison covers three groups and the high byte of the fourth. 0010 and
// 0020 both have 00 there, so the two addresses fall into 2001:db8::/56, though their /64s differ.
// The engine is not told of the change: the length comes from the daemon's configuration.
TEST_F(DispatchTest, SelfLockoutFollowsIpv6Prefix) {
  auto c = std::make_shared<config::Config>(*d_.Config());
  c->ipv6_prefix = 56;
  d_.cfg.store(c);
  control::Request req = Req("block", "2001:db8:0:10::1");
  req.client = "2001:db8:0:20::1";
  EXPECT_EQ(Run(req).error, "2001:db8::/56 obuhvata tvoju adresu (2001:db8:0:20::1): blokada bi isključila i tebe");
}

// One continuous session on a single engine. Later steps count on the entries made by earlier
// ones, so a request added in the middle can change the list sizes and the results of unblock
// below.
TEST_F(DispatchTest, CommandReplies) {
  control::Request block = Req("block", "192.0.2.7");
  block.duration = "1h";
  block.reason = "web/ana: napad";  // the panel's prefix stays as sent
  block.by = "web/ana";
  Reply r = Run(block);
  ASSERT_TRUE(r.ok) << r.error;
  json::object e = Parse(r.data).as_object();
  // In JSON a single IPv4 address carries its /32, while the unblock reply further down names the
  // same entry without it.
  EXPECT_EQ(e.at("subject"), "192.0.2.7/32");
  EXPECT_EQ(e.at("list"), "block");
  EXPECT_EQ(e.at("source"), "manual");
  EXPECT_EQ(e.at("rule"), "ručno");
  EXPECT_EQ(e.at("reason"), "web/ana: napad");
  EXPECT_EQ(e.at("enforced"), true);
  EXPECT_TRUE(dry_->Has("block", P("192.0.2.7")));

  control::Request grey = Req("grey", "2001:db8::5");
  r = Run(grey);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Parse(r.data).at("subject"), "2001:db8::/64");
  // No duration was sent with this grey request, and its entry's expiry comes back as the zero
  // time. A reader must take that as no expiry set, not as a date long past.
  EXPECT_EQ(Parse(r.data).at("expires"), "0001-01-01T00:00:00Z");

  r = Run(Req("list"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Parse(r.data).as_array().size(), 2u);
  control::Request listGrey = Req("list");
  listGrey.list = "grey";
  r = Run(listGrey);
  ASSERT_EQ(Parse(r.data).as_array().size(), 1u);
  EXPECT_EQ(Parse(r.data).as_array()[0].at("list"), "grey");

  r = Run(Req("check", "::ffff:192.0.2.7"));
  ASSERT_TRUE(r.ok) << r.error;
  json::object c = Parse(r.data).as_object();
  // The mapped IPv6 form is turned into plain IPv4 before the lookup, which is how it finds the
  // entry made for 192.0.2.7.
  EXPECT_EQ(c.at("addr"), "192.0.2.7");
  EXPECT_EQ(c.at("entry").at("subject"), "192.0.2.7/32");

  control::Request allow = Req("allow", "192.0.2.8");
  allow.duration = "1d";
  allow.reason = "kancelarija";
  r = Run(allow);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, "");

  r = Run(Req("allowlist"));
  ASSERT_TRUE(r.ok);
  json::object al = Parse(r.data).as_object();
  // The reply keeps three sources apart: "config" holds the prefix set in SetUp, "runtime" the one
  // just allowed, with its reason as the comment, and "local" the address from the engine's local
  // source.
  EXPECT_EQ(al.at("config"), json::array({"203.0.113.0/24"}));
  ASSERT_EQ(al.at("runtime").as_array().size(), 1u);
  EXPECT_EQ(al.at("runtime").as_array()[0].at("prefix"), "192.0.2.8/32");
  EXPECT_EQ(al.at("runtime").as_array()[0].at("comment"), "kancelarija");
  EXPECT_EQ(al.at("local"), json::array({"198.51.100.1"}));

  r = Run(Req("unallow", "192.0.2.8"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, "");
  // Removing twice is an error, not a silent success.
  EXPECT_EQ(Run(Req("unallow", "192.0.2.8")).error, "nije pronađeno");

  r = Run(Req("unblock", "192.0.2.0/24"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, R"(["192.0.2.7"])");
  EXPECT_FALSE(dry_->Has("block", P("192.0.2.7")));
  // The address ::9 was never listed itself. It is widened to the same /64 that ::5 was stored
  // under, and the entry is on the grey list, so unblock is not limited to blocks.
  EXPECT_EQ(Run(Req("unblock", "2001:db8::9")).data, R"(["2001:db8::/64"])");
  EXPECT_EQ(Run(Req("list")).data, "[]");
}

TEST_F(DispatchTest, Status) {
  ASSERT_TRUE(Run(Req("block", "192.0.2.7")).ok);
  Reply r = Run(Req("status"));
  ASSERT_TRUE(r.ok) << r.error;
  json::object s = Parse(r.data).as_object();
  std::vector<std::string> keys;
  for (const auto& m : s) keys.emplace_back(m.key());
  // Boost.JSON keeps members in the order they were parsed, so this compares the order in the
  // reply's text as well as the set of keys. The registered parts with nothing to report add no
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "engine", "http_rules", "log_rules", "config"}));
  EXPECT_EQ(s.at("version"), "0.9.3");
  EXPECT_EQ(s.at("engine").at("mode"), "enforce");
  EXPECT_EQ(s.at("engine").at("block"), 1);
  EXPECT_EQ(s.at("http_rules"), json::array());
  EXPECT_TRUE(s.at("log_rules").is_null());
  EXPECT_EQ(s.at("config").as_string(), d_.cfg_path);

  // The client reads it.
  std::string out;
  Result<void> p = cli::PrintResult(&out, "status", r.data, {}, timex::Time::Now());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_NE(out.find("Unosi:       block 1, grey 0  (sprovedeno 1, samo log 0, iza proxy-ja 0)\n"), std::string::npos)
      << out;
}

// The challenge server's counters sit after the log rules while a server
// runs, and are left out otherwise.
TEST_F(DispatchTest, StatusWithTheChallengeServer) {
  // A server that opens nothing and reports fixed counters. The five numbers all differ, so two
  // fields swapped on the way to the JSON or the printed line would show.
  class Counting : public challenge::Server {
   public:
    void Update(challenge::Options) override {}
    void Close() override {}
    challenge::Stats GetStats() const override {
      return {.served = 12, .passed = 3, .failed = 4, .flooded = 1, .cert_files = 2};
    }
    int64_t http_port() const override { return 8541; }
    int64_t https_port() const override { return 8542; }
  };
  // The start_server hook hands the guard the fake above, so the captcha's start can be tested
  // without binding a port.
  guard::Guard grd({.config = [this] { return d_.Config(); },
                    .log = &log_,
                    .backend = sw_.get(),
                    .eng = eng_.get(),
                    .start_server = [](challenge::Options) -> Result<std::unique_ptr<challenge::Server>> {
                      return std::unique_ptr<challenge::Server>(std::make_unique<Counting>());
                    }});
  ASSERT_TRUE(d_.parts.Add(&grd).has_value());
  config::Config c = *d_.Config();
  grd.ApplyChallenge(c);
  json::object s = Parse(Run(Req("status")).data).as_object();
  std::vector<std::string> keys;
  for (const auto& m : s) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "engine", "http_rules", "log_rules", "challenge", "config"}));
  EXPECT_EQ(json::serialize(s.at("challenge")), R"({"served":12,"passed":3,"failed":4,"flooded":1,"cert_files":2})");
  std::string out;
  ASSERT_TRUE(cli::PrintResult(&out, "status", Run(Req("status")).data, {}, timex::Time::Now()).has_value());
  // The zero for valid passes is not one of the server's five counters, which is why it does not
  // appear in the JSON compared above.
  EXPECT_NE(out.find("prikazano 12, prošlo 3, neuspešno 4, flood 1; važećih prolaza 0; sertifikata 2"),
            std::string::npos)
      << out;

  // Only the local copy given to the guard is switched off; d_.cfg is left as it was. That makes
  // the state the client has to describe: the captcha on in the configuration with no server
  // running.
  c.challenge.enabled = false;
  grd.ApplyChallenge(c);
  s = Parse(Run(Req("status")).data).as_object();
  EXPECT_FALSE(s.contains("challenge"));
  out.clear();
  ASSERT_TRUE(cli::PrintResult(&out, "status", Run(Req("status")).data, {}, timex::Time::Now()).has_value());
  EXPECT_NE(out.find("uključena u konfiguraciji, ali server ne radi"), std::string::npos) << out;
}

// The status record's keys, in their order, and when each is there:
// `waf` only while waf.enabled holds, `update` always, `master` only with
// a master.url, `log_rules` null while no watcher runs.
TEST_F(DispatchTest, StatusKeysAndTheirPresence) {
  master::Link master;
  ASSERT_TRUE(d_.parts.Add(&updater_).has_value());
  // The reporter is an aliasing shared_ptr with an empty owner: it points at the engine but never
  // deletes it, as eng_ owns it. The watchers are local to the test, so they are gone before
  // TearDown destroys the engine.
  logwatch::Watchers logs({.reporter = std::shared_ptr<report::Reporter>(std::shared_ptr<void>(), eng_.get()),
                           .log = &log_,
                           .poll = std::chrono::milliseconds(20)});
  ASSERT_TRUE(d_.parts.Add(&logs).has_value());
  // The keys do not follow the order of registration: the watchers are added after the updater,
  // yet log_rules stands before update in the rows below.
  ASSERT_TRUE(d_.parts.Add(&master).has_value());
  const std::string secure = dir_ + "/secure";
  // The log has to exist but stays empty, so the counters matches, hits and tracked are sure to be
  // 0 in the comparison below.
  std::ofstream(secure) << "";

  struct Row {
    const char* name;
    bool waf;
    const char* master_url;
    bool watch;  // one log rule, its watcher running
    std::vector<std::string> keys;
  };
  const std::vector<Row> rows = {
      {"nothing optional", false, "", false, {"version", "engine", "http_rules", "log_rules", "update", "config"}},
      {"waf on", true, "", false, {"version", "engine", "http_rules", "log_rules", "waf", "update", "config"}},
      {"master", false, "https://master.example", false,
       {"version", "engine", "http_rules", "log_rules", "update", "master", "config"}},
      {"all", true, "https://master.example", true,
       {"version", "engine", "http_rules", "log_rules", "waf", "update", "master", "config"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config c = config::Default();
    c.mode = "enforce";
    c.state_dir = "";
    c.bot_verify.enabled = false;
    c.firewall.backend = "dry";
    c.waf.enabled = row.waf;
    c.waf.engine = "block";
    c.master.url = row.master_url;
    c.master.node = "srv1";
    c.master.key = "k";
    // Drops any rules from the defaults, so a row has either exactly the one rule below or none,
    // and none is what makes log_rules null.
    c.log_rules.clear();
    if (row.watch) {
      c.log_rules.push_back({.name = "ssh", .file = secure, .contains = "sshd", .pattern = "from (?P<ip>\\S+)",
                             .limit = 3, .window = std::chrono::minutes(10), .action = "block",
                             .duration = std::chrono::hours(1)});
    }
    ASSERT_TRUE(c.Validate().has_value());
    // The same watchers object is started again for each row. The one row with a rule comes last,
    // so no earlier row leaves a watcher behind for a row that expects null.
    ASSERT_TRUE(logs.Start(c).has_value());
    d_.cfg.store(std::make_shared<const config::Config>(c));

    Reply r = Run(Req("status"));
    ASSERT_TRUE(r.ok) << r.error;
    json::object s = Parse(r.data).as_object();
    std::vector<std::string> keys;
    for (const auto& m : s) keys.emplace_back(m.key());
    EXPECT_EQ(keys, row.keys);
    EXPECT_FALSE(s.contains("challenge")) << "no challenge server runs";
    EXPECT_EQ(s.at("update").at("current"), "0.9.3");
    EXPECT_EQ(s.at("update").at("url"), json::value(c.update.url));
    if (row.watch) {
      EXPECT_EQ(s.at("log_rules"), json::parse(R"([{"name":"ssh","file":")" + secure +
                                               R"(","matches":0,"hits":0,"tracked":0,"source":"file"}])"));
    } else {
      EXPECT_TRUE(s.at("log_rules").is_null());
    }
    if (row.waf) {
      EXPECT_EQ(s.at("waf").at("enabled"), true);
      EXPECT_EQ(s.at("waf").at("engine"), "block");
    }
    // master_url is a plain character pointer, so emptiness is tested on its first character;
    // comparing the pointer with "" would compare addresses.
    if (*row.master_url != '\0') {
      EXPECT_EQ(s.at("master").at("url"), row.master_url);
      EXPECT_EQ(s.at("master").at("node"), "srv1");
      EXPECT_EQ(s.at("master").at("pending"), 0);
    }

    // The command line prints what it finds.
    std::string out;
    Result<void> p = cli::PrintResult(&out, "status", r.data, {}, timex::Time::Now());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(out.find("WAF:") != std::string::npos, row.waf) << out;
    EXPECT_EQ(out.find("Master:") != std::string::npos, *row.master_url != '\0') << out;

    // The cards' record, taken from the members' values, is the one the
    // reply's bytes read as.
    Result<status::Data> record = daemon::Status(d_);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    Result<status::Data> read = status::Decode(r.data);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The reply was taken a moment before: its uptime may be a second less.
    record->engine.uptime = read->engine.uptime;
    // Comparing the encoded texts covers whatever fields the record encodes in one check, and a
    // failure prints both sides.
    EXPECT_EQ(*jsonw::Encode(*record), *jsonw::Encode(*read));
    EXPECT_EQ(record->log_rules.has_value(), row.watch);
    EXPECT_EQ(record->waf.has_value(), row.waf);
    EXPECT_EQ(record->master.has_value(), *row.master_url != '\0');
  }
  // The last row leaves its watcher running; it is stopped while the engine it reports to is still
  // alive.
  logs.Stop();
}

TEST_F(DispatchTest, Reload) {
  // A reload builds the configuration from this file, not on top of the one from SetUp, so the
  // settings that keep the test local are repeated here.
  WriteConfig(R"({"mode": "log", "state_dir": "", "bot_verify": {"enabled": false}, "firewall": {"backend": "dry"}})");
  Reply r = Run(Req("reload"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(d_.Config()->mode, "log");
  // The daemon's record alone is not enough: the engine must have taken the new mode too, and its
  // own part of the status shows that.
  EXPECT_EQ(Parse(Run(Req("status")).data).at("engine").at("mode"), "log");

  std::filesystem::remove(d_.cfg_path);
  r = Run(Req("reload"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error, "");
  // A reload that fails leaves the previous configuration in force, here the "log" mode from the
  // first reload.
  EXPECT_EQ(d_.Config()->mode, "log");
}

TEST_F(DispatchTest, WhmActionsAreLogged) {
  // Marks a request as sent by a WHM user unless another sender is named.
  auto whm = [](control::Request r, std::string by = "whm/root") {
    r.by = std::move(by);
    return r;
  };
  auto count = [this] {
    int n = 0;
    for (const std::string& l : Logs()) n += l.find("WHM: akcija") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(Run(whm(Req("block", "192.0.2.9")), true).ok);
  ASSERT_EQ(count(), 1);
  bool found = false;
  for (const std::string& l : Logs()) {
    // The user is logged without the "whm/" prefix that marks the sender in the request.
    found |= l.find("msg=\"WHM: akcija\" korisnik=root komanda=block subjekat=192.0.2.9") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(Run(whm(Req("block", "10.0.0.0/7")), true).ok);  // refused: not logged
  EXPECT_TRUE(Run(whm(Req("check", "192.0.2.9")), true).ok);    // not a change
  EXPECT_TRUE(Run(whm(Req("block", "192.0.2.10"), "web/ana"), true).ok);
  EXPECT_TRUE(Run(whm(Req("block", "192.0.2.11")), false).ok);  // in process: not the socket's
  // The count is still the 1 from the first request: the four after it were a refusal, a read,
  // another kind of sender and an in-process call.
  EXPECT_EQ(count(), 1);
}

// Only an empty sender is replaced, by "cli"; others come back whole, the "whm/" prefix included,
// unlike in the WHM log line.
TEST(Actor, CliForEmpty) {
  control::Request r;
  EXPECT_EQ(Actor(r), "cli");
  r.by = "web/ana";
  EXPECT_EQ(Actor(r), "web/ana");
  r.by = "whm/root";
  EXPECT_EQ(Actor(r), "whm/root");
}

// Calls the width check directly on parsed prefixes, on both sides of each limit. An address
// without a length counts as a full-length prefix and passes.
TEST(NotTooWide, Limits) {
  struct Row {
    std::string prefix;
    bool ok;
  };
  for (const Row& r : std::vector<Row>{{"10.0.0.0/8", true},
                                       {"10.0.0.0/7", false},
                                       {"192.0.2.7", true},
                                       {"2001:db8::/20", true},
                                       {"2001:db8::/19", false},
                                       {"::/0", false}}) {
    SCOPED_TRACE(r.prefix);
    EXPECT_EQ(NotTooWide(*ipx::ParsePrefix(r.prefix)).has_value(), r.ok);
  }
}

// The client's whole road: request, socket, dispatcher, engine, reply text.
TEST_F(DispatchTest, ClientRoundTripOverSocket) {
  const std::string sock = dir_ + "/control.sock";
  // The client finds the socket through this file, so its path must be the one served below. The
  // daemon does not load the file here and keeps the configuration from SetUp.
  WriteConfig(R"({"control_socket": ")" + sock + R"("})");
  Result<std::unique_ptr<control::Listener>> l = control::Serve(sock, SocketHandler(d_), log_);
  ASSERT_TRUE(l.has_value()) << l.error().message();

  // Taken before the request, so the entry's expiry lies at least one hour after it. The remaining
  // time then reads "za 1h " and cannot slip to 59 minutes.
  const timex::Time start = timex::Time::Now();
  Result<std::string> out =
      cli::ClientOutput(d_.cfg_path, "block", {"192.0.2.7", "1h", "spam", "run"}, false, "", start, stderr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<engine::Entry> entries = eng_->List("");
  ASSERT_EQ(entries.size(), 1u);
  const engine::Entry e = entries[0];
  // The argument after the address is the duration, and the words after that are joined with a
  // space into the reason.
  EXPECT_EQ(e.reason, "spam run");
  EXPECT_EQ(*out, "192.0.2.7 dodat na block listu, ističe " + cli::ExpiresStr(e.expires, start) + "\n");
  EXPECT_EQ(cli::ExpiresStr(e.expires, start).substr(0, 6), "za 1h ");

  // Counted from the entry's own creation time and passed in as the current time, so the table is
  // printed as if half of the hour were gone, without waiting.
  const timex::Time later = e.created.Add(std::chrono::minutes(30));
  out = cli::ClientOutput(d_.cfg_path, "list", {}, false, "", later, stderr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, tabw::Align("SUBJEKAT\tLISTA\tSTANJE\tPRAVILO\tPREKRŠAJ\tISTIČE\tNAPOMENA\n"
                              "192.0.2.7\tblock\tsprovedeno\tručno\t0\t" +
                              cli::ExpiresStr(e.expires, later) + "\tspam run\n"));

  // The true argument asks for JSON, which the client prints indented. There the subject keeps its
  // /32, while the table above shows the bare address.
  out = cli::ClientOutput(d_.cfg_path, "list", {"block"}, true, "", later, stderr);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("\n  {\n    \"created\": "), std::string::npos) << *out;
  EXPECT_NE(out->find("\"subject\": \"192.0.2.7/32\""), std::string::npos) << *out;

  // Over SSH, blocking one's own network is refused with the hint.
  out = cli::ClientOutput(d_.cfg_path, "block", {"192.0.2.0/24"}, false, "192.0.2.7 50000 22", later, stderr);
  ASSERT_FALSE(out.has_value());
  // The client takes the address from the first field of the SSH connection string and sends it
  // with the request. The daemon's refusal comes first, and the client adds the part in brackets.
  EXPECT_EQ(out.error().message(),
            "192.0.2.0/24 obuhvata tvoju adresu (192.0.2.7): blokada bi isključila i tebe "
            "(SSH sesija sa 192.0.2.7; ako baš to želiš: --force)");

  out = cli::ClientOutput(d_.cfg_path, "allow", {"192.0.2.8"}, true, "", later, stderr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The daemon answers allow without a value, so the client makes up this object itself to keep
  // its JSON output valid.
  EXPECT_EQ(*out, "{\n  \"allowed\": \"192.0.2.8\"\n}\n");

  out = cli::ClientOutput(d_.cfg_path, "unblock", {"192.0.2.7"}, false, "", later, stderr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "Uklonjeno: 192.0.2.7\n");
  EXPECT_FALSE(dry_->Has("block", P("192.0.2.7")));

  out = cli::ClientOutput(d_.cfg_path, "list", {}, false, "", later, stderr);
  ASSERT_TRUE(out.has_value());
  // An empty list prints a sentence in place of a table with only its heading.
  EXPECT_EQ(*out, "Nema aktivnih unosa.\n");

  // A refusal comes back as the daemon wrote it.
  out = cli::ClientOutput(d_.cfg_path, "unblock", {"192.0.2.7"}, false, "", later, stderr);
  ASSERT_FALSE(out.has_value());
  // The daemon's text is just "nije pronađeno", as in Refusals; the client puts the subject in
  // front of it.
  EXPECT_EQ(out.error().message(), "192.0.2.7: nije pronađeno");
  (*l)->Close();
}

}  // namespace
}  // namespace kelbo::daemon

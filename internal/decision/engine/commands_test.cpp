// Manual commands and queries.
#include <gtest/gtest.h>

#include <random>

#include "engine/engine.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

// Shared helpers for the command tests. The fixture supplies a controllable clock (Now, Advance),
// a firewall double whose calls are recorded and can be made to fail, and lists of what reached
// the decision and unblock hooks, so a test can compare the table, the firewall and the hooks
// after one command.
class CommandsTest : public testing::EngineFixture {
 protected:
  // Starts the fixture's engine and returns a reference to it, which holds only until engine_ is
  // reset or replaced.
  Engine& Go(config::Config cfg = testing::TestConfig()) { return StartedRecording(std::move(cfg)); }
  // Success becomes the empty string, so accepted and refused commands can share one comparison:
  // in a table of cases, a wanted text of "" means the command must succeed.
  std::string Err(const Result<void>& r) { return r ? "" : r.error().message(); }
  std::string Err(const Result<Entry>& r) { return r ? "" : r.error().message(); }
};

// Checks each place a manual block shows up: the returned entry, the firewall, the decision hook,
// the events file and the log. Mode "log" is chosen because there an enforced entry can only come
// from the command being manual.
TEST_F(CommandsTest, BlockMakesEnforcedManualEntry) {
  Engine& e = Go(testing::Validated([] {
    config::Config c = testing::TestConfig();
    c.mode = "log";
    return c;
  }()));
  auto r = e.Block(P("198.51.100.7"), "block", 2h, "web/ana: napad");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->subject, P("198.51.100.7"));
  EXPECT_EQ(r->source, "manual");
  EXPECT_EQ(r->rule, "ručno");
  EXPECT_EQ(r->reason, "web/ana: napad");
  EXPECT_TRUE(r->enforced);  // in mode "log" too
  EXPECT_EQ(r->expires, Now().Add(2h));
  EXPECT_TRUE(fw_.dry.Has("block", P("198.51.100.7")));  // synchronous
  ASSERT_EQ(decisions_.size(), 1u);
  // Compared as raw text, so key order and formatting count too. The expiry is the fixture's 10:00
  // plus 2h, hence 12:00. Both count and offense are 0, as no reports led to this entry.
  EXPECT_EQ(RawLines().at(0),
            R"({"action":"block","count":0,"enforced":true,"expires":"2026-12-15T12:00:00Z","ip":"198.51.100.7",)"
            R"("offense":0,"reason":"web/ana: napad","rule":"ručno","source":"manual","subject":"198.51.100.7",)"
            R"("time":"2026-12-15T10:00:00Z"})");
  EXPECT_TRUE(Logged("msg=\"ručni unos\" subject=198.51.100.7 lista=block trajanje=2h"));
  // The hook above did see the block, but the decision counter and the address's offence history
  // stay at zero: a manual block must not make a later automatic penalty heavier.
  EXPECT_EQ(e.stats().Decisions.load(), 0u);
  EXPECT_EQ(e.Check(A("198.51.100.7")).offenses, 0);

  // A duration of 0s means permanent: the entry carries a zero expiry time and the log writes
  // "trajno" in place of a length.
  auto perm = e.Block(P("198.51.100.8"), "grey", 0s, "");
  ASSERT_TRUE(perm.has_value());
  EXPECT_TRUE(perm->expires.IsZero());
  EXPECT_TRUE(Logged("lista=grey trajanje=trajno"));
  EXPECT_EQ(Err(e.Block(P("198.51.100.9"), "allow", 0s, "")), "lista mora biti block ili grey");
}

TEST_F(CommandsTest, BlockRefusals) {
  SetLocal({P("192.0.2.1")});
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.0/25"};
  cfg = testing::Validated(cfg);
  // Assigned after validation, so this range is the one the engine gets, whatever validation left
  // in the field.
  cfg.ProxyPrefixes = {P("198.18.0.0/15")};
  Engine& e = Go(cfg);
  ASSERT_TRUE(e.Block(P("198.51.100.0/24"), "block", 1h, "").has_value());
  ASSERT_TRUE(e.Block(P("100.64.0.0/24"), "grey", 1h, "").has_value());
  struct Row {
    const char* prefix;
    const char* list;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"192.0.2.0/24", "block", "192.0.2.0/24 obuhvata adresu ovog servera"},
      {"198.19.1.1", "block",
       "198.19.1.1 se preklapa sa proxy opsegom (Cloudflare i sl.); blok bi oborio sajtove iza njega"},
      {"198.16.0.0/12", "grey",
       "198.16.0.0/12 se preklapa sa proxy opsegom (Cloudflare i sl.); blok bi oborio sajtove iza njega"},
      {"203.0.113.5", "block", "203.0.113.5 je na allow listi"},
      {"198.51.100.7", "block", "već pokriveno širim unosom 198.51.100.0/24"},
      {"198.51.100.7", "grey", "već pokriveno širim unosom 198.51.100.0/24"},
      {"100.64.0.7", "grey", "već pokriveno širim unosom 100.64.0.0/24"},
      {"100.64.0.7", "block", ""},       // a grey entry does not cover a block
      {"203.0.113.0/24", "block", ""},   // holds allowed prefixes but is not inside one
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.prefix) + " " + row.list);
    EXPECT_EQ(Err(e.Block(P(row.prefix), row.list, 1h, "")), row.want);
  }
}

// A single IPv6 address is stored as its /64, and Unblock widens its argument the same way. That
// is why ::5 removes the entry made for ::1. The removed list and the hook name the stored /64,
// not the address that was typed.
TEST_F(CommandsTest, BlockWidensIPv6AndUnblockFindsIt) {
  Engine& e = Go();
  auto r = e.Block(P("2001:db8::1"), "block", 0s, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->subject, P("2001:db8::/64"));
  EXPECT_TRUE(fw_.dry.Has("block", P("2001:db8::/64")));
  std::vector<ipx::Prefix> removed;
  ASSERT_TRUE(e.Unblock(P("2001:db8::5"), &removed).has_value());
  EXPECT_EQ(removed, (std::vector<ipx::Prefix>{P("2001:db8::/64")}));
  EXPECT_FALSE(fw_.dry.Has("block", P("2001:db8::/64")));
  EXPECT_EQ(unblocks_, (std::vector<std::vector<ipx::Prefix>>{{P("2001:db8::/64")}}));
  EXPECT_TRUE(Logged("msg=odblokirano subject=2001:db8::/64 unosa=1"));
  // Host bits are cleared first.
  ASSERT_TRUE(e.Block(P("198.51.100.77/24"), "block", 0s, "").has_value());
  EXPECT_TRUE(EntryAt("198.51.100.0/24").has_value());
}

// Blocking a /24 takes out the narrower entries inside it: up to 64 firewall
// deletions go in one synchronous call, more rewrite the whole table.
TEST_F(CommandsTest, NarrowerEntriesAt64And65) {
  // 64 and 65 are the two sides of the limit between deleting elements one by one and rewriting
  // the table.
  for (int n : {64, 65}) {
    SCOPED_TRACE(n);
    Engine& e = Go();
    // Odd hosts become blocks and even hosts grey, so the wide block has to clear entries from
    // both lists.
    for (int i = 1; i <= n; ++i) e.Report(Ev(fmt::format("203.0.113.{}", i), i % 2 ? "block" : "grey", 1h));
    e.Report(Ev("203.0.114.1", "block", 1h));  // outside
    // A log-only entry inside needs no firewall deletion.
    report::Event proxied = Ev("203.0.113.200", "block", 1h);
    // With this entry there are n+1 entries inside the /24 but still only n firewall deletions. At
    // n = 64 the element path must therefore be taken; counting table entries instead would give
    // 65 and force a rewrite.
    proxied.proxied = true;
    e.Report(proxied);
    // Taken after the start and the reports, so that the comparison below sees only
    // initialisations caused by the wide block.
    const int inits = fw_.inits();
    ASSERT_TRUE(e.Block(P("203.0.113.0/24"), "block", 1h, "").has_value());
    EXPECT_EQ(e.List("").size(), 2u);  // the /24 and the one outside
    for (int i = 1; i <= n; ++i) {
      const auto p = P(fmt::format("203.0.113.{}", i));
      EXPECT_FALSE(fw_.dry.Has(i % 2 ? "block" : "grey", p)) << i;
    }
    EXPECT_TRUE(fw_.dry.Has("block", P("203.0.113.0/24")));
    EXPECT_TRUE(fw_.dry.Has("block", P("203.0.114.1")));
    if (n == 64) {
      EXPECT_EQ(fw_.inits(), inits);
      // The 64 deletions in one call, then the addition.
      auto applies = fw_.applies();
      ASSERT_GE(applies.size(), 2u);
      // Looked up from the end because the reports made apply calls of their own earlier. The
      // deletions must come before the addition and must not be split over several calls.
      EXPECT_EQ(applies[applies.size() - 2].size(), 64u);
      EXPECT_EQ(applies.back(), (std::vector<fw::Op>{{false, "block", P("203.0.113.0/24"), 1h}}));
    } else {
      // One more Init carries the whole new table. The narrower entries vanish because they are
      // absent from it, which is why no recorded operation may be a deletion.
      EXPECT_EQ(fw_.inits(), inits + 1);
      for (const auto& a : fw_.applies()) {
        for (const auto& op : a) EXPECT_FALSE(op.Del) << "no element deletion with a rewrite";
      }
    }
    // The next round needs an empty start. The engine goes first, so nothing it does while closing
    // can land in the cleared record, and the empty Init then drops this round's entries from the
    // firewall.
    engine_.reset();
    fw_.ClearRecord();
    ASSERT_TRUE(fw_.dry.Init({}).has_value());
  }
}

// A wide grey absorbs narrower grey entries but must leave narrower blocks, in the table and in
// the firewall alike. Removing them would soften the treatment of an address already blocked.
TEST_F(CommandsTest, GreyLeavesNarrowerBlocks) {
  Engine& e = Go();
  e.Report(Ev("203.0.113.1", "block", 1h));
  e.Report(Ev("203.0.113.2", "grey", 1h));
  ASSERT_TRUE(e.Block(P("203.0.113.0/24"), "grey", 1h, "").has_value());
  EXPECT_TRUE(EntryAt("203.0.113.1").has_value());
  EXPECT_FALSE(EntryAt("203.0.113.2").has_value());
  EXPECT_TRUE(fw_.dry.Has("block", P("203.0.113.1")));
  EXPECT_FALSE(fw_.dry.Has("grey", P("203.0.113.2")));
}

// At exactly the same prefix the newer command wins, even when it is the milder one. A subject has
// one entry, so the old element has to leave the block set as the new one enters grey.
TEST_F(CommandsTest, GreyReplacesBlockAtSamePrefix) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.1", "block", 1h));
  ASSERT_TRUE(e.Block(P("198.51.100.1"), "grey", 1h, "").has_value());
  EXPECT_EQ(EntryAt("198.51.100.1")->list, report::List::grey);
  EXPECT_FALSE(fw_.dry.Has("block", P("198.51.100.1")));
  EXPECT_TRUE(fw_.dry.Has("grey", P("198.51.100.1")));
}

// A manual block is all or nothing: when the firewall refuses it, the entry is taken back and
// neither the hook nor the events file hears of it. The automatic entry is made before failures
// are switched on, so that the /24 further down has something narrower to delete and fails at that
// earlier step.
TEST_F(CommandsTest, FailedBlockTakesBackItsEntry) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.1", "block", 1h));
  fw_.fail_apply = true;
  EXPECT_EQ(Err(e.Block(P("198.51.100.2"), "block", 1h, "")), "apply nije uspeo");
  EXPECT_FALSE(EntryAt("198.51.100.2").has_value());
  // A failed deletion step fails the block too.
  EXPECT_EQ(Err(e.Block(P("198.51.100.0/24"), "block", 1h, "")), "apply nije uspeo");
  EXPECT_FALSE(EntryAt("198.51.100.0/24").has_value());
  // Only the automatic decision reached the hook and the events file.
  EXPECT_EQ(decisions_.size(), 1u);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"block"}));
}

TEST_F(CommandsTest, UnblockCases) {
  Engine& e = Go();
  ASSERT_TRUE(e.Block(P("198.51.100.0/24"), "block", 1h, "").has_value());
  // Unblock does not cut a hole in a wider entry. It refuses and names the containing entry, so
  // the operator can remove that one instead.
  EXPECT_EQ(Err(e.Unblock(P("198.51.100.7"))), "198.51.100.7 je unutar šireg unosa 198.51.100.0/24; odblokiraj njega");
  EXPECT_EQ(Err(e.Unblock(P("203.0.113.7"))), "nije pronađeno");

  // Expired entries not yet swept go too, with their offence histories.
  e.Report(Ev("203.0.113.7", "grey", 10min));
  e.Report(Ev("203.0.113.8", "grey", 10min));
  // One minute past the 10-minute expiry: both entries have ended, but their histories still show
  // one offence each.
  Advance(11min);
  EXPECT_EQ(e.Check(A("203.0.113.7")).offenses, 1);
  std::vector<ipx::Prefix> removed;
  ASSERT_TRUE(e.Unblock(P("203.0.113.0/24"), &removed).has_value());
  // Sorted first, because the order in which Unblock reports removed entries is not what is being
  // tested.
  std::sort(removed.begin(), removed.end(), PrefixOrder());
  EXPECT_EQ(removed, (std::vector<ipx::Prefix>{P("203.0.113.7"), P("203.0.113.8")}));
  EXPECT_EQ(e.Check(A("203.0.113.7")).offenses, 0);
  e.Report(Ev("203.0.113.7", "grey", 10min));
  // Had the history survived the unblock, this would be the second offence and the value would be
  // 2.
  EXPECT_EQ(EntryAt("203.0.113.7")->offense, 1);  // escalation starts again
  // Three reports led to three decisions; the manual block at the top is not counted.
  EXPECT_EQ(e.stats().Decisions.load(), 3u);

  // The firewall error comes back with the removed list.
  fw_.fail_apply = true;
  removed.clear();
  EXPECT_EQ(Err(e.Unblock(P("198.51.100.0/24"), &removed)), "apply nije uspeo");
  EXPECT_EQ(removed, (std::vector<ipx::Prefix>{P("198.51.100.0/24")}));
  // Unlike a failed block, a failed unblock is not rolled back: the entry is gone from the table
  // although the firewall call returned an error.
  EXPECT_FALSE(EntryAt("198.51.100.0/24").has_value());
}

TEST_F(CommandsTest, AllowRemovesOverlappingEntries) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.7", "block", 1h));
  e.Report(Ev("198.51.100.8", "grey", 1h));
  fw_.ClearRecord();
  ASSERT_TRUE(e.Allow(P("198.51.100.7"), 0s, "admin").has_value());
  EXPECT_FALSE(EntryAt("198.51.100.7").has_value());
  EXPECT_TRUE(EntryAt("198.51.100.8").has_value());
  EXPECT_FALSE(fw_.dry.Has("block", P("198.51.100.7")));
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("198.51.100.7")}));
  // The hook gets the removed entries followed by the allowed prefix itself. Here both are the
  // same address, so it appears twice; in the wider case below the list is the removed /24 and
  // then the allowed /25.
  EXPECT_EQ(unblocks_, (std::vector<std::vector<ipx::Prefix>>{{P("198.51.100.7"), P("198.51.100.7")}}));
  EXPECT_EQ(e.Check(A("198.51.100.7")).offenses, 1);  // the history stays
  EXPECT_EQ(Lines().size(), 2u);                      // no line for allow

  // A wider allow takes the containing and the contained entries.
  ASSERT_TRUE(e.Block(P("203.0.113.0/24"), "block", 1h, "").has_value());
  e.Report(Ev("203.0.114.9", "grey", 1h));
  ASSERT_TRUE(e.Allow(P("203.0.113.128/25"), 1h, "").has_value());
  EXPECT_FALSE(EntryAt("203.0.113.0/24").has_value());
  EXPECT_EQ(unblocks_.back(), (std::vector<ipx::Prefix>{P("203.0.113.0/24"), P("203.0.113.128/25")}));

  // A failed allow-set write is returned and the deletions are not made.
  e.Report(Ev("100.64.0.1", "block", 1h));
  Flush();
  Started();
  // Fails the write of the allow set, separately from fail_apply, which fails element changes; the
  // differing error texts show which step was reached.
  fw_.fail_static = true;
  EXPECT_EQ(Err(engine_->Allow(P("100.64.0.1"), 0s, "")), "lista nije upisana");
}

TEST_F(CommandsTest, Unallow) {
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.0/24"};
  Engine& e = Go(testing::Validated(cfg));
  ASSERT_TRUE(e.Allow(P("198.51.100.0/24"), 0s, "").has_value());
  ASSERT_TRUE(e.Unallow(P("198.51.100.9/24")).has_value());
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("203.0.113.0/24")}));
  // Entries from the configuration cannot be removed at run time. The refusal sends the operator
  // to the file and a reload, and it is distinct from "nije pronađeno", which the already removed
  // prefix gets.
  EXPECT_EQ(Err(e.Unallow(P("203.0.113.0/24"))),
            "203.0.113.0/24 je definisan u konfiguraciji; ukloni ga tamo i uradi reload");
  EXPECT_EQ(Err(e.Unallow(P("198.51.100.0/24"))), "nije pronađeno");
}

TEST_F(CommandsTest, ListAndAllowList) {
  SetLocal({P("2001:db8::1"), P("192.0.2.1")});
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.9", "10.0.0.0/8"};
  Engine& e = Go(testing::Validated(cfg));
  // Timeline in seconds from here: the first entry at 0, the second at 1, the third at 2 with its
  // end at 4. Allow "b" is made at 2 and ends at 3, allow "a" is made at 3, and the lists are read
  // at 4.5.
  e.Report(Ev("198.51.100.1", "block", 1h));
  Advance(1s);
  e.Report(Ev("198.51.100.2", "grey", 1h));
  Advance(1s);
  e.Report(Ev("198.51.100.3", "block", 2s));
  ASSERT_TRUE(e.Allow(P("198.18.0.0/24"), 1s, "b").has_value());
  Advance(1s);
  ASSERT_TRUE(e.Allow(P("198.18.1.0/24"), 0s, "a").has_value());
  Advance(1500ms);  // the third entry and the first allow entry have ended

  auto names = [](const std::vector<Entry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(ipx::String(e.subject));
    return out;
  };
  // Newest first, and an ended entry is left out even when no sweep has removed it yet.
  EXPECT_EQ(names(e.List("")), (std::vector<std::string>{"198.51.100.2", "198.51.100.1"}));
  EXPECT_EQ(names(e.List("block")), (std::vector<std::string>{"198.51.100.1"}));
  EXPECT_EQ(names(e.List("grey")), (std::vector<std::string>{"198.51.100.2"}));

  auto allow = e.AllowList();
  // Configured prefixes keep the order they were written in, while the server's own addresses come
  // back sorted: IPv4 is first below although the IPv6 address was given first.
  EXPECT_EQ(allow.config, (std::vector<ipx::Prefix>{P("203.0.113.9"), P("10.0.0.0/8")}));
  ASSERT_EQ(allow.runtime.size(), 2u);  // the ended one until the sweep
  EXPECT_EQ(allow.runtime[0].comment, "b");
  EXPECT_EQ(allow.runtime[1].comment, "a");
  EXPECT_EQ(allow.local, (std::vector<ipx::Prefix>{P("192.0.2.1"), P("2001:db8::1")}));
}

TEST_F(CommandsTest, Check) {
  SetLocal({P("192.0.2.1")});
  config::Config cfg = testing::TestConfig();
  cfg.challenge.pass_ttl = 2h;
  cfg = testing::Validated(cfg);
  cfg.ProxyPrefixes = {P("198.18.0.0/15")};
  Engine& e = Go(cfg);

  // An IPv4-mapped IPv6 address is reduced to plain IPv4 before any lookup, otherwise it would
  // miss the local address 192.0.2.1.
  CheckResult local = e.Check(A("::ffff:192.0.2.1"));
  EXPECT_EQ(local.addr, "192.0.2.1");
  EXPECT_TRUE(local.local);
  EXPECT_TRUE(local.allowed);
  EXPECT_EQ(local.exemption, "lokalna adresa servera");
  // Fields with nothing to say, such as entry, allow_entry, passed and feed, are left out of the
  // JSON, while false flags and a zero offence count are written.
  EXPECT_EQ(*jsonw::Encode(local),
            R"({"addr":"192.0.2.1","subject":"192.0.2.1","allowed":true,"local":true,"proxy":false,)"
            R"("offenses":0,"exemption":"lokalna adresa servera"})");

  ASSERT_TRUE(e.Allow(P("203.0.0.0/16"), 0s, "").has_value());
  ASSERT_TRUE(e.Allow(P("203.0.113.0/24"), 0s, "").has_value());
  EXPECT_EQ(e.Check(A("203.0.113.5")).allow_entry, "203.0.113.0/24");
  EXPECT_EQ(e.Check(A("203.0.1.5")).allow_entry, "203.0.0.0/16");
  EXPECT_EQ(e.Check(A("198.19.0.1")).exemption, "adresa proxy-ja (proveri mod_remoteip)");
  EXPECT_TRUE(e.Check(A("198.19.0.1")).proxy);

  ASSERT_TRUE(e.Block(P("198.51.100.0/24"), "block", 1h, "").has_value());
  e.Report(Ev("100.64.0.1", "grey", 10min));
  PassFed(e, "100.64.0.2");
  CheckResult covered = e.Check(A("198.51.100.9"));
  ASSERT_TRUE(covered.entry.has_value());
  EXPECT_EQ(covered.entry->subject, P("198.51.100.0/24"));
  CheckResult decided = e.Check(A("100.64.0.1"));
  EXPECT_EQ(decided.offenses, 1);
  EXPECT_EQ(decided.exemption, "");
  // The pass was given at 10:00 and pass_ttl is 2h, so it is reported as valid until 12:00.
  EXPECT_EQ(e.Check(A("100.64.0.2")).passed, "2026-12-15T12:00:00Z");

  // Feeds are searched in the order given. The first has no set and must be skipped without being
  // dereferenced, "drop" and "later" both hold the address, and the earlier of the two is the
  // answer.
  auto feed = std::make_shared<const ipx::Set>(std::vector<ipx::Prefix>{P("100.64.0.0/10")});
  ASSERT_TRUE(e.SetFeeds({P("100.64.0.0/10")}, {},
                         {{.name = "spamhaus", .action = "block", .entries = 1, .set = nullptr},
                          {.name = "drop", .action = "block", .entries = 1, .set = feed},
                          {.name = "later", .action = "grey", .entries = 1, .set = feed}})
                  .has_value());
  CheckResult f = e.Check(A("100.64.0.1"));
  EXPECT_EQ(f.feed, "drop");
  EXPECT_EQ(f.feed_list, "block");
}

TEST_F(CommandsTest, Status) {
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.0/24"};
  Engine& e = Go(testing::Validated(cfg));
  EXPECT_EQ(e.Status().uptime, "0s");
  // Five reports follow, one for each kind of count: an ordinary block, a grey that ends after 10
  // s, a proxied grey, an exempt loopback address and a permanent block. The exempt one makes no
  // decision, which gives 5 reports, 4 decisions and 1 exempt.
  e.Report(Ev("198.51.100.1", "block", 1h));
  e.Report(Ev("198.51.100.2", "grey", 10s));
  report::Event proxied = Ev("198.51.100.3", "grey", 1h);
  proxied.proxied = true;
  e.Report(proxied);
  e.Report(Ev("127.0.0.1", "grey", 1h));
  PassFed(e, "198.51.100.4");
  e.Report(Ev("198.51.100.5", "block", 0s));
  Advance(187s);
  StatusInfo s = e.Status();
  EXPECT_EQ(s.mode, "enforce");
  EXPECT_EQ(s.uptime, "3m7s");
  // Entry counts cover live entries only. After 187 s the 10-second grey is gone, leaving two
  // blocks and the proxied grey, while the decision counter below still includes it.
  EXPECT_EQ(s.block, 2);
  EXPECT_EQ(s.grey, 1);
  EXPECT_EQ(s.enforced, 2);
  EXPECT_EQ(s.log_only, 0);
  EXPECT_EQ(s.proxied, 1);
  EXPECT_EQ(s.allow, 1);
  EXPECT_EQ(s.reports, 5u);
  EXPECT_EQ(s.decisions, 4u);
  EXPECT_EQ(s.exempt, 1u);
  EXPECT_EQ(s.passed, 1);
  EXPECT_EQ(s.challenges_passed, 1u);
  EXPECT_TRUE(s.dropped_packets.has_value());
  EXPECT_TRUE(s.firewall && s.network && s.challenge);
  auto json = jsonw::Encode(s);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"mode":"enforce","uptime":"3m7s","block":2,"grey":1,"enforced":2,"log_only":0,"proxied":1,)"
            R"("allow":1,"proxies":0,"reports":5,"decisions":4,"exempt":1,"verified_bots":0,"safety_held":0,)"
            R"("dropped_packets":{"drop_block":7},"heals":0,"passed":1,"challenges_passed":1,"net_reports":0,)"
            R"("shared":0,"challenge":true,"network":true,"firewall":true,"warnings":["bez tproxy"]})");

  // Subtracting the 187 s already passed brings the total uptime to exactly 26h0m5s.
  Advance(26h + 5s - 187s);
  s = e.Status();
  EXPECT_EQ(s.uptime, "26h0m5s");
  EXPECT_EQ(s.block, 1);  // only the permanent one is left
  EXPECT_EQ(s.grey + s.proxied + s.passed, 0);
}

// Unblock and allow of wide prefixes beside many entries take exactly the
// entries inside (allow: and the wider ones), up to the range's ends.
TEST_F(CommandsTest, WidePrefixesOverManyEntries) {
  Engine& e = Go();
  ASSERT_TRUE(e.Block(P("10.0.0.0/8"), "grey", 1h, "").has_value());
  for (int i = 0; i < 300; ++i) e.Report(Ev(fmt::format("10.1.{}.{}", i % 256, (i * 7) % 256), i % 3 ? "block" : "grey", 1h));
  for (const char* a : {"10.1.0.0", "10.1.255.255", "10.0.255.255", "10.2.0.0", "2001:db8::1"}) {
    e.Report(Ev(a, "block", 1h));
  }
  ASSERT_TRUE(e.Block(P("10.1.200.0/24"), "block", 1h, "").has_value());
  const std::vector<const char*> outside = {"10.0.255.255", "10.2.0.0", "10.0.0.0/8", "2001:db8::/64"};
  std::vector<ipx::Prefix> inside;
  // The expected set is worked out by testing each listed entry, independently of the range lookup
  // that Unblock uses. The length test keeps out entries wider than the /16.
  for (const Entry& x : e.List("")) {
    if (P("10.1.0.0/16").Contains(x.subject.addr()) && x.subject.bits() >= 16) inside.push_back(x.subject);
  }
  ASSERT_GT(inside.size(), 250u);

  std::vector<ipx::Prefix> removed;
  ASSERT_TRUE(e.Unblock(P("10.1.0.0/16"), &removed).has_value());
  std::sort(removed.begin(), removed.end(), PrefixOrder());
  std::sort(inside.begin(), inside.end(), PrefixOrder());
  EXPECT_EQ(removed, inside);
  std::vector<std::string> left;
  for (const Entry& x : e.List("")) left.push_back(ipx::String(x.subject));
  std::sort(left.begin(), left.end());
  std::vector<std::string> want(outside.begin(), outside.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(e.Status().block + e.Status().grey, 4);

  // An allow of a /24 inside the /8 takes the /8 that contains it.
  ASSERT_TRUE(e.Allow(P("10.0.255.0/24"), 0s, "").has_value());
  left.clear();
  for (const Entry& x : e.List("")) left.push_back(ipx::String(x.subject));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"10.2.0.0", "2001:db8::/64"}));
}

// After a random run of commands, decisions, mode switches and sweeps with
// the clock moving, the status counts are those of the listed entries.
TEST_F(CommandsTest, StatusCountsAgreeWithListAfterRandomChanges) {
  Engine& e = Go();
  // A fixed seed makes a failing step repeatable with the same build, and the trace names the
  // step.
  std::mt19937_64 rng(66);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  // Only 2 × 3 × 6 = 36 addresses are possible, so commands keep hitting existing entries and each
  // other's prefixes instead of spreading out.
  auto addr = [&] { return fmt::format("10.{}.{}.{}", pick(2), pick(3), pick(6)); };
  auto prefix = [&] {
    const int bits = std::vector<int>{16, 24, 32, 32}[pick(4)];
    return ipx::Prefix(A(addr()), bits).Masked();
  };
  bool enforce = true;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    switch (pick(9)) {
      case 0:
      case 1: {
        report::Event ev = Ev(addr(), pick(2) ? "block" : "grey", std::chrono::seconds(1 + pick(20)));
        ev.proxied = pick(4) == 0;
        e.Report(ev);
        break;
      }
      // A duration of 0 can come up here and makes a permanent entry, which the reports above
      // never do.
      case 2:
        (void)e.Block(prefix(), pick(2) ? "block" : "grey", std::chrono::seconds(pick(20)), "");
        break;
      case 3:
        (void)e.Unblock(prefix());
        break;
      case 4:
        // Allow is three times rarer than Unallow and lasts 5 s, so exemptions do not pile up and
        // stifle the other steps.
        if (pick(4) == 0) {
          (void)e.Allow(prefix(), 5s, "");
        } else {
          (void)e.Unallow(prefix());
        }
        break;
      case 5: {
        const ipx::Prefix p = prefix();
        e.ApplyShared({SharedItem{.subject = p, .list = pick(2) ? "block" : "grey",
                                  .expires = Now().Add(std::chrono::seconds(1 + pick(20))), .node = "web2",
                                  .rule = "r"}},
                      0s);
        if (pick(3) == 0) e.RemoveShared({p});
        break;
      }
      case 6:
        Advance(std::chrono::seconds(pick(4)));
        break;
      // Sweeping is a step apart from moving the clock, so many checks run while ended entries
      // still await removal; the counts must leave those out just as List does.
      case 7:
        e.Sweep();
        break;
      case 8:
        if (pick(10) == 0) {
          enforce = !enforce;
          config::Config cfg = testing::TestConfig();
          cfg.mode = enforce ? "enforce" : "log";
          ASSERT_TRUE(e.Reload(testing::Validated(cfg)).has_value());
        }
        break;
    }
    StatusInfo want;
    for (const Entry& x : e.List("")) {
      want.block += x.list == report::List::block;
      // Each entry falls into exactly one of enforced, log_only and proxied; one that is both
      // proxied and enforced counts as enforced. The shared count runs alongside these, by source.
      want.grey += x.list == report::List::grey;
      want.enforced += x.enforced;
      want.log_only += !x.enforced && !x.proxied;
      want.proxied += x.proxied && !x.enforced;
      want.shared += x.source == "shared";
    }
    const StatusInfo s = e.Status();
    ASSERT_EQ(std::vector<int64_t>({s.block, s.grey, s.enforced, s.log_only, s.proxied, s.shared}),
              std::vector<int64_t>({want.block, want.grey, want.enforced, want.log_only, want.proxied, want.shared}));
  }
}

TEST(FormatUptimeTest, Texts) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Durations round to the nearest second, so 400ms gives 0s and 500ms gives 1s. Hours are not
  // folded into days, and once a larger unit is written the smaller ones follow even when zero.
  for (const Row& row : std::vector<Row>{{0s, "0s"}, {400ms, "0s"}, {500ms, "1s"}, {45s, "45s"},
                                         {187s, "3m7s"}, {26h + 5s, "26h0m5s"}, {3600s, "1h0m0s"}}) {
    EXPECT_EQ(FormatUptime(row.d), row.want);
  }
}

TEST(UTCSecondsTest, MatchesRFC3339WithoutFraction) {
  // The inputs include leap day 2000 and the last second of 2099, both ends of the epoch and
  // values ending in .999, whose fraction must be cut off, not rounded up.
  for (int64_t ms : {int64_t{0}, int64_t{951782400999}, testing::kT0 * 1000 + 999, int64_t{-1}, int64_t{4102444799000}}) {
    SCOPED_TRACE(ms);
    const timex::Time t = timex::Time::FromUnixMillis(ms);
    EXPECT_EQ(UTCSeconds(t), timex::FormatRFC3339UTC(timex::Time::FromUnix(t.Unix())));
  }
  // An unset time is the first instant of year 1, not the Unix epoch.
  EXPECT_EQ(UTCSeconds(timex::Time()), "0001-01-01T00:00:00Z");
}

TEST(EntryJsonTest, Keys) {
  Entry e;
  // In an entry's JSON a single address keeps its /32, unlike the events file, which writes the
  // bare address.
  e.subject = P("192.0.2.7");
  e.list = report::List::block;
  e.source = "http";
  e.created = timex::Time::FromUnixMillis(testing::kT0 * 1000 + 500);
  e.enforced = true;
  e.offense = 3;
  // Pins the zone so that the expected "Z" does not depend on the machine. This changes the whole
  // process, so tests that run later see it too.
  setenv("TZ", "UTC", 1);
  tzset();
  // The zero expiry of a permanent entry is written out in full, whereas an empty rule, an empty
  // reason and a false proxied are omitted.
  EXPECT_EQ(*jsonw::Encode(e),
            R"({"subject":"192.0.2.7/32","list":"block","source":"http","created":"2026-12-15T10:00:00.5Z",)"
            R"("expires":"0001-01-01T00:00:00Z","enforced":true,"offense":3})");
  e.rule = "r";
  e.reason = "x";
  e.proxied = true;
  EXPECT_NE(jsonw::Encode(e)->find(R"("rule":"r","reason":"x")"), std::string::npos);
  EXPECT_NE(jsonw::Encode(e)->find(R"("proxied":true,"offense":3)"), std::string::npos);
}

}  // namespace
}  // namespace kelbo::engine

// Decisions of other servers: which items are applied, what they replace,
// what reaches the firewall and the events file, and their removal.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/engine.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

// Keeps the helpers that build items and check outcomes, so each test spells out only the fields
// it varies. The engine, clock, firewall record and recorded hook calls come from the fixture.
class SharedTest : public testing::EngineFixture {
 protected:
  // The default expires is the zero time, meaning no end, so ApplyShared gives such an item now
  // plus max_ttl. The default node and rule end up joined in the entry as "web2/wp_login".
  SharedItem Item(std::string_view subject, std::string_view list = "block", timex::Time expires = {},
                  std::string node = "web2", std::string rule = "wp_login") {
    // Taken as written, unmasked: the engine masks it.
    ipx::Prefix p;
    // A subject without a slash leaves p default-constructed. The "invalid subject" row relies on
    // this to reach the valid() check in ApplyShared, so single addresses must be written with
    // their /32.
    if (size_t slash = subject.find('/'); slash != std::string_view::npos) {
      p = ipx::Prefix(A(subject.substr(0, slash)), std::stoi(std::string(subject.substr(slash + 1))));
    }
    return SharedItem{.subject = p, .list = std::string(list), .expires = expires,
                      .node = std::move(node), .rule = std::move(rule)};
  }
  // The enforced shared entry at subject, or a failure naming what is there.
  void ExpectShared(std::string_view subject, std::string_view list) {
    // A failed ASSERT_TRUE leaves only this helper, not the calling test; it is here to guard the
    // dereferences below.
    auto e = EntryAt(subject);
    ASSERT_TRUE(e.has_value()) << subject;
    EXPECT_EQ(e->source, "shared") << subject;
    EXPECT_EQ(report::Name(e->list), list) << subject;
  }
  void ExpectNoHooks() {
    // Local decisions do land in decisions_, so a test that makes one has to clear it before
    // calling this.
    EXPECT_TRUE(decisions_.empty());
    EXPECT_TRUE(unblocks_.empty());
  }
};

// Which single items pass, each on a fresh engine with the server's
// address, a proxy range and an allow entry of its own.
TEST_F(SharedTest, SkipsAndApplies) {
  struct Row {
    std::string name;
    std::string subject;
    std::string list;
    bool applied;
  };
  // The width rows sit on both sides of the limit: IPv4 needs at least 16 bits and IPv6 at least
  // 32, so /16 and /32 are the widest that pass. The remaining refusals come from the list name,
  // the validity check or an overlap with exempt, local, proxy or allowed addresses.
  const std::vector<Row> rows = {
      {"IPv4 wider than /16", "10.0.0.0/8", "block", false},
      {"IPv6 wider than /32", "2001:db8::/24", "block", false},
      {"IPv4 /16", "10.1.0.0/16", "block", true},
      {"IPv6 /32", "2001:db8::/32", "grey", true},
      {"subject not masked", "10.2.3.4/16", "block", true},
      {"unknown list", "10.3.0.0/16", "drop", false},
      {"invalid subject", "", "block", false},
      {"holds an allowed address", "198.51.100.0/24", "block", false},
      {"inside an allowed range", "192.0.2.128/26", "block", false},
      {"holds a proxy range", "198.18.0.0/16", "block", false},
      {"holds the server's address", "203.0.113.0/24", "block", false},
      {"the server's address", "203.0.113.1/32", "grey", false},
      {"loopback", "127.0.0.1/32", "block", false},
      {"unspecified", "0.0.0.0/32", "block", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config cfg = testing::TestConfig();
    cfg.allow = {"198.51.100.7", "192.0.2.128/25"};
    cfg = testing::Validated(cfg);
    cfg.ProxyPrefixes = {P("198.18.0.0/24")};
    SetLocal({P("203.0.113.1")});
    Engine& e = StartedRecording(cfg);
    EXPECT_EQ(e.ApplyShared({Item(row.subject, row.list)}, 24h), row.applied ? 1 : 0);
    EXPECT_EQ(e.SharedSubjects().size(), row.applied ? 1u : 0u);
    EXPECT_EQ(e.stats().SharedApplied.load(), row.applied ? 1u : 0u);
    ExpectNoHooks();
  }
}

TEST_F(SharedTest, AppliedEntryFirewallAndEvent) {
  Engine& e = StartedRecording();
  // Two hours is under the 24h cap, so the item's own end is kept, and the firewall TTL below is
  // the same 2h.
  ASSERT_EQ(e.ApplyShared({Item("10.1.0.0/16", "block", Now().Add(2h))}, 24h), 1);
  auto en = EntryAt("10.1.0.0/16");
  ASSERT_TRUE(en.has_value());
  EXPECT_EQ(en->source, "shared");
  EXPECT_EQ(en->rule, "web2/wp_login");
  EXPECT_EQ(en->reason, "odluka sa servera web2");
  EXPECT_EQ(en->created, Now());
  EXPECT_EQ(en->expires, Now().Add(2h));
  EXPECT_TRUE(en->enforced);
  EXPECT_FALSE(en->proxied);
  EXPECT_EQ(en->offense, 0);
  // ApplyShared only submits its operations, so the flush has to come before the firewall record
  // is read.
  Flush();
  auto ops = fw_.all_ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_FALSE(ops[0].Del);
  EXPECT_EQ(ops[0].List, "block");
  EXPECT_EQ(ops[0].Prefix, P("10.1.0.0/16"));
  EXPECT_EQ(ops[0].TTL, 2h);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("action"), "block");
  EXPECT_EQ(lines[0].at("source"), "shared");
  EXPECT_EQ(lines[0].at("rule"), "web2/wp_login");
  // The address of the event is the base of the masked prefix; the length appears only in the
  // subject.
  EXPECT_EQ(lines[0].at("ip"), "10.1.0.0");
  EXPECT_EQ(lines[0].at("subject"), "10.1.0.0/16");
  EXPECT_EQ(lines[0].at("reason"), "odluka sa servera web2");
  ExpectNoHooks();
}

TEST_F(SharedTest, LogModeEntryIsNotEnforced) {
  config::Config cfg = testing::TestConfig();
  cfg.mode = "log";
  Engine& e = StartedRecording(testing::Validated(cfg));
  ASSERT_EQ(e.ApplyShared({Item("192.0.2.7/32")}, 24h), 1);
  // The entry is stored in log mode too, but an unenforced one adds no firewall operation and its
  // event action gets the "log:" prefix.
  EXPECT_FALSE(EntryAt("192.0.2.7")->enforced);
  Flush();
  EXPECT_TRUE(fw_.all_ops().empty());
  EXPECT_EQ(Actions(), std::vector<std::string>{"log:block"});
}

TEST_F(SharedTest, ExpiryIsCappedByMaxTTL) {
  Engine& e = StartedRecording();
  // With a 24h cap, the item without an end and the 72h one both become now plus 24h. The other
  // two are dropped, since an end equal to now already counts as past; hence 2.
  EXPECT_EQ(e.ApplyShared({Item("192.0.2.1/32"), Item("192.0.2.2/32", "block", Now().Add(72h)),
                           Item("192.0.2.3/32", "block", Now().Add(-1s)), Item("192.0.2.4/32", "block", Now())},
                          24h),
            2);
  EXPECT_EQ(EntryAt("192.0.2.1")->expires, Now().Add(24h));
  EXPECT_EQ(EntryAt("192.0.2.2")->expires, Now().Add(24h));
  EXPECT_FALSE(EntryAt("192.0.2.3").has_value());
  EXPECT_FALSE(EntryAt("192.0.2.4").has_value());
  // Without a limit a permanent item stays permanent.
  EXPECT_EQ(e.ApplyShared({Item("192.0.2.5/32")}, 0s), 1);
  // A max_ttl of zero turns the cap off, so the zero time is stored as it came and the firewall
  // gets a TTL of 0.
  EXPECT_TRUE(EntryAt("192.0.2.5")->expires.IsZero());
  Flush();
  for (const fw::Op& op : fw_.all_ops()) {
    if (op.Prefix == P("192.0.2.5")) {
      EXPECT_EQ(op.TTL, 0s);
    }
  }
}

TEST_F(SharedTest, LocalEntryWinsSharedGivesWay) {
  Engine& e = StartedRecording();
  // The local entry is on grey and the shared item asks for block, showing that the source decides
  // before the lists are compared.
  e.Report(Ev("203.0.113.5", "grey"));
  EXPECT_EQ(e.ApplyShared({Item("203.0.113.5/32", "block")}, 24h), 0) << "a local entry is never replaced";
  EXPECT_EQ(EntryAt("203.0.113.5")->source, "http");

  EXPECT_EQ(e.ApplyShared({Item("203.0.113.6/32", "grey", Now().Add(1h))}, 24h), 1);
  // Both items end at the same moment; that would refuse a replacement on the same list, but ends
  // are not compared when the lists differ.
  EXPECT_EQ(e.ApplyShared({Item("203.0.113.6/32", "block", Now().Add(1h))}, 24h), 1) << "another list replaces";
  ExpectShared("203.0.113.6", "block");
  decisions_.clear();  // the local grey above
  Flush();
  std::vector<std::string> ops;
  for (const fw::Op& op : fw_.all_ops()) {
    if (op.Prefix == P("203.0.113.6")) ops.push_back((op.Del ? "-" : "+") + op.List);
  }
  // The old list's delete must come before the new list's add, the order in which ApplyShared
  // queues them.
  EXPECT_EQ(ops, (std::vector<std::string>{"+grey", "-grey", "+block"}));
  ExpectNoHooks();
}

TEST_F(SharedTest, SameListReplacedOnlyByLaterEnd) {
  Engine& e = StartedRecording();
  // Against an end 3h away, 2h is earlier and 3h is equal, and both are refused because LaterEnd
  // is strict; 4h replaces. The rule text shows whose item is stored.
  ASSERT_EQ(e.ApplyShared({Item("198.51.100.9/32", "block", Now().Add(3h), "web2", "a")}, 24h), 1);
  EXPECT_EQ(e.ApplyShared({Item("198.51.100.9/32", "block", Now().Add(2h), "web3", "b")}, 24h), 0);
  EXPECT_EQ(e.ApplyShared({Item("198.51.100.9/32", "block", Now().Add(3h), "web3", "b")}, 24h), 0);
  EXPECT_EQ(EntryAt("198.51.100.9")->rule, "web2/a");
  EXPECT_EQ(e.ApplyShared({Item("198.51.100.9/32", "block", Now().Add(4h), "web3", "b")}, 24h), 1);
  EXPECT_EQ(EntryAt("198.51.100.9")->rule, "web3/b");
  EXPECT_EQ(EntryAt("198.51.100.9")->expires, Now().Add(4h));
}

TEST_F(SharedTest, OverlapsWithOtherEntries) {
  Engine& e = StartedRecording();
  // In one call the wider item goes first, whatever the master's order.
  EXPECT_EQ(e.ApplyShared({Item("192.0.2.7/32"), Item("192.0.2.0/24")}, 24h), 1);
  ExpectShared("192.0.2.0/24", "block");
  EXPECT_FALSE(EntryAt("192.0.2.7").has_value());

  // A narrower active entry inside the item, and a wider one around it.
  e.Report(Ev("198.51.100.77", "block"));
  // The reported address is an active entry inside the /24, which is found by the search for
  // longer prefixes.
  EXPECT_EQ(e.ApplyShared({Item("198.51.100.0/24")}, 24h), 0);
  ASSERT_TRUE(e.Block(P("100.64.0.0/16"), "grey", 1h, "").has_value());
  // The second item shares its base address with the /16, yet still overlaps: the search walks
  // from /23 down to shorter lengths and meets the /16.
  EXPECT_EQ(e.ApplyShared({Item("100.64.3.0/24"), Item("100.64.0.0/24")}, 24h), 0);
  // An ended narrower entry does not stand in the way.
  e.Report(Ev("10.9.8.7", "block", 1min));
  // The entry lasted one minute, so it is no longer active when the /24 around it arrives.
  Advance(2min);
  EXPECT_EQ(e.ApplyShared({Item("10.9.8.0/24")}, 24h), 1);
  // The same prefix is no overlap: a shared entry there is replaced.
  EXPECT_EQ(e.ApplyShared({Item("10.9.8.0/24", "grey")}, 24h), 1);
  ExpectShared("10.9.8.0/24", "grey");
}

TEST_F(SharedTest, RemoveShared) {
  Engine& e = StartedRecording();
  ASSERT_EQ(e.ApplyShared({Item("192.0.2.0/24", "grey")}, 24h), 1);
  auto removeAt = [&](std::function<void()> make) {
    make();
    return e.RemoveShared({P("192.0.2.7/32")});
  };
  // An automatic entry: the shared /24 does not cover a block.
  EXPECT_EQ(removeAt([&] { e.Report(Ev("192.0.2.7", "block")); }), 1);
  EXPECT_FALSE(EntryAt("192.0.2.7").has_value());
  EXPECT_EQ(removeAt([&] { ASSERT_TRUE(e.Block(P("192.0.2.7"), "block", 1h, "").has_value()); }), 0);
  EXPECT_EQ(EntryAt("192.0.2.7")->source, "manual");
  // Removal looks up the exact prefix, so the /24 around the address stays through both calls.
  ExpectShared("192.0.2.0/24", "grey");

  ASSERT_EQ(e.ApplyShared({Item("198.51.100.7/32")}, 24h), 1);
  // The repeated prefix is already gone the second time and the last one has no entry, so only one
  // removal is counted.
  EXPECT_EQ(e.RemoveShared({P("198.51.100.7/32"), P("198.51.100.7/32"), P("203.0.113.0/24")}), 1);
  EXPECT_TRUE(e.SharedSubjects() == std::vector<ipx::Prefix>{P("192.0.2.0/24")});
  Flush();
  std::vector<std::string> ops;
  for (const fw::Op& op : fw_.all_ops()) {
    if (op.Prefix == P("198.51.100.7") || op.Prefix == P("192.0.2.7")) {
      ops.push_back((op.Del ? "-" : "+") + op.List + " " + ipx::String(op.Prefix));
    }
  }
  // The third operation is the manual block, which has no delete after it because RemoveShared
  // skips manual entries.
  EXPECT_EQ(ops, (std::vector<std::string>{"+block 192.0.2.7", "-block 192.0.2.7", "+block 192.0.2.7",
                                           "+block 198.51.100.7", "-block 198.51.100.7"}));
  // Only unblocks_ is checked, as the two local decisions above are expected in decisions_.
  EXPECT_TRUE(unblocks_.empty());
  // Removal writes no event line: the two applied items and the two
  // local decisions only.
  EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(SharedTest, SharedSubjectsAreActiveSharedOnly) {
  Engine& e = StartedRecording();
  ASSERT_EQ(e.ApplyShared({Item("192.0.2.1/32", "block", Now().Add(1h)), Item("192.0.2.2/32", "grey", Now().Add(1min))},
                          24h),
            2);
  e.Report(Ev("192.0.2.3", "block"));
  Advance(2min);
  EXPECT_TRUE(e.SharedSubjects() == std::vector<ipx::Prefix>{P("192.0.2.1")});
}

}  // namespace
}  // namespace kelbo::engine

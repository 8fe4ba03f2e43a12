/*
 * Checks the text that the renderer writes, by exact comparison and without running nft, so a
 * changed space, rule order or comment in the script shows up as a failure here. Small builders
 * make the fw::Spec, Render turns it into a script, and Lines and Matching cut that script into
 * lines so that a test can look at one group of rules. The helpers that Render's output depends
 * on, V6Key, Elem and CleanEntries, are also called directly with tables of edge cases. The tests
 * share no changing state and can run in any order.
 */
#include "nft/render.h"

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

ipx::Prefix P(std::string_view s) { return ipx::ParsePrefix(s).value(); }

// An addition without a time-out by default: a ttl of zero means that the entry does not expire,
// which CleanEntries ranks above any positive time.
fw::Op Add(std::string list, std::string_view prefix, std::chrono::nanoseconds ttl = 0s) {
  return fw::Op{.Del = false, .List = std::move(list), .Prefix = P(prefix), .TTL = ttl};
}

// std::getline drops the newline, and the final newline of the script adds no empty last element.
// Indentation stays, so a caller that compares whole lines must include it.
std::vector<std::string> Lines(const std::string& script) {
  std::vector<std::string> out;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines holding text, without their indentation.
std::vector<std::string> Matching(const std::string& script, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(script)) {
    // The text must hold something other than spaces. A matching line then has a non-space
    // character, so find_first_not_of cannot return npos, with which substr would throw. The order
    // of the script is kept, which the ElementsAre checks rely on to test rule order too.
    if (l.find(text) != std::string::npos) out.push_back(l.substr(l.find_first_not_of(' ')));
  }
  return out;
}

// Values chosen to be recognisable in the output: the open ports 22 and 80 both lie inside the
// scan range 1-1023, so the rules must exclude them by name, and V6Prefix 64 gives the mask
// ffff:ffff:ffff:ffff::.
fw::NetSpec Net() {
  return fw::NetSpec{.Enforce = true,
                     .SynRate = "150/second",
                     .SynBurst = 300,
                     .ConnLimit = 1000,
                     .ScanRate = "20/minute",
                     .ScanBurst = 20,
                     .ScanPorts = {"1-1023", "3306"},
                     .OpenPorts = {22, 80},
                     .V6Prefix = 64};
}

// An enforcing spec with both challenge ports set. The listener ports 8480 and 8443 differ from 80
// and 443, so a rule that mixes up the visited port and the diverted one fails the comparison. The
// order of grey_ports matters, as the closed form prints them as given.
fw::Spec Challenged(std::vector<int> grey_ports) {
  fw::Spec s;
  s.Enforce = true;
  s.GreyPorts = std::move(grey_ports);
  s.Challenge = fw::ChallengeSpec{.HTTPPort = 8480, .HTTPSPort = 8443};
  return s;
}

// Both switches are on, but they take effect only together with Spec.Challenge;
// PreroutingDiversion resets that field to show it.
const RenderOptions kAll{.table = "kelbo", .priority = -10, .challenge = true, .challenge6 = true};

// The smallest script. "add" comes before "delete" because deleting a table that does not exist is
// an error that would fail the whole transaction, while adding one that exists changes nothing.
// The order inside the input chain matters as well: loopback, neighbour discovery, local and reply
// traffic and then the allow and proxy sets return before the first drop. The block sets drop even
// in this spec, which does not enforce, while the feed sets only count, under comments ending in
// "-log".
TEST(Render, BareTable) {
  EXPECT_EQ(Render(fw::Spec{}, {.table = "kelbo_2", .priority = 5}),
            "add table inet kelbo_2\n"
            "delete table inet kelbo_2\n"
            "table inet kelbo_2 {\n"
            "  set allow4 { type ipv4_addr; flags interval; }\n"
            "  set allow6 { type ipv6_addr; flags interval; }\n"
            "  set proxy4 { type ipv4_addr; flags interval; }\n"
            "  set proxy6 { type ipv6_addr; flags interval; }\n"
            "  set feedblock4 { type ipv4_addr; flags interval; }\n"
            "  set feedblock6 { type ipv6_addr; flags interval; }\n"
            "  set feedgrey4 { type ipv4_addr; flags interval; }\n"
            "  set feedgrey6 { type ipv6_addr; flags interval; }\n"
            "  set block4 { type ipv4_addr; flags interval,timeout; }\n"
            "  set block6 { type ipv6_addr; flags interval,timeout; }\n"
            "  set grey4 { type ipv4_addr; flags interval,timeout; }\n"
            "  set grey6 { type ipv6_addr; flags interval,timeout; }\n"
            "  set passed4 { type ipv4_addr; flags interval,timeout; }\n"
            "  set passed6 { type ipv6_addr; flags interval,timeout; }\n"
            "  chain input {\n"
            "    type filter hook input priority 5; policy accept;\n"
            "    iifname \"lo\" return\n"
            "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } return\n"
            "    fib saddr type local return\n"
            "    ct direction reply return\n"
            "    ip saddr @allow4 return\n"
            "    ip6 saddr @allow6 return\n"
            "    ip saddr @proxy4 return\n"
            "    ip6 saddr @proxy6 return\n"
            "    ip saddr @block4 counter drop comment \"block4\"\n"
            "    ip6 saddr @block6 counter drop comment \"block6\"\n"
            "    ip saddr @feedblock4 counter comment \"feedblock4-log\"\n"
            "    ip6 saddr @feedblock6 counter comment \"feedblock6-log\"\n"
            "    ip saddr @feedgrey4 counter comment \"feedgrey4-log\"\n"
            "    ip6 saddr @feedgrey6 counter comment \"feedgrey6-log\"\n"
            "  }\n"
            "}\n");
}

TEST(Render, EnforcedFeedBlockDrops) {
  fw::Spec s;
  s.Enforce = true;
  std::string script = Render(s, {});
  // The search text "@feed" would also find feedgrey rules, so the two expected lines prove a
  // second point: an enforcing spec with neither grey ports nor a challenge writes no rule for
  // feedgrey, not even a counting one.
  EXPECT_THAT(Matching(script, "@feed"), ElementsAre("ip saddr @feedblock4 counter drop comment \"feedblock4\"",
                                                     "ip6 saddr @feedblock6 counter drop comment \"feedblock6\""));
}

// Diversion does not depend on the grey ports. With an empty list the prerouting chain is still
// written, and so is the rule that drops direct connections to the listener ports 8480 and 8443.
TEST(Render, ChallengeWithoutGreyPorts) {
  std::string script = Render(Challenged({}), kAll);
  EXPECT_THAT(Lines(script), Contains("  chain prerouting {"));
  EXPECT_THAT(Matching(script, "challenge-direct"),
              ElementsAre("meta l4proto tcp th dport { 8480, 8443 } counter drop comment \"challenge-direct\""));
  // The diversion only: no grey rule in the input chain.
  EXPECT_THAT(Matching(script, "@grey4"), ElementsAre(HasSubstr("challenge-http4"), HasSubstr("challenge-https4")));
}

TEST(Render, PreroutingDiversion) {
  std::string script = Render(Challenged({80, 443}), kAll);
  // Cuts out one chain: from its heading to the first line that closes a chain. The 4 is the
  // length of "  }" plus its newline, so that the closing line stays in the compared text.
  std::string pre = script.substr(script.find("  chain prerouting {"));
  pre = pre.substr(0, pre.find("  }\n") + 4);
  // The accept rules must come first, or local, allowed and proxy sources could be diverted. Eight
  // diversions follow: two families, two lists and two ports. A packet from a grey4 source to port
  // 80 goes to :8480 with bit 0x10000000 or-ed into its mark, which leaves the other mark bits
  // alone. The grey and feedgrey rules share a comment, so "challenge-http4" occurs twice and a
  // reader of the counters meets both.
  EXPECT_EQ(pre,
            "  chain prerouting {\n"
            "    type filter hook prerouting priority mangle; policy accept;\n"
            "    fib saddr type local accept\n"
            "    ip saddr @allow4 accept\n"
            "    ip6 saddr @allow6 accept\n"
            "    ip saddr @proxy4 accept\n"
            "    ip6 saddr @proxy6 accept\n"
            "    meta l4proto tcp th dport 80 ip saddr @grey4 ip saddr != @passed4 tproxy ip to :8480 meta mark set "
            "meta mark or 0x10000000 counter accept comment \"challenge-http4\"\n"
            "    meta l4proto tcp th dport 443 ip saddr @grey4 ip saddr != @passed4 tproxy ip to :8443 meta mark set "
            "meta mark or 0x10000000 counter accept comment \"challenge-https4\"\n"
            "    meta l4proto tcp th dport 80 ip saddr @feedgrey4 ip saddr != @passed4 tproxy ip to :8480 meta mark "
            "set meta mark or 0x10000000 counter accept comment \"challenge-http4\"\n"
            "    meta l4proto tcp th dport 443 ip saddr @feedgrey4 ip saddr != @passed4 tproxy ip to :8443 meta mark "
            "set meta mark or 0x10000000 counter accept comment \"challenge-https4\"\n"
            "    meta l4proto tcp th dport 80 ip6 saddr @grey6 ip6 saddr != @passed6 tproxy ip6 to :8480 meta mark "
            "set meta mark or 0x10000000 counter accept comment \"challenge-http6\"\n"
            "    meta l4proto tcp th dport 443 ip6 saddr @grey6 ip6 saddr != @passed6 tproxy ip6 to :8443 meta mark "
            "set meta mark or 0x10000000 counter accept comment \"challenge-https6\"\n"
            "    meta l4proto tcp th dport 80 ip6 saddr @feedgrey6 ip6 saddr != @passed6 tproxy ip6 to :8480 meta "
            "mark set meta mark or 0x10000000 counter accept comment \"challenge-http6\"\n"
            "    meta l4proto tcp th dport 443 ip6 saddr @feedgrey6 ip6 saddr != @passed6 tproxy ip6 to :8443 meta "
            "mark set meta mark or 0x10000000 counter accept comment \"challenge-https6\"\n"
            "  }\n");
  // The challenge switch alone writes nothing without a ChallengeSpec.
  fw::Spec plain = Challenged({80, 443});
  // The options still ask for the challenge, so the missing chain can only come from the empty
  // field.
  plain.Challenge.reset();
  EXPECT_THAT(Render(plain, kAll), Not(HasSubstr("prerouting")));
}

// The input chain when the family is diverted. Web connections without the mark bit are reset, and
// UDP 443 is dropped because the diversion matches TCP alone. The remaining grey ports get one
// drop rule: 22, 80, 443, 8080 leaves { 22, 8080 }, whereas 80, 443 leaves nothing and the third
// rule is left out.
TEST(Render, GreyRulesChallengeForm) {
  struct Row {
    std::vector<int> ports;
    std::vector<std::string> want;  // the grey4 rules
  };
  // Both conditions must hold: the source is in grey4 and not in passed4, so a source in the
  // passed set is exempt from these rules.
  const std::string m = "ip saddr @grey4 ip saddr != @passed4";
  const std::vector<Row> rows = {
      {{80, 443},
       {"meta l4proto tcp th dport { 80, 443 } " + m +
            " meta mark and 0x10000000 == 0 counter reject with tcp reset comment \"grey4-nochallenge\"",
        "meta l4proto udp th dport 443 " + m + " counter drop comment \"grey4-quic\""}},
      {{22, 80, 443, 8080},
       {"meta l4proto tcp th dport { 80, 443 } " + m +
            " meta mark and 0x10000000 == 0 counter reject with tcp reset comment \"grey4-nochallenge\"",
        "meta l4proto udp th dport 443 " + m + " counter drop comment \"grey4-quic\"",
        "meta l4proto { tcp, udp } th dport { 22, 8080 } " + m + " counter drop comment \"grey4\""}},
      // Written even when the ports hold neither 80 nor 443.
      {{22},
       {"meta l4proto tcp th dport { 80, 443 } " + m +
            " meta mark and 0x10000000 == 0 counter reject with tcp reset comment \"grey4-nochallenge\"",
        "meta l4proto udp th dport 443 " + m + " counter drop comment \"grey4-quic\"",
        "meta l4proto { tcp, udp } th dport { 22 } " + m + " counter drop comment \"grey4\""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.ports));
    std::string script = Render(Challenged(r.ports), kAll);
    std::vector<std::string> grey4;
    // The quote before grey4 in the search text keeps out the feedgrey4 rules, whose comments
    // would otherwise match, while the "-nochallenge" and "-quic" variants are still found.
    for (const std::string& l : Matching(script, "comment \"grey4")) grey4.push_back(l);
    EXPECT_EQ(grey4, r.want);
    // Each family and list gets the same shape.
    EXPECT_EQ(Matching(script, "-nochallenge").size(), 4u);
    // Four is two lists, grey and feedgrey, times two families.
    EXPECT_EQ(Matching(script, "-quic").size(), 4u);
  }
}

// With IPv6 diversion off, the web ports of IPv6 must not be left open: they fall back to the
// closed form, one drop rule for TCP and UDP over the full port list. The ports appear as 80, 443,
// 22, in the caller's order and not sorted.
TEST(Render, NoIPv6DiversionClosesIPv6WebPorts) {
  std::string script = Render(Challenged({80, 443, 22}), {.challenge = true, .challenge6 = false});
  EXPECT_THAT(Matching(script, "tproxy ip6"), ElementsAre());
  // IPv4 keeps its diversions: ports 80 and 443 for each of grey4 and feedgrey4.
  EXPECT_EQ(Matching(script, "tproxy ip to").size(), 4u);
  EXPECT_THAT(Matching(script, "@grey6 ip6"),
              ElementsAre("meta l4proto { tcp, udp } th dport { 80, 443, 22 } ip6 saddr @grey6 ip6 saddr != @passed6 "
                          "counter drop comment \"grey6\""));
  // Without any diversion every family uses the closed form.
  std::string closed = Render(Challenged({80, 443, 22}), {.challenge = false, .challenge6 = false});
  EXPECT_THAT(closed, Not(HasSubstr("prerouting")));
  EXPECT_THAT(closed, Not(HasSubstr("challenge-direct")));
  EXPECT_THAT(Matching(closed, "@grey4 ip"),
              ElementsAre("meta l4proto { tcp, udp } th dport { 80, 443, 22 } ip saddr @grey4 ip saddr != @passed4 "
                          "counter drop comment \"grey4\""));
}

// Log mode applies to the feeds alone. Entries in the grey sets are still diverted, but feedgrey
// is reduced to a counter in the input chain and must not appear in prerouting, which the exact
// two-line match also rules out.
TEST(Render, LogModeLeavesFeedGreyOut) {
  fw::Spec s = Challenged({80, 443, 22});
  s.Enforce = false;
  std::string script = Render(s, kAll);
  EXPECT_THAT(Matching(script, "@feedgrey"), ElementsAre("ip saddr @feedgrey4 counter comment \"feedgrey4-log\"",
                                                         "ip6 saddr @feedgrey6 counter comment \"feedgrey6-log\""));
  EXPECT_THAT(Matching(script, "@feedblock"), ElementsAre("ip saddr @feedblock4 counter comment \"feedblock4-log\"",
                                                          "ip6 saddr @feedblock6 counter comment \"feedblock6-log\""));
  // Half of the eight diversions in PreroutingDiversion: grey with two ports and two families,
  // without feedgrey.
  EXPECT_EQ(Matching(script, "tproxy").size(), 4u);
}

// Protection follows Net.Enforce and not Spec.Enforce, which this test leaves at its default while
// still expecting drops and resets.
TEST(Render, NetworkProtection) {
  fw::Spec s;
  s.Net = Net();
  std::string script = Render(s, {});
  // A superset check, because the search text "set " also finds the ordinary set declarations and
  // rules that contain "reset comment".
  EXPECT_THAT(Matching(script, "set "), testing::IsSupersetOf({
      "set scan_ports { type inet_service; flags interval; elements = { 1-1023, 3306 } }",
      "set m_syn4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 1m; }",
      "set m_conn4 { type ipv4_addr; size 65535; flags dynamic; }",
      "set m_scan4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 10m; }",
      "set scan_seen4 { type ipv4_addr . inet_service; size 65535; flags dynamic,timeout; timeout 2m; }",
      "set net_syn4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 10m; }",
      "set net_conn4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 10m; }",
      "set net_scan4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 10m; }",
      "set scan_seen6 { type ipv6_addr . inet_service; size 65535; flags dynamic,timeout; timeout 2m; }",
      "set net_scan6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 10m; }",
  }));
  std::string scan4 = script.substr(script.find("  chain scan4 {"));
  // The search needs two spaces before the brace. The braces that end set elements inside the
  // rules have one, so they do not cut the chain short.
  scan4 = scan4.substr(0, scan4.find("  }\n") + 4);
  // A pair of source and port already in scan_seen4 returns before the meter, so repeated tries at
  // one port within the set's two minutes count once. New pairs are recorded and then metered; a
  // source over 20 per minute, beyond the burst of 20, enters net_scan4. The rule counts but does
  // not drop, even when enforcing.
  EXPECT_EQ(scan4,
            "  chain scan4 {\n"
            "    ip saddr . th dport @scan_seen4 return\n"
            "    add @scan_seen4 { ip saddr . th dport }\n"
            "    update @m_scan4 { ip saddr limit rate over 20/minute burst 20 packets } add @net_scan4 { ip saddr } "
            "counter comment \"net_scan4\"\n"
            "  }\n");
  // Of the four masked flags only SYN may be set, so a SYN-ACK does not match.
  const std::string syn = "meta l4proto tcp tcp flags & (fin|syn|rst|ack) == syn ct state new";
  // The scan jump stands before the SYN meter, since that one can drop the packet before the scan
  // is seen. A SYN to port 23 jumps, as it is in 1-1023; one to port 80 does not, as it is in
  // tcp_open. The jump names its family through meta nfproto because its port tests fit both,
  // while the meters get theirs from the address key.
  EXPECT_THAT(Matching(script, "ct state new"),
              ElementsAre("meta nfproto ipv4 " + syn + " th dport != @tcp_open th dport @scan_ports jump scan4",
                          syn + " update @m_syn4 { ip saddr limit rate over 150/second burst 300 packets } add "
                                "@net_syn4 { ip saddr } counter drop comment \"net_syn4\"",
                          "meta l4proto tcp ct state new add @m_conn4 { ip saddr ct count over 1000 } add @net_conn4 "
                          "{ ip saddr } counter reject with tcp reset comment \"net_conn4\"",
                          "meta nfproto ipv6 " + syn + " th dport != @tcp_open th dport @scan_ports jump scan6",
                          syn + " update @m_syn6 { ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 150/second burst "
                                "300 packets } add @net_syn6 { ip6 saddr & ffff:ffff:ffff:ffff:: } counter drop "
                                "comment \"net_syn6\"",
                          "meta l4proto tcp ct state new add @m_conn6 { ip6 saddr & ffff:ffff:ffff:ffff:: ct count "
                          "over 1000 } add @net_conn6 { ip6 saddr & ffff:ffff:ffff:ffff:: } counter reject with tcp "
                          "reset comment \"net_conn6\""));
  EXPECT_THAT(Matching(script, "set tcp_open"),
              ElementsAre("set tcp_open { type inet_service; flags interval; elements = { 22, 80 } }"));

  // Mode "log": the meters only count.
  s.Net->Enforce = false;
  std::string log = Render(s, {});
  // The closing quote in the search text selects the rule by its comment and skips the set
  // declaration.
  EXPECT_THAT(Matching(log, "net_syn4\""), ElementsAre(HasSubstr("counter comment \"net_syn4\"")));
  EXPECT_THAT(Matching(log, "net_conn4\""), ElementsAre(HasSubstr("counter comment \"net_conn4\"")));
  EXPECT_THAT(log, Not(HasSubstr(" drop comment \"net_")));
  EXPECT_THAT(log, Not(HasSubstr("reject with tcp reset comment \"net_")));
}

TEST(Render, ReducedNetworkProtection) {
  fw::Spec s;
  s.Net = Net();
  // Without deduplication the scan_seen sets and their rules go, but the scan chains and the jumps
  // to them stay, one per family.
  s.Net->NoScanDedupe = true;
  std::string nodedupe = Render(s, {});
  EXPECT_THAT(nodedupe, Not(HasSubstr("scan_seen")));
  EXPECT_EQ(Matching(nodedupe, "chain scan").size(), 2u);
  EXPECT_EQ(Matching(nodedupe, "jump scan").size(), 2u);

  s.Net->NoScanDedupe = false;
  // An empty port list removes the whole scan part: set, chains and jumps. An empty OpenPorts does
  // not remove tcp_open, which is still declared but without an elements clause. The SYN and
  // connection meters do not depend on either list.
  s.Net->ScanPorts.clear();
  s.Net->OpenPorts.clear();
  std::string noscan = Render(s, {});
  EXPECT_THAT(noscan, Not(HasSubstr("scan_ports")));
  EXPECT_THAT(noscan, Not(HasSubstr("chain scan")));
  EXPECT_THAT(noscan, Not(HasSubstr("jump")));
  EXPECT_THAT(Matching(noscan, "set tcp_open"), ElementsAre("set tcp_open { type inet_service; flags interval; }"));
  EXPECT_EQ(Matching(noscan, "comment \"net_syn").size(), 2u);
  EXPECT_EQ(Matching(noscan, "comment \"net_conn").size(), 2u);
}

TEST(Render, V6Key) {
  struct Row {
    int bits;
    std::string want;
  };
  // The mask is written as an address: 56 bits are three full groups and ff00, a single bit is
  // 8000::, and 127 bits clear just the last one, giving fffe. From 128 on the mask is left out,
  // since it would change nothing. Zero and negative lengths give the same key as 64.
  const std::vector<Row> rows = {
      {0, "ip6 saddr & ffff:ffff:ffff:ffff::"},  {-3, "ip6 saddr & ffff:ffff:ffff:ffff::"},
      {64, "ip6 saddr & ffff:ffff:ffff:ffff::"}, {56, "ip6 saddr & ffff:ffff:ffff:ff00::"},
      {48, "ip6 saddr & ffff:ffff:ffff::"},      {1, "ip6 saddr & 8000::"},
      {127, "ip6 saddr & ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {128, "ip6 saddr"},                        {129, "ip6 saddr"},
  };
  for (const Row& r : rows) EXPECT_EQ(V6Key(r.bits), r.want) << r.bits;
}

TEST(Render, ElemTimeouts) {
  struct Row {
    std::chrono::nanoseconds ttl;
    std::string want;
  };
  // Fractions are cut off and not rounded, so 1500ms gives 1s, but a positive time below one
  // second is raised to 1s; otherwise 1ns would become zero. Ten years are 315360000 seconds and
  // are capped at 99999999.
  const std::vector<Row> rows = {
      {0s, "192.0.2.1"},
      {-5s, "192.0.2.1"},
      {1ns, "192.0.2.1 timeout 1s"},
      {1500ms, "192.0.2.1 timeout 1s"},
      {90min, "192.0.2.1 timeout 5400s"},
      {std::chrono::hours(24 * 365 * 10), "192.0.2.1 timeout 99999999s"},
      {99999999s, "192.0.2.1 timeout 99999999s"},
  };
  for (const Row& r : rows) EXPECT_EQ(Elem(Add("block", "192.0.2.1", r.ttl)), r.want) << r.ttl.count();
  EXPECT_EQ(Elem(Add("block", "2001:db8::/64", 10s)), "2001:db8::/64 timeout 10s");
}

TEST(Render, CleanEntries) {
  std::vector<fw::Op> entries = {
      Add("block", "10.0.0.0/8", 1h),
      Add("block", "10.0.0.0/8"),
      Add("block", "10.1.2.3", 2h),
      Add("block", "192.0.2.9", 2h),
      Add("block", "192.0.2.9", 3h),
      Add("block", "192.0.2.0/31", 1h),  // before .9 once sorted; does not hold it
      Add("grey", "192.0.2.50"),
      Add("block", "2001:db8::/32", 1h),
      fw::Op{.Del = true, .List = "block", .Prefix = P("198.51.100.1")},
  };
  entries.push_back(fw::Op{.List = "block", .Prefix = ipx::Prefix(ipx::ParseAddr("198.51.100.77").value(), 24)});
  std::vector<std::string> got;
  for (const fw::Op& e : CleanEntries(entries, "block", true)) got.push_back(Elem(e));
  EXPECT_THAT(got, ElementsAre("10.0.0.0/8", "192.0.2.0/31 timeout 3600s", "192.0.2.9 timeout 10800s",
                               "198.51.100.0/24"));
  std::vector<std::string> six;
  for (const fw::Op& e : CleanEntries(entries, "block", false)) six.push_back(Elem(e));
  EXPECT_THAT(six, ElementsAre("2001:db8::/32 timeout 3600s"));
}

TEST(Render, ElementsGoIntoTheSetDeclarations) {
  fw::Spec s;
  s.Static["feedgrey"] = {P("198.51.100.0/24"), P("198.51.100.7"), P("2001:db8::/32"), P("192.0.2.1"),
                          P("2001:db8:1::5")};
  s.Static["allow"] = {};
  s.Static["proxy"] = {P("2001:db8::1")};
  s.Entries = {Add("grey", "192.0.2.7", 1h), Add("grey", "192.0.2.0/30", 2h), Add("passed", "2001:db8::1")};
  std::string script = Render(s, {});
  EXPECT_THAT(Matching(script, "elements"),
              ElementsAre("set proxy6 { type ipv6_addr; flags interval; elements = { 2001:db8::1 } }",
                          "set feedgrey4 { type ipv4_addr; flags interval; elements = { 192.0.2.1, 198.51.100.0/24 } }",
                          "set feedgrey6 { type ipv6_addr; flags interval; elements = { 2001:db8::/32 } }",
                          "set grey4 { type ipv4_addr; flags interval,timeout; elements = { 192.0.2.0/30 timeout 7200s, "
                          "192.0.2.7 timeout 3600s } }",
                          "set passed6 { type ipv6_addr; flags interval,timeout; elements = { 2001:db8::1 } }"));
  // No element command at all: nft would first read every element of the
  // table being replaced.
  EXPECT_THAT(script, Not(HasSubstr("add element")));
  // Narrowed to sets with the timeout flag, because the option concerns the timed entries; the
  // static sets may keep their elements.
  EXPECT_THAT(Matching(Render(s, {.elements = false}), "flags interval,timeout; elements"), ElementsAre());
}

TEST(Render, ManyEntriesInOneDeclaration) {
  fw::Spec s;
  for (int i = 0; i < 4500; ++i) s.Entries.push_back(Add("grey", fmt::format("10.{}.{}.1", i / 256, i % 256), 1h));
  auto lines = Matching(Render(s, {}), "set grey4 ");
  // Stops the test here if the declaration is missing or split, before lines[0] is read.
  ASSERT_EQ(lines.size(), 1u);
  // 4499 between the elements, one in "interval,timeout".
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 4500);
}

}  // namespace
}  // namespace kelbo::nft

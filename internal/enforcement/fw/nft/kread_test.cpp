// The netlink readings against nft's listings on the same kernel table,
// each test inside a private network namespace (see testns.h): counters,
// the heal check and the offender sets give the same answers both ways.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nft/kread.h"
#include "nft/nft.h"
#include "nft/testns.h"
#include "proc/run.h"

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;

ipx::Prefix Pfx(std::string_view s) { return ipx::ParsePrefix(s).value(); }

Result<std::string> RunNft(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/nft");
  return proc::Output("nft", args, {.input = script, .timeout = 30s});
}

Result<std::string> Load(const std::string& script) { return RunNft(script, {"-f", "-"}); }

fw::Spec FullSpec() {
  fw::Spec s;
  s.Enforce = true;
  s.Static["allow"] = {Pfx("192.0.2.10"), Pfx("2001:db8:a::/48")};
  s.Static["feedblock"] = {Pfx("198.51.100.0/25"), Pfx("2001:db8:f::/48")};
  s.Entries = {{.List = "block", .Prefix = Pfx("203.0.113.0/24"), .TTL = 1h},
               {.List = "grey", .Prefix = Pfx("192.0.2.99"), .TTL = 10min}};
  s.GreyPorts = {80, 443, 22};
  s.Challenge = fw::ChallengeSpec{.HTTPPort = 8480, .HTTPSPort = 8443};
  s.Net = fw::NetSpec{.Enforce = true,
                      .SynRate = "150/second",
                      .SynBurst = 300,
                      .ConnLimit = 1000,
                      .ScanRate = "20/minute",
                      .ScanBurst = 20,
                      .ScanPorts = {"1-1023", "3306"},
                      .OpenPorts = {22, 80, 443},
                      .V6Prefix = 64};
  return s;
}

// The same table read two ways: netlink, and nft's listings.
struct Both {
  Nft netlink{Nft::Options{.table = "kelbo"}};
  Nft listed{Nft::Options{.table = "kelbo", .netlink_reads = false}};
};

// The handle of the rule with this comment in chain input.
std::string Handle(const std::string& chain, const std::string& comment) {
  auto listing = RunNft("", {"-a", "list", "chain", "inet", "kelbo", chain});
  if (!listing) return "";
  const std::string mark = "comment \"" + comment + "\" # handle ";
  size_t at = listing->find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return listing->substr(at, listing->find('\n', at) - at);
}

TEST(KernelReads, CountersAsTheListings) {
  KELBO_NFT_KERNEL_TEST();
  Both b;
  ASSERT_TRUE(b.listed.Init(FullSpec()).has_value());
  ASSERT_TRUE(b.netlink.ReadsOverNetlink());
  // Counters with packets, rules that share a comment, a rule without a
  // comment and a chain the readings do not count.
  ASSERT_TRUE(Load("add rule inet kelbo input ip saddr 192.0.2.250 counter packets 7 bytes 700 comment \"block4\"\n"
                   "add rule inet kelbo input ip saddr 192.0.2.251 counter packets 5 bytes 500\n"
                   "add rule inet kelbo prerouting ip saddr 192.0.2.252 counter packets 3 bytes 300 "
                   "comment \"challenge-http4\"\n"
                   "add rule inet kelbo scan6 ip6 saddr 2001:db8::9 counter packets 11 bytes 1 comment \"net_scan6\"\n"
                   "add chain inet kelbo other\n"
                   "add rule inet kelbo other counter packets 100 bytes 1 comment \"block4\"\n")
                  .has_value());
  auto nl = b.netlink.Counters();
  auto ls = b.listed.Counters();
  ASSERT_TRUE(nl.has_value()) << nl.error().message();
  ASSERT_TRUE(ls.has_value()) << ls.error().message();
  EXPECT_EQ(*nl, *ls);
  EXPECT_EQ(nl->at("block4"), 7u);
  EXPECT_EQ(nl->at("challenge-http4"), 3u);
  EXPECT_EQ(nl->at("net_scan6"), 11u);
  EXPECT_TRUE(nl->contains("grey4-nochallenge"));

  // The bare table: the input chain alone.
  ASSERT_TRUE(b.listed.Init(fw::Spec{}).has_value());
  nl = b.netlink.Counters();
  ls = b.listed.Counters();
  ASSERT_TRUE(nl.has_value()) << nl.error().message();
  ASSERT_TRUE(ls.has_value());
  EXPECT_EQ(*nl, *ls);
  EXPECT_EQ(nl->size(), 6u);

  // Without the table both fail.
  ASSERT_TRUE(b.listed.Remove().has_value());
  EXPECT_FALSE(b.netlink.Counters().has_value());
  EXPECT_FALSE(b.listed.Counters().has_value());
}

// The heal check notices a table, chain, rule or set taken away, and
// nothing else, both ways.
TEST(KernelReads, HealCheckAsTheListings) {
  KELBO_NFT_KERNEL_TEST();
  struct Row {
    std::string name;
    fw::Spec spec;
    std::function<void()> damage;
    bool exists;
  };
  auto block4 = [] {
    std::string h = Handle("input", "block4");
    ASSERT_FALSE(h.empty());
    ASSERT_TRUE(RunNft("", {"delete", "rule", "inet", "kelbo", "input", "handle", h}).has_value());
  };
  const std::vector<Row> rows = {
      {"full table", FullSpec(), [] {}, true},
      {"bare table", fw::Spec{}, [] {}, true},
      {"table deleted", FullSpec(), [] { ASSERT_TRUE(Load("delete table inet kelbo\n").has_value()); }, false},
      {"input chain deleted", fw::Spec{},
       [] { ASSERT_TRUE(Load("flush chain inet kelbo input\ndelete chain inet kelbo input\n").has_value()); }, false},
      {"block4 rule deleted", FullSpec(), block4, false},
      {"block4 rule and set deleted", fw::Spec{},
       [&] {
         block4();
         ASSERT_TRUE(Load("delete set inet kelbo block4\n").has_value());
       },
       false},
      {"input chain flushed", fw::Spec{}, [] { ASSERT_TRUE(Load("flush chain inet kelbo input\n").has_value()); },
       false},
      // Only the input chain's block rule counts, as it always has.
      {"prerouting chain deleted", FullSpec(),
       [] {
         ASSERT_TRUE(Load("flush chain inet kelbo prerouting\ndelete chain inet kelbo prerouting\n").has_value());
       },
       true},
      {"no table at all", fw::Spec{}, [] { ASSERT_TRUE(Load("delete table inet kelbo\n").has_value()); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Both b;
    ASSERT_TRUE(b.listed.Init(r.spec).has_value());
    r.damage();
    auto nl = b.netlink.Exists();
    auto ls = b.listed.Exists();
    ASSERT_TRUE(nl.has_value()) << nl.error().message();
    ASSERT_TRUE(ls.has_value()) << ls.error().message();
    EXPECT_EQ(*nl, r.exists);
    EXPECT_EQ(*ls, r.exists);
    EXPECT_TRUE(b.netlink.ReadsOverNetlink());
  }
}

std::map<std::string, std::vector<ipx::Addr>> Sorted(fw::OffenderMap m) {
  for (auto& [k, v] : m) std::sort(v.begin(), v.end());
  return m;
}

TEST(KernelReads, OffendersAsTheListings) {
  KELBO_NFT_KERNEL_TEST();
  Both b;
  ASSERT_TRUE(b.listed.Init(FullSpec()).has_value());
  const std::string offenders =
      "add element inet kelbo net_syn4 { 192.0.2.5, 192.0.2.6 timeout 30s }\n"
      "add element inet kelbo net_syn6 { 2001:db8:1::, 2001:db8:2:: timeout 1m }\n"
      "add element inet kelbo net_conn6 { 2001:db8:3:: }\n"
      "add element inet kelbo net_scan4 { 198.51.100.3 }\n";
  ASSERT_TRUE(Load(offenders).has_value());
  fw::OffenderMap listed;
  auto r = b.listed.Offenders(&listed);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(listed.size(), 3u);

  ASSERT_TRUE(Load(offenders).has_value());
  // A few hundred, more than one message of the kernel's dump.
  std::string many = "add element inet kelbo net_conn4 { ";
  for (int i = 0; i < 3000; ++i) many += (i ? ", 10.1." : "10.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250);
  ASSERT_TRUE(Load(many + " }\n").has_value());
  fw::OffenderMap read;
  r = b.netlink.Offenders(&read);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read.at("net_conn").size(), 3001u);
  read["net_conn"].erase(std::remove_if(read["net_conn"].begin(), read["net_conn"].end(),
                                        [](const ipx::Addr& a) { return a.is4(); }),
                         read["net_conn"].end());
  EXPECT_EQ(Sorted(read), Sorted(listed));
  // What was read is gone from the kernel.
  for (std::string set : {"net_syn4", "net_syn6", "net_conn4", "net_conn6", "net_scan4"}) {
    auto l = RunNft("", {"list", "set", "inet", "kelbo", set});
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->find("elements"), std::string::npos) << *l;
  }
  fw::OffenderMap again;
  ASSERT_TRUE(b.netlink.Offenders(&again).has_value());
  EXPECT_TRUE(again.empty());

  // Without network protection every set is missing, both ways.
  ASSERT_TRUE(b.listed.Init(fw::Spec{}).has_value());
  fw::OffenderMap none;
  auto bad = b.netlink.Offenders(&none);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().parts().size(), 6u);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(b.netlink.ReadsOverNetlink());
}

// Refused by the kernel (here: this thread without CAP_NET_ADMIN in its
// effective set), the readings go to nft's listings for good; nft, started
// as root, has the capability again and answers as it always did.
TEST(KernelReads, RefusedNetlinkFallsBackToTheListings) {
  KELBO_NFT_KERNEL_TEST();
  Both b;
  ASSERT_TRUE(b.listed.Init(FullSpec()).has_value());
  ASSERT_TRUE(Load("add element inet kelbo net_syn4 { 192.0.2.5 }\n").has_value());
  __user_cap_header_struct hdr{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
  KernelReader reader("kelbo");
  auto refused = reader.HasRule("input", "block4");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kNoNetlink)) << refused.error().message();

  auto exists = b.netlink.Exists();
  ASSERT_TRUE(exists.has_value()) << exists.error().message();
  EXPECT_TRUE(*exists);
  EXPECT_FALSE(b.netlink.ReadsOverNetlink());
  auto counters = b.netlink.Counters();
  ASSERT_TRUE(counters.has_value()) << counters.error().message();
  EXPECT_TRUE(counters->contains("block4"));
  fw::OffenderMap got;
  ASSERT_TRUE(b.netlink.Offenders(&got).has_value());
  EXPECT_EQ(got["net_syn"], (std::vector<ipx::Addr>{ipx::ParseAddr("192.0.2.5").value()}));
}

}  // namespace
}  // namespace kelbo::nft

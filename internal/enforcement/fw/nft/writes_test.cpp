// Element writes over netlink against the real kernel, each test inside a
// private network namespace (see testns.h): the kernel must end up holding
// exactly what the nft script form gives for the same changes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "nft/netlink.h"
#include "nft/nft.h"
#include "nft/testns.h"
#include "proc/run.h"

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

ipx::Prefix P(std::string_view s) { return ipx::ParsePrefix(s).value(); }

fw::Op Add(std::string list, std::string_view prefix, std::chrono::nanoseconds ttl = 0s) {
  return fw::Op{.Del = false, .List = std::move(list), .Prefix = P(prefix), .TTL = ttl};
}
fw::Op Del(std::string list, std::string_view prefix) {
  return fw::Op{.Del = true, .List = std::move(list), .Prefix = P(prefix)};
}

Nft Writer(bool netlink) {
  return Nft(Nft::Options{.binary = "/usr/sbin/nft", .table = "kelbo", .priority = -10, .netlink_writes = netlink});
}

// `nft -j list set` of every timed set, without what differs between two
// runs of the same changes: handles and the time left of each element.
std::string Listing() {
  std::string all;
  for (const char* set : {"block4", "block6", "grey4", "grey6", "passed4", "passed6"}) {
    auto out = proc::Output("nft", {"/usr/sbin/nft", "-j", "list", "set", "inet", "kelbo", set}, {.timeout = 30s});
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) continue;
    json::value v = json::parse(*out);
    for (json::value& item : v.at("nftables").as_array()) {
      json::object* so = item.as_object().contains("set") ? &item.at("set").as_object() : nullptr;
      if (so == nullptr) continue;
      so->erase("handle");
      if (!so->contains("elem")) continue;
      for (json::value& e : so->at("elem").as_array()) {
        if (e.is_object() && e.as_object().contains("elem")) e.at("elem").as_object().erase("expires");
      }
    }
    all += json::serialize(v) + "\n";
  }
  return all;
}

fw::Spec Start() {
  fw::Spec s;
  s.Entries = {Add("block", "10.0.0.1", 1h),         Add("block", "10.0.0.2", 1h),
               Add("block", "10.1.0.0/16", 1h),      Add("block", "255.255.255.0/24", 1h),
               Add("block", "2001:db8::1", 1h),      Add("block", "2001:db8:5::/48"),
               Add("block", "ffff::/16", 1h),        Add("grey", "192.0.2.0/28", 10min),
               Add("passed", "192.0.2.50", 6h),      Add("passed", "2001:db8:77::/64", 6h)};
  for (uint32_t i = 0; i < 1000; ++i) {
    s.Entries.push_back({.List = "block", .Prefix = ipx::Prefix(ipx::Addr::V4((10u << 24) + (8u << 16) + i), 32),
                         .TTL = 1h});
  }
  return s;
}

std::vector<std::vector<fw::Op>> Batches() {
  std::vector<std::vector<fw::Op>> b;
  // Replacements (longer, shorter, none), deletions of present and absent
  // elements, fresh additions, the top of both address spaces.
  b.push_back({Add("block", "10.0.0.1", 2h), Add("block", "10.1.0.0/16"), Del("block", "10.0.0.2"),
               Del("block", "10.0.0.99"), Add("block", "10.2.0.0/24", 30min), Add("block", "2001:db8:1::/48"),
               Del("block", "2001:db8:9::/48"), Add("block", "2001:db8::1", 3h), Add("block", "255.255.255.0/24", 2h),
               Add("block", "ffff::/16"), Del("block", "2001:db8:5::/48"), Add("passed", "2001:db8:77::/64", 1min)});
  // Overlaps: inside a present prefix, and two fresh ones in one batch; the
  // same element twice (the last change counts).
  b.push_back({Add("block", "10.1.5.0/24", 1h), Del("block", "10.1.6.0/24"), Add("grey", "192.0.2.77", 1h),
               Del("grey", "192.0.2.77"), Del("passed", "192.0.2.50"), Add("passed", "192.0.2.50", 1h),
               Add("block", "10.3.0.0/16", 1h), Add("block", "10.3.1.0/24", 1h)});
  b.push_back({Del("block", "255.255.255.0/24"), Del("block", "ffff::/16"), Del("block", "10.2.0.0/24")});
  // More changes than fit one message.
  std::vector<fw::Op> many;
  for (uint32_t i = 0; i < 1000; ++i) {
    ipx::Prefix p(ipx::Addr::V4((10u << 24) + (8u << 16) + i), 32);
    if (i % 3 == 0) {
      many.push_back({.Del = true, .List = "block", .Prefix = p});
    } else {
      many.push_back({.List = "block", .Prefix = p, .TTL = 5h});
    }
  }
  b.push_back(std::move(many));
  return b;
}

// What a writer that did not write the table itself, so knows nothing of
// its elements, changes afterwards.
std::vector<fw::Op> Unknown() {
  return {Add("grey", "192.0.2.0/28", 20min), Del("block", "10.1.0.0/16"), Add("block", "10.5.0.0/24"),
          Del("block", "10.6.0.1"), Add("passed", "2001:db8:78::/64", 1h)};
}

struct Outcome {
  std::string listing;
  std::vector<bool> ok;
};

Outcome Replay(bool netlink) {
  Outcome o;
  Nft w = Writer(netlink);
  auto init = w.Init(Start());
  EXPECT_TRUE(init.has_value()) << init.error().message();
  for (const auto& batch : Batches()) o.ok.push_back(w.Apply(batch).has_value());
  Nft later = Writer(netlink);
  o.ok.push_back(later.Apply(Unknown()).has_value());
  o.listing = Listing();
  return o;
}

TEST(Writes, NetlinkLeavesWhatTheScriptsLeave) {
  KELBO_NFT_KERNEL_TEST();
  Outcome script = Replay(false);
  Outcome netlink = Replay(true);
  EXPECT_EQ(netlink.ok, script.ok);
  EXPECT_EQ(netlink.ok, (std::vector<bool>{true, false, true, true, true})) << "only the overlaps are refused";
  EXPECT_EQ(netlink.listing, script.listing);
  // The changes did happen (not two equal failures).
  EXPECT_NE(script.listing.find("\"10.5.0.0\""), std::string::npos) << script.listing;
  EXPECT_NE(script.listing.find("\"timeout\":18000"), std::string::npos) << script.listing;
}

TEST(Writes, RefusedTransactionNamesTheSetAndChangesNothing) {
  KELBO_NFT_KERNEL_TEST();
  Nft w = Writer(true);
  ASSERT_TRUE(w.Init(Start()).has_value());
  const std::string before = Listing();
  auto r = WriteElements("kelbo", {{.set = "block4", .prefix = P("10.9.0.1"), .timeout = 1h},
                                   {.set = "nosuch4", .prefix = P("10.9.0.2")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nosuch4"), std::string::npos) << r.error().message();
  EXPECT_EQ(Listing(), before);
  auto missing = WriteElements("nosuchtable", {{.set = "block4", .prefix = P("10.9.0.1"), .del = true}});
  ASSERT_FALSE(missing.has_value());
  // A refused change among others is split off; the rest are applied.
  auto split = w.Apply({Add("block", "10.1.9.0/24", 1h), Add("block", "10.0.0.1", 4h), Del("block", "10.0.0.2")});
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().message().rfind("block 10.1.9.0/24: ", 0), 0u) << split.error().message();
  const std::string after = Listing();
  EXPECT_EQ(after.find("\"10.0.0.2\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"timeout\":14400"), std::string::npos) << after;
}

}  // namespace
}  // namespace kelbo::nft

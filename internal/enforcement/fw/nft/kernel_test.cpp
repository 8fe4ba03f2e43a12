// Nft and the rendered table against the real kernel, each test inside a
// private network namespace (see testns.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fw/batcher.h"
#include "nft/nft.h"
#include "nft/render.h"
#include "nft/testns.h"
#include "proc/run.h"
#include "testkit/testkit.h"

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using ::testing::ElementsAre;

ipx::Prefix P(std::string_view s) { return ipx::ParsePrefix(s).value(); }

fw::Op Add(std::string list, std::string_view prefix, std::chrono::nanoseconds ttl = 0s) {
  return fw::Op{.Del = false, .List = std::move(list), .Prefix = P(prefix), .TTL = ttl};
}
fw::Op Del(std::string list, std::string_view prefix) {
  return fw::Op{.Del = true, .List = std::move(list), .Prefix = P(prefix)};
}

// Network protection with each field set, so that FullSpec exercises the related rules. The scan
// ports mix ranges and single ports on purpose.
fw::NetSpec FullNet() {
  return fw::NetSpec{.Enforce = true,
                     .SynRate = "150/second",
                     .SynBurst = 300,
                     .ConnLimit = 1000,
                     .ScanRate = "20/minute",
                     .ScanBurst = 20,
                     .ScanPorts = {"1-1023", "1433", "3306", "5900-5901"},
                     .OpenPorts = {22, 80, 443},
                     .V6Prefix = 64};
}

fw::Spec FullSpec() {
  fw::Spec s;
  s.Enforce = true;
  s.Static["allow"] = {P("192.0.2.10"), P("2001:db8:a::/48")};
  s.Static["proxy"] = {P("192.0.2.20")};
  s.Static["feedblock"] = {P("198.51.100.0/25"), P("2001:db8:f::/48")};
  s.Static["feedgrey"] = {P("198.51.100.128/25")};
  s.Entries = {Add("block", "203.0.113.0/24", 1h), Add("block", "2001:db8:b::/64"), Add("grey", "192.0.2.99", 10min),
               Add("passed", "192.0.2.98", 6h)};
  s.GreyPorts = {80, 443, 22};
  s.Challenge = fw::ChallengeSpec{.HTTPPort = 8480, .HTTPSPort = 8443};
  s.Net = FullNet();
  return s;
}

// Runs the nft program directly rather than through the Nft class, so that results are checked
// independently of the code under test. The program path becomes the first argument and the script
// goes to standard input, which nft reads when given "-f -".
Result<std::string> RunNft(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/nft");
  return proc::Output("nft", args, {.input = script, .timeout = 30s});
}

Result<std::string> Load(const std::string& script) { return RunNft(script, {"-f", "-"}); }

// The elements of one set as nft -j lists them: text ("192.0.2.1",
// "192.0.2.0/24", "1-1023") to time-out in seconds (0: none).
std::map<std::string, long long> Contents(const std::string& table, const std::string& set) {
  std::map<std::string, long long> got;
  auto out = RunNft("", {"-j", "list", "set", "inet", table, set});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  // An unreadable set yields an empty map, but the expectation above has already marked the test
  // as failed, so a check for emptiness cannot hide it.
  if (!out) return got;
  json::value v = json::parse(*out);
  for (const json::value& item : v.at("nftables").as_array()) {
    const json::object& o = item.as_object();
    // The listing also holds objects that are not sets, such as the metainfo entry, and an empty
    // set has no "elem" key. Both are skipped, so an empty set gives an empty map.
    if (!o.contains("set") || !o.at("set").as_object().contains("elem")) continue;
    for (const json::value& e : o.at("set").at("elem").as_array()) {
      const json::value* val = &e;
      long long timeout = 0;
      // nft writes a bare value for a plain element and wraps it as {"elem": {"val": ...,
      // "timeout": ...}} when it carries attributes. The bare form keeps the time-out 0.
      if (e.is_object() && e.as_object().contains("elem")) {
        val = &e.at("elem").at("val");
        // This is the configured time-out, not the remaining time, which nft reports separately as
        // "expires". That is why the tests can compare exact seconds however long they take.
        if (e.at("elem").as_object().contains("timeout")) timeout = e.at("elem").at("timeout").to_number<long long>();
      }
      std::string text;
      if (val->is_string()) {
        text = val->as_string().c_str();
      } else if (val->is_number()) {
        // Ports arrive as JSON numbers: 443 becomes "443".
        text = std::to_string(val->to_number<long long>());
      } else if (val->is_object() && val->as_object().contains("prefix")) {
        text = std::string(val->at("prefix").at("addr").as_string()) + "/" +
               std::to_string(val->at("prefix").at("len").to_number<int>());
      } else if (val->is_object() && val->as_object().contains("range")) {
        // The bounds are serialized as JSON, so the numeric pair [1, 1023] becomes "1-1023".
        const json::array& r = val->at("range").as_array();
        text = json::serialize(r[0]) + "-" + json::serialize(r[1]);
      } else {
        text = json::serialize(*val);
      }
      got[text] = timeout;
    }
  }
  return got;
}

// Renders tables from ten specs and loads each into the kernel, which is the judge of the syntax
// and of the features used. The full spec goes through nine combinations and the other nine specs
// through one each, making 18 loads in one namespace, each on top of the table before it.
TEST(Kernel, EveryRenderedVariantLoads) {
  KELBO_NFT_KERNEL_TEST();
  struct Row {
    std::string name;
    fw::Spec spec;
  };
  std::vector<Row> specs;
  specs.push_back({"full", FullSpec()});
  fw::Spec log = FullSpec();
  // Both switches are turned off, the general one and the one for network protection, since they
  // are separate fields.
  log.Enforce = false;
  log.Net->Enforce = false;
  specs.push_back({"log", log});
  specs.push_back({"bare", fw::Spec{}});
  fw::Spec noscan = FullSpec();
  noscan.Net->ScanPorts.clear();
  noscan.Net->OpenPorts.clear();
  noscan.GreyPorts = {80, 443};
  specs.push_back({"noscan", noscan});
  fw::Spec nogrey = FullSpec();
  nogrey.GreyPorts.clear();
  specs.push_back({"nogrey", nogrey});
  // Covers both ends of the prefix length, 0 and 128, and values between them, one of them not a
  // multiple of eight.
  for (int v6 : {0, 48, 56, 127, 128}) {
    fw::Spec s = FullSpec();
    s.Net->V6Prefix = v6;
    specs.push_back({"v6prefix " + std::to_string(v6), s});
  }
  // Every switch combination of the full table; the other tables with
  // their first rendering only (each load costs about 0.1 s).
  for (const Row& r : specs) {
    const bool all = r.name == "full";
    for (bool ch : {true, false}) {
      for (bool ch6 : {true, false}) {
        for (int level : {2, 1, 0}) {
          // Skips challenge6 without challenge, which leaves three of the four pairs; times three
          // levels that is nine renderings for "full". The other specs keep just the case with
          // both on and level 2.
          if ((!ch && ch6) || (!all && !(ch && ch6 && level == 2))) continue;
          fw::Spec s = r.spec;
          // Level 2 leaves Net as it is, level 1 sets NoScanDedupe and level 0 removes Net. The
          // "bare" spec has no Net, so it must be tested before the field is written.
          if (s.Net && level == 1) s.Net->NoScanDedupe = true;
          if (level == 0) s.Net.reset();
          std::string script =
              Render(s, {.table = "kelbo", .priority = -10, .challenge = ch, .challenge6 = ch6, .elements = true});
          SCOPED_TRACE(r.name + " ch=" + std::to_string(ch) + " ch6=" + std::to_string(ch6) +
                       " net=" + std::to_string(level));
          auto res = Load(script);
          ASSERT_TRUE(res.has_value()) << res.error().message() << "\n" << script;
          auto listing = RunNft("", {"list", "chain", "inet", "kelbo", "input"});
          ASSERT_TRUE(listing.has_value());
          // The quotes are part of the search text, so a rule commented feedblock4 or
          // feedblock4-log does not count as the block4 rule.
          EXPECT_NE(listing->find("comment \"block4\""), std::string::npos);
        }
      }
    }
  }
}

// Values at the top of their ranges must pass through both the renderer and the kernel. Reading
// the table back shows that the kernel kept them rather than merely accepting the script.
TEST(Kernel, LargestAcceptedValuesLoad) {
  KELBO_NFT_KERNEL_TEST();
  fw::Spec s = FullSpec();
  s.Net->SynRate = "9999999/second";
  s.Net->ScanRate = "9999999/hour";
  s.Net->SynBurst = INT_MAX;
  s.Net->ScanBurst = INT_MAX;
  // The largest connection limit the configuration accepts.
  s.Net->ConnLimit = 4294967295;
  s.Net->ScanPorts = {"1-1023", "60000-65534", "65535"};
  s.Net->OpenPorts = {65535};
  s.Net->V6Prefix = 48;
  s.GreyPorts = {65535, 80};
  s.Challenge = fw::ChallengeSpec{.HTTPPort = 65535, .HTTPSPort = 65534};
  // The same prefix appears twice, with different time-outs. Ten years is 24 * 365 * 10 = 87600
  // hours, or 315360000 s, yet the set must list the prefix once, with 99999999 s.
  s.Entries = {Add("block", "192.0.2.0/24", 99999999s), Add("block", "192.0.2.0/24", std::chrono::hours(24 * 365 * 10))};
  std::string script = Render(s, {.table = "kelbo", .priority = -10, .challenge = true, .challenge6 = true});
  auto res = Load(script);
  ASSERT_TRUE(res.has_value()) << res.error().message() << "\n" << script;
  auto listing = RunNft("", {"list", "table", "inet", "kelbo"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(listing->find("ct count over 4294967295"), std::string::npos) << *listing;
  // INT_MAX as text, from the SynBurst and ScanBurst set above.
  EXPECT_NE(listing->find("burst 2147483647 packets"), std::string::npos) << *listing;
  EXPECT_EQ(Contents("kelbo", "block4")["192.0.2.0/24"], 99999999);
}


// Each call makes a separate backend object on the same table name. The binary can be replaced,
// which the fallback test uses to put a script in front of nft.
Nft MakeNft(std::string binary = "/usr/sbin/nft") {
  return Nft(Nft::Options{.binary = std::move(binary), .table = "kelbo", .priority = -10});
}

TEST(Kernel, InitWritesTheWholeTable) {
  KELBO_NFT_KERNEL_TEST();
  Nft n = MakeNft();
  auto w = n.Init(FullSpec());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE(w->empty());
  using C = std::map<std::string, long long>;
  // Time-outs come back in seconds: 1h is 3600, 10min is 600 and 6h is 21600. The Spec's one
  // "block" list is split by address family into block4 and block6.
  EXPECT_EQ(Contents("kelbo", "block4"), (C{{"203.0.113.0/24", 3600}}));
  EXPECT_EQ(Contents("kelbo", "block6"), (C{{"2001:db8:b::/64", 0}}));
  EXPECT_EQ(Contents("kelbo", "grey4"), (C{{"192.0.2.99", 600}}));
  EXPECT_EQ(Contents("kelbo", "passed4"), (C{{"192.0.2.98", 21600}}));
  EXPECT_EQ(Contents("kelbo", "allow4"), (C{{"192.0.2.10", 0}}));
  EXPECT_EQ(Contents("kelbo", "allow6"), (C{{"2001:db8:a::/48", 0}}));
  EXPECT_EQ(Contents("kelbo", "feedgrey4"), (C{{"198.51.100.128/25", 0}}));
  EXPECT_EQ(Contents("kelbo", "tcp_open"), (C{{"22", 0}, {"443", 0}, {"80", 0}}));
  auto exists = n.Exists();
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  auto counters = n.Counters();
  ASSERT_TRUE(counters.has_value()) << counters.error().message();
  // Checks that these names are present, not their values; further counters would not fail the
  // loop.
  for (std::string c : {"block4", "block6", "feedblock4", "challenge-http4", "challenge-https6", "challenge-direct",
                        "grey4-nochallenge", "feedgrey6-quic", "grey4", "net_syn4", "net_conn6", "net_scan4",
                        "net_scan6"}) {
    EXPECT_TRUE(counters->contains(c)) << c;
  }

  // A second Init replaces everything.
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  // The bare Spec has no entries, so the /24 written by the first Init must have disappeared with
  // the old table.
  EXPECT_TRUE(Contents("kelbo", "block4").empty());
  // Listing a chain that does not exist makes nft fail, so the missing value shows that prerouting
  // is gone.
  EXPECT_FALSE(RunNft("", {"list", "chain", "inet", "kelbo", "prerouting"}).has_value());
  auto bare = n.Counters();
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->size(), 6u);
  EXPECT_EQ(bare->at("block4"), 0u);
}

// Runs additions and deletions in sequence against one backend and compares the whole block4 set
// after each step, so an unwanted side effect on another element shows up as well.
TEST(Kernel, ApplyKeepsItsMeaningInEveryForm) {
  KELBO_NFT_KERNEL_TEST();
  using C = std::map<std::string, long long>;
  Nft n = MakeNft();
  ASSERT_TRUE(n.Init(FullSpec()).has_value());
  struct Step {
    std::string name;
    std::vector<fw::Op> ops;
    C block4;
  };
  const std::vector<Step> steps = {
      {"new elements", {Add("block", "198.51.100.1", 10min), Add("block", "192.0.2.128/25")},
       C{{"203.0.113.0/24", 3600}, {"198.51.100.1", 600}, {"192.0.2.128/25", 0}}},
      {"an addition replaces and restarts the time-out",
       {Add("block", "198.51.100.1", 2h), Add("block", "203.0.113.0/24")},
       C{{"203.0.113.0/24", 0}, {"198.51.100.1", 7200}, {"192.0.2.128/25", 0}}},
      {"a permanent element gets a time-out", {Add("block", "192.0.2.128/25", 1h)},
       C{{"203.0.113.0/24", 0}, {"198.51.100.1", 7200}, {"192.0.2.128/25", 3600}}},
      {"deletions, of present and absent elements",
       {Del("block", "198.51.100.1"), Del("block", "198.51.100.99"), Del("block", "2001:db8:b::/64")},
       C{{"203.0.113.0/24", 0}, {"192.0.2.128/25", 3600}}},
      {"deleting again", {Del("block", "198.51.100.1"), Del("block", "2001:db8:b::/64")},
       C{{"203.0.113.0/24", 0}, {"192.0.2.128/25", 3600}}},
      {"added again after the deletion", {Add("block", "198.51.100.1", 5min)},
       C{{"203.0.113.0/24", 0}, {"192.0.2.128/25", 3600}, {"198.51.100.1", 300}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = n.Apply(s.ops);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Contents("kelbo", "block4"), s.block4);
  }
  // The IPv6 element went in the "deletions" step. Deleting it again in the next step had to
  // succeed too.
  EXPECT_TRUE(Contents("kelbo", "block6").empty());

  // A backend that did not write the table knows nothing of its content
  // (another process, a restart before Init): the full forms.
  Nft other = MakeNft();
  // Mixes the four situations in one call: replacing a present element, deleting a present one,
  // deleting an absent one, and adding over an element that has a time-out.
  ASSERT_TRUE(other.Apply({Add("block", "203.0.113.0/24", 30min), Del("block", "192.0.2.128/25"),
                           Del("block", "192.0.2.200"), Add("block", "198.51.100.1")})
                  .has_value());
  EXPECT_EQ(Contents("kelbo", "block4"), (C{{"203.0.113.0/24", 1800}, {"198.51.100.1", 0}}));
}

TEST(Kernel, ApplyIsolatesARefusedElement) {
  KELBO_NFT_KERNEL_TEST();
  Nft n = MakeNft();
  ASSERT_TRUE(n.Init(FullSpec()).has_value());
  // 203.0.113.5 lies inside the block list's 203.0.113.0/24: the kernel
  // refuses the overlapping interval.
  auto r = n.Apply({Add("block", "198.51.100.7", 1h), Add("block", "203.0.113.5", 1h), Add("grey", "198.51.100.8")});
  // The call as a whole reports failure although two of its three changes were made; the checks
  // below look at both sides.
  ASSERT_FALSE(r.has_value());
  // The message starts with the list and prefix of the refused change, so a caller can tell which
  // one failed.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("block 203.0.113.5: nft: izlazni status 1: "));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("File exists"));
  using C = std::map<std::string, long long>;
  EXPECT_EQ(Contents("kelbo", "block4"), (C{{"203.0.113.0/24", 3600}, {"198.51.100.7", 3600}}));
  EXPECT_EQ(Contents("kelbo", "grey4"), (C{{"192.0.2.99", 600}, {"198.51.100.8", 0}}));
}

// The backend under a batcher, whose first Apply waits until Open, so that
// the test's callers queue up behind it.
class Gated : public fw::Backend {
 public:
  // Keeps a reference, so the inner backend must outlive this object.
  explicit Gated(fw::Backend& inner) : inner_(inner) {}
  Result<void> Apply(const std::vector<fw::Op>& ops) override {
    {
      std::unique_lock lock(mu_);
      // Counted before the wait, so WaitCalls can see a call that is still held at the gate.
      ++calls_;
      cv_.notify_all();
      // Waiting releases mu_, which lets Open and WaitCalls take it. The predicate covers both
      // early wake-ups and an Open that came first.
      cv_.wait(lock, [this] { return open_; });
    }
    // Forwarded after the inner scope has released mu_, so a slow kernel write does not block
    // WaitCalls.
    return inner_.Apply(ops);
  }
  Result<fw::CounterMap> Counters() override { return inner_.Counters(); }
  Result<bool> Exists() override { return inner_.Exists(); }
  Result<std::vector<std::string>> Init(const fw::Spec& s) override { return inner_.Init(s); }
  Result<void> Offenders(fw::OffenderMap* out) override { return inner_.Offenders(out); }
  Result<void> Remove() override { return inner_.Remove(); }
  Result<void> SetOpenPorts(const std::vector<int>& p) override { return inner_.SetOpenPorts(p); }
  Result<void> SetStatic(const std::string& n, const std::vector<ipx::Prefix>& p) override {
    return inner_.SetStatic(n, p);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Callers of WaitCalls and held Apply calls share one condition variable, so a single
    // notification might wake the wrong one.
    cv_.notify_all();
  }
  // Returns false if the number of Apply calls does not reach n within the wait time, so a stuck
  // batcher fails the test at this point.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testkit::kWaitTimeout, [&] { return calls_ >= n; });
  }

 private:
  fw::Backend& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool open_ = false;
};

// Manual changes that queue up together, one of which the kernel refuses
// (it overlaps the block list's 203.0.113.0/24): every caller gets its own
// answer, and the kernel holds every accepted change.
TEST(Kernel, ConcurrentManualChangesEachGetTheirOwnAnswer) {
  KELBO_NFT_KERNEL_TEST();
  // Built by hand instead of with MakeNft because this test turns netlink_writes on.
  Nft n(Nft::Options{.binary = "/usr/sbin/nft", .table = "kelbo", .priority = -10, .netlink_writes = true});
  ASSERT_TRUE(n.Init(FullSpec()).has_value());
  Gated gate(n);
  // Declared after the gate and the backend, so it is destroyed before them.
  fw::Batcher b(gate, nullptr);
  // This change takes the batcher into Apply, where the closed gate holds it. The requests started
  // below then have to queue behind it.
  auto first = std::async(std::launch::async, [&] { return b.Do({Add("block", "198.51.100.1", 1h)}); });
  ASSERT_TRUE(gate.WaitCalls(1));

  const std::vector<fw::Op> asked = {Add("block", "198.51.100.2", 1h), Add("block", "198.51.100.3", 2h),
                                     Add("block", "203.0.113.5", 1h),  Add("grey", "198.51.100.4"),
                                     Add("block", "192.0.2.128/25"), Del("grey", "192.0.2.99"),
                                     Add("passed", "192.0.2.98", 6h),
                                     Add("block", "2001:db8:c::/64", 1h)};
  const size_t refused = 2;
  std::vector<std::future<Result<void>>> replies;
  // Each request gets a thread of its own, since Do blocks until the answer is there. op is copied
  // because the reference ends with its loop turn.
  for (const fw::Op& op : asked) replies.push_back(std::async(std::launch::async, [&b, op] { return b.Do({op}); }));
  // Each caller waits for its reply, as do the first one and the batch
  // thread inside the gate.
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ThreadsIn({SYS_futex}) >= static_cast<int>(asked.size()) + 2; }));
  gate.Open();
  EXPECT_TRUE(first.get().has_value());
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    // Replies are matched to requests by index, so the one failure must reach exactly the caller
    // who asked for it.
    Result<void> r = replies[i].get();
    if (i == refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("block 203.0.113.5: "));
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr("File exists"));
      EXPECT_EQ(r.error().message().find("198.51.100"), std::string::npos) << "another caller's change in the error";
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
  using C = std::map<std::string, long long>;
  EXPECT_EQ(Contents("kelbo", "block4"),
            (C{{"203.0.113.0/24", 3600}, {"198.51.100.1", 3600}, {"198.51.100.2", 3600}, {"198.51.100.3", 7200},
               {"192.0.2.128/25", 0}}));
  EXPECT_EQ(Contents("kelbo", "grey4"), (C{{"198.51.100.4", 0}}));
  EXPECT_EQ(Contents("kelbo", "passed4"), (C{{"192.0.2.98", 21600}}));
  EXPECT_EQ(Contents("kelbo", "block6"), (C{{"2001:db8:b::/64", 0}, {"2001:db8:c::/64", 3600}}));
  EXPECT_EQ(b.Failures(), 1u) << "only the refused request counts";
}

TEST(Kernel, ExistsAndRemove) {
  KELBO_NFT_KERNEL_TEST();
  Nft n = MakeNft();
  // A missing table is an ordinary answer, a value of false, and not an error.
  auto missing = n.Exists();
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  EXPECT_EQ(n.Exists().value_or(false), true);

  // Without its block4 rule the table counts as missing, though the
  // feedblock4-log comment is still there.
  auto listing = RunNft("", {"-a", "list", "chain", "inet", "kelbo", "input"});
  ASSERT_TRUE(listing.has_value());
  // With -a nft appends "# handle N" to each rule. The number is needed because a single rule is
  // deleted by its handle.
  size_t at = listing->find("comment \"block4\" # handle ");
  ASSERT_NE(at, std::string::npos) << *listing;
  // The search text is 26 characters long, so at + 26 is the first digit of the handle; the rest
  // of the line up to the newline is the number.
  std::string handle = listing->substr(at + 26, listing->find('\n', at) - at - 26);
  ASSERT_TRUE(RunNft("", {"delete", "rule", "inet", "kelbo", "input", "handle", handle}).has_value());
  auto noblock = n.Exists();
  ASSERT_TRUE(noblock.has_value());
  EXPECT_FALSE(*noblock);
  EXPECT_NE(RunNft("", {"list", "chain", "inet", "kelbo", "input"})->find("feedblock4-log"), std::string::npos);

  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  ASSERT_TRUE(RunNft("", {"delete", "table", "inet", "kelbo"}).has_value());
  auto deleted = n.Exists();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_FALSE(*deleted);

  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  EXPECT_TRUE(n.Remove().has_value());
  // Removing a table that is already gone must succeed too.
  EXPECT_TRUE(n.Remove().has_value());
  // The fallback "?" differs from the expected empty text, so a failed listing cannot pass for an
  // empty one. On the next line the fallback true does the same for Exists.
  EXPECT_EQ(RunNft("", {"list", "tables"}).value_or("?"), "");
  EXPECT_EQ(n.Exists().value_or(true), false);
}

TEST(Kernel, StaticSetsAndOpenPorts) {
  KELBO_NFT_KERNEL_TEST();
  using C = std::map<std::string, long long>;
  Nft n = MakeNft();
  ASSERT_TRUE(n.Init(FullSpec()).has_value());
  ASSERT_TRUE(n.SetStatic("feedblock", {P("192.0.2.0/24"), P("192.0.2.7"), P("2001:db8:c::/48")}).has_value());
  EXPECT_EQ(Contents("kelbo", "feedblock4"), (C{{"192.0.2.0/24", 0}}));
  EXPECT_EQ(Contents("kelbo", "feedblock6"), (C{{"2001:db8:c::/48", 0}}));
  ASSERT_TRUE(n.SetStatic("allow", {}).has_value());
  // An empty list must clear both families, as the Spec had put one element into each.
  EXPECT_TRUE(Contents("kelbo", "allow4").empty());
  EXPECT_TRUE(Contents("kelbo", "allow6").empty());
  ASSERT_TRUE(n.SetOpenPorts({25, 587}).has_value());
  EXPECT_EQ(Contents("kelbo", "tcp_open"), (C{{"25", 0}, {"587", 0}}));
  ASSERT_TRUE(n.SetOpenPorts({}).has_value());
  EXPECT_TRUE(Contents("kelbo", "tcp_open").empty());

  // Without network protection there is no tcp_open.
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  // With the set missing from the table, nft's refusal has to reach the caller as an error.
  auto r = n.SetOpenPorts({22});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("nft: izlazni status 1: "));
}

TEST(Kernel, OffendersAreReadAndEmptied) {
  KELBO_NFT_KERNEL_TEST();
  Nft n = MakeNft();
  ASSERT_TRUE(n.Init(FullSpec()).has_value());
  // Puts addresses into the sets by hand in place of the packet rules that would add them, some
  // with a time-out of their own and some without.
  ASSERT_TRUE(Load("add element inet kelbo net_syn4 { 192.0.2.5, 192.0.2.6 timeout 30s }\n"
                   "add element inet kelbo net_conn6 { 2001:db8:1:: }\n"
                   "add element inet kelbo net_scan4 { 198.51.100.3 }\n")
                  .has_value());
  fw::OffenderMap got;
  auto r = n.Offenders(&got);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The order in which nft lists the elements is not relied on, so both addresses are sorted
  // before comparing.
  auto sorted = [](std::vector<ipx::Addr> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The sets carry a family suffix, but the map's keys do not: net_syn4 is reported under net_syn,
  // and net_conn6 under net_conn.
  EXPECT_EQ(sorted(got["net_syn"]), (std::vector<ipx::Addr>{ipx::ParseAddr("192.0.2.5").value(),
                                                            ipx::ParseAddr("192.0.2.6").value()}));
  EXPECT_EQ(got["net_conn"], (std::vector<ipx::Addr>{ipx::ParseAddr("2001:db8:1::").value()}));
  EXPECT_EQ(got["net_scan"], (std::vector<ipx::Addr>{ipx::ParseAddr("198.51.100.3").value()}));
  // Reading must empty the sets in the kernel as well, otherwise the same offenders would be
  // reported again.
  for (std::string set : {"net_syn4", "net_conn6", "net_scan4"}) EXPECT_TRUE(Contents("kelbo", set).empty()) << set;
  fw::OffenderMap again;
  ASSERT_TRUE(n.Offenders(&again).has_value());
  EXPECT_TRUE(again.empty());

  // Without network protection every listing fails; the map stays empty.
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  fw::OffenderMap none;
  auto bad = n.Offenders(&none);
  ASSERT_FALSE(bad.has_value());
  // One part for each listing: the three offender lists in two address families make six.
  EXPECT_EQ(bad.error().parts().size(), 6u);
  EXPECT_TRUE(none.empty());
}

// The reduced tables cannot be provoked on this kernel: a wrapper refuses
// every script that uses TPROXY and hands everything else to the real nft.
TEST(Kernel, FallbackTableWithTheRealKernel) {
  KELBO_NFT_KERNEL_TEST();
  testkit::TempDir dir("kelbo-nft-wrap");
  std::string wrapper = dir.Path("nft");
  // The script saves standard input to a file because grep would use it up before nft could read
  // it. It keeps nft's exit status in rc, since the rm that follows would overwrite it. The
  // temporary stream closes at the end of this statement, so the file is complete before it is
  // run.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "in=$(mktemp)\n"
                            "cat > \"$in\"\n"
                            "if grep -q tproxy \"$in\"; then rm -f \"$in\"; echo 'Error: Could not process rule: "
                            "No such file or directory' >&2; exit 1; fi\n"
                            "/usr/sbin/nft \"$@\" < \"$in\"; rc=$?\n"
                            "rm -f \"$in\"\n"
                            "exit $rc\n";
  // A file made by ofstream is not executable.
  chmod(wrapper.c_str(), 0755);
  Nft n = MakeNft(wrapper);
  fw::Spec spec = FullSpec();
  // i % 256 keeps the last octet valid and repeats the addresses 0 to 43, so the 300 additions
  // name 256 different elements and include duplicates.
  for (int i = 0; i < 300; ++i) spec.Entries.push_back(Add("grey", fmt::format("198.51.100.{}", i % 256), 15min));
  auto w = n.Init(spec);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The matcher wants exactly one warning, and its text must carry the wrapper's message, which
  // shows that the first table was refused and a reduced one loaded.
  EXPECT_THAT(*w, ElementsAre("captcha nije uključena (kernel bez TPROXY podrške); greylist zatvara web portove: nft: "
                              "izlazni status 1: Error: Could not process rule: No such file or directory"));
  EXPECT_FALSE(RunNft("", {"list", "chain", "inet", "kelbo", "prerouting"}).has_value());
  using C = std::map<std::string, long long>;
  EXPECT_EQ(Contents("kelbo", "block4"), (C{{"203.0.113.0/24", 3600}}));
  EXPECT_EQ(Contents("kelbo", "grey4").size(), 257u);
  EXPECT_EQ(Contents("kelbo", "grey4")["198.51.100.7"], 900);
  // The entries written as element changes behave like any other.
  ASSERT_TRUE(n.Apply({Add("grey", "198.51.100.7", 1h), Del("grey", "198.51.100.8")}).has_value());
  // The 15min written during Init, 900 s, must give way to the new 1h.
  EXPECT_EQ(Contents("kelbo", "grey4")["198.51.100.7"], 3600);
  EXPECT_FALSE(Contents("kelbo", "grey4").contains("198.51.100.8"));
}

// --- The packet path ----------------------------------------------------------

// A second network namespace, held by a process of its own, joined to this
// one by a veth pair. Only documentation addresses are used.
class Peer {
 public:
  Peer() {
    pid_ = fork();
    if (pid_ == 0) {
      // unshare replaces itself with sleep without another fork, so pid_ stays the process that
      // holds the new namespace. The sleep also limits its life to 120 s if the destructor never
      // runs.
      execl("/usr/bin/unshare", "unshare", "-n", "sleep", "120", static_cast<char*>(nullptr));
      // Reached when exec fails. _exit skips the exit handlers and buffers copied from the test
      // process, which must not run twice.
      _exit(127);
    }
  }
  ~Peer() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the caller may
    // reach.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child so that no zombie remains. The namespace can go once its last process has
      // ended.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the process runs in its own namespace.
  bool Ready() {
    if (pid_ <= 0) return false;
    const std::string own = Link("/proc/self/ns/net");
    // Between fork and unshare the child still shows this process's own namespace, so a readable
    // link is not enough: it must also differ.
    return testkit::WaitFor([&] {
      const std::string theirs = Link("/proc/" + std::to_string(pid_) + "/ns/net");
      return !theirs.empty() && theirs != own;
    });
  }
  pid_t pid() const { return pid_; }

  // Whether a TCP connection from src (an address of the peer) to dst:port
  // completes within the wait.
  bool Connects(const std::string& src, const std::string& dst, int port) {
    // Opened before the switch, since this descriptor is the way back once the thread has moved to
    // the other namespace.
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int theirs = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(own, 0);
    EXPECT_GE(theirs, 0);
    bool v6 = dst.find(':') != std::string::npos;
    // The socket belongs to the namespace it was made in.
    EXPECT_EQ(setns(theirs, CLONE_NEWNET), 0);
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Returns at once, because setns moves the calling thread and the nft commands it starts later
    // must run in the test's namespace.
    EXPECT_EQ(setns(own, CLONE_NEWNET), 0);
    close(own);
    close(theirs);
    sockaddr_storage from{}, to{};
    // Port 0 lets the kernel choose the source port. The length found for src also serves the
    // connect, so src and dst must be of the same family.
    socklen_t len = Fill(src, 0, &from);
    Fill(dst, port, &to);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), len), 0) << src << ": " << errno;
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), len);
    bool ok = rc == 0;
    // A non-blocking connect normally reports EINPROGRESS and finishes later; poll then waits up
    // to 700 ms. A dropped packet brings no answer, so poll returns 0 and ok stays false.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 700) == 1) {
        int err = 0;
        socklen_t el = sizeof err;
        // The socket turns writable on a refusal too, so SO_ERROR has to tell a completed
        // connection from a failed one.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        ok = err == 0;
      }
    }
    close(fd);
    return ok;
  }

 private:
  static std::string Link(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length comes from its result. Failure gives an
    // empty string, which Ready treats as not ready yet.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Sets just the family, port and address, so the caller must pass a zeroed structure. A colon
  // marks IPv6, and the returned size is the one bind and connect need for that family.
  static socklen_t Fill(const std::string& addr, int port, sockaddr_storage* ss) {
    if (addr.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    return sizeof *a;
  }
  pid_t pid_ = -1;
};

int Listen(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    // Without this the IPv6 socket would claim the port for IPv4 as well and collide with the IPv4
    // listener on the same port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  // Nothing calls accept: the kernel completes handshakes for the backlog by itself, which is
  // enough for Connects to succeed.
  EXPECT_EQ(listen(fd, 64), 0);
  return fd;
}

void Sh(const std::string& cmd) {
  // One shell runs the whole line, so a chain joined with && stops at the first failing command
  // and its status becomes the result.
  auto r = proc::Output("sh", {"/bin/sh", "-c", cmd}, {.timeout = 30s});
  ASSERT_TRUE(r.has_value()) << cmd << ": " << r.error().message();
}

// Sends real connections from the peer namespace and checks which get through as the table
// changes. Each family has two networks, one to be blocked and one left alone, so a general loss
// of connectivity cannot pass for a working block.
TEST(Kernel, BlockedPrefixIsDroppedOnThePacketPath) {
  KELBO_NFT_KERNEL_TEST();
  Peer peer;
  ASSERT_TRUE(peer.Ready());
  const std::string pid = std::to_string(peer.pid());
  // nodad skips duplicate address detection, which would otherwise leave the IPv6 addresses
  // unusable for a moment and make the first probe fail.
  Sh("ip link set lo up && ip link add kva type veth peer name kvb && ip link set kvb netns " + pid +
     " && ip addr add 192.0.2.1/24 dev kva && ip addr add 198.51.100.1/24 dev kva"
     " && ip -6 addr add 2001:db8::1/64 dev kva nodad && ip -6 addr add 2001:db8:1::1/64 dev kva nodad"
     " && ip link set kva up");
  Sh("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add 192.0.2.2/24 dev kvb"
     " && ip addr add 198.51.100.2/24 dev kvb && ip addr add 198.51.100.3/24 dev kvb"
     " && ip -6 addr add 2001:db8::2/64 dev kvb nodad && ip -6 addr add 2001:db8:1::2/64 dev kvb nodad"
     " && ip link set kvb up'");
  int l4 = Listen(AF_INET, 7070);
  int l6 = Listen(AF_INET6, 7070);

  Nft n = MakeNft();
  fw::Spec spec;
  spec.Enforce = true;
  ASSERT_TRUE(n.Init(spec).has_value());
  struct Probe {
    std::string src, dst;
    bool passes;
  };
  auto check = [&](const std::string& stage, const std::vector<Probe>& probes) {
    for (const Probe& p : probes) {
      EXPECT_EQ(peer.Connects(p.src, p.dst, 7070), p.passes) << stage << ": " << p.src << " -> " << p.dst;
    }
  };
  // The baseline: these connections must work before anything is blocked, so that later failures
  // can be put down to the table.
  check("empty table", {{"192.0.2.2", "192.0.2.1", true}, {"198.51.100.2", "198.51.100.1", true},
                        {"2001:db8:1::2", "2001:db8:1::1", true}});

  ASSERT_TRUE(n.Apply({Add("block", "198.51.100.0/24", 1h), Add("block", "2001:db8:1::/64", 1h)}).has_value());
  check("blocked /24 and /64", {{"198.51.100.2", "198.51.100.1", false},
                                {"198.51.100.3", "198.51.100.1", false},
                                {"192.0.2.2", "192.0.2.1", true},
                                {"2001:db8:1::2", "2001:db8:1::1", false},
                                {"2001:db8::2", "2001:db8::1", true}});
  auto counters = n.Counters();
  ASSERT_TRUE(counters.has_value());
  // Two blocked IPv4 probes sent at least one packet each. Retransmissions may add more, hence a
  // lower bound rather than an exact count.
  EXPECT_GE(counters->at("block4"), 2u);
  EXPECT_GE(counters->at("block6"), 1u);

  ASSERT_TRUE(n.SetStatic("allow", {P("198.51.100.3")}).has_value());
  check("one address allowed", {{"198.51.100.3", "198.51.100.1", true}, {"198.51.100.2", "198.51.100.1", false}});

  ASSERT_TRUE(n.Apply({Del("block", "198.51.100.0/24")}).has_value());
  // Deleting the IPv4 prefix must not disturb the IPv6 one, which stays blocked.
  check("unblocked", {{"198.51.100.2", "198.51.100.1", true}, {"2001:db8:1::2", "2001:db8:1::1", false}});
  close(l4);
  close(l6);
}

}  // namespace
}  // namespace kelbo::nft

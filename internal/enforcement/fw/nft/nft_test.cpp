// Nft against a fake nft program that records every run and refuses the
// scripts that hold a chosen text: the scripts, the order of runs, the
// fallback ladder of Init and the readings, without any kernel.
#include "nft/nft.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

ipx::Prefix P(std::string_view s) { return ipx::ParsePrefix(s).value(); }
ipx::Addr A(std::string_view s) { return ipx::ParseAddr(s).value(); }

// A ttl of 0, the default, stands for an entry without time-out: the expected scripts then name
// the element with no timeout clause.
fw::Op Add(std::string list, std::string_view prefix, std::chrono::nanoseconds ttl = 0s) {
  return fw::Op{.Del = false, .List = std::move(list), .Prefix = P(prefix), .TTL = ttl};
}
fw::Op Del(std::string list, std::string_view prefix) {
  return fw::Op{.Del = true, .List = std::move(list), .Prefix = P(prefix)};
}

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to check for the file first, as Runs does.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the old contents. The temporary stream closes at the end of the statement, so the text
// is on disk before the next run of the fake program looks for it.
void WriteFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// One run of the fake program.
struct FakeRun {
  // The shell joins them with "$*", so an argument that itself holds a blank could not be told
  // from two arguments.
  std::string args;   // arguments joined by blanks
  std::string input;  // the script
};

class FakeNft : public ::testing::Test {
 protected:
  // The script saves its arguments and input before it can sleep, refuse or fail, so refused and
  // killed runs are recorded too. With "exclusive" present it holds the directory busy for 20 ms;
  // mkdir fails if the directory is already there, which is how a second run at the same time
  // gives itself away. The loop over "$@" leaves the last argument in $last: the chain or set name
  // for a listing, "-" for a script on standard input.
  void SetUp() override {
    // Refuses a script that holds a line of "refuse" (fixed strings), sleeps
    // when "sleep" exists, and prints out.<last argument> when it exists.
    WriteFile(dir_ / "nft",
              "#!/bin/sh\n"
              "d='" + dir_.string() + "'\n"
              "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
              "echo $n > \"$d/count\"\n"
              "echo \"$*\" > \"$d/$n.args\"\n"
              "cat > \"$d/$n.in\"\n"
              "[ -f \"$d/sleep\" ] && sleep 5\n"
              "if [ -f \"$d/exclusive\" ]; then\n"
              "  mkdir \"$d/busy\" 2>/dev/null || echo overlap >> \"$d/overlaps\"\n"
              "  sleep 0.02; rmdir \"$d/busy\" 2>/dev/null\n"
              "fi\n"
              "if [ -s \"$d/refuse\" ] && grep -q -F -f \"$d/refuse\" \"$d/$n.in\"; then\n"
              "  echo 'Error: Could not process rule: No such file or directory' >&2\n"
              "  echo 'add element inet kelbo block4 { ... }' >&2\n"
              "  exit 1\n"
              "fi\n"
              "for last in \"$@\"; do :; done\n"
              "[ -f \"$d/out.$last\" ] && cat \"$d/out.$last\"\n"
              "[ -f \"$d/fail.$last\" ] && { cat \"$d/fail.$last\" >&2; exit 1; }\n"
              "exit 0\n");
    // A file written through ofstream has no execute permission, and without it the backend could
    // not start the program.
    chmod((dir_ / "nft").c_str(), 0755);
  }

  // Each call gives a backend that has written nothing yet, so it must assume that any element may
  // already be in the kernel until its Init succeeds.
  Nft Make(std::chrono::nanoseconds limit = 30s) {
    // The readings through the stand-in's listings, not the kernel's.
    return Nft({.binary = (dir_ / "nft").string(),
                .table = "kelbo",
                .priority = -10,
                .run_limit = limit,
                .netlink_reads = false});
  }
  // Every line is a separate fixed string, and one match anywhere refuses the whole script, much
  // as nft applies a script entirely or not at all. An empty text turns refusals off, because the
  // script checks that the file has a size above zero. A blank line among the others would match
  // every script.
  void Refuse(const std::string& lines) { WriteFile(dir_ / "refuse", lines); }
  void Output(const std::string& last_arg, const std::string& text) { WriteFile(dir_ / ("out." + last_arg), text); }
  // The text goes to standard error with exit status 1. An out file for the same argument is still
  // printed first, so a test that wants only the failure must remove it.
  void FailWith(const std::string& last_arg, const std::string& text) { WriteFile(dir_ / ("fail." + last_arg), text); }

  // Counts up from 1 and stops at the first number without a file, so the result is in the order
  // the runs started.
  std::vector<FakeRun> Runs() {
    std::vector<FakeRun> out;
    for (int i = 1; std::filesystem::exists(dir_ / (std::to_string(i) + ".args")); ++i) {
      std::string args = ReadFile(dir_ / (std::to_string(i) + ".args"));
      // Drops the line feed that echo put after the arguments.
      if (!args.empty()) args.pop_back();
      out.push_back({args, ReadFile(dir_ / (std::to_string(i) + ".in"))});
    }
    return out;
  }
  std::vector<std::string> Scripts() {
    std::vector<std::string> out;
    for (const FakeRun& r : Runs()) out.push_back(r.input);
    return out;
  }
  // The counter has to go together with the records: if it stayed at, say, 3, the next run would
  // be saved as 4 and Runs, which starts at 1, would find nothing. The control files are left
  // alone.
  void ClearRuns() {
    for (int i = 1; std::filesystem::exists(dir_ / (std::to_string(i) + ".args")); ++i) {
      std::filesystem::remove(dir_ / (std::to_string(i) + ".args"));
      std::filesystem::remove(dir_ / (std::to_string(i) + ".in"));
    }
    std::filesystem::remove(dir_ / "count");
  }

  // Members are initialised in the order of their declaration and dir_ takes its path from tmp_,
  // so tmp_ must stay first.
  testkit::TempDir tmp_{"kelbo-fake-nft"};
  const std::filesystem::path dir_ = tmp_.path();
};

// --- Apply, with nothing known of the kernel: the full forms ------------------

TEST_F(FakeNft, ApplyEmptyRunsNothing) {
  Nft n = Make();
  EXPECT_TRUE(n.Apply({}).has_value());
  EXPECT_TRUE(Runs().empty());
}

TEST_F(FakeNft, ApplyWritesLastChangePerSetAndPrefix) {
  struct Row {
    std::string name;
    std::vector<fw::Op> ops;
    std::string script;
  };
  // The full form is add, delete, add. Deleting an element that is missing would fail the script,
  // so the first addition makes sure it is there; adding one that is present would keep its old
  // time-out, so it is deleted before the timed addition. A plain deletion stops after the second
  // line. Time-outs are cut to whole seconds but never below one: 1500ms becomes 1s, and 200ms
  // becomes 1s instead of 0s.
  const std::vector<Row> rows = {
      {"add then delete: only the deletion",
       {Add("block", "192.0.2.1", 1h), Del("block", "192.0.2.1")},
       "add element inet kelbo block4 { 192.0.2.1 }\n"
       "delete element inet kelbo block4 { 192.0.2.1 }\n"},
      {"delete then add: only the addition",
       {Del("block", "192.0.2.1"), Add("block", "192.0.2.1", 1h)},
       "add element inet kelbo block4 { 192.0.2.1 }\n"
       "delete element inet kelbo block4 { 192.0.2.1 }\n"
       "add element inet kelbo block4 { 192.0.2.1 timeout 3600s }\n"},
      {"sets in the order of their first change, deletions first",
       {Add("grey", "2001:db8::a"), Del("block", "192.0.2.2"), Del("grey", "2001:db8::c")},
       "add element inet kelbo grey6 { 2001:db8::c }\n"
       "delete element inet kelbo grey6 { 2001:db8::c }\n"
       "add element inet kelbo block4 { 192.0.2.2 }\n"
       "delete element inet kelbo block4 { 192.0.2.2 }\n"
       "add element inet kelbo grey6 { 2001:db8::a }\n"
       "delete element inet kelbo grey6 { 2001:db8::a }\n"
       "add element inet kelbo grey6 { 2001:db8::a }\n"},
      {"prefixes and time-outs",
       {Add("passed", "198.51.100.0/24", 1500ms), Add("passed", "198.51.100.7", 200ms)},
       "add element inet kelbo passed4 { 198.51.100.0/24, 198.51.100.7 }\n"
       "delete element inet kelbo passed4 { 198.51.100.0/24, 198.51.100.7 }\n"
       "add element inet kelbo passed4 { 198.51.100.0/24 timeout 1s, 198.51.100.7 timeout 1s }\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClearRuns();
    // A new backend for each row, so that what one row wrote cannot change the form chosen for the
    // next.
    Nft n = Make();
    ASSERT_TRUE(n.Apply(r.ops).has_value());
    ASSERT_THAT(Scripts(), ElementsAre(r.script));
    EXPECT_EQ(Runs()[0].args, "-f -");
  }
}

TEST_F(FakeNft, ApplyCutsLinesAt1000) {
  std::vector<fw::Op> ops;
  for (int i = 0; i < 1500; ++i) ops.push_back(Del("block", fmt::format("10.0.{}.{}", i / 256, i % 256)));
  Nft n = Make();
  ASSERT_TRUE(n.Apply(ops).has_value());
  auto scripts = Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  std::vector<size_t> counts;
  std::istringstream lines(scripts[0]);
  // Elements are separated by commas, so a line holds one more element than it has commas. The
  // 1,500 deletions give an add and a delete line of 1,000 each, then an add and a delete line of
  // 500, all in one script.
  for (std::string line; std::getline(lines, line);) counts.push_back(std::count(line.begin(), line.end(), ',') + 1);
  EXPECT_THAT(counts, ElementsAre(1000, 1000, 500, 500));
}

TEST_F(FakeNft, ApplyRefusesUnknownList) {
  Nft n = Make();
  // "feedblock" is a static list, which SetStatic fills and Apply does not take. The lists are
  // checked before anything is run, so the valid first change is not written either.
  auto r = n.Apply({Add("block", "192.0.2.1"), Add("feedblock", "192.0.2.2")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "nepoznata lista \"feedblock\"");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(FakeNft, ApplySplitsARefusedBatch) {
  // Only the middle address is refused, so the batch of three fails because of a single entry. The
  // backend then tries ever smaller parts until the culprit stands alone and the other two are in.
  Refuse("192.0.2.2\n");
  Nft n = Make();
  auto r = n.Apply({Add("block", "192.0.2.1"), Add("block", "192.0.2.2", 1h), Add("block", "192.0.2.3")});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("block 192.0.2.2: nft: izlazni status 1: Error: Could not process rule"));
  // The error must name just the refused entry, not those that went in with a later part.
  EXPECT_EQ(r.error().message().find("192.0.2.1"), std::string::npos);
  // All three, the first alone, the last two, the second alone, the third.
  std::vector<std::string> firsts;
  for (const std::string& s : Scripts()) firsts.push_back(s.substr(0, s.find('\n')));
  EXPECT_THAT(firsts, ElementsAre("add element inet kelbo block4 { 192.0.2.1, 192.0.2.2, 192.0.2.3 }",
                                  "add element inet kelbo block4 { 192.0.2.1 }",
                                  "add element inet kelbo block4 { 192.0.2.2, 192.0.2.3 }",
                                  "add element inet kelbo block4 { 192.0.2.2 }",
                                  "add element inet kelbo block4 { 192.0.2.3 }"));
}

TEST_F(FakeNft, ApplyJoinsTheErrorsOfSeveralRefusals) {
  Refuse("{ 192.0.2.1\n192.0.2.4 }\n");
  Nft n = Make();
  auto r = n.Apply({Add("block", "192.0.2.1"), Add("block", "192.0.2.2"), Add("grey", "192.0.2.3"),
                    Add("grey", "192.0.2.4")});
  ASSERT_FALSE(r.has_value());
  // One part per refused entry, in the order of the batch, so a caller can report them separately.
  ASSERT_EQ(r.error().parts().size(), 2u);
  EXPECT_THAT(r.error().parts()[0].message(), ::testing::StartsWith("block 192.0.2.1: nft: "));
  EXPECT_THAT(r.error().parts()[1].message(), ::testing::StartsWith("grey 192.0.2.4: nft: "));
}

// --- Apply once the backend wrote the table: the cheap forms -------------------

TEST_F(FakeNft, AfterInitOnlyElementsThatMayBeThereTakeTheFullForm) {
  Nft n = Make();
  fw::Spec spec;
  // A successful Init tells the backend exactly what the timed sets hold: these two entries and
  // nothing else. From then on it can choose between the full form and the cheap one for each
  // element.
  spec.Entries = {Add("block", "192.0.2.0/24", 1h), Add("grey", "2001:db8::/64")};
  ASSERT_TRUE(n.Init(spec).has_value());
  struct Step {
    std::vector<fw::Op> ops;
    std::string script;  // empty: no run at all
  };
  const std::vector<Step> steps = {
      // New elements: one plain timed addition.
      {{Add("block", "198.51.100.1", 10min), Add("block", "198.51.100.2")},
       "add set inet kelbo block4 { type ipv4_addr; flags interval,timeout; elements = { 198.51.100.1 timeout 600s, "
       "198.51.100.2 } }\n"},
      // An element that the table was written with, and one just added: the
      // full form, so the time-out starts afresh.
      {{Add("block", "192.0.2.0/24", 2h), Add("block", "198.51.100.1", 1h), Add("block", "198.51.100.3", 1h)},
       "add element inet kelbo block4 { 192.0.2.0/24, 198.51.100.1 }\n"
       "delete element inet kelbo block4 { 192.0.2.0/24, 198.51.100.1 }\n"
       "add element inet kelbo block4 { 192.0.2.0/24 timeout 7200s, 198.51.100.1 timeout 3600s }\n"
       "add set inet kelbo block4 { type ipv4_addr; flags interval,timeout; elements = { 198.51.100.3 timeout 3600s } "
       "}\n"},
      // Deleting what cannot be there needs no run.
      {{Del("block", "203.0.113.9"), Del("grey", "2001:db8:1::/64")}, ""},
      // Deleting what may be there: add and delete.
      {{Del("grey", "2001:db8::/64"), Del("block", "203.0.113.9")},
       "add element inet kelbo grey6 { 2001:db8::/64 }\n"
       "delete element inet kelbo grey6 { 2001:db8::/64 }\n"},
      // Once deleted it is new again.
      {{Add("grey", "2001:db8::/64", 1h)},
       "add set inet kelbo grey6 { type ipv6_addr; flags interval,timeout; elements = { 2001:db8::/64 timeout 3600s } "
       "}\n"},
      // The same prefix in another set is another element.
      {{Add("passed", "192.0.2.0/24")},
       "add set inet kelbo passed4 { type ipv4_addr; flags interval,timeout; elements = { 192.0.2.0/24 } }\n"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ClearRuns();
    ASSERT_TRUE(n.Apply(steps[i].ops).has_value());
    if (steps[i].script.empty()) {
      EXPECT_TRUE(Runs().empty());
    } else {
      EXPECT_THAT(Scripts(), ElementsAre(steps[i].script));
    }
  }
}

// A re-add that would leave the kernel as it is (a burst of the same manual
// block) is not written: the element is surely there with the same time-out,
// which has none or started within the last second.
TEST_F(FakeNft, AReaddThatChangesNothingIsNotWritten) {
  Nft n = Make();
  fw::Spec spec;
  // One entry without time-out and one with 1h, since the two are judged differently: a permanent
  // element has no clock to restart, while a timed one does.
  spec.Entries = {Add("block", "192.0.2.0/24"), Add("grey", "198.51.100.5", 1h)};
  ASSERT_TRUE(n.Init(spec).has_value());
  struct Step {
    const char* name;
    std::vector<fw::Op> ops;
    std::string script;  // empty: no run at all
  };
  // The second step relies on running within a second of Init, so nothing slow should be put
  // before it. In the third, the grey entry changes its time-out and is replaced, while the
  // unchanged block entry of the same batch is left out. In the fourth the last change per prefix
  // wins, which leaves an addition that alters nothing.
  const std::vector<Step> steps = {
      {"permanent again", {Add("block", "192.0.2.0/24")}, ""},
      {"the same time-out just after its write", {Add("grey", "198.51.100.5", 1h)}, ""},
      {"another time-out",
       {Add("grey", "198.51.100.5", 2h), Add("block", "192.0.2.0/24")},
       "add element inet kelbo grey4 { 198.51.100.5 }\n"
       "delete element inet kelbo grey4 { 198.51.100.5 }\n"
       "add element inet kelbo grey4 { 198.51.100.5 timeout 7200s }\n"},
      {"a deletion then the same addition in one batch", {Del("block", "192.0.2.0/24"), Add("block", "192.0.2.0/24")}, ""},
      {"deleted", {Del("block", "192.0.2.0/24")},
       "add element inet kelbo block4 { 192.0.2.0/24 }\n"
       "delete element inet kelbo block4 { 192.0.2.0/24 }\n"},
      {"added after its deletion", {Add("block", "192.0.2.0/24")},
       "add set inet kelbo block4 { type ipv4_addr; flags interval,timeout; elements = { 192.0.2.0/24 } }\n"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ClearRuns();
    ASSERT_TRUE(n.Apply(st.ops).has_value());
    if (st.script.empty()) {
      EXPECT_TRUE(Runs().empty()) << Scripts().size();
    } else {
      EXPECT_THAT(Scripts(), ElementsAre(st.script));
    }
  }
}

TEST_F(FakeNft, ARefusedBatchLeavesWhatMayBeThereUnchanged) {
  Nft n = Make();
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  Refuse("{ 198.51.100.1\n");
  ASSERT_FALSE(n.Apply({Add("block", "198.51.100.1"), Add("block", "198.51.100.2")}).has_value());
  std::filesystem::remove(dir_ / "refuse");
  // 198.51.100.2 went in on its own (given a time-out now, it is replaced);
  // 198.51.100.1 never did.
  EXPECT_EQ(n.ScriptFor({Add("block", "198.51.100.1"), Add("block", "198.51.100.2", 1h)}),
            "add element inet kelbo block4 { 198.51.100.2 }\n"
            "delete element inet kelbo block4 { 198.51.100.2 }\n"
            "add element inet kelbo block4 { 198.51.100.2 timeout 3600s }\n"
            "add set inet kelbo block4 { type ipv4_addr; flags interval,timeout; elements = { 198.51.100.1 } }\n");
}

TEST_F(FakeNft, AKilledRunMayHaveCommitted) {
  // Long enough for the fake's start on a loaded machine (Init runs under
  // the same limit), well below its 5 s sleep.
  Nft n = Make(2s);
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  // Created only after Init, which would otherwise sleep past the 2 s limit and be killed as well.
  WriteFile(dir_ / "sleep", "");
  auto r = n.Apply({Add("block", "198.51.100.1", 1h)});
  ASSERT_FALSE(r.has_value());
  // Nothing came out of the killed run, so nothing follows the failure.
  EXPECT_EQ(r.error().message(), "block 198.51.100.1: nft: prekoračeno vreme (2s), proces je ubijen");
  std::filesystem::remove(dir_ / "sleep");
  EXPECT_EQ(n.ScriptFor({Add("block", "198.51.100.1", 1h), Del("block", "198.51.100.9")}),
            "add element inet kelbo block4 { 198.51.100.1 }\n"
            "delete element inet kelbo block4 { 198.51.100.1 }\n"
            "add element inet kelbo block4 { 198.51.100.1 timeout 3600s }\n");
}

TEST_F(FakeNft, RemoveForgetsWhatWasWritten) {
  Nft n = Make();
  ASSERT_TRUE(n.Init(fw::Spec{}).has_value());
  ASSERT_TRUE(n.Remove().has_value());
  // Right after Init this deletion would need no script, since the sets were known to be empty.
  // Once the table is removed that knowledge no longer holds, and the deletion is written in full
  // again.
  EXPECT_EQ(n.ScriptFor({Del("block", "198.51.100.1")}),
            "add element inet kelbo block4 { 198.51.100.1 }\n"
            "delete element inet kelbo block4 { 198.51.100.1 }\n");
}

// --- Init ------------------------------------------------------------------------

fw::Spec LadderSpec() {
  // Turns on everything that Init can give up, so that each rung of the ladder has something to
  // drop: diversion for both families, connection limits and scan detection. The entries fall into
  // two sets, block4 and grey6, so a refused batch can be split.
  fw::Spec s;
  s.Enforce = true;
  s.GreyPorts = {80, 443};
  s.Challenge = fw::ChallengeSpec{.HTTPPort = 8480, .HTTPSPort = 8443};
  s.Net = fw::NetSpec{.Enforce = true,
                      .SynRate = "150/second",
                      .SynBurst = 300,
                      .ConnLimit = 1000,
                      .ScanRate = "20/minute",
                      .ScanBurst = 20,
                      .ScanPorts = {"1-1023"},
                      .V6Prefix = 64};
  s.Entries = {Add("block", "192.0.2.0/24", 1h), Add("grey", "2001:db8::/64")};
  return s;
}

// What a table script holds: the switches it was rendered with.
std::string Shape(const std::string& script) {
  // A script without the table block holds element changes only, as Init sends them after a table
  // written without its entries.
  if (script.find("table inet kelbo {") == std::string::npos) return "ops";
  std::string s;
  s += script.find("tproxy ip to") != std::string::npos ? "ch" : "-";
  s += script.find("tproxy ip6 to") != std::string::npos ? " ch6" : " -";
  // Three levels of the network rules: no m_conn4 means none at all, m_conn4 without scan_seen4 is
  // the reduced form, and both together are the full one. For example "ch - net1" is a table that
  // diverts IPv4 but not IPv6 and has the reduced network rules.
  if (script.find("m_conn4") == std::string::npos) {
    s += " net0";
  } else {
    s += script.find("scan_seen4") != std::string::npos ? " net2" : " net1";
  }
  // Looks only at block4, so "elems" shows up only for a spec that has an IPv4 block entry.
  s += script.find("set block4 { type ipv4_addr; flags interval,timeout; elements") != std::string::npos ? " elems"
                                                                                                          : "";
  return s;
}

TEST_F(FakeNft, InitFallbackLadder) {
  const std::string tproxy =
      "captcha nije uključena (kernel bez TPROXY podrške); greylist zatvara web portove: nft: izlazni status 1: "
      "Error: Could not process rule: No such file or directory";
  struct Row {
    std::string name;
    std::string refuse;  // texts the fake kernel refuses
    bool scan_ports;
    std::vector<std::string> shapes;
    std::vector<std::string> warnings;
  };
  // Init first tries the full table with its entries, then without them, then gives up IPv6
  // diversion and after that all diversion. If that fails too, it drops the network rules one
  // level and starts again with both diversions. The worst row thus takes one table with entries,
  // three levels of three variants and one run for the entries: 11 runs. In "an entry refused" the
  // second table passes, and the three "ops" are the batch of two entries and then each one alone.
  // A refused entry gives a warning, not a failure of Init.
  const std::vector<Row> rows = {
      {"full table", "", true, {"ch ch6 net2 elems"}, {}},
      {"an entry refused", "192.0.2.0/24 timeout\n", true,
       {"ch ch6 net2 elems", "ch ch6 net2", "ops", "ops", "ops"},
       {"neki unosi nisu upisani u firewall: block 192.0.2.0/24: nft: izlazni status 1: Error: Could not process "
        "rule: No such file or directory"}},
      {"no TPROXY", "tproxy\n", true, {"ch ch6 net2 elems", "ch ch6 net2", "ch - net2", "- - net2", "ops"}, {tproxy}},
      {"no IPv6 TPROXY", "tproxy ip6\n", true,
       {"ch ch6 net2 elems", "ch ch6 net2", "ch - net2", "ops"},
       {"captcha za IPv6 nije uključena (kernel bez IPv6 TPROXY); IPv6 greylist zatvara web portove: nft: izlazni "
        "status 1: Error: Could not process rule: No such file or directory"}},
      {"no concatenated dynamic sets", "scan_seen\n", true,
       {"ch ch6 net2 elems", "ch ch6 net2", "ch - net2", "- - net2", "ch ch6 net1", "ops"},
       {"detekcija skeniranja broji i ponovljene pokušaje na isti port (nft bez spojenih dinamičkih setova): nft: "
        "izlazni status 1: Error: Could not process rule: No such file or directory"}},
      {"no connlimit, no scan ports", "ct count\n", false,
       {"ch ch6 net2 elems", "ch ch6 net2", "ch - net2", "- - net2", "ch ch6 net1", "ch - net1", "- - net1",
        "ch ch6 net0", "ops"},
       {"mrežna zaštita nije uključena (kernel bez nft connlimit/dynamic set podrške): nft: izlazni status 1: Error: "
        "Could not process rule: No such file or directory"}},
      {"no TPROXY and no connlimit", "tproxy\nct count\n", true,
       {"ch ch6 net2 elems", "ch ch6 net2", "ch - net2", "- - net2", "ch ch6 net1", "ch - net1", "- - net1",
        "ch ch6 net0", "ch - net0", "- - net0", "ops"},
       {tproxy,
        "mrežna zaštita nije uključena (kernel bez nft connlimit/dynamic set podrške): nft: izlazni status 1: Error: "
        "Could not process rule: No such file or directory"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClearRuns();
    Refuse(r.refuse);
    fw::Spec spec = LadderSpec();
    if (!r.scan_ports) spec.Net->ScanPorts.clear();
    Nft n = Make();
    auto w = n.Init(spec);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    // Warnings describe what the accepted table lacks, not each refusal on the way: the rows
    // without "ct count" pass through the reduced scan level but warn only about the network
    // rules.
    EXPECT_EQ(*w, r.warnings);
    std::vector<std::string> shapes;
    for (const std::string& s : Scripts()) shapes.push_back(Shape(s));
    EXPECT_EQ(shapes, r.shapes);
  }
}

TEST_F(FakeNft, InitFallbackWritesEntriesAsPlainAdditions) {
  // Forces the ladder down to a table without diversion, which is written without entries, so
  // these follow in a script of their own.
  Refuse("tproxy\n");
  Nft n = Make();
  fw::Spec spec = LadderSpec();
  spec.Entries.push_back(Add("block", "192.0.2.7", 2h));  // inside the /24: dropped
  spec.Entries.push_back(Add("passed", "198.51.100.5", 6h));
  ASSERT_TRUE(n.Init(spec).has_value());
  // The reduced table was written with empty timed sets: nothing can be in
  // them, so no entry needs a deletion.
  EXPECT_EQ(Scripts().back(),
            "add set inet kelbo block4 { type ipv4_addr; flags interval,timeout; elements = { 192.0.2.0/24 timeout "
            "3600s } }\n"
            "add set inet kelbo grey6 { type ipv6_addr; flags interval,timeout; elements = { 2001:db8::/64 } }\n"
            "add set inet kelbo passed4 { type ipv4_addr; flags interval,timeout; elements = { 198.51.100.5 timeout "
            "21600s } }\n");
}

TEST_F(FakeNft, InitWithoutChallengeTriesOneVariantPerLevel) {
  // The brace makes this match every whole-table script, so no variant can succeed and Init has to
  // return the error of nft.
  Refuse("table inet kelbo {\n");
  Nft n = Make();
  fw::Spec spec = LadderSpec();
  spec.Challenge.reset();
  auto w = n.Init(spec);
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), ::testing::StartsWith("nft: izlazni status 1: Error: Could not process rule"));
  std::vector<std::string> shapes;
  for (const std::string& s : Scripts()) shapes.push_back(Shape(s));
  // With no challenge there is no diversion to give up, so each network level is tried once, plus
  // the first try with the entries. No "ops" run follows, because there is no table to write into.
  EXPECT_THAT(shapes, ElementsAre("- - net2 elems", "- - net2", "- - net1", "- - net0"));
}

// --- The other operations --------------------------------------------------------

TEST_F(FakeNft, SetStaticAndOpenPortsScripts) {
  Nft n = Make();
  ASSERT_TRUE(n.SetStatic("feedblock", {P("198.51.100.0/24"), P("198.51.100.7"), P("2001:db8::/32"), P("192.0.2.1")})
                  .has_value());
  // An empty list only flushes both sets; there is no line with an empty element list.
  ASSERT_TRUE(n.SetStatic("allow", {}).has_value());
  ASSERT_TRUE(n.SetOpenPorts({22, 443}).has_value());
  ASSERT_TRUE(n.SetOpenPorts({}).has_value());
  // Adds the table before deleting it, so that removing a table that is not there succeeds as
  // well.
  ASSERT_TRUE(n.Remove().has_value());
  EXPECT_THAT(Scripts(), ElementsAre("flush set inet kelbo feedblock4\n"
                                     "flush set inet kelbo feedblock6\n"
                                     "add set inet kelbo feedblock4 { type ipv4_addr; flags interval; elements = "
                                     "{ 192.0.2.1, 198.51.100.0/24 } }\n"
                                     "add set inet kelbo feedblock6 { type ipv6_addr; flags interval; elements = "
                                     "{ 2001:db8::/32 } }\n",
                                     "flush set inet kelbo allow4\n"
                                     "flush set inet kelbo allow6\n",
                                     "flush set inet kelbo tcp_open\n"
                                     "add set inet kelbo tcp_open { type inet_service; flags interval; elements = "
                                     "{ 22, 443 } }\n",
                                     "flush set inet kelbo tcp_open\n",
                                     "add table inet kelbo\n"
                                     "delete table inet kelbo\n"));
  auto bad = n.SetStatic("block", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nepoznata statička lista \"block\"");
  // Still the five runs from above: the unknown static list was refused before nft was started.
  EXPECT_EQ(Runs().size(), 5u);
}

TEST_F(FakeNft, ExistsLooksForTheQuotedBlock4Comment) {
  struct Row {
    std::string name;
    std::string out;
    std::string fail;
    bool want;
    std::string error;
  };
  // The search is for block4 with its quotation marks, as nft prints a rule comment; without them
  // "feedblock4" would pass for it. A missing table or chain is a plain "no", while any other
  // failure is an error, so that lacking permission is not taken for a missing table.
  const std::vector<Row> rows = {
      {"table in place", "ip saddr @block4 counter packets 0 bytes 0 drop comment \"block4\"\n", "", true, ""},
      {"only feedblock4", "ip saddr @feedblock4 counter drop comment \"feedblock4\"\n", "", false, ""},
      {"bare word", "# block4 was here\n", "", false, ""},
      {"table missing", "", "Error: No such file or directory; did you mean table 'x' in family inet?", false, ""},
      {"chain missing", "", "Error: chain input does not exist", false, ""},
      {"other failure", "", "Error: Operation not permitted", false,
       "nft: izlazni status 1: Error: Operation not permitted"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows write only the files they need, so what the row before left behind has to go first.
    std::filesystem::remove(dir_ / "out.input");
    std::filesystem::remove(dir_ / "fail.input");
    if (!r.out.empty()) Output("input", r.out);
    if (!r.fail.empty()) FailWith("input", r.fail);
    Nft n = Make();
    auto got = n.Exists();
    if (!r.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
  EXPECT_EQ(Runs().back().args, "list chain inet kelbo input");
}

TEST_F(FakeNft, AMissingProgramIsAnErrorNotAMissingTable) {
  Nft n({.binary = (dir_ / "no-such-nft").string(), .netlink_reads = false});
  auto got = n.Exists();
  ASSERT_FALSE(got.has_value());
  // The system's text for a missing program is the same "No such file or directory" that nft
  // prints for a missing table. The two must be kept apart, or a host without nft would look like
  // one that merely lost its table.
  EXPECT_EQ(got.error().message(), "nft: pokretanje " + (dir_ / "no-such-nft").string() + ": No such file or directory");
  EXPECT_TRUE(got.error().Is(errs::kNotExist));
}

TEST_F(FakeNft, OffendersReadsBothFormsAndDeletesWhatItRead) {
  // An element comes as a bare string or, when it carries a time-out, as an object with the
  // address in "val". The empty string and the number 7 are no addresses and are skipped without
  // losing the two real ones.
  Output("net_syn4",
         R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"set": {"family": "inet", "name": "net_syn4",
            "elem": ["192.0.2.1", {"elem": {"val": "192.0.2.2", "timeout": 600, "expires": 597}}, "", 7]}}]})");
  Output("net_conn6", R"({"nftables": [{"set": {"name": "net_conn6", "elem": ["2001:db8::"]}}]})");
  // Neither the unreadable listing nor the failed one stops the pass: the other sets are still
  // read and emptied, and the failure is returned at the end.
  Output("net_scan4", "not json");
  FailWith("net_scan6", "Error: No such file or directory");
  Nft n = Make();
  // Offenders replaces the contents of the map, so an entry from an earlier pass must not survive.
  fw::OffenderMap got{{"stale", {A("192.0.2.200")}}};
  auto r = n.Offenders(&got);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("nft: izlazni status 1: Error: No such file or directory"));
  EXPECT_EQ(got, (fw::OffenderMap{{"net_syn", {A("192.0.2.1"), A("192.0.2.2")}}, {"net_conn", {A("2001:db8::")}}}));
  auto runs = Runs();
  // Six listings, one per set, and a single script that deletes from all of them. It names the
  // addresses read instead of flushing the sets, so an offender that the kernel adds between the
  // listing and the deletion stays for the next pass.
  ASSERT_EQ(runs.size(), 7u);
  EXPECT_EQ(runs[0].args, "-j list set inet kelbo net_syn4");
  EXPECT_EQ(runs[5].args, "-j list set inet kelbo net_scan6");
  EXPECT_EQ(runs[6].input,
            "delete element inet kelbo net_syn4 { 192.0.2.1, 192.0.2.2 }\n"
            "delete element inet kelbo net_conn6 { 2001:db8:: }\n");
}

TEST_F(FakeNft, OffendersWithNothingToDeleteRunsNoScript) {
  Nft n = Make();
  fw::OffenderMap got;
  // With no out file the fake prints nothing and exits with 0; such an empty listing counts as a
  // set without offenders, not as invalid JSON.
  ASSERT_TRUE(n.Offenders(&got).has_value());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Runs().size(), 6u);
}

TEST_F(FakeNft, CountersSumByComment) {
  // The rule without comment has no name to count under, so its 9 packets are left out. The
  // largest 64-bit value checks that packets are read as integers: a double would round it.
  Output("input", R"({"nftables": [{"metainfo": {}}, {"chain": {"name": "input"}},
    {"rule": {"chain": "input", "expr": [{"counter": {"packets": 9, "bytes": 1}}, {"drop": null}]}},
    {"rule": {"chain": "input", "comment": "block4", "expr": [{"match": {}}, {"counter": {"packets": 5, "bytes": 300}}, {"drop": null}]}},
    {"rule": {"chain": "input", "comment": "feedblock4-log", "expr": [{"counter": {"packets": 18446744073709551615, "bytes": 0}}]}}]})");
  // Two rules share a comment and their packets add up: 2 + 3 = 5. The byte counts are not used.
  Output("prerouting", R"({"nftables": [
    {"rule": {"comment": "challenge-http4", "expr": [{"counter": {"packets": 2, "bytes": 1}}]}},
    {"rule": {"comment": "challenge-http4", "expr": [{"counter": {"packets": 3, "bytes": 1}}]}}]})");
  // The scan chains exist only in some forms of the table, so their absence is no error, unlike
  // that of the input chain in CountersFailures.
  FailWith("scan4", "Error: No such file or directory");
  FailWith("scan6", "Error: No such file or directory");
  Nft n = Make();
  auto got = n.Counters();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (fw::CounterMap{{"block4", 5}, {"feedblock4-log", 18446744073709551615ull}, {"challenge-http4", 5}}));
  std::vector<std::string> args;
  for (const FakeRun& r : Runs()) args.push_back(r.args);
  EXPECT_THAT(args, ElementsAre("-j list chain inet kelbo input", "-j list chain inet kelbo prerouting",
                                "-j list chain inet kelbo scan4", "-j list chain inet kelbo scan6"));
}

TEST_F(FakeNft, CountersFailures) {
  Nft n = Make();
  FailWith("input", "Error: No such file or directory");
  auto missing = n.Counters();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "nft: izlazni status 1: Error: No such file or directory");
  std::filesystem::remove(dir_ / "fail.input");
  // Cut off in the middle of the array, so the run succeeds but its output cannot be parsed.
  Output("input", "{\"nftables\": [");
  auto bad = n.Counters();
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("nft: neispravan JSON: "));
}

TEST_F(FakeNft, OneRunOfNftAtATime) {
  WriteFile(dir_ / "exclusive", "");
  Output("input", "{\"nftables\": []}");
  Nft n = Make();
  std::vector<std::thread> threads;
  // Four threads call different operations on one backend, so the test covers scripts and listings
  // against each other and not just one method against itself.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&n, t] {
      for (int i = 0; i < 4; ++i) {
        switch (t) {
          case 0: (void)n.Apply({Add("block", fmt::format("192.0.2.{}", i))}); break;
          case 1: (void)n.Exists(); break;
          case 2: (void)n.Counters(); break;
          default: (void)n.SetStatic("allow", {P("198.51.100.1")}); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each of the 16 calls starts nft at least once, and Counters lists several chains per call,
  // hence a lower bound. It also shows that the calls really reached the fake; otherwise the
  // missing overlaps file would prove nothing.
  EXPECT_GE(Runs().size(), 16u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "overlaps")) << ReadFile(dir_ / "overlaps");
}

TEST(ShortErr, FirstLineAtMost200Bytes) {
  struct Row {
    std::string in, want;
  };
  // A line feed at the very start does not end the line; the cut comes at the next one. The limit
  // counts bytes but does not split a character: after 199 times x, the two bytes of "č" would end
  // at 201, so the whole letter is dropped and 199 bytes remain.
  const std::vector<Row> rows = {
      {"one line", "one line"},
      {"first\nsecond", "first"},
      {"\nleading line feed\nthen", "\nleading line feed"},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "čz", std::string(199, 'x')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ShortErr(Error(r.in)), r.want);
  }
}

}  // namespace
}  // namespace kelbo::nft

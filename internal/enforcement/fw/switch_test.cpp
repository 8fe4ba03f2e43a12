/*
 * Checks the on/off switch in two ways. A recording backend that can be told to fail shows which
 * calls get through and what the caller sees, for every operation in a table of rows and for a
 * flag flipped between calls. The Dry backend then shows the effect on table contents: what stays
 * while the switch is off, and that an Init after switching back on gives the same elements as a
 * table that was never off. Each test hands its backend to the Switch and keeps a raw pointer to
 * look inside it.
 */
#include "fw/switch.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw/dry.h"
#include "ipx/addr.h"

namespace kelbo::fw {
namespace {

// Dereferences the parse result unchecked, so pass only valid literals.
ipx::Prefix P(const char* text) { return *ipx::ParsePrefix(text); }

// Records the operations it receives; when failing, every operation returns
// "kvar NAME" (Offenders still hands back what it read).
class Recorder : public Backend {
 public:
  std::vector<std::string> calls;
  bool fail = false;

  Result<void> Apply(const std::vector<Op>&) override { return Outcome("Apply"); }
  Result<CounterMap> Counters() override {
    // Going through Outcome first means the call is recorded even when it then fails.
    if (auto r = Outcome("Counters"); !r) return Fail(r.error());
    // One counter, so the size tells a forwarded answer (1) from the empty map of a switch that is
    // off (0).
    return CounterMap{{"block4", 7}};
  }
  Result<bool> Exists() override {
    if (auto r = Outcome("Exists"); !r) return Fail(r.error());
    // The opposite of what the switch answers when off, so a "true" in the table can only come
    // from the switch itself.
    return false;
  }
  Result<std::vector<std::string>> Init(const Spec&) override {
    if (auto r = Outcome("Init"); !r) return Fail(r.error());
    // One warning, to tell a forwarded Init from the empty list given when off.
    return std::vector<std::string>{"napomena"};
  }
  Result<void> Offenders(OffenderMap* out) override {
    *out = {{"net_syn", {ipx::Addr::V4(0xc0000201)}}};
    return Outcome("Offenders");
  }
  Result<void> Remove() override { return Outcome("Remove"); }
  Result<void> SetOpenPorts(const std::vector<int>&) override { return Outcome("SetOpenPorts"); }
  Result<void> SetStatic(const std::string&, const std::vector<ipx::Prefix>&) override {
    return Outcome("SetStatic");
  }

 private:
  // Records the name before looking at fail, so calls lists failed operations as well; the names
  // must match Row::op, which the table test compares with them.
  Result<void> Outcome(const std::string& name) {
    calls.push_back(name);
    if (fail) return Fail(Error("kvar " + name));
    return Ok();
  }
};

// One line per result, so the table can say what each call must give.
template <typename T>
std::string ErrOr(const Result<T>& r, const std::string& ok) {
  return r ? ok : r.error().message();
}

std::string Summary(const OffenderMap& m) {
  std::string s = "{";
  for (const auto& [name, addrs] : m) {
    s += name + "=";
    for (const auto& a : addrs) s += a.String() + ";";
  }
  return s + "}";
}

// Runs every row through the four combinations of switch on or off and inner backend working or
// failing, with a new Recorder and Switch each time so no calls carry over.
TEST(Switch, OnForwardsOffSwallows) {
  using Call = std::function<std::string(Backend&)>;
  struct Row {
    std::string op;
    Call call;
    std::string on_ok, on_fail;    // inner succeeds / fails
    std::string off_ok, off_fail;  // the same with the switch off
    // Inner calls expected while off; while on, the expectation is exactly one call named op.
    std::vector<std::string> off_calls;
  };
  const std::vector<Row> rows = {
      {"Apply", [](Backend& b) { return ErrOr(b.Apply({{false, "block", P("192.0.2.1")}}), "ok"); },
       "ok", "kvar Apply", "ok", "ok", {}},
      {"SetStatic", [](Backend& b) { return ErrOr(b.SetStatic("allow", {P("10.0.0.0/8")}), "ok"); },
       "ok", "kvar SetStatic", "ok", "ok", {}},
      {"SetOpenPorts", [](Backend& b) { return ErrOr(b.SetOpenPorts({22, 80}), "ok"); },
       "ok", "kvar SetOpenPorts", "ok", "ok", {}},
      {"Counters",
       [](Backend& b) {
         auto r = b.Counters();
         return r ? "size " + std::to_string(r->size()) : r.error().message();
       },
       "size 1", "kvar Counters", "size 0", "size 0", {}},
      {"Offenders",
       [](Backend& b) {
         // Starts with an entry no backend reports: "{}" in the off columns proves the switch
         // cleared the map rather than leaving it alone.
         OffenderMap m{{"stale", {}}};
         auto r = b.Offenders(&m);
         return ErrOr(r, "ok") + " " + Summary(m);
       },
       "ok {net_syn=192.0.2.1;}", "kvar Offenders {net_syn=192.0.2.1;}", "ok {}", "ok {}", {}},
      {"Exists",
       [](Backend& b) {
         auto r = b.Exists();
         return r ? (*r ? "true" : "false") : r.error().message();
       },
       "false", "kvar Exists", "true", "true", {}},
      {"Init",
       [](Backend& b) {
         // While off this turns into a Remove on the inner backend, so the failing case must carry
         // the error of Remove, not of Init.
         auto r = b.Init(Spec{});
         return r ? "warnings " + std::to_string(r->size()) : r.error().message();
       },
       "warnings 1", "kvar Init", "warnings 0", "kvar Remove", {"Remove"}},
      {"Remove", [](Backend& b) { return ErrOr(b.Remove(), "ok"); },
       "ok", "kvar Remove", "ok", "kvar Remove", {"Remove"}},
  };
  for (const Row& row : rows) {
    for (bool off : {false, true}) {
      for (bool fail : {false, true}) {
        SCOPED_TRACE(row.op + (off ? " off" : " on") + (fail ? ", inner fails" : ""));
        auto owned = std::make_unique<Recorder>();
        // Taken before the move; it stays valid as long as sw, which owns the Recorder from then
        // on.
        Recorder* inner = owned.get();
        inner->fail = fail;
        Switch sw(std::move(owned));
        sw.SetOff(off);
        EXPECT_EQ(sw.Off(), off);
        const std::string want = off ? (fail ? row.off_fail : row.off_ok)
                                     : (fail ? row.on_fail : row.on_ok);
        EXPECT_EQ(row.call(sw), want);
        EXPECT_EQ(inner->calls, off ? row.off_calls : std::vector<std::string>{row.op});
      }
    }
  }
}

// Three Apply calls with the flag on, off and on again: the middle one must leave no trace in the
// Recorder, and nothing swallowed is replayed later.
TEST(Switch, StartsOnAndFlagTakesEffectOnLaterCalls) {
  auto owned = std::make_unique<Recorder>();
  Recorder* inner = owned.get();
  Switch sw(std::move(owned));
  EXPECT_FALSE(sw.Off());
  EXPECT_EQ(&sw.inner(), inner);
  ASSERT_TRUE(sw.Apply({}).has_value());
  sw.SetOff(true);
  ASSERT_TRUE(sw.Apply({}).has_value());
  sw.SetOff(false);
  ASSERT_TRUE(sw.Apply({}).has_value());
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"Apply", "Apply"}));
}

// Puts a Switch over a Dry backend; dry_ is a borrowed pointer for inspecting the table behind the
// switch's back and is valid while sw_ lives.
class SwitchOverDry : public ::testing::Test {
 protected:
  SwitchOverDry() {
    auto owned = std::make_unique<Dry>();
    dry_ = owned.get();
    sw_ = std::make_unique<Switch>(std::move(owned));
  }

  // One static list, one permanent entry (zero TTL) and one of 600 seconds, so both kinds of
  // expiry are covered.
  static Spec TableSpec() {
    Spec spec;
    spec.Static["allow"] = {P("198.51.100.0/24")};
    spec.Entries = {{false, "block", P("192.0.2.1"), std::chrono::seconds(0)},
                    {false, "grey", P("2001:db8::/64"), std::chrono::seconds(600)}};
    return spec;
  }

  Dry* dry_;
  std::unique_ptr<Switch> sw_;
};

TEST_F(SwitchOverDry, OffReportsTableEvenWhenGone) {
  dry_->Wipe();
  sw_->SetOff(true);
  auto exists = sw_->Exists();
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  // Back on, the same question reaches Dry and gets the real answer, so the earlier "true" came
  // from the switch.
  sw_->SetOff(false);
  EXPECT_FALSE(*sw_->Exists());
}

TEST_F(SwitchOverDry, OffInitRemovesNothingFromDry) {
  ASSERT_TRUE(sw_->Init(TableSpec()).has_value());
  sw_->SetOff(true);
  Spec other;
  other.Entries = {{false, "block", P("203.0.113.9")}};
  auto warnings = sw_->Init(other);
  ASSERT_TRUE(warnings.has_value());
  EXPECT_TRUE(warnings->empty());
  // The dry table stays as it was: its Remove does nothing.
  EXPECT_TRUE(dry_->Has("block", P("192.0.2.1")));
  EXPECT_FALSE(dry_->Has("block", P("203.0.113.9")));
  // Still one: the second Init was turned into a Remove and never reached Dry's Init.
  EXPECT_EQ(dry_->inits(), 1);
}

// Changes made while off are lost by design of the switch; the whole-table write after switching
// on is what sets the contents, compared here with a Dry that never had a switch.
TEST_F(SwitchOverDry, BackOnAfterInitHoldsSameElementsAsNeverOff) {
  ASSERT_TRUE(sw_->Init(TableSpec()).has_value());
  sw_->SetOff(true);
  // An addition and, with the leading true, a deletion; both must be swallowed.
  ASSERT_TRUE(sw_->Apply({{false, "block", P("203.0.113.9")}, {true, "block", P("192.0.2.1")}})
                  .has_value());
  ASSERT_TRUE(sw_->SetStatic("allow", {}).has_value());
  EXPECT_TRUE(dry_->Has("block", P("192.0.2.1")));  // swallowed
  EXPECT_FALSE(dry_->Has("block", P("203.0.113.9")));

  sw_->SetOff(false);
  ASSERT_TRUE(sw_->Init(TableSpec()).has_value());

  Dry never_off;
  ASSERT_TRUE(never_off.Init(TableSpec()).has_value());
  auto got = dry_->entries();
  auto want = never_off.entries();
  // Sizes are compared first because got[list] below would insert a missing list.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [list, elems] : want) {
    SCOPED_TRACE(list);
    // Equal sizes plus every wanted prefix being present means neither side has extra elements.
    ASSERT_EQ(got[list].size(), elems.size());
    for (const auto& [prefix, expiry] : elems) {
      ASSERT_TRUE(got[list].contains(prefix)) << ipx::String(prefix);
      // Same kind of expiry: none, or one some ten minutes out.
      EXPECT_EQ(got[list][prefix].IsZero(), expiry.IsZero());
    }
  }
  EXPECT_EQ(dry_->StaticList("allow"), never_off.StaticList("allow"));
}

// With the switch on, a zero TTL must arrive as a zero expiry, meaning no end, and not as an entry
// that expires at once.
TEST_F(SwitchOverDry, ZeroTTLAdditionIsPermanent) {
  ASSERT_TRUE(sw_->Apply({{false, "passed", P("192.0.2.7"), std::chrono::nanoseconds(0)}})
                  .has_value());
  auto entries = dry_->entries();
  ASSERT_TRUE(entries["passed"].contains(P("192.0.2.7")));
  EXPECT_TRUE(entries["passed"][P("192.0.2.7")].IsZero());
}

}  // namespace
}  // namespace kelbo::fw

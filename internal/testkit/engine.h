// Test helpers of the engine and the packages over it: a recording firewall
// backend over Dry that can fail or stall on demand, and a fixture with a
// settable clock, a captured log and an events file in a fresh directory.
// Tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "fw/dry.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "testkit/testkit.h"

namespace kelbo::engine::testing {

inline ipx::Prefix P(std::string_view text) {
  auto p = ipx::ParsePrefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : ipx::Prefix();
}

inline ipx::Addr A(std::string_view text) {
  auto a = ipx::ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : ipx::Addr();
}

// Dry with a record of every call and switchable failures. SetStatic and
// Init can be held at a gate so that tests can overlap writers.
class Recorder : public fw::Backend {
 public:
  fw::Dry dry;

  std::atomic<bool> fail_init{false};
  std::atomic<bool> fail_apply{false};
  std::atomic<bool> fail_static{false};
  std::atomic<bool> fail_ports{false};

  Result<void> Apply(const std::vector<fw::Op>& ops) override {
    {
      std::lock_guard lock(mu_);
      applies_.push_back(ops);
    }
    if (fail_apply) return Fail(Error("apply nije uspeo"));
    return dry.Apply(ops);
  }
  Result<fw::CounterMap> Counters() override { return fw::CounterMap{{"drop_block", 7}}; }
  Result<bool> Exists() override { return dry.Exists(); }
  Result<std::vector<std::string>> Init(const fw::Spec& spec) override {
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      ++inits_;
      init_specs_.push_back(spec);
      gate = std::move(next_init_gate_);
      next_init_gate_ = nullptr;
    }
    if (gate) gate();
    if (fail_init) return Fail(Error("init nije uspeo"));
    auto r = dry.Init(spec);
    if (!r) return r;
    return std::vector<std::string>{"bez tproxy"};
  }
  Result<void> Offenders(fw::OffenderMap* out) override { return dry.Offenders(out); }
  Result<void> Remove() override { return dry.Remove(); }
  Result<void> SetOpenPorts(const std::vector<int>& ports) override {
    {
      std::lock_guard lock(mu_);
      ports_calls_.push_back(ports);
    }
    if (fail_ports) return Fail(Error("portovi nisu upisani"));
    return dry.SetOpenPorts(ports);
  }
  Result<void> SetStatic(const std::string& name, const std::vector<ipx::Prefix>& prefixes) override {
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      statics_.push_back({name, prefixes});
      gate = std::move(next_static_gate_);
      next_static_gate_ = nullptr;
    }
    if (gate) gate();
    if (fail_static) return Fail(Error("lista nije upisana"));
    auto r = dry.SetStatic(name, prefixes);
    std::lock_guard lock(mu_);
    written_.push_back({name, prefixes});
    return r;
  }

  // Runs once, inside the next Init, before it writes.
  void GateNextInit(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    next_init_gate_ = std::move(gate);
  }

  // Runs once, inside the next SetStatic, before it writes.
  void GateNextStatic(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    next_static_gate_ = std::move(gate);
  }

  std::vector<std::vector<fw::Op>> applies() const {
    std::lock_guard lock(mu_);
    return applies_;
  }
  std::vector<fw::Op> all_ops() const {
    std::vector<fw::Op> out;
    for (const auto& a : applies()) out.insert(out.end(), a.begin(), a.end());
    return out;
  }
  int inits() const {
    std::lock_guard lock(mu_);
    return inits_;
  }
  fw::Spec last_spec() const {
    std::lock_guard lock(mu_);
    return init_specs_.empty() ? fw::Spec{} : init_specs_.back();
  }
  std::vector<std::pair<std::string, std::vector<ipx::Prefix>>> statics() const {
    std::lock_guard lock(mu_);
    return statics_;
  }
  // Completed writes, in order of completion.
  std::vector<std::pair<std::string, std::vector<ipx::Prefix>>> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::vector<int>> ports_calls() const {
    std::lock_guard lock(mu_);
    return ports_calls_;
  }
  void ClearRecord() {
    std::lock_guard lock(mu_);
    applies_.clear();
    statics_.clear();
    written_.clear();
    ports_calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<fw::Op>> applies_;
  int inits_ = 0;
  std::vector<fw::Spec> init_specs_;
  std::vector<std::pair<std::string, std::vector<ipx::Prefix>>> statics_;
  std::vector<std::pair<std::string, std::vector<ipx::Prefix>>> written_;
  std::vector<std::vector<int>> ports_calls_;
  std::function<void()> next_static_gate_;
  std::function<void()> next_init_gate_;
};

// A validated configuration in mode "enforce" with bot verification off,
// so no test reaches the system resolver by accident.
inline config::Config TestConfig() {
  config::Config c = config::Default();
  c.mode = "enforce";
  c.bot_verify.enabled = false;
  c.state_dir = "";
  auto r = c.Validate();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return c;
}

inline config::Config Validated(config::Config c) {
  auto r = c.Validate();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return c;
}

// 2026-12-15T10:00:00Z
inline constexpr int64_t kT0 = 1797328800;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = OpenEventLog(events_path_);
    ASSERT_TRUE(log.has_value());
    events_ = std::move(*log);
    SetTime(kT0);
  }

  void TearDown() override {
    engine_.reset();
    // Its writer thread writes into log_, which goes before it.
    events_.reset();
  }

  // Builds (not starts) the engine over the recorder.
  Engine& Make(config::Config cfg = TestConfig(), fw::Backend* backend = nullptr) {
    engine_ = std::make_unique<Engine>(std::move(cfg), backend ? *backend : fw_, events_.get(), log_);
    engine_->SetClock([this] { return timex::Time::FromUnixNanos(now_ns_.load()); });
    engine_->SetLocalSource([this] {
      std::lock_guard lock(local_mu_);
      return local_;
    });
    return *engine_;
  }

  Engine& Started(config::Config cfg = TestConfig(), fw::Backend* backend = nullptr) {
    Make(std::move(cfg), backend);
    auto r = engine_->Start();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return *engine_;
  }

  // Started, with hooks that record every decision and unblock, and the
  // firewall record of start-up cleared.
  Engine& StartedRecording(config::Config cfg = TestConfig()) {
    Engine& e = Started(std::move(cfg));
    e.SetHooks([this](const Entry& en) { decisions_.push_back(en); },
               [this](const std::vector<ipx::Prefix>& p) { unblocks_.push_back(p); });
    fw_.ClearRecord();
    return e;
  }

  // A pass for addr, which a grey feed holding it for the moment makes a
  // diverted client (the feed lists are emptied afterwards).
  void PassFed(Engine& e, std::string_view addr) {
    const ipx::Prefix p = P(addr);
    ASSERT_TRUE(e.SetFeeds({}, {p}, {{.name = "grey", .action = "grey", .entries = 1, .set = ipx::NewSet({p})}})
                    .has_value());
    auto r = e.ChallengePassed(A(addr));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(*r) << addr;
    ASSERT_TRUE(e.SetFeeds({}, {}, {}).has_value());
  }

  void SetTime(int64_t unix_seconds, int64_t nanos = 0) { now_ns_ = unix_seconds * 1000000000 + nanos; }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }
  timex::Time Now() const { return timex::Time::FromUnixNanos(now_ns_.load()); }

  void SetLocal(std::vector<ipx::Prefix> local) {
    std::lock_guard lock(local_mu_);
    local_ = std::move(local);
  }

  // Applies everything queued and ends the batcher: the firewall's state is
  // final after this.
  void Flush() { engine_->Stop(); }

  std::vector<boost::json::object> Lines() const {
    std::vector<boost::json::object> out;
    for (const std::string& line : RawLines()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  std::vector<std::string> RawLines() const {
    // The engine's lines reach the file through the writer thread.
    if (events_) events_->Drain();
    std::ifstream in(events_path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& o : Lines()) out.push_back(std::string(o.at("action").as_string()));
    return out;
  }

  std::vector<std::string> LogLines() {
    if (events_) events_->Drain();
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  bool Logged(std::string_view needle) {
    for (const auto& l : LogLines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<Entry> EntryAt(std::string_view prefix) {
    for (const Entry& e : engine_->List("")) {
      if (e.subject == P(prefix)) return e;
    }
    return std::nullopt;
  }

  static report::Event Ev(std::string_view addr, std::string_view action, std::chrono::nanoseconds d = std::chrono::minutes(10),
                  std::string_view source = "http", std::string_view rule = "r1") {
    report::Event ev;
    ev.source = std::string(source);
    ev.rule = std::string(rule);
    ev.addr = A(addr);
    ev.action = report::ListNamed(action);
    ev.duration = d;
    ev.count = 12;
    return ev;
  }

  testkit::TempDir tmp_{"kelbo-engine"};
  const std::string dir_ = tmp_.path();
  const std::string events_path_ = dir_ + "/log/events.log";
  std::unique_ptr<EventLog> events_;
  Recorder fw_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  logx::Logger log_{[this](std::string_view line) {
                      std::lock_guard lock(log_mu_);
                      logs_.emplace_back(line);
                    },
                    logx::Level::kDebug, [] { return timex::Time(); }};
  std::atomic<int64_t> now_ns_{0};
  std::mutex local_mu_;
  std::vector<ipx::Prefix> local_;
  std::unique_ptr<Engine> engine_;
  // Filled by StartedRecording's hooks.
  std::vector<Entry> decisions_;
  std::vector<std::vector<ipx::Prefix>> unblocks_;
};

}  // namespace kelbo::engine::testing

// Switch: the on/off firewall switch around the real backend.
//
// While off, the engine keeps deciding, recording and counting, but nothing
// reaches the kernel: changes are swallowed, the table is reported as
// existing (so the heal check never rebuilds it), and the next whole-table
// write removes the table instead. A new flag takes effect on the table only
// through the next Init.
//
// Safe for concurrent use: the flag is atomic and the Switch has no lock; a
// flag change while an operation runs affects only later calls. Concurrency
// of the forwarded calls is the inner backend's.
#pragma once

#include <atomic>
#include <memory>

#include "fw/backend.h"

namespace kelbo::fw {

class Switch : public Backend {
 public:
  // Takes ownership of inner (must not be null). The switch starts on.
  explicit Switch(std::unique_ptr<Backend> inner);

  void SetOff(bool off) { off_.store(off); }
  bool Off() const { return off_.load(); }

  // The wrapped backend, for callers that must bypass the switch.
  Backend& inner() { return *inner_; }

  // Off: nothing happens, no error.
  Result<void> Apply(const std::vector<Op>& ops) override;
  Result<void> SetOpenPorts(const std::vector<int>& ports) override;
  Result<void> SetStatic(const std::string& name,
                         const std::vector<ipx::Prefix>& prefixes) override;
  // Off: an empty map, no error.
  Result<CounterMap> Counters() override;
  Result<void> Offenders(OffenderMap* out) override;
  // Off: true, no error.
  Result<bool> Exists() override;
  // Off: removes the inner table and returns no warnings, or the error of
  // that removal.
  Result<std::vector<std::string>> Init(const Spec& spec) override;
  // Always forwarded.
  Result<void> Remove() override;
  void StopBy(std::chrono::steady_clock::time_point deadline) override { inner_->StopBy(deadline); }

 private:
  std::unique_ptr<Backend> inner_;
  std::atomic<bool> off_{false};
};

}  // namespace kelbo::fw

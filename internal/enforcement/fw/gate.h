// Gate: holds element changes back until the whole table they follow is in
// the kernel.
//
// At a restart the kernel still holds the previous run's table, so the
// daemon may serve while its own whole-table write runs. The decisions made
// meanwhile must reach the new table, not the old one that the write is
// about to replace: the engine's batcher writes through a gate, whose Apply
// waits until Open. Every other call passes straight through, the
// whole-table write among them.
//
// Safe for concurrent use; Open may be called from any thread, more than
// once. The inner backend must outlive the gate.
#pragma once

#include "fw/backend.h"
#include "sync/mutex.h"

namespace kelbo::fw {

class Gate : public Backend {
 public:
  // Closed when made with open false.
  Gate(Backend& inner, bool open);

  // Lets every waiting and later Apply through.
  void Open() KELBO_EXCLUDES(mu_);

  // Waits until the gate is open, then forwards.
  Result<void> Apply(const std::vector<Op>& ops) override KELBO_EXCLUDES(mu_);

  Result<CounterMap> Counters() override { return inner_.Counters(); }
  Result<bool> Exists() override { return inner_.Exists(); }
  Result<std::vector<std::string>> Init(const Spec& spec) override { return inner_.Init(spec); }
  Result<void> Offenders(OffenderMap* out) override { return inner_.Offenders(out); }
  Result<void> Remove() override { return inner_.Remove(); }
  Result<void> SetOpenPorts(const std::vector<int>& ports) override { return inner_.SetOpenPorts(ports); }
  Result<void> SetStatic(const std::string& name, const std::vector<ipx::Prefix>& prefixes) override {
    return inner_.SetStatic(name, prefixes);
  }
  void StopBy(std::chrono::steady_clock::time_point deadline) override { inner_.StopBy(deadline); }

 private:
  Backend& inner_;
  sync::Mutex mu_;
  sync::CondVar opened_;
  bool open_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::fw

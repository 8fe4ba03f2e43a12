// Access for tests and benchmarks to the engine's state-file steps: the
// snapshot under the engine lock and the write after it. Not for other code.
#pragma once

#include <optional>

#include "engine/engine.h"

namespace kelbo::engine {

struct StateProbe {
  static std::optional<StateFile> Snapshot(Engine& e) {
    sync::MutexLock lock(e.mu_);
    return e.SnapshotLocked();
  }
  static Result<void> Write(Engine& e, const std::optional<StateFile>& s) { return e.WriteState(s); }
};

}  // namespace kelbo::engine

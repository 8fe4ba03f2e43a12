/*
 * Each operation here except Remove reads the flag once on entry, then either forwards to the
 * inner backend or answers in its place, so a flag change midway cannot split one call between the
 * two behaviours.
 */
#include "fw/switch.h"

#include <utility>

namespace kelbo::fw {

Switch::Switch(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

Result<void> Switch::Apply(const std::vector<Op>& ops) {
  if (Off()) return Ok();
  return inner_->Apply(ops);
}

Result<void> Switch::SetOpenPorts(const std::vector<int>& ports) {
  if (Off()) return Ok();
  return inner_->SetOpenPorts(ports);
}

Result<void> Switch::SetStatic(const std::string& name,
                               const std::vector<ipx::Prefix>& prefixes) {
  if (Off()) return Ok();
  return inner_->SetStatic(name, prefixes);
}

Result<CounterMap> Switch::Counters() {
  if (Off()) return CounterMap{};
  return inner_->Counters();
}

Result<void> Switch::Offenders(OffenderMap* out) {
  if (Off()) {
    // Drops whatever the caller left in the map, so old offenders cannot pass for a fresh reading.
    out->clear();
    return Ok();
  }
  return inner_->Offenders(out);
}

Result<bool> Switch::Exists() {
  if (Off()) return true;
  return inner_->Exists();
}

Result<std::vector<std::string>> Switch::Init(const Spec& spec) {
  if (!Off()) return inner_->Init(spec);
  // The spec is not used here; a failed removal is reported because the table may still stand.
  if (auto r = inner_->Remove(); !r) return Fail(r.error());
  return std::vector<std::string>{};
}

Result<void> Switch::Remove() { return inner_->Remove(); }

}  // namespace kelbo::fw

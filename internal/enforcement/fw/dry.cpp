/*
 * Keeps the firewall state in maps under one mutex, so calls work on memory instead of a kernel
 * table. Init swaps in the static lists and ports, then sends the Spec's elements through Apply,
 * the same path later changes take. Apply recognises a timed list by its key in entries_, so the
 * three keys must be there whenever the lock is free. AddOffender fills a queue that Offenders
 * hands over and empties.
 */
#include "fw/dry.h"
#include "msg/msg.h"

#include <utility>

namespace kelbo::fw {

Dry::Dry() { ResetEntriesLocked(); }

void Dry::ResetEntriesLocked() {
  entries_.clear();
  // operator[] creates the key with an empty map; without these keys Apply would refuse the list
  // as unknown.
  entries_["block"];
  entries_["grey"];
  entries_["passed"];
}

Result<std::vector<std::string>> Dry::Init(const Spec& spec) {
  {
    // The inner scope ends the lock before Apply, which takes mu_ itself.
    sync::MutexLock lock(mu_);
    spec_ = spec;
    static_ = spec.Static;
    ResetEntriesLocked();
    open_ports_ = spec.Net ? spec.Net->OpenPorts : std::vector<int>{};
    gone_ = false;
    ++inits_;
  }
  // Loaded like any later change, as the kernel would see them.
  if (auto r = Apply(spec.Entries); !r) return Fail(r.error());
  return std::vector<std::string>{};
}

Result<void> Dry::Apply(const std::vector<Op>& ops) {
  sync::MutexLock lock(mu_);
  ++calls_;
  std::vector<Error> errors;
  // One reading of the clock serves the whole call, so additions with equal TTL get equal expiry.
  const timex::Time now = timex::Time::Now();
  for (const Op& op : ops) {
    auto list = entries_.find(op.List);
    if (list == entries_.end()) {
      errors.push_back(Error(msg::F(msg::kNepoznataLista, op.List)));
      continue;
    }
    if (op.Del) {
      list->second.erase(op.Prefix);
      continue;
    }
    timex::Time expiry;
    if (op.TTL > std::chrono::nanoseconds::zero()) expiry = now.Add(op.TTL);
    // A plain insert would keep the old expiry of a prefix already present.
    list->second.insert_or_assign(op.Prefix, expiry);
  }
  if (!errors.empty()) return Fail(errs::Join(std::move(errors)));
  return Ok();
}

Result<void> Dry::SetStatic(const std::string& name,
                            const std::vector<ipx::Prefix>& prefixes) {
  sync::MutexLock lock(mu_);
  static_[name] = prefixes;
  return Ok();
}

Result<void> Dry::SetOpenPorts(const std::vector<int>& ports) {
  sync::MutexLock lock(mu_);
  open_ports_ = ports;
  return Ok();
}

Result<bool> Dry::Exists() {
  sync::MutexLock lock(mu_);
  return !gone_;
}

Result<void> Dry::Offenders(OffenderMap* out) {
  sync::MutexLock lock(mu_);
  *out = std::move(offenders_);
  // A moved-from container is valid but not promised to be empty, hence the explicit clear.
  offenders_.clear();
  return Ok();
}

Result<CounterMap> Dry::Counters() { return CounterMap{}; }

Result<void> Dry::Remove() { return Ok(); }

void Dry::Wipe() {
  sync::MutexLock lock(mu_);
  gone_ = true;
  static_.clear();
  ResetEntriesLocked();
}

void Dry::AddOffender(const std::string& list, const ipx::Addr& addr) {
  sync::MutexLock lock(mu_);
  offenders_[list].push_back(addr);
}

bool Dry::Has(const std::string& list, const ipx::Prefix& prefix) const {
  sync::MutexLock lock(mu_);
  auto it = entries_.find(list);
  return it != entries_.end() && it->second.contains(prefix);
}

std::vector<ipx::Prefix> Dry::StaticList(const std::string& name) const {
  sync::MutexLock lock(mu_);
  auto it = static_.find(name);
  if (it == static_.end()) return {};
  return it->second;
}

std::map<std::string, Dry::Elements> Dry::entries() const {
  sync::MutexLock lock(mu_);
  return entries_;
}

std::vector<int> Dry::open_ports() const {
  sync::MutexLock lock(mu_);
  return open_ports_;
}

Spec Dry::spec() const {
  sync::MutexLock lock(mu_);
  return spec_;
}

int64_t Dry::inits() const {
  sync::MutexLock lock(mu_);
  return inits_;
}

int64_t Dry::calls() const {
  sync::MutexLock lock(mu_);
  return calls_;
}

}  // namespace kelbo::fw

#include "logwatch/watchers.h"

#include "logwatch/journal.h"

namespace kelbo::logwatch {
namespace {

// A file's watcher goes on where the last one of the same file and source
// stopped; the journal's place is no place in the file.
std::string PositionKey(const Watcher& w) {
  return w.Path + (w.From == Source::kJournal ? "\njournal" : "\nfile");
}

}  // namespace

Watchers::Watchers(Options options) : opts_(std::move(options)) {}

Watchers::~Watchers() { Stop(); }

Result<void> Watchers::Start(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  StopLocked();
  StartLocked(cfg);
  return Ok();
}

void Watchers::Reload(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  // The old watchers end before the new ones start: a file is never read by
  // two at once. Each new one goes on where the old one of its file
  // stopped, so no line written meanwhile is missed or read twice.
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();  // joins
  std::map<std::string, Watcher::Position> positions;
  for (const std::unique_ptr<Watcher>& w : watchers_) {
    if (w->Stopped()) positions.emplace(PositionKey(*w), *w->Stopped());
  }
  watchers_.clear();
  StartLocked(cfg, std::move(positions));
}

void Watchers::Stop() {
  sync::MutexLock lock(mu_);
  StopLocked();
}

void Watchers::StartLocked(const config::Config& cfg, std::map<std::string, Watcher::Position> positions) {
  const bool journald = JournaldRuns();
  watchers_ = Group(Compile(cfg, &totals_), cfg, opts_.reporter.get(), opts_.log, journald);
  for (std::unique_ptr<Watcher>& w : watchers_) {
    w->Poll = opts_.poll;
    if (auto it = positions.find(PositionKey(*w)); it != positions.end()) {
      w->Resume = std::move(it->second);
    } else if (!w->FromStart) {
      // The end as of now, not of the thread's first open: the daemon
      // answers once Start returns, and what is written after that counts.
      w->Resume = w->End();
    }
    Watcher* raw = w.get();
    threads_.emplace_back([raw](std::stop_token st) { raw->Run(st); });
  }
}

void Watchers::StopLocked() {
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();  // joins
  watchers_.clear();
}

void Watchers::Status(const config::Config&, service::StatusMembers& out) const {
  std::optional<std::vector<RuleStat>> rules = Status();
  out.push_back({"log_rules", rules ? control::Value(std::move(*rules)) : control::Value()});
}

std::optional<std::vector<RuleStat>> Watchers::Status() const {
  sync::MutexLock lock(mu_);
  if (watchers_.empty()) return std::nullopt;
  std::vector<RuleStat> out;
  for (const std::unique_ptr<Watcher>& w : watchers_) {
    for (const RulePtr& r : w->Rules) {
      out.push_back({.name = r->Cfg.name,
                     .file = w->Path,
                     .matches = r->Matches(),
                     .hits = r->Hits(),
                     .tracked = r->Tracked(),
                     .evicted_keys = r->Evicted(),
                     .source = w->From == Source::kJournal ? "journal" : "file",
                     .warning = w->Warning()});
    }
  }
  return out;
}

}  // namespace kelbo::logwatch

#include "logwatch/watchers.h"

#include <sys/stat.h>

#include <map>

namespace kelbo::logwatch {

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
  // two at once. The new ones go on where the old ones stopped, so lines
  // written in between are not lost.
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();  // joins
  std::map<std::string, Watcher::Position> ended;
  for (const std::unique_ptr<Watcher>& w : watchers_) ended[w->Path] = w->Ended;
  watchers_.clear();
  StartLocked(cfg, ended);
}

void Watchers::Stop() {
  sync::MutexLock lock(mu_);
  StopLocked();
}

void Watchers::StartLocked(const config::Config& cfg, const std::map<std::string, Watcher::Position>& resume) {
  watchers_ = Group(Compile(cfg, &totals_), cfg, opts_.reporter.get(), opts_.log);
  for (std::unique_ptr<Watcher>& w : watchers_) {
    w->Poll = opts_.poll;
    if (auto it = resume.find(w->Path); it != resume.end() && it->second.off >= 0) {
      w->ResumeAt = it->second;
    } else if (struct stat st{}; stat(w->Path.c_str(), &st) == 0) {
      // The file's end now, not when the thread gets to open it: a line
      // written once the daemon answers is read.
      w->ResumeAt = {.dev = st.st_dev, .ino = st.st_ino, .off = st.st_size};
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

std::optional<std::vector<RuleStat>> Watchers::Status() const {
  sync::MutexLock lock(mu_);
  if (watchers_.empty()) return std::nullopt;
  std::vector<RuleStat> out;
  for (const std::unique_ptr<Watcher>& w : watchers_) {
    for (const RulePtr& r : w->Rules) {
      out.push_back({.name = r->Cfg.name, .file = w->Path, .matches = r->Matches(), .hits = r->Hits()});
    }
  }
  return out;
}

}  // namespace kelbo::logwatch

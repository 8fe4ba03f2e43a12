/*
 * Compiles the configured log rules, groups them into watchers and feeds each watcher the last
 * lines of its source, the journal or a file. Firings go to a collector that keeps example
 * addresses per rule, while match counts stay with the rules themselves. For each source the lines
 * have to be fed first, because the warning, the counts and the examples written after it are
 * results of that feeding. The report grows in the caller's string as each source is finished.
 */
#include "probe/probe.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/load.h"
#include "files/files.h"
#include "logwatch/journal.h"
#include "ipx/addr.h"
#include "logwatch/logwatch.h"
#include "logx/log.h"
#include "report/report.h"

namespace kelbo::probe {
namespace {

// Per rule the example addresses, one per distinct subject, in the order in
// which the subjects first fired.
class Collector : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    // The key uses the subject but the stored text is the address, so two addresses under one
    // subject leave only the first as an example.
    std::string key = ev.rule + "|" + ipx::String(ev.subject);
    if (!seen_.insert(std::move(key)).second) return;
    by_rule_[ev.rule].push_back(ev.addr.String());
  }
  const std::vector<std::string>* Examples(const std::string& rule) const {
    auto it = by_rule_.find(rule);
    // Null stands for a rule that has not fired; a list found here holds at least one address.
    return it == by_rule_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> by_rule_;
  std::set<std::string> seen_;
};

}  // namespace

Result<void> Run(const std::string& cfg_path, int64_t lines, std::string* out) {
  Result<config::Config> cfg = config::Load(cfg_path);
  if (!cfg) return Fail(cfg.error());
  Collector col;
  // The sink discards its text, so what the watchers log does not mix with the report.
  logx::Logger quiet([](std::string_view) {}, logx::Level::kError);
  std::vector<logwatch::RulePtr> rules = logwatch::Compile(*cfg);
  // The watchers get the addresses of col and quiet, which are declared earlier and so are
  // destroyed after them.
  std::vector<std::unique_ptr<logwatch::Watcher>> watchers =
      logwatch::Group(rules, *cfg, &col, &quiet, logwatch::JournaldRuns());
  // Every line at one instant: a subject fires when its weighted count among
  // the lines read exceeds the limit.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const std::unique_ptr<logwatch::Watcher>& w : watchers) {
    size_t read = 0;
    if (w->From == logwatch::Source::kJournal) {
      // The daemon reads the journal in place of this file: its last
      // believed entries, as the file would hold them.
      Result<logwatch::Journal> j = logwatch::Journal::Open(w->Uids());
      if (!j) {
        *out += fmt::format("{} (journal): {}\n\n", w->Path, j.error().message());
        // An unreadable source loses only its own section: its rules are not listed and the next
        // watcher is taken.
        continue;
      }
      std::vector<logwatch::JournalLine> got = j->Tail(lines, logwatch::kMaxLine);
      for (const logwatch::JournalLine& l : got) w->Line(l.line, now, l.uid);
      read = got.size();
      *out += fmt::format("{} (journal, {} linija)\n", w->Path, read);
    } else {
      Result<std::vector<std::string>> got = logwatch::TailLines(w->Path, lines);
      if (!got) {
        *out += fmt::format("{}: {}\n\n", w->Path, files::Reason(got.error(), w->Path));
        continue;
      }
      for (const std::string& l : *got) w->Line(l, now);
      read = got->size();
      *out += fmt::format("{} ({} linija)\n", w->Path, read);
    }
    if (std::string warning = w->Warning(); !warning.empty()) *out += fmt::format("  UPOZORENJE: {}\n", warning);
    for (const logwatch::RulePtr& r : w->Rules) {
      *out += fmt::format("  {:<22} pogodaka {:<6}", r->Cfg.name, r->Matches());
      if (const std::vector<std::string>* ex = col.Examples(r->Cfg.name)) {
        // At most three examples are printed beside the full count: with 5 addresses the text says
        // 5 and names the first 3, with 2 it names both.
        std::vector<std::string> first(ex->begin(), ex->begin() + static_cast<long>(std::min<size_t>(3, ex->size())));
        *out += fmt::format(" bi okinulo za {} adresa (npr. {})", ex->size(), fmt::join(first, ", "));
      }
      *out += "\n";
      if (r->Matches() == 0) {
        *out += "      nijedna linija ne odgovara — proveri format loga ili da li se servis koristi\n";
      }
    }
    *out += "\n";
  }
  *out += "Napomena: probe gleda samo poslednje linije i ne uzima u obzir vreme između njih.\n";
  return Ok();
}

}  // namespace kelbo::probe

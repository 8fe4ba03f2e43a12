/*
 * Reports what ModSecurity has logged lately, read from the web server's error logs named by the
 * configuration. Matching lines are parsed and handed to a collector, which delivers transactions
 * through a callback into txs; the totals and tables are computed from these after the flush. The
 * report is gathered in one string and written at the end, so an early error return prints
 * nothing.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "config/load.h"
#include "logwatch/logwatch.h"
#include "quote/quote.h"
#include "tabw/writer.h"
#include "waf/collector.h"
#include "waf/logline.h"
#include "waf/waf.h"
#include "wafcli/wafcli.h"
#include "msg/msg.h"

namespace kelbo::wafcli {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The first n bytes of text, backed off to a UTF-8 character boundary,
// followed by tail when it was longer.
std::string Cut(std::string_view text, size_t n, std::string_view tail) {
  if (text.size() <= n) return std::string(text);
  // Continuation bytes have the form 10xxxxxx, so stepping back over them lands on the start of a
  // character. With "ab…c" and n = 3, byte 3 is inside the ellipsis, and the cut moves back to 2,
  // giving "ab" and the tail.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return std::string(text.substr(0, i)) + std::string(tail);
}

// Joins the first n rule ids with spaces and marks the rest with an ellipsis: seven hits with n =
// 5 print five ids and "…".
std::string HitIDs(const std::vector<waf::Hit>& hits, size_t n) {
  std::string out;
  for (size_t i = 0; i < hits.size() && i < n; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(hits[i].ID);
  }
  if (hits.size() > n) out += "…";
  return out;
}

}  // namespace

Result<void> WafProbe(const std::string& cfg_path, int64_t count, std::FILE* out) {
  Result<config::Config> cfg = config::Load(cfg_path);
  if (!cfg) return Fail(cfg.error());
  const waf::Server server = waf::WAFServer(*cfg);
  if (server.error_logs.empty()) return Error("error log web servera nije pronađen; podesi waf.error_logs");

  // Declared before the collector because the callback holds a reference to it.
  std::vector<waf::Tx> txs;
  waf::Collector coll(std::chrono::seconds(3), [&txs](const waf::Tx& tx) { txs.push_back(tx); });
  const timex::Time now = timex::Time::Now();
  uint64_t modsec = 0, recognised = 0;
  std::string sample;
  bool have_sample = false;
  std::string text;
  waf::LogLine parsed;
  for (const std::string& path : server.error_logs) {
    Result<std::vector<std::string>> lines = logwatch::TailLines(path, count);
    if (!lines) {
      // A log that cannot be read becomes a line in the report; the other logs are still read and
      // the probe succeeds.
      text += fmt::format("{}: {}\n", quote::Escape(path), quote::Escape(lines.error().message()));
      continue;
    }
    struct stat st;
    const bool cut = ::stat(path.c_str(), &st) == 0 && st.st_size > logwatch::kTailBytes;
    // Both conditions are needed: a small file may simply have fewer lines than asked, and a large
    // one may still supply the full count.
    if (cut && static_cast<int64_t>(lines->size()) < count) {
      // The tail reads only the file's last bytes: fewer lines than asked
      // is that limit, not the file's start.
      text += fmt::format("{}: {} linija (traženo {}; pročitano je samo poslednjih {} MiB fajla)\n",
                          quote::Escape(path), lines->size(), count, logwatch::kTailBytes >> 20);
    } else {
      text += fmt::format("{}: {} linija\n", quote::Escape(path), lines->size());
    }
    for (const std::string& line : *lines) {
      if (!Contains(line, "ModSecurity") && !Contains(line, "MODSEC")) continue;
      // Counted before parsing, so the gap between modsec and recognised shows how many lines were
      // not understood.
      ++modsec;
      if (waf::ParseLine(line, &parsed)) {
        // Lines are added with the time of the probe, not the time written in the log.
        coll.Add(now, parsed);
        ++recognised;
      } else if (!have_sample && Contains(line, "[id \"")) {
        sample = line;
        have_sample = true;
      }
    }
  }
  // Must come before txs is read. The time passed is an hour past that of the lines, far beyond
  // the collector's three seconds.
  coll.Flush(now.Add(std::chrono::hours(1)));

  text += fmt::format("ModSecurity linija: {}, prepoznato: {}, zahteva: {}\n\n", modsec, recognised, txs.size());
  if (have_sample) {
    text += fmt::format(
        "UPOZORENJE: ima linija sa pravilom koje kelbo ne prepoznaje (format loga je drugačiji od očekivanog); "
        "primer:\n  {}\n\n",
        quote::Escape(Cut(sample, 400, "...")));
  }
  std::map<std::string, uint64_t> outcomes;
  std::map<int64_t, uint64_t> hits;
  for (const waf::Tx& tx : txs) {
    ++outcomes[tx.Outcome];
    for (const waf::Hit& h : tx.Hits) ++hits[h.ID];
  }
  // Indexing the map creates a zero for an outcome that never occurred, so all three numbers are
  // printed.
  text += fmt::format("blokirano {}, bi blokiralo {}, upozorenja {}\n", outcomes["blocked"], outcomes["detected"],
                      outcomes["warning"]);

  std::string table;
  std::vector<std::pair<int64_t, uint64_t>> kv(hits.begin(), hits.end());
  // The pairs arrive in ascending id order from the map, and the stable sort keeps that order
  // among rules with equal counts.
  std::stable_sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (kv.size() > 15) kv.resize(15);
  if (!kv.empty()) {
    table += "\nPRAVILO\tPUTA\n";
    for (const auto& [id, n] : kv) table += fmt::format("{}\t{}\n", id, n);
  }
  int shown = 0;
  // Goes backwards from the last transaction collected. Warnings are skipped without using up one
  // of the ten rows, and the heading appears only if there is a first row.
  for (auto it = txs.rbegin(); it != txs.rend() && shown < 10; ++it) {
    if (it->Outcome == "warning") continue;
    if (shown++ == 0) table += "\nISHOD\tADRESA\tSAJT\tURI\tSKOR\tPRAVILA\n";
    // Host and URI come from requests and are escaped for the terminal. The URI is cut first, so
    // an escape sequence is never split, though the escaped text may exceed 50 bytes.
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", it->Outcome == "blocked" ? std::string_view("blokirano") : msg::kBiBlokiralo,
                         it->Client.String(), quote::Escape(it->Host), quote::Escape(Cut(it->URI, 50, "…")), it->Score,
                         HitIDs(it->Hits, 5));
  }
  std::string aligned;
  tabw::Writer w(&aligned);
  w.Write(table);
  w.Flush();
  text += aligned;
  std::fwrite(text.data(), 1, text.size(), out);
  return Ok();
}

}  // namespace kelbo::wafcli

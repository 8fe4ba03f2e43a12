/*
 * Turns the counters of a statistics store into the report's labelled rows and graph series.
 * StatsReport drives it: it copies the store's start and coverage, then builds rows through Row,
 * which adds some counters and subtracts those marked with a leading "-". Fixed tables supply the
 * labels, and RuleLabel searches three of them to name a rule. Nothing here keeps state between
 * calls except tables that do not change, so each report reflects what the store returns at that
 * moment.
 */
#include "daystats/report.h"

#include <array>
#include <utility>

namespace kelbo::daystats {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

// RuleLabel searches this table first, so a name also present in a later table would get its label
// from here.
constexpr std::array kHTTPRules = {
    Label{"http_flood", "Previše zahteva sa jedne adrese (zamena za mod_evasive)"},
    Label{"http_burst", "Kratak nalet: desetine zahteva u sekundi"},
    Label{"page_hammer", "Isti URL iznova i iznova"},
    Label{"wp_login", "Pogađanje lozinke na WordPress prijavi"},
    Label{"xmlrpc", "Napadi preko WordPress xmlrpc.php"},
    Label{"scan_404", "Skeneri: mnogo 404 odgovora"},
    Label{"probe_sensitive", "Traženje .env, .git i sličnih fajlova"},
    Label{"auth_401", "Pogađanje lozinke za zaštićene direktorijume"},
};

constexpr std::array kLogRules = {
    Label{"ssh", "SSH"},
    Label{"smtp_auth", "Slanje pošte (SMTP, Exim)"},
    Label{"imap_pop3", "Prijem pošte (IMAP/POP3, Dovecot)"},
    Label{"ftp", "FTP (Pure-FTPd)"},
    Label{"cpanel_login", "cPanel, WHM i Webmail"},
};

constexpr std::array kOtherRules = {
    Label{"net_syn", "SYN flood"},
    Label{"net_conn", "Previše istovremenih konekcija"},
    Label{"net_scan", "Skeniranje portova"},
    Label{"waf", "WAF: ponovljeni napadi"},
    Label{"web_login", "Pogađanje lozinke za kelbo"},
    Label{"challenge_flood", "Napad na stranicu za proveru"},
    Label{"ručno", "Ručno"},
};

// The views point at string literals and own nothing, so text built at run time must not be put in
// them. The counters are strings because Row takes a vector of strings.
struct MainRow {
  std::string_view key, label, hint;
  std::vector<std::string> counters;
};

// Built once, on the first call. The block and grey rows subtract the manual and shared counters
// because those have rows of their own: with 10 under "a:block", 2 manual and 3 shared, the first
// row shows 5.
const std::vector<MainRow>& MainRows() {
  static const std::vector<MainRow> rows = {
      {"block", "Blokirane adrese", "automatske blokade u firewall-u", {"a:block", "-s:manual:block", "-s:shared:block"}},
      {"grey", "Greylist (captcha)", "adresa na sajtu dobija stranicu za proveru",
       {"a:grey", "-s:manual:grey", "-s:shared:grey"}},
      {"log", "Bi blokirao (samo beleži)", "odluke u režimu „samo beleži“ i iza proxy-ja", {"a:log:block", "a:log:grey"}},
      {"manual", "Ručne blokade", "", {"s:manual:block", "s:manual:grey"}},
      {"shared", "Sa drugih servera", "", {"s:shared:*"}},
      {"passed", "Prošli proveru (captcha)", "ljudi koji su rešili stranicu i prošli", {"a:prošao proveru"}},
      {"waf_blocked", "WAF: blokirani zahtevi", "", {"waf:blocked"}},
      {"waf_detected", "WAF: bi blokirao", "WAF u režimu „samo beleži“", {"waf:detected"}},
      {"exempt", "Izuzeto", "allow lista, adrese servera, provereni botovi pretraživača", {"a:izuzeto"}},
  };
  return rows;
}

// The order here is the order of the by_source rows. Each key is also part of a counter name:
// "http" is queried as "s:http:*", so changing a key changes what is counted.
constexpr std::array kSources = {
    Label{"http", "Sajtovi (HTTP pravila)"},
    Label{"log", "Prijave (SSH, mail, FTP, panel)"},
    Label{"waf", "WAF (ponovljeni napadi)"},
    Label{"net", "Mreža (flood, skeniranje portova)"},
    Label{"challenge", "Napadi na stranicu za proveru"},
    Label{"web", "Prijava u kelbo interfejs"},
    Label{"manual", "Ručno"},
    Label{"shared", "Sa drugih servera"},
};

// Each group repeats the counters of a main row (block, grey, log, waf_blocked, waf_detected), so
// a change to one belongs in the other too. The order must match the names in StatsReport's series
// list. Entries with "-" go to the store as they are, without passing through Row.
const std::vector<Group>& SeriesGroups() {
  static const std::vector<Group> groups = {
      {"a:block", "-s:manual:block", "-s:shared:block"},
      {"a:grey", "-s:manual:grey", "-s:shared:grey"},
      {"a:log:block", "a:log:grey"},
      {"waf:blocked"},
      {"waf:detected"},
  };
  return groups;
}

// Compares names byte for byte and returns a pointer into the table, or null when the name is
// absent. The pointer stays valid because the tables have static storage.
template <size_t N>
const std::string_view* Find(const std::array<Label, N>& table, std::string_view name) {
  for (const Label& l : table) {
    if (l.first == name) return &l.second;
  }
  return nullptr;
}

}  // namespace

// Splits the counters by sign, asks the store for each side separately and subtracts period by
// period. The store is asked a second time only when something is to be subtracted.
StatRow Row(const Store& store, std::string_view key, std::string_view label, std::string_view hint,
            const std::vector<std::string>& counters) {
  Group plus, minus;
  for (const std::string& c : counters) {
    if (c.starts_with("-")) {
      minus.push_back(c.substr(1));
    } else {
      plus.push_back(c);
    }
  }
  const std::array<uint64_t, 5> values = store.Sum(plus);
  const std::array<uint64_t, 3> prev = store.Prev(plus);
  StatRow row{std::string(key), std::string(label), std::string(hint), {values.begin(), values.end()},
              {prev.begin(), prev.end()}};
  if (!minus.empty()) {
    const std::array<uint64_t, 5> less = store.Sum(minus);
    const std::array<uint64_t, 3> less_prev = store.Prev(minus);
    // The values are unsigned, so the difference stops at zero: 3 less 5 gives 0 here, where a
    // bare subtraction would wrap to a huge number.
    for (size_t i = 0; i < less.size(); ++i) row.values[i] = row.values[i] > less[i] ? row.values[i] - less[i] : 0;
    for (size_t i = 0; i < less_prev.size(); ++i) {
      row.prev[i] = row.prev[i] > less_prev[i] ? row.prev[i] - less_prev[i] : 0;
    }
  }
  return row;
}

StatsData StatsReport(const Store& store) {
  StatsData r;
  r.since = store.Since();
  const std::array<bool, 3> covered = store.Covered();
  r.covered.assign(covered.begin(), covered.end());
  // These names follow the order of the values in each row. Index 4 is therefore the 30 days,
  // which the checks below rely on.
  r.periods = {"24 h", "Danas", "Juče", "7 dana", "30 dana"};
  for (const MainRow& m : MainRows()) r.main.push_back(Row(store, m.key, m.label, m.hint, m.counters));
  // The row appears only if the counter moved within the 30 days, so an undisturbed firewall adds
  // no line of zeros.
  if (store.Sum({"a:vraćeno"})[4] > 0) {
    r.main.push_back(Row(store, "healed", "Firewall tabela vraćena", "neko je obrisao kelbo pravila (CSF, restart nftables)",
                         {"a:vraćeno"}));
  }
  for (const auto& [key, label] : kSources) {
    StatRow row = Row(store, key, label, "", {"s:" + std::string(key) + ":*"});
    // Only the 30-day value decides: a source with nothing today but one hit last week keeps its
    // row. When no source has hits, by_source stays unset instead of becoming an empty list.
    if (row.values[4] == 0) continue;
    if (!r.by_source) r.by_source.emplace();
    r.by_source->push_back(std::move(row));
  }
  // The names come back without "r:", which is put back to query the row's counter. With no names,
  // rules stays unset.
  for (const std::string& name : store.Top("r:", 8)) {
    if (!r.rules) r.rules.emplace();
    r.rules->push_back(Row(store, name, RuleLabel(name), "", {"r:" + name}));
  }
  // One name for each group of SeriesGroups, in the same order; a mismatch would put a graph under
  // the wrong name.
  r.series = {"Blokirano", "Greylist", "Samo zabeleženo", "WAF blokirao", "WAF bi blokirao"};
  r.hourly = store.Hourly(SeriesGroups());
  r.daily = store.Series(30, SeriesGroups());
  return r;
}

// A name found in no table is split at its first slash and the rest is looked up again: "srv1/ssh"
// becomes "SSH (server srv1)". A name without a slash is returned unchanged, so a new rule still
// shows under its own name.
std::string RuleLabel(std::string_view rule) {
  for (const std::string_view* label : {Find(kHTTPRules, rule), Find(kLogRules, rule), Find(kOtherRules, rule)}) {
    if (label != nullptr) return std::string(*label);
  }
  if (const size_t slash = rule.find('/'); slash != std::string_view::npos) {
    return RuleLabel(rule.substr(slash + 1)) + " (server " + std::string(rule.substr(0, slash)) + ")";
  }
  return std::string(rule);
}

}  // namespace kelbo::daystats

/*
 * Turns the counters of a Store into table rows and chart series with display labels. StatsReport
 * walks the constant tables, asks Row for the counts behind each entry and RuleLabel for the names
 * of the most frequent rules. The main rows appear even when they count zero, while source and
 * rule rows depend on what was counted. Nothing is kept between calls: the tables are read-only
 * and the store is queried afresh each time.
 */
#include "daystats/report.h"
#include "msg/msg.h"

#include <array>
#include <utility>

namespace kelbo::daystats {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

// No name stands in two of the three rule tables, so the search order in RuleLabel does not affect
// a label today; a name entered twice would make it matter.
constexpr std::array kHTTPRules = {
    Label{"http_flood", msg::kPreviseZahtevaSaJedne},
    Label{"http_burst", msg::kKratakNaletDesetineZahteva},
    Label{"page_hammer", msg::kIstiURLIznovaI},
    Label{"wp_login", msg::kPogadjanjeLozinkeNaWordPress},
    Label{"xmlrpc", msg::kNapadiPrekoWordPressXmlrpc},
    Label{"scan_404", msg::kSkeneriMnogo404Odgovora},
    Label{"probe_sensitive", msg::kTrazenjeEnvGitI},
    Label{"auth_401", msg::kPogadjanjeLozinkeZaZasticene},
};

constexpr std::array kLogRules = {
    Label{"ssh", "SSH"},
    Label{"smtp_auth", msg::kSlanjePosteSMTPExim},
    Label{"imap_pop3", msg::kPrijemPosteIMAPPOP3},
    Label{"ftp", msg::kFTPPureFTPd},
    Label{"cpanel_login", msg::kCPanelWHMIWebmail},
};

constexpr std::array kOtherRules = {
    Label{"net_syn", "SYN flood"},
    Label{"net_conn", msg::kPreviseIstovremenihKonekcija},
    Label{"net_scan", msg::kSkeniranjePortova},
    Label{"waf", msg::kWAFPravilo},
    Label{"web_login", msg::kPogadjanjeLozinkeZaKelbo},
    Label{"challenge_flood", msg::kNapadNaStranicuZa},
    Label{"ručno", msg::kRucno},
};

// The views must refer to text that outlives the static rows, such as literals; a view of a
// temporary string would dangle after the first call.
struct MainRow {
  std::string_view key, label, hint;
  std::vector<std::string> counters;
};

// Subtracted patterns keep the rows apart: Event counts a manual block under both a:block and
// s:manual:block, so the "block" row takes it off and the "manual" row shows it.
const std::vector<MainRow>& MainRows() {
  static const std::vector<MainRow> rows = {
      {"block", msg::kBlokiraneAdrese, msg::kAutomatskeBlokadeUFirewall, {"a:block", "-s:manual:block", "-s:shared:block"}},
      {"grey", msg::kGreylistCaptcha, msg::kAdresaNaSajtuDobija,
       {"a:grey", "-s:manual:grey", "-s:shared:grey"}},
      {"log", msg::kBiBlokiraoSamoBelezi, msg::kOdlukeURezimuSamo, {"a:log:block", "a:log:grey"}},
      {"manual", msg::kRucneBlokade, "", {"s:manual:block"}},
      {"shared", msg::kSaDrugihServera, "", {"s:shared:*"}},
      {"passed", msg::kProsliProveruCaptcha, msg::kLjudiKojiSuResili, {"a:passed", "a:prošao proveru"}},
      {"waf_blocked", msg::kWAFBlokiraniZahtevi, "", {"waf:blocked"}},
      {"waf_detected", msg::kWAFBiBlokirao, msg::kWAFURezimuSamo, {"waf:detected"}},
      {"exempt", msg::kIzuzeto, msg::kAllowListaAdreseServera, {"a:exempt", "a:izuzeto"}},
  };
  return rows;
}

constexpr std::array kSources = {
    Label{"http", msg::kSajtoviHTTPPravila},
    Label{"log", msg::kPrijaveSSHMailFTP},
    Label{"waf", msg::kWAFPonovljeniNapadi},
    Label{"net", msg::kMrezaFloodSkeniranjePortova},
    Label{"challenge", msg::kNapadiNaStranicuZa},
    Label{"web", msg::kPrijavaUKelboInterfejs},
    Label{"manual", msg::kRucno},
    Label{"shared", msg::kSaDrugihServera},
};

// The order must match the labels StatsReport puts into series: value i of a chart point belongs
// to label i.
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

// The result points into the constant table itself, so it stays valid after the call; null means
// the name is not there.
template <size_t N>
const std::string_view* Find(const std::array<Label, N>& table, std::string_view name) {
  for (const Label& l : table) {
    if (l.first == name) return &l.second;
  }
  return nullptr;
}

}  // namespace

StatRow Row(const Store& store, std::string_view key, std::string_view label, std::string_view hint,
            const std::vector<std::string>& counters) {
  Group plus, minus;
  // The split is needed because Sum and Prev would look up "-s:manual:block" as a literal key and
  // find nothing.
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
    // With a:block 10, s:manual:block 3 and s:shared:block 2 the row shows 5. The floor at 0
    // matters because plus and minus are read under separate locks: an event counted in between
    // can make the second sum larger, and the unsigned difference would wrap.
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
  r.periods = {std::string(msg::k24H), std::string(msg::kDanas), std::string(msg::kJuce), std::string(msg::k7Dana), std::string(msg::k30Dana)};
  for (const MainRow& m : MainRows()) r.main.push_back(Row(store, m.key, m.label, m.hint, m.counters));
  // Counters saved before the actions had codes keep their words.
  if (store.Sum({"a:healed", "a:vraćeno"})[4] > 0) {
    r.main.push_back(Row(store, "healed", std::string(msg::kFirewallTabelaVracena), std::string(msg::kNekoJeObrisaoKelbo),
                         {"a:healed", "a:vraćeno"}));
  }
  for (const auto& [key, label] : kSources) {
    // For "http" the pattern is "s:http:*", which takes in s:http:block as well as
    // s:http:log:grey.
    StatRow row = Row(store, key, label, "", {"s:" + std::string(key) + ":*"});
    // Index 4 is the 30-day count, so a source that counted only in the earlier periods gets no
    // row.
    if (row.values[4] == 0) continue;
    if (!r.by_source) r.by_source.emplace();
    r.by_source->push_back(std::move(row));
  }
  for (const std::string& name : store.Top("r:", 8)) {
    if (!r.rules) r.rules.emplace();
    // Top returns names without their prefix, so "r:" is put back to form the counter key.
    r.rules->push_back(Row(store, name, RuleLabel(name), "", {"r:" + name}));
  }
  r.series = {std::string(msg::kBlokirano), "Greylist", std::string(msg::kSamoZabelezeno), std::string(msg::kWAFBlokirao), std::string(msg::kWAFBiBlokiraoKratko)};
  r.hourly = store.Hourly(SeriesGroups());
  r.daily = store.Series(30, SeriesGroups());
  return r;
}

std::string RuleLabel(std::string_view rule) {
  for (const std::string_view* label : {Find(kHTTPRules, rule), Find(kLogRules, rule), Find(kOtherRules, rule)}) {
    if (label != nullptr) return std::string(*label);
  }
  // A name such as "node1/ssh" becomes the label of "ssh" combined with "node1". The split is at
  // the first slash, and each recursive call gets a shorter name, so the recursion ends.
  if (const size_t slash = rule.find('/'); slash != std::string_view::npos) {
    return msg::F(msg::kSaServera, RuleLabel(rule.substr(slash + 1)), rule.substr(0, slash));
  }
  return std::string(rule);
}

}  // namespace kelbo::daystats

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <map>
#include <utility>
#include <vector>
#include <set>

#include <boost/url/parse.hpp>

#include "config/config.h"
#include "config/edkey.h"
#include "config/load.h"
#include "ipx/listen.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::config {

namespace {

using quote::Quote;

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiles an expression of the configuration; the error is the
// compiler's own message.
Result<RegexPtr> Compile(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, QuietOptions());
  if (!re->ok()) return Fail(Error(re->error()));
  return RegexPtr(std::move(re));
}

// Whether url is an absolute URL with an authority ("//") and one of the
// schemes, and, for http and https, a host. The scheme is compared as
// written, lower case: the code that fetches the URL tests the same text.
bool URLWithScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  const boost::system::result<boost::urls::url_view> u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return false;
  const std::string_view scheme(u->scheme().data(), u->scheme().size());
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
  return (scheme != "http" && scheme != "https") || !u->encoded_host().empty();
}

bool FullMatch(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool IsAction(const std::string& a) { return a == "grey" || a == "block"; }

int64_t ToNumber(std::string_view digits) {
  int64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

// A scan_ports entry read as a range of ports.
struct PortRange {
  int64_t lo = 0;
  int64_t hi = 0;
};

// Reads a scan_ports entry into *range, or gives its problem. nft would
// refuse ports above 65535 and ranges that run backwards only when the
// table is written, so they are caught here; port 0 names no service and
// is refused as well.
std::string ScanPortProblem(const std::string& entry, PortRange* range) {
  static const RE2 kForm("^[0-9]{1,5}(-[0-9]{1,5})?$", QuietOptions());
  if (!FullMatch(entry, kForm)) return msg::F(msg::kNetworkScanPortsNije, entry);
  std::string_view e = entry;
  size_t dash = e.find('-');
  int64_t lo = ToNumber(e.substr(0, dash));
  int64_t hi = dash == std::string_view::npos ? lo : ToNumber(e.substr(dash + 1));
  if (lo < 1 || lo > 65535 || hi < 1 || hi > 65535) {
    return fmt::format("network.scan_ports: {}: port mora biti između 1 i 65535", Quote(entry));
  }
  if (lo > hi) return fmt::format("network.scan_ports: {}: početak opsega je veći od kraja", Quote(entry));
  *range = PortRange{lo, hi};
  return {};
}

// The entry as nft must be given it: nft reads a number with a leading
// zero as octal ("022" is port 18), so the numbers are written plainly.
std::string PlainPorts(const PortRange& r) {
  return r.lo == r.hi ? std::to_string(r.lo) : fmt::format("{}-{}", r.lo, r.hi);
}

// The entries read so far that nft will take, as it sees them: ranges
// that do not overlap, by their first port, with their text as written.
using PortSet = std::map<int64_t, std::pair<int64_t, std::string>>;

// nft merges an entry given twice into one, but refuses a set whose
// entries overlap otherwise ("conflicting intervals specified"): "20-25"
// with "22", or "20-25" with "25-30"; adjacent ranges are fine. Gives an
// entry of `seen` that `r` overlaps, or nullptr; else enters `r`.
const std::string* Overlapped(const PortRange& r, const std::string& entry, PortSet& seen) {
  auto next = seen.upper_bound(r.hi);
  if (next != seen.begin()) {
    // The ranges in `seen` are disjoint: only the last one starting at or
    // before r.hi can reach r.
    const auto& [lo, value] = *std::prev(next);
    const auto& [hi, text] = value;
    if (lo == r.lo && hi == r.hi) return nullptr;
    if (hi >= r.lo) return &text;
  }
  seen.emplace(r.lo, std::pair(r.hi, entry));
  return nullptr;
}

// The largest burst the kernel takes with a valid rate ("150/second"): it
// refuses a packet limit whose nanoseconds per packet times the burst do
// not fit in 64 bits, and nft sends the burst in 32 bits.
uint64_t MaxBurst(std::string_view rate) {
  constexpr uint64_t kMax32 = 4294967295;
  const size_t slash = rate.find('/');
  const uint64_t n = static_cast<uint64_t>(ToNumber(rate.substr(0, slash)));
  const std::string_view unit = rate.substr(slash + 1);
  const uint64_t seconds = unit == "hour" ? 3600 : unit == "minute" ? 60 : 1;
  const uint64_t per_packet = seconds * 1000000000 / n;
  return std::min<uint64_t>(kMax32, std::numeric_limits<uint64_t>::max() / per_packet);
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The checks shared by HTTP and log rules (name, limit, window, action).
template <typename Rule>
void CheckRuleBasics(const Rule& r, const char* list, std::set<std::string>& names, ProblemList& p) {
  auto add = [&p](Error e) { p.Add(Place::kRules, std::move(e)); };
  if (r.name.empty()) add(errs::Error(msg::F(msg::kPraviloBezImena, list)));
  if (!names.insert(r.name).second) add(errs::Error(msg::F(msg::kImeSePonavlja, list, r.name)));
  if (r.limit < 1) add(errs::Error(msg::F(msg::kLimitMoraBiti1, list, r.name)));
  if (r.window < Duration(std::chrono::seconds(1))) {
    add(errs::Error(msg::F(msg::kWindowMoraBitiBar, list, r.name)));
  }
  if (!IsAction(r.action)) add(errs::Error(msg::F(msg::kActionMoraBitiGreyIli, list, r.name)));
}

}  // namespace

bool ValidRate(std::string_view rate) {
  static const RE2 kRate("^[1-9][0-9]{0,6}/(second|minute|hour)$", QuietOptions());
  return FullMatch(rate, kRate);
}

Result<void> ProblemList::Join() && {
  std::vector<Error> all;
  for (std::vector<Error>& place : at_) {
    for (Error& e : place) all.push_back(std::move(e));
  }
  if (all.empty()) return Ok();
  return Fail(errs::Join(std::move(all)));
}

// --- The sections, in the order of their records ------------------------

void ActionSpec::Validate(std::string_view where, Place at, ProblemList& p) const {
  if (!IsAction(action)) p.Add(at, errs::Error(msg::F(msg::kActionMoraBitiGrey, where)));
}

void AccessLogs::Validate(ProblemList& p) {
  if (mode != "auto" && mode != "on" && mode != "off") {
    p.Add(Place::kAccessLogs, Error(std::string(msg::kAccessLogsModeMora)));
  }
  ExcludeRe = nullptr;
  if (Result<RegexPtr> re = Compile(exclude); re) {
    ExcludeRe = *re;
  } else {
    p.Add(Place::kAccessLogs, errs::Errorf("access_logs.exclude: {}", re.error().message()));
  }
}

void Web::Validate(ProblemList& p) {
  auto add = [&p](Error e) { p.Add(Place::kWeb, std::move(e)); };
  AllowPrefixes.clear();
  for (const std::string& a : allow) {
    if (Result<ipx::Prefix> prefix = ipx::ParsePrefix(a); prefix) {
      AllowPrefixes.push_back(*prefix);
    } else {
      add(errs::Error(msg::F(msg::kWebAllowNijeIPIli, a)));
    }
  }
  if (!listen.empty() && !ipx::ParseListen(listen).has_value()) {
    add(errs::Error(msg::F(msg::kWebListenOcekujemNpr, listen)));
  }
  if (!tls_key.empty() && tls_cert.empty()) add(Error(std::string(msg::kWebTlsKeyBez)));
}

void Challenge::Validate(ProblemList& p) const {
  if (!enabled) return;
  auto add = [&p](Error e) { p.Add(Place::kChallenge, std::move(e)); };
  auto port_ok = [](int64_t port) { return port >= 1 && port <= 65535; };
  if (!port_ok(http_port) || !port_ok(https_port) || http_port == https_port) {
    add(Error(std::string(msg::kChallengeHttpPortI)));
  }
  if (difficulty < 8 || difficulty > 26) add(Error(std::string(msg::kChallengeDifficultyMoraBiti)));
  flood.Validate("challenge.flood", Place::kChallenge, p);
}

void Network::Validate(ProblemList& p) {
  if (!enabled) return;
  auto add = [&p](Error e) { p.Add(Place::kNetwork, std::move(e)); };
  if (!ValidRate(syn_rate) || !ValidRate(scan_rate)) {
    add(Error(std::string(msg::kNetworkSynRateI)));
  }
  if (syn_burst < 1 || scan_burst < 1 || conn_limit < 10) {
    add(Error(std::string(msg::kNetworkSynBurstI)));
  }
  // nft stores "ct count over N" in 32 bits and wraps larger numbers.
  if (conn_limit > 4294967295) add(Error("network.conn_limit najviše 4294967295"));
  auto burst = [&](int64_t value, std::string_view name, const std::string& rate, std::string_view rate_name) {
    if (value < 1) return;
    if (!ValidRate(rate)) {
      if (value > 4294967295) add(errs::Errorf("network.{} najviše 4294967295", name));
      return;
    }
    const uint64_t most = MaxBurst(rate);
    if (static_cast<uint64_t>(value) <= most) return;
    if (most == 4294967295) {
      add(errs::Errorf("network.{} najviše 4294967295", name));
    } else {
      add(errs::Errorf("network.{} najviše {} uz {} {}", name, most, rate_name, Quote(rate)));
    }
  };
  burst(syn_burst, "syn_burst", syn_rate, "syn_rate");
  burst(scan_burst, "scan_burst", scan_rate, "scan_rate");
  PortSet ports;
  for (std::string& entry : scan_ports) {
    PortRange r;
    if (std::string problem = ScanPortProblem(entry, &r); !problem.empty()) {
      add(Error(std::move(problem)));
      continue;
    }
    if (const std::string* earlier = Overlapped(r, entry, ports)) {
      add(errs::Errorf("network.scan_ports: {} se preklapa sa {}", Quote(entry), Quote(*earlier)));
    }
    entry = PlainPorts(r);
  }
  syn.Validate("network.syn", Place::kNetwork, p);
  conn.Validate("network.conn", Place::kNetwork, p);
  scan.Validate("network.scan", Place::kNetwork, p);
}

void ValidateFeeds(std::vector<Feed>& feeds, ProblemList& p) {
  auto add = [&p](Error e) { p.Add(Place::kFeeds, std::move(e)); };
  std::set<std::string> names;
  for (Feed& f : feeds) {
    if (!isOn(f.enabled)) continue;
    if (f.name.empty() || !names.insert(f.name).second) {
      add(errs::Error(msg::F(msg::kFeedsImePraznoIli, f.name)));
    }
    if (!URLWithScheme(f.url, {"https", "http", "file"})) {
      add(errs::Error(msg::F(msg::kFeedsUrlMoraBiti, f.name)));
    }
    if (f.action != "block" && f.action != "grey") {
      add(errs::Error(msg::F(msg::kFeedsActionMoraBiti, f.name)));
    }
    if (f.type == "abuseipdb") {
      if (f.api_key.empty()) add(errs::Error(msg::F(msg::kFeedsAbuseipdbTraziApi, f.name)));
    } else if (!f.type.empty() && f.type != "list") {
      add(errs::Error(msg::F(msg::kFeedsTypeMoraBiti, f.name)));
    }
    if (f.refresh == Duration()) f.refresh = std::chrono::hours(12);
    if (f.refresh < Duration(std::chrono::minutes(30))) {
      add(errs::Error(msg::F(msg::kFeedsRefreshNajmanje30m, f.name)));
    }
  }
}

void Master::Validate(ProblemList& p) const {
  if (url.empty()) return;
  auto add = [&p](Error e) { p.Add(Place::kMaster, std::move(e)); };
  if (!URLWithScheme(url, {"https"})) add(Error(std::string(msg::kMasterUrlMoraBiti)));
  if (node.empty() || key.empty()) {
    add(Error(std::string(msg::kMasterNodeIKey)));
  }
  if (interval < Duration(std::chrono::seconds(5))) add(Error(std::string(msg::kMasterIntervalNajmanje5s)));
}

void WAF::Validate(ProblemList& p) const {
  if (!enabled) return;
  auto add = [&p](Error e) { p.Add(Place::kWAF, std::move(e)); };
  if (engine != "detect" && engine != "block") {
    add(Error(std::string(msg::kWafEngineMoraBitiDetect)));
  }
  if (paranoia < 1 || paranoia > 4) add(Error(std::string(msg::kWafParanoiaMoraBiti)));
  if (inbound_threshold < 1 || outbound_threshold < 1) add(Error(std::string(msg::kWafInboundThresholdI)));
  if (server != "auto" && server != "apache" && server != "nginx" && server != "litespeed") {
    add(Error(std::string(msg::kWafServerMoraBiti)));
  }
  if (!skip_hosts.empty()) {
    if (Result<RegexPtr> re = Compile(skip_hosts); !re) add(errs::Errorf("waf.skip_hosts: {}", re.error().message()));
  }
  if (!config_file.starts_with("/")) add(Error(std::string(msg::kWafConfigFileMora)));
  if (ban.blocked > 0) {
    ActionSpec{ban.action, {}}.Validate("waf.ban", Place::kWAF, p);
    if (ban.window <= Duration()) add(Error(std::string(msg::kWafBanWindowMora)));
  }
}

void Update::Validate(ProblemList& p) {
  KeyProblem.clear();
  auto add = [&p](Error e) { p.Add(Place::kUpdate, std::move(e)); };
  if (!url.empty() && !URLWithScheme(url, {"https", "file"})) {
    add(Error(std::string(msg::kUpdateUrlMoraBiti)));
  }
  if (interval < Duration(std::chrono::minutes(10))) add(Error(std::string(msg::kUpdateIntervalNajmanje10m)));
  // A key is the base64 of a raw Ed25519 public key; anything else would
  // only show up as a refused package at the next installation.
  for (size_t i = 0; i < public_keys.size(); ++i) {
    const std::string& key = public_keys[i];
    std::string raw;
    if (!strs::DecodeBase64(key, raw) || raw.size() != 32) {
      add(Errorf("update.public_keys: {} nije javni Ed25519 ključ (base64 od 32 bajta)", quote::Quote(key)));
    } else if (!UsableEd25519Key(raw)) {
      // A placeholder such as the all-zero key is of small order: one fixed
      // signature verifies for many packages under it. Updates go off; the
      // rest of the configuration stands.
      if (KeyProblem.empty()) {
        KeyProblem = msg::F(msg::kAzuriranjaSuIskljucena,
                            msg::F(msg::kUpdateKljucNijeUpotrebljiv, static_cast<int64_t>(i + 1), key));
      }
    }
  }
}

void Firewall::Validate(ProblemList& p) {
  BackendKind = backend == "dry" ? Backend::kDry : Backend::kNft;
  if (backend != "nft" && backend != "dry") {
    p.Add(Place::kBackend, Error(std::string(msg::kFirewallBackendMoraBiti)));
  }
  if (check_interval < Duration(std::chrono::seconds(1))) {
    p.Add(Place::kCheckInterval, Error(std::string(msg::kFirewallCheckIntervalNajmanje)));
  }
  auto add = [&p](Error e) { p.Add(Place::kFirewallTable, std::move(e)); };
  // nft reads a chain priority as a 32-bit signed number and wraps others.
  if (priority < std::numeric_limits<int32_t>::min() || priority > std::numeric_limits<int32_t>::max()) {
    add(Error("firewall.priority mora biti između -2147483648 i 2147483647"));
  }
  static const RE2 kTable("^[a-zA-Z][a-zA-Z0-9_]{0,30}$", QuietOptions());
  if (!FullMatch(table, kTable)) add(errs::Error(msg::F(msg::kFirewallTableNeispravnoIme, table)));
  for (int64_t port : grey_ports) {
    if (port < 1 || port > 65535) add(errs::Error(msg::F(msg::kFirewallGreyPortsNeispravan, port)));
  }
}

RegexPtr BotVerify::Validate(ProblemList& p) const {
  if (!enabled) return nullptr;
  Result<RegexPtr> re = Compile(user_agent);
  if (re) return *re;
  p.Add(Place::kBotVerify, errs::Errorf("bot_verify.user_agent: {}", re.error().message()));
  return nullptr;
}

void Escalation::Validate() {
  if (multiplier < 1) multiplier = 1;
}

void ValidateHTTPRules(std::vector<HTTPRule>& rules, std::set<std::string>& names, ProblemList& p) {
  auto add = [&p](Error e) { p.Add(Place::kRules, std::move(e)); };
  std::vector<HTTPRule> kept;
  for (HTTPRule& r : rules) {
    if (!isOn(r.enabled)) continue;
    CheckRuleBasics(r, "http_rules", names, p);
    if (r.key != "ip" && r.key != "ip_vhost" && r.key != "ip_uri") {
      add(errs::Error(msg::F(msg::kHttpRulesKeyMora, r.name)));
    }
    r.PathRe = nullptr;
    if (!r.path.empty()) {
      if (Result<RegexPtr> re = Compile(r.path); re) {
        r.PathRe = *re;
      } else {
        add(errs::Errorf("http_rules {}: path: {}", Quote(r.name), re.error().message()));
      }
    }
    r.ExcludeRe = nullptr;
    if (!r.exclude_path.empty()) {
      if (Result<RegexPtr> re = Compile(r.exclude_path); re) {
        r.ExcludeRe = *re;
      } else {
        add(errs::Errorf("http_rules {}: exclude_path: {}", Quote(r.name), re.error().message()));
      }
    }
    r.MethodSet.clear();
    for (const std::string& m : r.methods) r.MethodSet.insert(Upper(m));
    r.StatusSet = std::set<int64_t>(r.status.begin(), r.status.end());
    kept.push_back(std::move(r));
  }
  rules = std::move(kept);
}

void ValidateLogRules(std::vector<LogRule>& rules, std::set<std::string>& names, ProblemList& p) {
  auto add = [&p](Error e) { p.Add(Place::kRules, std::move(e)); };
  std::vector<LogRule> kept;
  for (LogRule& r : rules) {
    if (!isOn(r.enabled)) continue;
    CheckRuleBasics(r, "log_rules", names, p);
    if (r.file.empty()) add(errs::Error(msg::F(msg::kLogRulesNedostajeFile, r.name)));
    if (r.source != "auto" && r.source != "journal" && r.source != "file") {
      add(errs::Error(msg::F(msg::kLogRulesSourceMora, r.name)));
    }
    for (int64_t uid : r.uids) {
      // (uid_t)-1 is no user: it stands for "none" in the kernel's calls.
      if (uid < 0 || uid >= 4294967295) add(errs::Error(msg::F(msg::kLogRulesUidNeispravan, r.name, uid)));
    }
    r.Re = nullptr;
    if (Result<RegexPtr> re = Compile(r.pattern); re) {
      r.Re = *re;
      if (!r.Re->NamedCapturingGroups().contains("ip")) {
        add(errs::Error(msg::F(msg::kLogRulesPatternMora, r.name)));
      }
    } else {
      add(errs::Errorf("log_rules {}: pattern: {}", Quote(r.name), re.error().message()));
    }
    kept.push_back(std::move(r));
  }
  rules = std::move(kept);
}

void Config::ValidateKeys(ProblemList& p) {
  ModeKind = mode == "enforce" ? Mode::kEnforce : Mode::kLog;
  if (mode != "log" && mode != "enforce") {
    p.Add(Place::kMode, errs::Error(msg::F(msg::kModeMoraBitiLog, mode)));
  }

  auto sockets = [&p](Error e) { p.Add(Place::kSockets, std::move(e)); };
  // Two inputs on one path: the later bind removes the earlier socket.
  auto same_socket = [](const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && strs::CleanPath(a) == strs::CleanPath(b);
  };
  if (same_socket(control_socket, http_socket)) sockets(Error("control_socket i http_socket moraju biti različiti"));
  if (same_socket(control_socket, nginx_socket)) sockets(Error("control_socket i nginx_socket moraju biti različiti"));
  if (same_socket(nginx_socket, http_socket)) sockets(Error(std::string(msg::kNginxSocketIHttp)));
  if (ipv6_prefix < 48 || ipv6_prefix > 128) sockets(Error(std::string(msg::kIpv6PrefixMoraBiti)));

  auto allowed = [&p](Error e) { p.Add(Place::kAllow, std::move(e)); };
  AllowPrefixes.clear();
  for (const std::string& a : allow) {
    if (Result<ipx::Prefix> prefix = ipx::ParsePrefix(a); prefix) {
      AllowPrefixes.push_back(*prefix);
    } else {
      allowed(errs::Error(msg::F(msg::kAllowNijeIPIli, a)));
    }
  }
  for (const std::string& file : allow_files) {
    if (Result<void> r = ReadPrefixFile(file, &AllowPrefixes); !r) {
      allowed(errs::Errorf("allow_files: {}", r.error().message()));
    }
  }
  ProxyPrefixes.clear();
  for (const std::string& file : proxy_files) {
    if (Result<void> r = ReadPrefixFile(file, &ProxyPrefixes); !r) {
      allowed(errs::Errorf("proxy_files: {}", r.error().message()));
    }
  }
}

// --- The entry point -------------------------------------------------------

Result<void> Config::Validate() {
  ProblemList p;
  ValidateKeys(p);
  firewall.Validate(p);
  access_logs.Validate(p);
  challenge.Validate(p);
  network.Validate(p);
  ValidateFeeds(feeds, p);
  waf.Validate(p);
  update.Validate(p);
  master.Validate(p);
  web.Validate(p);
  escalation.Validate();
  BotUARe = bot_verify.Validate(p);
  std::set<std::string> rule_names;  // one table for HTTP and log rules
  ValidateHTTPRules(http_rules, rule_names, p);
  ValidateLogRules(log_rules, rule_names, p);
  return std::move(p).Join();
}

}  // namespace kelbo::config

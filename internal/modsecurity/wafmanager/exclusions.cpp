// The runtime exclusions: their file in the state directory, their
// changes through an apply, and the status record.
#include <openssl/rand.h>

#include <fmt/format.h>

#include "files/files.h"
#include "quote/quote.h"
#include "statedir/statedir.h"
#include "wafmanager/manager.h"
#include "msg/msg.h"

namespace kelbo::wafmanager {

namespace {

// The list lives in the state directory under one fixed name, so loading and saving always meet at
// the same file.
std::string ExclusionsPath(const config::Config& cfg) { return statedir::Path(cfg.state_dir, "waf-exclusions.json"); }

// Initialised by position: the order here has to follow the fields of ExclusionRow. Off and Detect
// are neighbours of the same type, so swapping them would still compile.
ExclusionRow RowOf(const waf::Exclusion& e) {
  return {e.ID, e.Host, e.Path, e.Rules, e.Target, e.Off, e.Detect, e.Comment, e.By, e.Created};
}

}  // namespace

Result<std::string> NewID() {
  // Four random bytes become eight lowercase hex digits; 0b ad c0 de gives "0badc0de". Without
  // random bytes the caller gets an error rather than a predictable id.
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return Error("nema slučajnih bajtova za id izuzetka");
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// An empty list encodes as "[]", so removing the last exclusion leaves a file that still decodes
// as a list.
std::string EncodeExclusions(const std::vector<waf::Exclusion>& list) {
  jsonw::Writer w({.indent = true});
  w.BeginArray();
  for (const waf::Exclusion& e : list) waf::ToJson(w, e);
  w.EndArray();
  return w.Take();
}

void Manager::loadExclusions() {
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  if (!cfg) return;  // a daemon record still without configuration
  Result<std::string> text = files::Read(ExclusionsPath(*cfg));
  // With no readable file the list stays as it is and nothing is logged, since no file exists
  // before the first exclusion is saved. Only content that does not decode is reported.
  if (!text) return;
  Result<std::vector<waf::Exclusion>> list = waf::DecodeExclusions(*text);
  if (!list) {
    opts_.log->Error("waf izuzeci nisu učitani", {{"err", list.error()}});
    return;
  }
  sync::MutexLock l(mu_);
  exclusions_ = std::move(*list);
}

// The caller holds mu_, because exclusions_ is read here. The directory is made first, as the
// temporary file is placed beside the final one.
Result<void> Manager::saveExclusionsLocked() {
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  const std::string path = ExclusionsPath(*cfg);
  if (Result<void> r = statedir::MakeDirOf(path); !r) return r;
  return files::WriteAtomic(path, EncodeExclusions(exclusions_), {.mode = 0600, .temp_path = path + ".tmp"});
}

// Returns a copy, so the caller can walk it without holding mu_.
std::vector<waf::Exclusion> Manager::RuntimeExclusions() const {
  sync::MutexLock l(mu_);
  return exclusions_;
}

// Adds one exclusion in a fixed order: validate, put it in the list, apply, save. A failed apply
// restores the list and leaves the file untouched.
Result<waf::Exclusion> Manager::Exclude(const std::string& by, const control::Request& req) {
  waf::Exclusion e{.Host = req.host,
                   .Path = req.path,
                   .Rules = req.rules,
                   .Target = req.target,
                   .Comment = req.reason,
                   .By = by,
                   .Created = timex::Time::Now()};
  // An empty mode and "rules" mean the same: both flags stay false and the exclusion covers the
  // rules listed in the request.
  if (req.mode == "off") {
    e.Off = true;
  } else if (req.mode == "detect") {
    e.Detect = true;
  } else if (!req.mode.empty() && req.mode != "rules") {
    return Error(msg::F(msg::kNacinRulesOffDetect, req.mode));
  }
  if (Result<void> r = e.Normalize(); !r) return Fail(r.error());

  // Held until the end, so that no other Exclude or Unexclude changes the list between the
  // snapshot and a rollback. apply_mu_ is taken before mu_, here and in Unexclude.
  sync::MutexLock apply(apply_mu_);
  std::vector<waf::Exclusion> before;
  {
    sync::MutexLock l(mu_);
    const std::string key = e.Key();
    for (const waf::Exclusion& have : exclusions_) {
      // Only runtime exclusions are compared; an equal entry in kelbo.conf does not stop this one.
      if (have.Key() == key) return Error(std::string(msg::kIstiIzuzetakVecPostoji));
    }
    Result<std::string> id = NewID();
    if (!id) return Fail(id.error());
    e.ID = std::move(*id);
    before = exclusions_;
    exclusions_.push_back(e);
  }
  // mu_ is free during the apply, so readers may briefly see the new entry even if it is then
  // rolled back.
  if (waf::Applied a = applyLocked(false); a.error) {
    sync::MutexLock l(mu_);
    exclusions_ = std::move(before);
    return Fail(*a.error);
  }
  Result<void> saved = Ok();
  {
    sync::MutexLock l(mu_);
    saved = saveExclusionsLocked();
  }
  std::string rules = "[";
  for (size_t i = 0; i < e.Rules.size(); ++i) {
    if (i > 0) rules += ' ';
    rules += std::to_string(e.Rules[i]);
  }
  rules += ']';
  opts_.log->Info("WAF izuzetak dodat",
                  {{"sajt", e.Host}, {"putanja", e.Path}, {"pravila", rules}, {"off", e.Off}, {"ko", by}});
  // The exclusion is already in force at this point, so a failed save is returned as an error
  // without undoing it.
  if (!saved) return Fail(saved.error());
  return e;
}

Result<void> Manager::Unexclude(const std::string& id) {
  sync::MutexLock apply(apply_mu_);
  std::vector<waf::Exclusion> before;
  {
    sync::MutexLock l(mu_);
    auto it = std::find_if(exclusions_.begin(), exclusions_.end(), [&](const waf::Exclusion& e) { return e.ID == id; });
    // Entries of kelbo.conf are never in exclusions_, so their removal ends here, with a message
    // that points to that file.
    if (it == exclusions_.end()) return Error(std::string(msg::kIzuzetakNePostojiIzuzeci));
    before = exclusions_;
    exclusions_.erase(it);
  }
  if (waf::Applied a = applyLocked(false); a.error) {
    sync::MutexLock l(mu_);
    exclusions_ = std::move(before);
    return Fail(*a.error);
  }
  sync::MutexLock l(mu_);
  return saveExclusionsLocked();
}

waf::Server Manager::offServer(const config::Config& cfg) const {
  // The server_kind hook is asked only when the configuration leaves the choice open, empty or
  // "auto". A server named there wins.
  const std::string kind = opts_.server_kind && (cfg.waf.server.empty() || cfg.waf.server == "auto")
                               ? opts_.server_kind()
                               : std::string();
  if (kind.empty()) return waf::WAFServer(cfg, opts_.host);
  // The shared configuration is const, so the detected kind goes into a private copy.
  config::Config with = cfg;
  with.waf.server = kind;
  return waf::WAFServer(with, opts_.host);
}

WafStatus Manager::StatusNow() const {
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  const timex::Time now = timex::Time::Now();
  timex::Time checked;
  {
    sync::MutexLock l(mu_);
    checked = checked_;
  }
  // The host is probed at most once per kProbeEvery; calls in between reuse the stored answers.
  // The probing runs without mu_, so log lines and bans do not wait for it.
  if (cfg->waf.enabled && (checked.IsZero() || now.Sub(checked) > kProbeEvery)) {
    const waf::Server server = waf::WAFServer(*cfg, opts_.host);
    std::string module = waf::ModuleLoaded([this](const std::vector<std::string>& argv) { return run(argv); }, server);
    std::vector<std::string> conflicts = waf::Conflicts(opts_.host);
    waf::RuleEngine engine = waf::ServerRuleEngine(opts_.host, server.kind, cfg->waf.config_file);
    sync::MutexLock l(mu_);
    module_ = std::move(module);
    conflicts_ = std::move(conflicts);
    engine_set_ = std::move(engine.value);
    engine_file_ = std::move(engine.file);
    checked_ = now;
  }

  // Off, the last start's server may be gone (the switch removed its
  // include): what the host has now, on the server the environment names.
  std::optional<waf::Server> off;
  if (!cfg->waf.enabled) off = offServer(*cfg);

  WafStatus s{.enabled = cfg->waf.enabled,
              .engine = cfg->waf.engine,
              .paranoia = cfg->waf.paranoia,
              .plugins = cfg->waf.plugins,
              .ban = cfg->waf.ban};
  std::vector<ExclusionRow> rows;
  // Rows from kelbo.conf come first and carry no id or creation time, as they cannot be removed
  // through Unexclude.
  for (const config::WAFExclusion& x : cfg->waf.exclusions) {
    rows.push_back({.host = x.host,
                    .path = x.path,
                    .rules = x.rules,
                    .target = x.target,
                    .off = x.off,
                    .detect = x.detect,
                    .comment = x.comment,
                    .by = "kelbo.conf"});
  }
  sync::MutexLock l(mu_);
  s.crs = version_;
  s.server = off ? std::move(*off) : server_;
  s.module = module_;
  s.server_rule_engine = engine_set_;
  s.server_rule_file = engine_file_;
  s.conflicts = conflicts_;
  s.applied = applied_at_;
  s.apply_error = apply_err_;
  s.note = last_apply_.note;
  s.counts = counts_;
  s.lines = lines_;
  for (const waf::Exclusion& e : exclusions_) rows.push_back(RowOf(e));
  // With no rows the optional stays unset, which the status JSON shows as null instead of an empty
  // list.
  if (!rows.empty()) s.exclusions = std::move(rows);
  s.unparsed = unparsed_;
  s.unverified = unverified_;
  return s;
}

}  // namespace kelbo::wafmanager

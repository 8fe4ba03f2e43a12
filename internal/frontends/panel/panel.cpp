#include "panel/panel.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <thread>

#include "files/files.h"
#include "jsonw/writer.h"
#include "strs/strs.h"

namespace kelbo::panel {
namespace {

constexpr std::chrono::minutes kCertEvery{10};

// The commands whose success is logged as a panel user's action.
bool Changing(std::string_view cmd) {
  for (std::string_view c : {"grey", "allow", "block", "reload", "unallow", "unblock", "module_set", "setup_apply",
                             "waf_exclude", "waf_unexclude", "update_install"}) {
    if (c == cmd) return true;
  }
  return false;
}

std::string StatePath(const config::Config& cfg, const char* name) { return cfg.state_dir + "/" + name; }

bool SameLeaf(const webui::CertPtr& a, const webui::CertPtr& b) {
  if (a == nullptr || b == nullptr || a->leaf == nullptr || b->leaf == nullptr) return false;
  return X509_cmp(a->leaf, b->leaf) == 0;
}

}  // namespace

std::string DisplayAddr(std::string_view listen, std::string_view hostname) {
  if (listen.starts_with(":")) return std::string(hostname) + std::string(listen);
  return std::string(listen);
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

bool SetupDone(const std::string& state_dir) {
  struct stat st {};
  return ::stat((state_dir + "/setup.json").c_str(), &st) == 0;
}

Result<void> WriteSetupMark(const std::string& state_dir, std::string_view by, timex::Time now) {
  if (Result<void> r = files::EnsureOwnDir(state_dir, 0700); !r) return r;
  jsonw::Writer w;
  w.BeginObject();
  w.Key("done");
  w.String(timex::FormatRFC3339Local(now));
  w.Key("by");
  w.String(by);
  w.EndObject();
  return files::WriteAtomic(state_dir + "/setup.json", w.Take() + "\n", {.mode = 0600});
}

Result<control::Value> Panel::Ask(const std::string& user, control::Request req) const {
  if (req.cmd == "grey" || req.cmd == "allow" || req.cmd == "block") {
    const std::string_view reason = strs::Trim(req.reason);
    req.reason = reason.empty() ? "web/" + user : "web/" + user + ": " + std::string(reason);
  }
  req.by = user;
  Result<control::Value> r = daemon_(req);
  if (r && Changing(req.cmd)) {
    Log().Info("web: akcija", {{"korisnik", user}, {"komanda", req.cmd}, {"subjekat", req.subject + req.host + req.id}});
  }
  return r;
}

void Panel::LoginAbuse(const ipx::Addr& a) const {
  if (deps_.reporter == nullptr) return;
  report::Event ev;
  ev.source = "web";
  ev.rule = "web_login";
  ev.addr = a;
  ev.action = report::List::block;
  ev.duration = std::chrono::hours(1);
  ev.count = 0;
  deps_.reporter->Report(std::move(ev));
}

Result<webui::CertPtr> Panel::LoadCert(const config::Config& cfg) {
  std::string replaced;
  auto cert = webui::LoadCertificate(cfg.web.tls_cert, cfg.web.tls_key, cfg.state_dir, &replaced);
  if (!replaced.empty()) {
    Log().Error("web sertifikat", {{"err", replaced}});
    sync::MutexLock lock(alert_mu_);
    alerts_.push_back(std::move(replaced));
  }
  return cert;
}

std::vector<std::string> Panel::Alerts() const {
  sync::MutexLock lock(alert_mu_);
  return alerts_;
}

Result<webui::Options> Panel::OptionsFor(const config::Config& cfg) {
  auto cert = LoadCert(cfg);
  if (!cert) return Fail(errs::Wrap("web sertifikat", cert.error()));
  webui::Options o;
  o.listen = cfg.web.listen;
  o.allow = cfg.web.AllowPrefixes;
  o.session_ttl = std::chrono::duration_cast<std::chrono::seconds>(cfg.web.session_ttl.D());
  o.cert = *cert;
  o.users = users_;
  o.handler = [this](const std::string& user, const control::Request& r) { return Ask(user, r); };
  o.login_abuse = [this](const ipx::Addr& a) { LoginAbuse(a); };
  o.setup = std::make_shared<webui::SetupToken>(StatePath(cfg, "setup-token"));
  o.setup_done = [dir = cfg.state_dir] { return SetupDone(dir); };
  o.session_file = StatePath(cfg, "web-sessions.json");
  // One store for every server in turn: a replaced server's last save
  // writes what its successor knows too.
  if (sessions_ == nullptr || sessions_->file() != o.session_file) {
    sessions_ = std::make_shared<webui::Sessions>(o.session_file);
  }
  o.sessions = sessions_;
  o.log = &Log();
  o.version = deps_.version;
  o.hostname = Hostname();
  return o;
}

void Panel::Apply(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  if (users_ == nullptr || users_->path() != cfg.web.users_file) {
    users_ = std::make_shared<webui::Users>(cfg.web.users_file);
  }
  ReapLocked();
  if (srv_ != nullptr && (cfg.web.listen.empty() || cfg.web.listen != listen_)) RetireLocked();
  if (cfg.web.listen.empty()) return;
  if (users_->Count() > 0) {
    (void)::unlink(StatePath(cfg, "setup-token").c_str());
  } else {
    Log().Info("web interfejs čeka prvo podešavanje: link daje kelbo setup-link");
  }
  auto o = OptionsFor(cfg);
  if (!o) {
    Log().Error("web interfejs", {{"err", o.error()}});
    return;
  }
  if (srv_ != nullptr) {
    srv_->Update(std::move(*o));
    return;
  }
  const std::string fp = webui::Fingerprint(o->cert);
  const std::string shown = "https://" + DisplayAddr(o->listen, o->hostname);
  auto s = webui::Server::Start(std::move(*o), deps_.tuning);
  if (!s) {
    Log().Error("web interfejs nije pokrenut", {{"listen", cfg.web.listen}, {"err", s.error()}});
    return;
  }
  srv_ = std::move(*s);
  listen_ = cfg.web.listen;
  cert_check_ = std::chrono::steady_clock::now();
  Log().Info("web interfejs", {{"adresa", shown}, {"sertifikat", fp},
                               {"ograničen_na", static_cast<int64_t>(cfg.web.AllowPrefixes.size())}});
}

void Panel::RefreshCert(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  ReapLocked();
  const auto now = std::chrono::steady_clock::now();
  if (srv_ == nullptr || now - cert_check_ < kCertEvery) return;
  cert_check_ = now;
  auto cert = LoadCert(cfg);
  if (!cert) {
    Log().Warn("web sertifikat nije osvežen", {{"err", cert.error()}});
    return;
  }
  if (SameLeaf(srv_->Certificate(), *cert)) return;
  srv_->SetCertificate(*cert);
  Log().Info("web interfejs: nov sertifikat", {{"sertifikat", webui::Fingerprint(*cert)}});
}

void Panel::RetireLocked() {
  srv_->Retire();
  retired_.push_back({.srv = std::move(srv_), .retired = std::chrono::steady_clock::now()});
  listen_.clear();
}

void Panel::ReapLocked(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (Retired& r : retired_) {
    if (!r.closed && (all || !r.srv->Busy() || now - r.retired >= kCloseLimit)) {
      r.srv->Close();
      r.closed = true;
    }
  }
  std::erase_if(retired_, [](const Retired& r) { return r.closed && !r.srv->Calling(); });
}

void Panel::Stop() {
  sync::MutexLock lock(mu_);
  if (srv_ != nullptr) RetireLocked();
  ReapLocked(true);
}

Panel::~Panel() {
  Stop();
  sync::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + kRetiredWait;
  while (!retired_.empty() && std::chrono::steady_clock::now() < until) {
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.Lock();
    ReapLocked(true);
  }
  // A call that outlives the daemon's stop (a web server's command that
  // hangs) keeps what it reads: its server is left to the process's end
  // rather than holding the stop.
  for (Retired& r : retired_) {
    Log().Warn("web: poziv ka daemonu još radi, gašenje ga ne čeka");
    (void)r.srv.release();
  }
  retired_.clear();
}

size_t Panel::retired() {
  sync::MutexLock lock(mu_);
  return retired_.size();
}

int Panel::port() {
  sync::MutexLock lock(mu_);
  return srv_ != nullptr ? srv_->port() : 0;
}

}  // namespace kelbo::panel

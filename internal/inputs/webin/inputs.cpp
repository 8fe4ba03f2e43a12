/*
 * Runs the web request inputs: a socket for Apache and one for nginx, each with its own receive
 * thread, and a follower of access log files. They reach the rules through one shared processor,
 * which Start sets first and Reload replaces while the threads keep running. The counters outlive
 * those replacements and also show when a socket is delivering, which pauses the follower. The
 * mutex guards the follower and its fingerprint, while other state shared with the threads goes
 * through load and store. Stop ends the follower first, then the receive threads, then the
 * cleaning ticker.
 */
#include "webin/inputs.h"

#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "filein/litespeed.h"
#include "httpin/sock.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::webin {
namespace {

constexpr int64_t kRecentMS = 300'000;      // "recent" in the warnings
constexpr int64_t kDirectFeedMS = 60'000;   // a direct feed pauses the follower this long
// In seconds, unlike the two limits above.
constexpr int64_t kLiteSpeedCheckS = 30;    // LiteSpeed is looked for at most this often

int64_t NowMS() { return timex::Time::Now().UnixMillis(); }

bool SeenSince(const httpin::Source& s, int64_t since_ms) {
  // A zero time means the source has had no line yet, which must not count as seen. A line exactly
  // at since_ms is already too old.
  timex::Time t = s.LastSeen();
  return !t.IsZero() && t.UnixMillis() > since_ms;
}

// "[a b c]", as a list reads in the log.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The user id of a user name, or nullopt when there is no such user.
std::optional<uint32_t> LookupUID(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result for an unknown name and an error number for a failed
  // lookup; both end as nullopt. The strings in pw point into buf, but only the number leaves this
  // function.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(found->pw_uid);
}

}  // namespace

WebInputs::WebInputs(Options options)
    : opts_(std::move(options)),
      log_(opts_.log != nullptr ? *opts_.log : logx::Default()),
      stats_(httpin::NewStats()) {}

// The threads and callbacks capture this, so they have to end before the members go.
WebInputs::~WebInputs() { Stop(); }

Result<void> WebInputs::Start(const config::Config& cfg) {
  // Stored before any thread starts, so the getter has a processor from the first request on.
  proc_.store(httpin::NewProcessor(cfg, opts_.reporter, stats_, &log_));

  std::map<std::string, sys::Fd> activated;
  if (auto a = httpin::Activated()) activated = std::move(*a);
  auto open = [&](const std::string& path, mode_t mode) -> Result<sys::Fd> {
    if (auto it = activated.find(path); it != activated.end()) {
      log_.Info("socket od systemd-a", {{"path", path}});
      sys::Fd fd = std::move(it->second);
      // A passed socket is handed out once. A path that is not in the map gets a socket of its
      // own.
      activated.erase(it);
      return fd;
    }
    return httpin::Listen(path, mode);
  };
  // Loads the processor on each call, which is how the threads pick up a reload without a restart.
  auto getter = [this] { return proc_.load(); };

  // An empty path switches that input off, as for the nginx socket.
  if (!cfg.http_socket.empty()) {
    Result<sys::Fd> http = open(cfg.http_socket, 0600);
    if (!http) return Fail(errs::Wrap("http socket", http.error()));
    http_on_.store(true);
    tasks_.emplace_back([this, getter, fd = std::move(*http)](std::stop_token stop) {
      httpin::ServeOptions o;
      o.processor = getter;
      o.source = &stats_->Apache;
      o.framing = httpin::Framing::kNative;
      // The manager's own ticker cleans the tables.
      o.gc = false;
      if (Result<void> r = httpin::Serve(stop, fd.get(), o); !r) log_.Error("apache ulaz", {{"err", r.error()}});
    });
  }

  // The ticker comes before the nginx socket, so tables stay clean even
  // when that socket fails and only the HTTP input runs.
  gc_ = std::make_unique<sys::Ticker>(opts_.gc_interval, [this] {
    if (std::shared_ptr<httpin::Processor> p = proc_.load()) p->GC(NowMS());
  });

  if (!cfg.nginx_socket.empty()) {
    // The permitted users are stored before the receive thread exists, so it does not start with
    // an unset list.
    SetNginxUsers(cfg);
    Result<sys::Fd> ngx = open(cfg.nginx_socket, 0666);
    // By now the HTTP thread and the ticker are running and stay so; only the follower is not
    // started after this return.
    if (!ngx) return Fail(errs::Wrap("nginx socket", ngx.error()));
    // Credentials go only with datagrams sent after this is on: set it
    // before anyone can send, not when the receive thread gets to it.
    const int on = 1;
    if (setsockopt(ngx->get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return Fail(errs::Wrap("nginx socket", errs::Errorf("SO_PASSCRED: {}", errs::SysText(errno))));
    }
    nginx_on_.store(true);
    tasks_.emplace_back([this, getter, fd = std::move(*ngx)](std::stop_token stop) {
      httpin::ServeOptions o;
      o.processor = getter;
      o.source = &stats_->Nginx;
      o.framing = httpin::Framing::kSyslog;
      // Asked through a function, so a reload that changes the users reaches the running thread.
      o.allowed_uids = [this] { return nginx_uids_.load(); };
      o.exe_check = httpin::NginxExe;
      o.gc = false;
      if (Result<void> r = httpin::Serve(stop, fd.get(), o); !r) log_.Error("nginx ulaz", {{"err", r.error()}});
    });
  }

  StartFollower(cfg);
  return Ok();
}

void WebInputs::Stop() {
  {
    sync::MutexLock lock(mu_);
    StopFollowerLocked();
  }
  // All threads are asked to stop before the first join, so their waits overlap. A second Stop
  // finds nothing left to end, which the destructor relies on after an explicit call.
  for (std::jthread& t : tasks_) t.request_stop();
  tasks_.clear();  // joins; each receive thread closes its socket
  gc_.reset();
}

void WebInputs::Reload(const config::Config& cfg) {
  // The new processor gets the same stats_, so the counters continue. The sockets stay as Start
  // opened them, even when their paths changed in cfg.
  proc_.store(httpin::NewProcessor(cfg, opts_.reporter, stats_, &log_));
  // Zero makes the next FilesActive look for LiteSpeed at once and not wait out the interval.
  ls_checked_at_.store(0);
  if (nginx_on_.load()) SetNginxUsers(cfg);
  bool changed;
  {
    sync::MutexLock lock(mu_);
    // The follower is restarted only when its own settings differ. The lock ends with this block
    // because StartFollower takes mu_ itself.
    changed = Fingerprint(cfg.access_logs) != follower_cfg_;
  }
  if (changed) StartFollower(cfg);
}

void WebInputs::SetNginxUsers(const config::Config& cfg) {
  auto uids = std::make_shared<std::set<uint32_t>>();
  // Uid 0 is permitted whatever the configuration says. The set is built aside and swapped in
  // whole, so a reader sees the old list or the new one.
  uids->insert(0);
  std::vector<std::string> notes;
  for (const std::string& name : cfg.nginx_users) {
    std::optional<uint32_t> uid = LookupUID(name);
    // A name without an account on this machine is skipped and is also absent from the debug line.
    if (!uid) continue;
    uids->insert(*uid);
    notes.push_back(name + "=" + std::to_string(*uid));
  }
  nginx_uids_.store(std::move(uids));
  log_.Debug("nginx korisnici", {{"dozvoljeni", ListText(notes)}});
}

std::string WebInputs::Fingerprint(const config::AccessLogs& a) {
  std::string dirs;
  for (size_t i = 0; i < a.dirs.size(); ++i) {
    if (i > 0) dirs += ',';
    // Quoting keeps one directory named a,b apart from two named a and b, which would otherwise
    // join to the same text.
    dirs += quote::Quote(a.dirs[i]);
  }
  return a.mode + "|" + dirs + "|" + a.exclude;
}

// The caller must hold mu_. Without a follower this does nothing.
void WebInputs::StopFollowerLocked() {
  if (!follower_) return;
  follower_->Stop();
  follower_.reset();
}

void WebInputs::StartFollower(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  StopFollowerLocked();
  // Recorded even when the mode is off, so a reload with the same settings finds no change.
  follower_cfg_ = Fingerprint(cfg.access_logs);
  if (cfg.access_logs.mode == "off") return;
  filein::Options o;
  o.Dirs = cfg.access_logs.dirs;
  o.Exclude = cfg.access_logs.ExcludeRe;
  o.Proc = [this]() -> filein::LineSink {
    std::shared_ptr<httpin::Processor> p = proc_.load();
    if (!p) return {};
    // The sink owns a reference to its processor, so that one stays alive while lines go to it,
    // even if a reload swaps in another. Without a processor the sink is empty.
    return [p, src = &stats_->Files](std::string_view line, std::string_view vhost, int64_t ms) {
      p->Combined(*src, line, vhost, ms);
    };
  };
  o.Log = &log_;
  o.Active = [this] { return FilesActive(); };
  follower_ = std::make_unique<filein::Follower>(std::move(o));
  follower_->Start();
}

// Decides whether the follower may read, and keeps the reason for Status. It must not take mu_:
// the follower is stopped with mu_ held, so waiting for the lock here could deadlock.
bool WebInputs::FilesActive() {
  std::shared_ptr<const config::Config> cfg = opts_.config();
  const int64_t now_ms = NowMS();
  std::string reason;
  bool litespeed_missing = false;
  if (cfg && cfg->access_logs.mode == "auto") {
    const int64_t now_s = now_ms / 1000;
    // The result is reused between checks, so a start or stop of LiteSpeed may show up to 30
    // seconds late.
    if (now_s - ls_checked_at_.load() >= kLiteSpeedCheckS) {
      ls_checked_at_.store(now_s);
      ls_running_.store(filein::LiteSpeedRunning(opts_.proc_dir, opts_.root));
    }
    if (!ls_running_.load()) {
      reason = kPauseLiteSpeed;
      litespeed_missing = true;
    }
  }
  // A missing LiteSpeed keeps its reason, and the sockets are looked at only without it. After an
  // Apache line at 12:00:00 the files are still paused at 12:00:59 and may be read from 12:01:00.
  if (!litespeed_missing) {
    if (SeenSince(stats_->Apache, now_ms - kDirectFeedMS)) {
      reason = kPauseApache;
    } else if (SeenSince(stats_->Nginx, now_ms - kDirectFeedMS)) {
      reason = kPauseNginx;
    }
  }
  std::shared_ptr<const std::string> prev = pause_.load();
  // Only a change is logged. The first call has no previous state, so it logs even when the files
  // are active.
  if (!prev || *prev != reason) {
    // Logged before it is published: whoever sees the new state in the
    // status finds its line in the log.
    if (!reason.empty()) {
      log_.Info("praćenje access log fajlova pauzirano", {{"razlog", reason}});
    } else {
      log_.Info("praćenje access log fajlova aktivno",
                {{"dirs", ListText(cfg ? cfg->access_logs.dirs : std::vector<std::string>{})}});
    }
    pause_.store(std::make_shared<const std::string>(reason));
  }
  return reason.empty();
}

void WebInputs::Status(const config::Config&, service::StatusMembers& out) const {
  out.push_back({"web", control::Value(Status())});
  std::vector<httpin::RuleStat> rules;
  if (std::shared_ptr<httpin::Processor> proc = Processor()) rules = proc->RuleStats();
  out.push_back({"http_rules", control::Value(std::move(rules))});
}

// The counters are loaded one by one while the inputs run, so the figures may be a few lines
// apart.
WebStatus WebInputs::Status() const {
  std::shared_ptr<const config::Config> cfg = opts_.config();
  const int64_t now_ms = NowMS();
  const int64_t recent = now_ms - kRecentMS;
  const httpin::Stats& st = *stats_;

  WebStatus out;
  out.proxy_without_real_ip = st.ProxyNoRemoteIP.load();
  out.loopback_peer = st.LoopbackPeer.load();
  out.unlisted_proxy = st.UnlistedProxy.load();

  std::string files_state = std::string(msg::kIskljucenUlaz);
  {
    // Keeps a reload or Stop from destroying the follower while its info is read.
    sync::MutexLock lock(mu_);
    if (follower_) {
      filein::Info info = follower_->Info();
      std::shared_ptr<const std::string> reason = pause_.load();
      files_state = reason && !reason->empty() ? msg::F(msg::kFajlovaPauzirano, info.files, *reason)
                                               : msg::F(msg::kFajlova, info.files);
      out.files = info;
    }
  }
  for (const httpin::Source* src : st.Sources()) {
    SourceStatus s;
    s.name = src->Name;
    // Sources are told apart by address; one that is neither Apache nor nginx gets the state of
    // the files.
    if (src == &st.Apache) {
      s.state = http_on_.load() && cfg ? "socket " + cfg->http_socket : std::string(msg::kIskljucenUlaz);
    } else if (src == &st.Nginx) {
      s.state = nginx_on_.load() && cfg ? "socket " + cfg->nginx_socket : std::string(msg::kIskljucenUlaz);
    } else {
      s.state = files_state;
    }
    // The note repeats the state unless it names an open socket.
    if (!s.state.starts_with("socket ")) s.note = s.state;
    s.lines = src->Lines.load();
    s.bad_lines = src->BadLines.load();
    s.dropped = src->Dropped.load();
    s.rejected = src->Rejected.load();
    s.last_seen = src->LastSeen();
    out.sources.push_back(std::move(s));
  }

  const bool apache_recent = SeenSince(st.Apache, recent);
  const bool nginx_recent = SeenSince(st.Nginx, recent);
  const bool files_recent = SeenSince(st.Files, recent);
  std::vector<std::string>& w = out.warnings;
  if (apache_recent && nginx_recent) {
    w.push_back(
        std::string(msg::kIApacheINginx));
  }
  if (out.proxy_without_real_ip > 0) {
    w.push_back(msg::F(msg::kZahtevaSaProxyAdresa, out.proxy_without_real_ip));
  }
  if (out.unlisted_proxy > 0) {
    w.push_back(msg::F(msg::kZahtevaSaNeprijavljenogProxyja, out.unlisted_proxy, st.LastUnlistedProxy()));
  }
  const uint64_t apache_lines = st.Apache.Lines.load();
  if (apache_lines > 100 && apache_lines < 2 * out.loopback_peer && st.Nginx.Lines.load() == 0) {
    w.push_back(
        std::string(msg::kApacheDobijaZahteveSa));
  }
  if (const uint64_t rejected = st.Nginx.Rejected.load(); rejected > 0) {
    w.push_back(msg::F(msg::kDatagramaNaNginxSocket, rejected));
  }
  // Also true right after a start, until the first line arrives.
  if (!apache_recent && !nginx_recent && !files_recent) {
    w.push_back(
        std::string(msg::kNijedanWebUlazNije));
  }
  return out;
}

}  // namespace kelbo::webin

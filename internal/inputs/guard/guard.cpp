/*
 * Runs the periodic work around the firewall engine and owns the challenge server. One thread
 * sleeps until the next date in the Schedule; Tick then refreshes the open ports, reports
 * offenders and heals the table, in that order. Start and Reload both go through ApplyChallenge,
 * which starts, updates or closes the server under mu_. That lock also covers the remembered
 * ports, while wake_mu_ serves only the loop's sleep. The thread and the server's callbacks use
 * the engine, so Stop must come before the engine goes away.
 */
#include "guard/guard.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>
#include <utility>

#include "report/report.h"

namespace kelbo::guard {
namespace {

// network.syn, network.conn and network.scan by offender list; an unknown
// list gets the empty setting.
config::ActionSpec OffenderAction(const config::Config& cfg, const std::string& set) {
  if (set == "net_syn") return cfg.network.syn;
  if (set == "net_conn") return cfg.network.conn;
  if (set == "net_scan") return cfg.network.scan;
  return {};
}

// The local port of one listing line, 0 when the line names none: at least
// four fields, the fourth exactly "0A" (listening), the second "ADDR:PORT"
// with PORT in hexadecimal.
int PortOfLine(std::string_view line) {
  std::string_view fields[4];
  size_t n = 0;
  size_t i = 0;
  while (n < 4) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    fields[n++] = line.substr(start, i - start);
  }
  if (n < 4 || fields[3] != "0A") return 0;
  // For "0100007F:1F90" the part after the colon is 1F90, which is port 8080.
  const size_t colon = fields[1].find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view hex = fields[1].substr(colon + 1);
  if (hex.empty()) return 0;
  int32_t port = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
  // The number must use up the whole text, so "1F90x" is refused. A minus sign does parse, which
  // is why the range check below also looks at the lower end.
  if (ec != std::errc() || end != hex.data() + hex.size()) return 0;
  // Anything above 65535 cannot be a port and would make the firewall
  // refuse the whole list.
  if (port <= 0 || port > 65535) return 0;
  return port;
}

// Reads one listing into out; a line longer than kMaxLine ends the file.
void ReadListing(const std::string& path, std::set<int>& out) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  // A listing that cannot be opened adds nothing; the other paths are still read.
  if (f == nullptr) return;
  std::string line;
  char buf[16384];
  bool header = true;
  bool done = false;
  auto finish = [&] {
    // The first line of each listing holds column titles and is dropped unread.
    if (header) {
      header = false;
    } else if (int port = PortOfLine(line); port > 0) {
      out.insert(port);
    }
    line.clear();
  };
  while (!done) {
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    if (got == 0) break;
    std::string_view chunk(buf, got);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // Checked before the append, so the collected line never grows past kMaxLine. Ports found
      // earlier in the file stay in the result.
      if (line.size() + piece.size() > kMaxLine) {
        done = true;
        break;
      }
      line.append(piece);
      // No newline in the rest of this chunk: the piece waits in line and the next read continues
      // it.
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline still counts, but not the one that broke the length limit.
  if (!done && !line.empty()) finish();
  std::fclose(f);
}

}  // namespace

std::vector<int> ListeningPorts(const std::vector<std::string>& paths) {
  // The set sorts the ports and merges those that appear in more than one listing.
  std::set<int> ports;
  for (const std::string& p : paths) ReadListing(p, ports);
  return {ports.begin(), ports.end()};
}

// Each first date lies a full period after the start, so nothing is due at once.
Schedule::Schedule(TimePoint start, std::chrono::nanoseconds heal_every)
    : offenders_(start + kOffenders), ports_(start + kPorts), heal_(start + heal_every) {}

Schedule::TimePoint Schedule::Next() const {
  TimePoint next = std::min(offenders_, ports_);
  if (heal_) next = std::min(next, *heal_);
  return next;
}

// Moves the dates on before the caller does the work, so a task that fails waits for its next
// period instead of being repeated at once.
Schedule::Due Schedule::Take(TimePoint now) {
  Due due;
  auto tick = [now](TimePoint& at, std::chrono::seconds every) {
    if (now < at) return false;
    // Missed periods collapse into one run and the dates keep their grid. With a period of 10 s, a
    // date of 100 and now at 125, behind is 2 and the next date is 130.
    const auto behind = (now - at) / every;  // whole periods missed
    at += every * (behind + 1);
    return true;
  };
  due.offenders = tick(offenders_, kOffenders);
  due.ports = tick(ports_, kPorts);
  if (heal_ && now >= *heal_) {
    due.heal = true;
    // No heal is planned until Healed sets a new date, so its interval counts from the end of the
    // work, not from a fixed grid. Next leaves the empty date out.
    heal_.reset();
  }
  return due;
}

void Schedule::Healed(TimePoint done, std::chrono::nanoseconds heal_every) { heal_ = done + heal_every; }

// Empty hooks get the real server and clocks. config, log, backend and eng have no fallback here,
// so the caller must supply them.
Guard::Guard(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.start_server) deps_.start_server = [](challenge::Options o) { return challenge::Server::Start(std::move(o)); };
  if (!deps_.steady_now) deps_.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!deps_.wall_now) deps_.wall_now = [] { return timex::Time::Now(); };
}

Guard::~Guard() { Stop(); }

// Returns Ok even when the challenge server did not start; that failure is only logged. A second
// call applies the settings again but keeps the running thread.
Result<void> Guard::Start(const config::Config& cfg) {
  ApplyChallenge(cfg);
  if (!loop_.joinable()) loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return Ok();
}

void Guard::Reload(const config::Config& cfg) { ApplyChallenge(cfg); }

// Can be called repeatedly, as the destructor does after an explicit Stop: the thread is then no
// longer joinable and Close finds no server.
void Guard::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  Close();
}

challenge::Options Guard::ChallengeOptions(const config::Config& cfg) const {
  challenge::Options o;
  o.http_port = cfg.challenge.http_port;
  o.https_port = cfg.challenge.https_port;
  o.difficulty = cfg.challenge.difficulty;
  o.cert_globs = cfg.challenge.cert_globs;
  o.contact = cfg.challenge.contact;
  o.flood_limit = cfg.challenge.flood_limit;
  // Copied to a local so that the callbacks hold the engine pointer and not the guard.
  engine::Engine* eng = deps_.eng;
  o.pass = [eng](const ipx::Addr& a) { return eng->ChallengePassed(a); };
  // On the server's request threads: the configuration of the moment, no
  // lock of the guard.
  o.flood = [eng, config = deps_.config](const ipx::Addr& a) {
    const std::shared_ptr<const config::Config> c = config();
    report::Event ev;
    ev.source = "challenge";
    ev.rule = "challenge_flood";
    ev.addr = a;
    ev.action = report::ListNamed(c->challenge.flood.action);
    ev.duration = c->challenge.flood.duration.D();
    eng->Report(std::move(ev));
  };
  o.log = deps_.log;
  o.transparent = cfg.firewall.backend == "nft";
  return o;
}

void Guard::ApplyChallenge(const config::Config& cfg) {
  sync::MutexLock lock(mu_);
  if (!cfg.challenge.enabled) {
    if (ch_) {
      ch_->Close();
      ch_.reset();
    }
    return;
  }
  challenge::Options opts = ChallengeOptions(cfg);
  if (ch_ && ch_->http_port() == cfg.challenge.http_port && ch_->https_port() == cfg.challenge.https_port) {
    // Same listeners and secret: issued tokens stay valid.
    ch_->Update(std::move(opts));
    return;
  }
  // Other ports need new listeners, so the old server is closed before its successor starts. If
  // that start fails, ch_ stays empty and the next Reload tries again.
  if (ch_) {
    ch_->Close();
    ch_.reset();
  }
  Result<std::unique_ptr<challenge::Server>> started = deps_.start_server(std::move(opts));
  if (!started) {
    deps_.log->Error(
        "captcha server nije pokrenut; greylistovane adrese ne dobijaju stranicu, njihov web saobraćaj se odbacuje",
        {{"err", started.error()}});
    return;
  }
  ch_ = std::move(*started);
  deps_.log->Info("captcha server", {{"http", cfg.challenge.http_port},
                                     {"https", cfg.challenge.https_port},
                                     {"sertifikata", ch_->GetStats().cert_files}});
}

std::optional<challenge::Stats> Guard::ChallengeStats() const {
  sync::MutexLock lock(mu_);
  if (!ch_) return std::nullopt;
  return ch_->GetStats();
}

void Guard::Status(const config::Config&, service::StatusMembers& out) const {
  // Takes a copy, so mu_ is already released while the status member is built. Without a server no
  // member is added.
  std::optional<challenge::Stats> ch = ChallengeStats();
  if (!ch) return;
  out.push_back({"challenge", control::Value(ChallengeStatus{.served = ch->served,
                                                             .passed = ch->passed,
                                                             .failed = ch->failed,
                                                             .flooded = ch->flooded,
                                                             .cert_files = ch->cert_files})});
}

void Guard::Close() {
  sync::MutexLock lock(mu_);
  if (!ch_) return;
  ch_->Close();
  ch_.reset();
}

void Guard::ReadOffenders() {
  const std::shared_ptr<const config::Config> cfg = deps_.config();
  if (!cfg->network.enabled) return;
  // A reduced table has no offender sets: reading them would fail every
  // pass until a whole-table write brings them back.
  if (!deps_.eng->NetInTable()) {
    // Warns once per absence; the flag is cleared below as soon as the sets are back, so a later
    // absence is logged again.
    if (!net_missing_warned_) {
      deps_.log->Warn("mrežna zaštita nije u firewall tabeli; prekršioci se ne čitaju do sledećeg upisa cele tabele");
      net_missing_warned_ = true;
    }
    return;
  }
  net_missing_warned_ = false;
  fw::OffenderMap offenders;
  // An error does not end the pass: whatever the backend put into the map is still reported.
  if (Result<void> r = deps_.backend->Offenders(&offenders); !r) {
    deps_.log->Debug("mrežni prekršioci", {{"err", r.error()}});
  }
  for (auto& [set, addrs] : offenders) {
    const config::ActionSpec spec = OffenderAction(*cfg, set);
    for (const ipx::Addr& a : addrs) {
      report::Event ev;
      ev.source = "net";
      // The offender list's name serves as the rule of the event, while its action and duration
      // come from the matching network setting.
      ev.rule = set;
      ev.addr = a;
      ev.action = report::ListNamed(spec.action);
      ev.duration = spec.duration.D();
      deps_.eng->Report(std::move(ev));
    }
  }
}

std::vector<int> Guard::OpenPorts() { return OpenPortsAt(deps_.wall_now(), ListeningPorts()); }

std::vector<int> Guard::OpenPortsAt(timex::Time now, const std::vector<int>& listening) {
  const std::shared_ptr<const config::Config> cfg = deps_.config();
  std::vector<int> out = {80, 443};
  out.insert(out.end(), std::begin(kServicePorts), std::end(kServicePorts));
  for (int64_t p : cfg->firewall.grey_ports) out.push_back(static_cast<int>(p));
  {
    sync::MutexLock lock(mu_);
    // Renews the time of every port seen now. A port last seen at 10:00 stays in the list until
    // 10:00 the next day, so a service that is down for a while is still treated as open.
    for (int p : listening) ports_[p] = now;
    // Unreadable listings (nothing listening at all) forget nothing.
    if (!listening.empty()) {
      const timex::Time oldest = now.Add(-std::chrono::hours(24));
      std::erase_if(ports_, [&](const auto& kv) { return kv.second < oldest; });
    }
    for (const auto& kv : ports_) out.push_back(kv.first);
  }
  // unique drops only neighbours, so the list is sorted first: a listening 443 next to the fixed
  // 443 then leaves one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Guard::RefreshPorts() {
  if (Result<void> r = deps_.eng->SetOpenPorts(OpenPorts()); !r) {
    deps_.log->Warn("otvoreni portovi (detekcija skeniranja)", {{"err", r.error()}});
  }
}

std::chrono::nanoseconds Guard::HealEvery() const {
  const std::chrono::nanoseconds d = deps_.config()->firewall.check_interval.D();
  // Validation keeps it at 1 s or more; a zero would spin.
  return std::max<std::chrono::nanoseconds>(d, std::chrono::seconds(1));
}

void Guard::ResetSchedule(Schedule::TimePoint start) { schedule_ = Schedule(start, HealEvery()); }

void Guard::Tick(Schedule::TimePoint now) {
  const Schedule::Due due = schedule_.Take(now);
  // A failed step is logged and does not keep the later ones from running.
  if (due.ports) {
    RefreshPorts();
    if (Result<void> r = deps_.eng->RefreshLocal(); !r) {
      deps_.log->Error("allow lista (adrese servera)", {{"err", r.error()}});
    }
  }
  if (due.offenders) ReadOffenders();
  if (due.heal) {
    if (Result<bool> r = deps_.eng->Heal(); !r) deps_.log->Error("provera nftables tabele", {{"err", r.error()}});
    // The interval of this moment: a reload takes effect after the heal
    // that was already scheduled.
    schedule_.Healed(deps_.steady_now(), HealEvery());
  }
}

void Guard::Loop(std::stop_token stop) {
  // Before the lock: a stop already requested runs the callback at once.
  std::stop_callback wake(stop, [this] {
    // Taking the lock keeps the signal from falling between the loop's check of stop and its wait,
    // where it would be lost.
    sync::MutexLock lock(wake_mu_);
    wake_.SignalAll();
  });
  ResetSchedule(deps_.steady_now());
  for (;;) {
    {
      sync::MutexLock lock(wake_mu_);
      // Checked again after each wake-up, since a condition variable may wake without a signal or
      // before the date.
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < schedule_.Next()) {
        wake_.WaitUntil(wake_mu_, schedule_.Next());
      }
      if (stop.stop_requested()) return;
    }
    // Runs without wake_mu_, so a stop request can signal during a long tick; the loop sees it
    // before it sleeps again.
    Tick(std::chrono::steady_clock::now());
  }
}

}  // namespace kelbo::guard

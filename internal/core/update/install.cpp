/*
 * Carries an installation from the published version to a daemon that answers with it, and back
 * again when that fails. Install takes a lock in state_dir, then downloads, verifies, unpacks and
 * tries the package, makes its backups, runs install.sh and hands over to WaitVersion. Failures
 * before the script only end the run; from the script on they lead to the roll-back, which uses
 * the saved program, units and configuration and ends in a second WaitVersion. Progress goes
 * through Output, and the outcome goes to the run file in state_dir, which is how the daemon's
 * side learns of it.
 */
#include "update/install.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/load.h"
#include "control/client.h"
#include "control/deadline.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "proc/run.h"
#include "sys/fd.h"
#include "timex/time.h"
#include "update/package.h"
#include "update/sign.h"
#include "update/state.h"
#include "version/version.h"
#include "msg/msg.h"

namespace kelbo::update {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 2> kUnitPatterns = {"kelbo*.service", "kelbo*.socket"};
constexpr size_t kLongestLine = 64 * 1024;

// Linux adds " (deleted)" to this link once the running file has been replaced or removed. Cutting
// it off gives the path where the program now lies; when nothing is there, canonical fails and the
// cut path is returned unresolved.
std::string ExeFile() {
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec || self.empty()) return std::string(kDefaultInstalled);
  constexpr std::string_view kDeleted = " (deleted)";
  if (self.ends_with(kDeleted)) self.resize(self.size() - kDeleted.size());
  const fs::path resolved = fs::canonical(self, ec);
  return ec ? self : resolved.string();
}

// "2m0s", "1m30s", "15s".
std::string DurationText(std::chrono::seconds d) {
  // 120 gives "2m0s" and 3725 gives "1h2m5s": 3725 / 3600 is 1, the remaining 125 seconds hold 2
  // minutes, and 5 are left.
  const int64_t s = d.count();
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Progress to standard output and, once open, the installation log.
class Output {
 public:
  explicit Output(FILE* out) : out_(out) {}
  ~Output() {
    if (log_) fclose(log_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The log's directory is not created: without it output stays here.
  void OpenLog(const std::string& path) {
    // O_APPEND keeps the logs of earlier runs, O_NOFOLLOW refuses a symbolic link in the log's
    // place, and O_CLOEXEC keeps the descriptor out of install.sh and whatever it starts.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    log_ = fdopen(fd, "a");
    // A successful fdopen hands the descriptor to log_, which the destructor closes; after a
    // failed one it is still ours to close.
    if (!log_) close(fd);
  }

  void Put(std::string_view text) {
    fwrite(text.data(), 1, text.size(), out_);
    // Flushing each piece shows progress at once and leaves nothing in the buffer if the process
    // is killed during a long step.
    fflush(out_);
    if (log_) {
      fwrite(text.data(), 1, text.size(), log_);
      fflush(log_);
    }
  }

 private:
  FILE* out_;
  FILE* log_ = nullptr;
};

std::string LogPath(const config::Config& cfg) {
  if (cfg.event_log.empty()) return "/var/log/kelbo/update.log";
  // The log lies beside the event log: "/var/log/kelbo/events.log" leads to
  // "/var/log/kelbo/update.log".
  return (fs::path(cfg.event_log).parent_path() / "update.log").string();
}

// The current permission bits of path, or fallback when it does not exist.
mode_t ModeOr(const std::string& path, mode_t fallback) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
  // 0100755 becomes 0755.
  if (stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return fallback;
}

// The result is dropped on purpose: whether a restart worked is judged by WaitVersion, not by
// systemctl's exit status.
void Systemctl(const std::string& systemctl, std::vector<std::string> args) {
  args.insert(args.begin(), systemctl);
  (void)proc::Run(args, {.timeout = kSystemctlLimit});
}

// kelbo-master runs the same program file: when it runs, it is restarted
// with the daemon, so that it never goes on with the program replaced.
void RestartMasterIfActive(const std::string& systemctl) {
  // `is-active` exits with 0 for an active unit, so a master that was stopped stays stopped.
  if (auto active = proc::Run({systemctl, "is-active", "--quiet", "kelbo-master"}, {.timeout = kSystemctlLimit});
      active && active->ok()) {
    Systemctl(systemctl, {"restart", "kelbo-master"});
  }
}

}  // namespace

std::chrono::seconds WorstCase(const InstallOptions& opt) {
  // A WaitVersion may start one last status question, and its pause of a
  // second, just before its end.
  const std::chrono::seconds last_poll = kStatusCall + std::chrono::seconds(1);
  // With the default options this is 3 + 600 + 60 + 1800 + 120 + 6 + 480 + 90 + 6 = 3165 seconds,
  // 435 below kUnitLimit. A new timed step in Install has to be added here, or the margin promised
  // in the header no longer holds.
  return kLockWait + kFetchBudget + kProbeLimit + kScriptLimit + opt.new_timeout + last_poll + 4 * kSystemctlLimit +
         opt.old_timeout + last_poll;
}

std::string InstalledBinary() {
  std::error_code ec;
  if (fs::exists(kDefaultInstalled, ec)) return std::string(kDefaultInstalled);
  return ExeFile();
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  return files::WriteAtomic(path, bytes, {.mode = ModeOr(path, mode), .sync = true, .temp_path = path + ".tmp"});
}

Result<void> CopyFile(const std::string& source, const std::string& target) {
  // The source is read completely before the target is touched. Since the target is replaced by a
  // rename and not written into, it may be a program that is running at the time.
  auto data = files::Read(source);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(target, *data, 0755);
}

// The keys are full paths, as RestoreUnits expects. A directory that cannot be listed gives an
// empty map, which RestoreUnits takes as nothing to do.
std::map<std::string, std::string> SaveUnits(const std::string& dir) {
  std::map<std::string, std::string> saved;
  std::error_code ec;
  for (const char* pattern : kUnitPatterns) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
      auto data = files::Read(it->path().string());
      if (data) saved[it->path().string()] = std::move(*data);
    }
    ec.clear();
  }
  return saved;
}

void RestoreUnits(const std::string& dir, const std::map<std::string, std::string>& saved) {
  // Without this return an empty backup would make every matching unit count as new, and all of
  // them would be deleted.
  if (saved.empty()) return;
  std::error_code ec;
  // The names are gathered first and deleted after the walk, because removing entries during it
  // leaves open what the iterator still sees.
  std::vector<std::string> extra;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool unit = false;
    for (const char* pattern : kUnitPatterns) unit = unit || fnmatch(pattern, name.c_str(), 0) == 0;
    if (unit && !saved.contains(it->path().string())) extra.push_back(it->path().string());
  }
  for (const std::string& path : extra) fs::remove(path, ec);
  for (const auto& [path, bytes] : saved) (void)WriteFileAtomic(path, bytes, 0644);
}

Result<void> WaitVersion(const std::string& config_path, std::string_view wanted, std::chrono::seconds timeout,
                         std::chrono::seconds stable) {
  using Clock = std::chrono::steady_clock;
  const std::string socket =
      control::SocketFromConfig(config_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  // The steady clock keeps a change of the system time from shortening or stretching the wait. The
  // deadline is tested only before a poll, so the last one can overrun it by kStatusCall and the
  // one-second pause, which WorstCase counts.
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string reason = std::string(msg::kNeOdgovara);
  // A flag beside the time rather than an optional: g++ 12 at -O1 takes the
  // optional's value for uninitialised.
  bool matching = false;
  Clock::time_point matched{};
  while (Clock::now() < deadline) {
    bool match = false;
    auto reply = control::CallTimeout(socket, kStatusCall, control::Request{.cmd = "status"});
    if (!reply) {
      reason = std::string(msg::kNeOdgovara);
    } else if (auto tree = jsonr::ReadWhole(*reply)) {
      std::optional<jsonr::Value> v = tree->root().Find("version");
      auto version = v ? jsonr::Decode<std::string>(*v) : Result<std::string>(Error("bez verzije"));
      if (version && *version == wanted) {
        match = true;
      } else if (version) {
        // The reason holds the latest finding for the final message: a daemon that answers with
        // another version is told apart from one that is silent.
        reason = msg::F(msg::kRadiVerzija, *version);
      }
    }
    if (!match) {
      // This replaces the poll's own reason on the one poll that breaks a run of matches; later
      // polls may overwrite it again.
      if (matching) reason = std::string(msg::kSeJavioPaPrestao);
      matching = false;
    } else {
      // The time is taken at the first match of an unbroken run, and any miss starts it anew. With
      // stable at 15 seconds, a first match at second 30 succeeds from second 45 on; with 0 the
      // first match is enough. This is what catches a daemon that comes up and then crashes.
      if (!matching) matched = Clock::now();
      matching = true;
      if (Clock::now() - matched >= stable) return Ok();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return errs::Error(msg::F(msg::kDaemonPosle, reason, DurationText(timeout)));
}

Result<void> Install(const std::string& config_path, bool force, const InstallOptions& opt) {
  const std::string current = opt.version.empty() ? std::string(kVersion) : opt.version;
  auto loaded = config::Load(config_path);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = *loaded;
  // The lock file lies in this directory, so the directory has to exist before the lock can be
  // opened.
  if (auto r = files::EnsureDir(cfg.state_dir, 0700); !r) return r;

  const std::string lock_path = cfg.state_dir + "/" + std::string(kLockFile);
  sys::Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return Errorf("open {}: {}", lock_path, strerror(errno));
  bool locked = false;
  // 3 seconds times 10 gives 30 tries, 100 ms apart. The kernel ties the lock to the open file and
  // drops it when the process dies, so a lock file left on disk blocks nobody.
  for (int i = 0; i < kLockWait.count() * 10 && !locked; ++i) {
    locked = flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!locked) return Error(std::string(msg::kAzuriranjeJeVecU));

  // A run the daemon asked for names its requester; the request is used up.
  const std::string request_path = cfg.state_dir + "/" + std::string(kRequestFile);
  std::string by = "cli", target = "?";
  bool requested = false;
  // The request is read only under the lock, so a run turned away above leaves it for another.
  // Removing it keeps a later console run from being recorded under this requester's name.
  if (auto req = ReadState<InstallRequest>(request_path); req && !req->by.empty()) {
    by = req->by;
    target = req->to.empty() ? "?" : req->to;
    requested = true;
    std::error_code ec;
    fs::remove(request_path, ec);
  }

  const std::string run_path = cfg.state_dir + "/" + std::string(kRunFile);
  // For failures before a release is known. They are recorded only when a request was taken up; a
  // console run reports the error itself and leaves the record of the previous run as it was.
  auto early = [&](Error err) -> Result<void> {
    if (requested) {
      const timex::Time now = timex::Time::Now();
      (void)WriteState(run_path, Run{.state = "failed", .from = current, .to = target, .by = by, .started = now,
                                     .finished = now, .error = err.message()});
    }
    return Fail(std::move(err));
  };
  if (cfg.update.url.empty()) return early(Error(std::string(msg::kUpdateUrlNijePodesen)));
  const Source src(cfg.update.url, opt.client);
  // Every fetch of the release shares one budget, however slow each is.
  const Context fetch{.deadline = std::chrono::steady_clock::now() + kFetchBudget};
  auto latest = src.Latest(fetch);
  if (!latest) return early(latest.error());
  const Release& rel = *latest;

  Output out(opt.out);
  // With force the comparison does not matter, so an equal or even an older published release is
  // installed.
  if (!Newer(rel.version, current) && !force) {
    out.Put(fmt::format("Instalirana je najnovija verzija ({}).\n", current));
    return Ok();
  }

  const std::string log_path = LogPath(cfg);
  // The record says "running" before the long steps begin, so a run that is killed leaves a trace;
  // the updater judges it by its age against kUnitLimit.
  Run run{.state = "running", .from = current, .to = rel.version, .by = by, .started = timex::Time::Now(),
          .log = log_path};
  (void)WriteState(run_path, run);
  // Ends the run recorded above as failed. rolled_back tells whether the old program was put back,
  // not merely whether something went wrong.
  auto late = [&](Error err, bool rolled_back) -> Result<void> {
    run.state = "failed";
    run.error = err.message();
    run.rolled_back = rolled_back;
    run.finished = timex::Time::Now();
    (void)WriteState(run_path, run);
    return Fail(std::move(err));
  };

  // Opened only past the availability test, so a call that finds nothing to install adds nothing
  // to the log.
  out.OpenLog(log_path);
  {
    const timex::Civil c = timex::CivilLocal(timex::Time::Now());
    out.Put(fmt::format("\n== {:04}-{:02}-{:02} {:02}:{:02}:{:02} ažuriranje {} → {} ({})\n", c.year, c.month,
                        c.day, c.hour, c.minute, c.second, current, rel.version, by));
  }

  // Without a key nothing could be checked: refuse before fetching anything.
  if (cfg.update.public_keys.empty()) return late(Error(std::string(kNoKeys)), false);
  if (!cfg.update.KeyProblem.empty()) return late(Error(cfg.update.KeyProblem), false);

  const std::string updates = cfg.state_dir + "/updates";
  auto package = src.Download(fetch, updates, rel);
  if (!package) return late(package.error(), false);
  out.Put(fmt::format("paket preuzet ({})\n", fs::path(*package).filename().string()));

  // This has to stay ahead of Extract and the trial run: no content of the package is unpacked or
  // executed until its signature has been checked.
  if (auto r = VerifyPackage(fetch, src, PackageNameOf(*package), *package, cfg.update.public_keys); !r) {
    return late(r.error(), false);
  }

  auto dir = Extract(*package, updates + "/kelbo-" + rel.version);
  if (!dir) return late(dir.error(), false);

  const std::string installed = opt.installed.empty() ? InstalledBinary() : opt.installed;
  // The trial copy lies beside the installed program under a name of its own, so a program that
  // cannot run here shows itself while the installed one is untouched. It is removed before the
  // result is judged, which covers the failing ways out too.
  const std::string probe = installed + ".probe";
  if (auto r = CopyFile(*dir + "/kelbo", probe); !r) return late(Wrap("program iz paketa", r.error()), false);
  auto ran = proc::Run({probe, "version"}, {.timeout = kProbeLimit});
  {
    std::error_code ec;
    fs::remove(probe, ec);
  }
  if (!ran) return late(errs::Error(msg::F(msg::kProgramIzPaketaNe, ran.error().message())), false);
  if (!ran->ok()) {
    return late(errs::Error(msg::F(msg::kProgramIzPaketaNe, ran->Failure(kProbeLimit).message())),
                false);
  }
  std::string printed = Trim(ran->out);
  // Output of "kelbo 0.9.4\n" is trimmed and loses its first 6 characters, leaving "0.9.4" to
  // compare with the release. This catches a package whose program is not the version announced
  // for it.
  if (printed.starts_with("kelbo ")) printed.erase(0, 6);
  if (printed != rel.version) {
    return late(errs::Error(msg::F(msg::kUPaketuJeVerzija, printed, kVersionFile, rel.version)),
                false);
  }

  // The backup must be complete before install.sh runs, since the roll-back copies the program
  // from here. It overwrites the one from an earlier run.
  const std::string prev = installed + ".prev";
  if (auto r = CopyFile(installed, prev); !r) {
    return late(errs::Reword(msg::F(msg::kRezervnaKopijaPrograma, r.error().message()), r.error()), false);
  }
  const std::map<std::string, std::string> units = SaveUnits(opt.unit_dir);
  // Stays empty when the file cannot be read, and the roll-back then leaves the configuration
  // alone. Like the units, this copy lives in memory only.
  std::optional<std::string> conf;
  if (auto c = files::Read(config_path)) conf = std::move(*c);
  out.Put(fmt::format("prethodni program sačuvan kao {} (i {} systemd jedinica); pokrećem install.sh\n", prev,
                      units.size()));

  std::optional<Error> failure;
  // The script's lines reach the console and the log as it writes them,
  // so a slow or stuck step shows while it lasts.
  std::string partial;
  proc::Options run_opt{.timeout = kScriptLimit, .combined = true};
  // Pieces arrive cut anywhere: after "a\nb" the line "a" goes out and "b" waits, and a following
  // "c\n" completes it to "bc".
  run_opt.on_output = [&](std::string_view piece) {
    partial.append(piece);
    const size_t end = partial.rfind('\n');
    if (end != std::string::npos) {
      out.Put(std::string_view(partial).substr(0, end + 1));
      partial.erase(0, end + 1);
    }
    // A line without end is not held back without bound.
    if (partial.size() >= kLongestLine) {
      out.Put(partial);
      partial.clear();
    }
  };
  // The directory travels as $1 and not inside the command text, so the shell does not interpret
  // its characters. The && keeps the script from running in the wrong directory, and exec puts it
  // in the shell's place, so the exit status seen here is its own.
  auto script = proc::Run({"env", "KELBO_UPDATE=1", "bash", "-c", "cd -- \"$1\" && exec bash install.sh",
                           "install.sh", *dir},
                          run_opt);
  // A last line the script did not end is ended here, so that the next
  // progress line starts a line of its own.
  if (!partial.empty()) out.Put(partial + "\n");
  // The script's end is its exit: a service it started in the background
  // may hold its output for as long as it runs.
  if (script && script->left_behind) out.Put(std::string(msg::kInstallShOstavioProces) + "\n");
  // Three failures share one roll-back: the script could not be run, it ended badly, or the daemon
  // did not hold the new version. WaitVersion is asked only after the script has succeeded.
  if (!script) {
    failure = errs::Error(msg::F(msg::kInstallShNoveVerzije, script.error().message()));
  } else if (!script->ok()) {
    failure = errs::Error(msg::F(msg::kInstallShNoveVerzije, script->Failure(kScriptLimit).message()));
  } else if (auto w = WaitVersion(config_path, rel.version, opt.new_timeout, opt.new_stable); !w) {
    failure = errs::Reword(msg::F(msg::kNovaVerzijaSeNije, w.error().message()), w.error());
  }

  if (!failure) {
    // install.sh restarted the daemon; the master is the installer's to restart.
    RestartMasterIfActive(opt.systemctl);
    run.state = "ok";
    run.finished = timex::Time::Now();
    (void)WriteState(run_path, run);
    std::error_code ec;
    // The roll-back notes a failed release in this file; a success makes that note obsolete.
    fs::remove(cfg.state_dir + "/" + std::string(kFailedFile), ec);
    out.Put(fmt::format("gotovo: radi verzija {}\n", rel.version));
    // The directory unpacked for this release stays and entries of other versions go: after 0.9.4,
    // "kelbo-0.9.3" is deleted. They are collected first so that nothing is removed during the
    // walk.
    const std::string keep = "kelbo-" + rel.version;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(keep)) stale.push_back(it->path());
    }
    for (const fs::path& p : stale) fs::remove_all(p, ec);
    return Ok();
  }

  // Roll back as far as the backup allows.
  const Error& e = *failure;
  out.Put(fmt::format("GREŠKA: {} — vraćam prethodnu verziju\n", e.message()));
  // The program goes back first. If that fails, the units and configuration stay as the script
  // left them, nothing is restarted, and the record says that no roll-back took place.
  if (auto r = CopyFile(prev, installed); !r) {
    return late(errs::Error(msg::F(msg::kNiPrethodniProgramNije, e.message(), r.error().message())), false);
  }
  RestoreUnits(opt.unit_dir, units);
  if (conf) {
    // Compared first, so a configuration the script did not change is neither rewritten nor
    // mentioned. Failing to restore it is reported but does not stop the roll-back.
    if (auto now = files::Read(config_path); now && *now != *conf) {
      if (auto r = WriteFileAtomic(config_path, *conf, 0600); r) {
        out.Put("kelbo.conf vraćen na stanje pre ažuriranja\n");
      } else {
        out.Put(fmt::format("kelbo.conf nije vraćen: {}\n", r.error().message()));
      }
    }
  }
  // The reload has to come before the restart, or systemd would start the daemon from the unit
  // definitions it loaded earlier.
  Systemctl(opt.systemctl, {"daemon-reload"});
  Systemctl(opt.systemctl, {"restart", "kelbo"});
  RestartMasterIfActive(opt.systemctl);
  (void)WriteState(cfg.state_dir + "/" + std::string(kFailedFile),
                   FailedRelease{.version = rel.version, .date = rel.date});
  // The failed release is already noted at this point, so the note survives even if the old daemon
  // does not come back. Both ways out below record a roll-back, because the old files are in place
  // either way; the message tells whether the daemon answers.
  if (auto w = WaitVersion(config_path, current, opt.old_timeout, opt.old_stable); !w) {
    out.Put(fmt::format("prethodni program {} vraćen, ali se daemon ne javlja: {}\n", current, w.error().message()));
    return late(errs::Error(msg::F(msg::kVracenJeProgramAli, e.message(), current, w.error().message())),
                true);
  }
  out.Put(fmt::format("prethodna verzija {} vraćena i radi\n", current));
  return late(errs::Error(msg::F(msg::kVracenaJe, e.message(), current)), true);
}

}  // namespace kelbo::update

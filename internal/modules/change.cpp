/*
 * Changes the configuration file of the running daemon as one transaction and reports the outcome.
 * A request is decoded in ModuleSetCmd, turned into edits by ModuleSet under mod_mu and handed to
 * ChangeConfig, which takes cfg_mu inside it; locking in the opposite order elsewhere could
 * deadlock. The new text is tried on a copy, the old one is backed up, and only then does a rename
 * replace the file. A reload that fails brings the old text back.
 */
#include "modules/change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "config/load.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "modules/table.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "sys/fd.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

constexpr size_t kBackupsKept = 30;

// Writes data to path (created or truncated) with exactly `mode`.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Fail(errs::SysError("open", path, errno));
  // The mode given to open is narrowed by the umask and ignored for a file that already exists, so
  // it is set again here.
  if (::fchmod(fd.get(), mode) != 0) return Fail(errs::SysError("chmod", path, errno));
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errs::SysError("write", path, errno));
    // A write may take only part of the data; the loop continues from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  // ChangeConfig renames this file over the configuration next. Without the flush, a crash could
  // leave the final name on data that never reached the disk.
  if (::fsync(fd.get()) != 0) return Fail(errs::SysError("fsync", path, errno));
  return Ok();
}

// The edits as the log shows them; values of paths naming a key stay out.
std::string EditsText(const std::vector<confedit::Edit>& edits) {
  std::string out;
  for (const confedit::Edit& e : edits) {
    if (!out.empty()) out += "; ";
    const std::string path = confedit::String(e.Path);
    // The search is on the lowercased path, so "ApiKey" matches as well. The path itself is still
    // logged, only the value is replaced.
    out += strs::Lower(path).find("key") != std::string::npos ? path + " = (tajna)" : confedit::String(e);
  }
  return out;
}

// Removes the temporary copy on every way out once it was written.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

ChangeResultData ChangeResult(const modules::Steps& steps, const std::optional<Error>& err,
                              std::vector<ModuleInfo> cards) {
  ChangeResultData r;
  r.steps = steps.list;
  if (err) r.error = err->message();
  r.modules = std::move(cards);
  return r;
}

Result<std::string> WriteBackup(const std::string& cfg_path, std::string_view previous) {
  const std::filesystem::path cfg(cfg_path);
  const std::string dir = (cfg.parent_path() / "backup").string();
  if (Result<void> r = files::EnsureDir(dir, 0700); !r) return Fail(r.error());
  const std::string base = cfg.filename().string();
  const timex::Civil t = timex::CivilLocal(timex::Time::Now());
  // Zero-padded fields from year down to millisecond make the order of names the order of time,
  // which the pruning below relies on. 42000000 nanoseconds become "042".
  const std::string stamp = fmt::format("{}.{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", base, t.year, t.month, t.day,
                                        t.hour, t.minute, t.second, t.nanos / 1000000);
  // Two backups within one millisecond get a counter rather than one
  // overwriting the other.
  std::string path = dir + "/" + stamp;
  // O_EXCL claims a name that nobody else holds. If the stamp is taken, "-1", "-2" and so on are
  // tried up to "-1000"; any error other than an existing file ends the search at once.
  for (int n = 1;; ++n) {
    sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) break;
    if (errno != EEXIST || n > 1000) return Fail(errs::SysError("open", path, errno));
    path = fmt::format("{}/{}-{}", dir, stamp, n);
  }
  if (Result<void> r = WriteFile(path, previous, 0600); !r) return Fail(r.error());

  std::vector<std::string> names;
  // A directory that cannot be listed only means that nothing is pruned; the backup is already
  // written. The dot after the base name keeps backups of other configuration files out of the
  // count.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(base + ".")) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  // The oldest names are at the front. With 31 names, i = 0 gives 30 < 31 and removes one, i = 1
  // gives 31 < 31 and stops. Subtracting from the size instead would wrap around when there are
  // fewer than 30.
  for (size_t i = 0; i + kBackupsKept < names.size(); ++i) ::unlink((dir + "/" + names[i]).c_str());
  return path;
}

Result<bool> ChangeConfig(Host& d, const std::string& actor, const std::vector<confedit::Edit>& edits) {
  if (edits.empty()) return false;
  sync::MutexLock lock(d.cfg_mu);
  // Read under the lock, so the edits build on the result of the change before this one.
  Result<std::string> old = files::Read(d.cfg_path);
  if (!old) return Fail(old.error());
  Result<std::string> next = confedit::Apply(*old, edits);
  if (!next) return Fail(errs::Wrap("izmena konfiguracije", next.error()));
  // Edits that reproduce the same text cause no backup and no reload.
  if (*next == *old) return false;

  mode_t mode = 0600;
  // The new file takes over the permission bits of the old one, since the rename replaces the file
  // itself; 0600 applies if they cannot be read.
  if (struct stat st; ::stat(d.cfg_path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // In the same directory, hence on the same filesystem, where rename swaps the file in one step.
  const std::string temp = (std::filesystem::path(d.cfg_path).parent_path() / ".kelbo.conf.edit").string();
  // The removal guard does not exist yet at this point, so a half-written copy is removed by hand.
  if (Result<void> r = WriteFile(temp, *next, mode); !r) {
    ::unlink(temp.c_str());
    return Fail(r.error());
  }
  RemoveOnExit remove{temp};
  if (Result<config::Config> c = config::Load(temp); !c) {
    return Fail(errs::Wrap("nova konfiguracija nije ispravna, ništa nije promenjeno", c.error()));
  }
  // Must come before the rename, which drops the only other copy of the old text on disk.
  Result<std::string> backup = WriteBackup(d.cfg_path, *old);
  if (!backup) return Fail(errs::Wrap("rezervna kopija", backup.error()));
  if (::rename(temp.c_str(), d.cfg_path.c_str()) != 0) return Fail(errs::SysError("rename", temp, errno));

  if (Result<void> r = d.Reload(); !r) {
    std::optional<Error> back;
    // The rename moved the temporary copy away, so the old text is written to that name afresh and
    // renamed in the same way.
    if (Result<void> w = WriteFile(temp, *old, mode); !w) {
      back = w.error();
    } else if (::rename(temp.c_str(), d.cfg_path.c_str()) != 0) {
      back = errs::SysError("rename", temp, errno);
    }
    if (back) {
      // The file holds the refused text: the operator must know, and where
      // the previous one is kept.
      if (d.log != nullptr) {
        d.log->Error("prethodna konfiguracija nije vraćena", {{"err", *back}, {"reload", r.error()}});
      }
      return Errorf(
          "daemon ne prihvata novu konfiguraciju ({}), a prethodna nije vraćena: {}; vrati je ručno iz {}",
          r.error().message(), back->message(), *backup);
    }
    // A failure of this second reload is only logged; the caller gets the error of the first one
    // either way.
    if (Result<void> again = d.Reload(); !again && d.log != nullptr) {
      d.log->Error("vraćena konfiguracija se ne učitava", {{"err", again.error()}});
    }
    return Fail(errs::Wrap("daemon ne prihvata novu konfiguraciju, vraćena je prethodna", r.error()));
  }
  if (d.log != nullptr) {
    d.log->Info("konfiguracija izmenjena", {{"ko", actor}, {"izmene", EditsText(edits)}, {"prethodna", *backup}});
  }
  return true;
}

std::optional<Error> ModuleSet(Host& d, const ModuleChange& change, const std::string& actor,
                               modules::Steps* steps) {
  sync::MutexLock lock(d.mod_mu);
  const Module* m = FindModule(change.module);
  if (m == nullptr) return errs::Error(msg::F(msg::kNepoznatModul, change.module));
  Result<std::vector<confedit::Edit>> edits = OptionEdits(*m, change.options);
  if (!edits) return edits.error();
  // Any item refuses the whole change; the message names the first one in key order.
  if (!change.items.empty()) {
    return Errorf("modul {} nema stavku {}", quote::Quote(change.module), quote::Quote(change.items.begin()->first));
  }
  // Checked before ChangeConfig runs, so a switch that is refused also leaves the accompanying
  // options unapplied.
  if (change.on) {
    if (m->switch_edit == nullptr) {
      return errs::Error(msg::F(msg::kModulSamoUKonfiguraciji, change.module, d.cfg_path));
    }
    edits->insert(edits->begin(), m->switch_edit(*change.on));
  }
  if (edits->empty()) return std::nullopt;  // nothing to change
  const std::string name = std::string(msg::kKonfiguracija);
  Result<bool> changed = ChangeConfig(d, actor, *edits);
  if (!changed) {
    // Refusals above return without a step; from here on a failure is recorded both as a step and
    // as the error.
    steps->Failed(name, changed.error());
    return changed.error();
  }
  std::string done;
  for (const confedit::Edit& e : *edits) done += (done.empty() ? "" : "; ") + confedit::String(e);
  steps->Ok(name, *changed ? done : "bez promene, već je tako podešeno");
  return std::nullopt;
}

Result<control::Value> ModuleSetCmd(Host& d, const control::Request& req) {
  if (req.data.empty()) return errs::Wrap("neispravna izmena", Error("nema podataka"));
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(req.data.text);
  if (!tree) return errs::Wrap("neispravna izmena", Error(tree.error().what));
  if (!tree->root().is_object()) return errs::Wrap("neispravna izmena", Error("očekivan objekat"));
  Result<ModuleChange> change = jsonr::Decode<ModuleChange>(tree->root());
  if (!change) return errs::Wrap("neispravna izmena", change.error());
  modules::Steps steps;
  std::optional<Error> err = ModuleSet(d, *change, control::Actor(req), &steps);
  // The cards are built after ModuleSet has finished and released mod_mu, so they are gathered
  // after the attempt, also when it failed.
  return control::Value(ChangeResult(steps, err, CardsFor(d, req.client)));
}

}  // namespace kelbo::modules

#include "waf/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/load.h"
#include "files/files.h"
#include "strs/strs.h"
#include "waf/generate.h"
#include "msg/msg.h"

namespace kelbo::waf {
namespace {

constexpr std::string_view kCanary = "KelboStageCanary";

Result<void> Write(const std::string& path, std::string_view text, const std::string& temp) {
  return files::WriteAtomic(path, text, {.mode = 0644, .temp_path = temp});
}

std::vector<std::string> Staged(std::vector<std::string> test) {
  test.emplace_back("-D");
  test.emplace_back("KELBO_WAF_TEST");
  return test;
}

// The last text the web server accepted and took, kept beside the live
// file: "unchanged" means unchanged against it, not against whatever the
// live file holds (a refused text whose restore failed, or one a kill left
// there during an in-place test).
std::string AcceptedPath(const std::string& path) { return path + ".accepted"; }

Error Refused(const Ran& r) {
  return errs::Error(msg::F(msg::kWebServerOdbijaNovu, lastLines(r.out, 3)));
}

}  // namespace

Applier::Applier(Options opts) : opts_(std::move(opts)) {}

Ran Applier::run(const std::vector<std::string>& argv) const { return opts_.run ? opts_.run(argv) : runCmd(argv); }

void Applier::SetServer(Server server) {
  sync::MutexLock lock(mu_);
  server_ = std::move(server);
}

namespace {

// The test program as the system would run it: the resolved file with its
// size and modification time, so that a server upgraded in place (or a
// wrapper edited) is asked again; empty when it cannot be found.
std::string ProgramIdentity(const std::string& program) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    path.clear();
    const char* env = std::getenv("PATH");
    for (std::string_view dirs = env != nullptr ? env : "/usr/sbin:/usr/bin:/sbin:/bin"; path.empty();) {
      const size_t colon = dirs.find(':');
      const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) path = candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  struct stat st;
  if (ec || ::stat(real.c_str(), &st) != 0) return "";
  return fmt::format("{}|{}|{}.{:09}", real.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

bool Applier::stagingWorks(const Runner& runner, const std::vector<std::string>& test) {
  std::string key = strs::Join(test, std::string_view("\0", 1));
  key += '\0';
  key += ProgramIdentity(test.front());
  key += '\0';
  key += server_.include;
  if (struct stat st; ::stat(server_.include.c_str(), &st) == 0) {
    key += '\0';
    key += fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  if (auto it = stage_ok_.find(key); it != stage_ok_.end()) return it->second;

  const std::string staged = opts_.path + ".new";
  if (!Write(staged, std::string(kCanary) + " on\n", staged + ".tmp")) return false;
  const Ran r = runner(Staged(test));
  (void)::unlink(staged.c_str());
  // Only a test that read the .new file can complain about a directive
  // no web server knows.
  const bool ok = r.out.find(kCanary) != std::string::npos;
  // A "no" is kept only from a test that ran to its own end: one that could
  // not start, was killed or timed out says nothing about the define.
  if (ok || (r.status >= 0 && r.status != 126 && r.status != 127)) stage_ok_[key] = ok;
  return ok;
}

Applied Applier::Apply(std::string_view text, bool force) {
  sync::MutexLock lock(mu_);
  const std::string& path = opts_.path;
  const Runner runner = [this](const std::vector<std::string>& argv) { return run(argv); };

  Result<std::string> live = files::Read(path);
  Result<std::string> accepted = files::Read(AcceptedPath(path));
  if (live && *live == text && !force) {
    // Without an include no server reads it: the file is all there is.
    if (server_.include.empty()) return {};
    if (accepted && *accepted == text) return {};
  }
  if (Result<void> d = files::EnsureDir(std::filesystem::path(path).parent_path().string(), 0755); !d) {
    return {.error = d.error()};
  }

  ApplyResult res;
  if (server_.include.empty()) {
    if (Result<void> w = Write(path, text, path + ".tmp"); !w) return {.error = w.error()};
    res.changed = true;
    res.note = std::string(msg::kKonfiguracijaJeUpisanaAli);
    return {.result = res};
  }
  const std::vector<std::string>& test = server_.test;
  if (test.empty() && server_.kind != "litespeed") {
    return {.error = Error(std::string(msg::kNemaKomandeZaProveru))};
  }

  bool staged = server_.staged && !test.empty();
  if (staged && !stagingWorks(runner, test)) {
    res.note = "provera sa -D KELBO_WAF_TEST ne učitava .new; konfiguracija se proverava na mestu (" +
               strs::Join(test, " ") + ")";
    staged = false;
  }

  if (staged) {
    const std::string fresh = path + ".new";
    if (Result<void> w = Write(fresh, text, fresh + ".tmp"); !w) return {.result = res, .error = w.error()};
    if (const Ran r = run(Staged(test)); !r.ok()) {
      (void)::unlink(fresh.c_str());
      return {.result = res, .error = Refused(r)};
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
      const Error e = errs::SysError("rename", fresh, errno);
      (void)::unlink(fresh.c_str());
      return {.result = res, .error = e};
    }
    res.changed = true;
    res.tested = true;
  } else {
    if (Result<void> w = Write(path, text, path + ".tmp"); !w) return {.result = res, .error = w.error()};
    res.changed = true;
    if (!test.empty()) {
      if (const Ran r = run(test); !r.ok()) {
        Error refused = Refused(r);
        // The live file must not keep rules the server refuses: its next
        // restart would fail on them.
        std::optional<Error> undo;
        // Back to what the server last took; the live bytes only when no
        // record says (a restore that failed before left refused ones).
        if (accepted) {
          if (Result<void> w = Write(path, *accepted, path + ".tmp"); !w) undo = w.error();
        } else if (!live) {
          if (::unlink(path.c_str()) != 0 && errno != ENOENT) undo = errs::SysError("unlink", path, errno);
        } else if (Result<void> w = Write(path, *live, path + ".tmp"); !w) {
          undo = w.error();
        }
        if (undo) {
          if (opts_.log != nullptr) {
            opts_.log->Error("WAF: prethodna konfiguracija nije vraćena", {{"fajl", path}, {"err", undo->message()}});
          }
          refused = Error(msg::F(msg::kPrethodnaKonfiguracijaNijeVracena, refused.message(), path, undo->message()));
        }
        return {.result = res, .error = refused};
      }
      res.tested = true;
    }
  }

  if (!server_.reload.empty()) {
    if (!server_.procs.empty() && !Running(server_.procs, opts_.host)) {
      res.note = std::string(msg::kWebServerNeRadiNova);
      // Tested: the server takes it when it starts.
      Accepted(text);
      return {.result = res};
    }
    if (const Ran r = run(server_.reload); !r.ok()) {
      return {.result = res, .error = errs::Error(msg::F(msg::kReloadWebServera, r.error, lastLines(r.out, 3)))};
    }
    res.reloaded = true;
  }
  Accepted(text);
  return {.result = res};
}

void Applier::Accepted(std::string_view text) {
  const std::string rec = AcceptedPath(opts_.path);
  if (Result<void> w = Write(rec, text, rec + ".tmp"); !w && opts_.log != nullptr) {
    // The next apply of the same text then tests and reloads again.
    opts_.log->Warn("WAF: zapis prihvaćene konfiguracije nije upisan", {{"fajl", rec}, {"err", w.error()}});
  }
}

std::string PrintApply(const ApplyResult& r, std::string_view crs, std::string_view kind) {
  if (!r.changed) return "WAF konfiguracija je već aktuelna.\n";
  if (!r.note.empty()) return "WAF: " + r.note + "\n";
  const std::string version = crs.empty() ? "" : fmt::format(" (CRS {})", crs);
  return fmt::format("WAF konfiguracija{} upisana; provera: {}, reload {}: {}\n", version, r.tested, kind,
                     r.reloaded);
}

Result<std::string> ApplyLocal(const std::string& config_path, bool force) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  Result<Generated> g = Generate(wafSettings(*cfg, localExclusions(*cfg)));
  if (!g) return Fail(g.error());
  const Server server = WAFServer(*cfg);
  Applier applier({.path = cfg->waf.config_file});
  applier.SetServer(server);
  Applied a = applier.Apply(g->text, force);
  if (a.error) return Fail(*a.error);
  return PrintApply(a.result, g->version, server.kind);
}

}  // namespace kelbo::waf

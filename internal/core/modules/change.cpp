/*
 * Turns a "module_set" request into edits of the configuration file and puts them in force.
 * ModuleSetCmd decodes the request, ModuleSet takes mod_mu, and a table or one of two special
 * cases picks the function for the module. That function queues edits in the shared Change, and
 * Commit hands them to ChangeConfig, which takes cfg_mu inside mod_mu; code holding cfg_mu must
 * therefore not wait for mod_mu. ChangeConfig keeps a fixed order: validate a temporary copy, back
 * up the old text, rename, reload. An edit committed early in a change stays in force when a later
 * step of that change fails.
 */
#include "modules/change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "config/load.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "modules/edits.h"
#include "modules/switches.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "sys/fd.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

// Counted per configuration file name, with the backup just written included.
constexpr size_t kBackupsKept = 30;

// The catalogue's text around the cause's message, the cause's kind kept.
Error Reworded(std::string_view text, const Error& cause) {
  return errs::Reword(msg::F(text, cause.message()), cause);
}

// Writes data to path (created or truncated) with exactly `mode`.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, instead of
  // truncating the file it points to.
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Fail(errs::SysError("open", path, errno));
  // The mode given to open is cut by the umask and ignored for a file that already exists, so
  // fchmod sets the exact bits.
  if (::fchmod(fd.get(), mode) != 0) return Fail(errs::SysError("chmod", path, errno));
  for (size_t done = 0; done < data.size();) {
    // One write may take fewer bytes than asked: done moves past what was taken and the loop
    // offers the rest. An interrupted call is repeated from the same offset.
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errs::SysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  // Callers rename this file over the configuration or keep it as the backup, so its bytes are
  // flushed before success is reported.
  if (::fsync(fd.get()) != 0) return Fail(errs::SysError("fsync", path, errno));
  return Ok();
}

// The edits as the log shows them; values of paths naming a key stay out.
std::string EditsText(const std::vector<confedit::Edit>& edits) {
  std::string out;
  for (const confedit::Edit& e : edits) {
    if (!out.empty()) out += "; ";
    const std::string path = confedit::String(e.Path);
    // The match is on the lowercased text of the whole path, so both "key" and "api_key" are
    // hidden. A new secret setting whose path lacks "key" would be logged with its value.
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

// An empty error text means success, so an error must carry a message to be seen in the reply. The
// steps are copied and the cards moved in.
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
  // Fields run from year to millisecond with leading zeros, so sorting the names sorts them by
  // their local time stamp. The pruning below depends on this form; 42 ms is written as ".042".
  const std::string stamp = fmt::format("{}.{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", base, t.year, t.month, t.day,
                                        t.hour, t.minute, t.second, t.nanos / 1000000);
  // Two backups within one millisecond get a counter rather than one
  // overwriting the other.
  std::string path = dir + "/" + stamp;
  for (int n = 1;; ++n) {
    // O_EXCL claims the name: of two writers just one can create it, and the other gets EEXIST and
    // tries the next counter. The first try has no suffix, then come "-1", "-2" and so on up to
    // "-1000"; after that, or on another error, the backup fails.
    sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) break;
    if (errno != EEXIST || n > 1000) return Fail(errs::SysError("open", path, errno));
    path = fmt::format("{}/{}-{}", dir, stamp, n);
  }
  // The file created above is empty and only reserves the name; this call opens it again and fills
  // it.
  if (Result<void> r = WriteFile(path, previous, 0600); !r) return Fail(r.error());

  std::vector<std::string> names;
  // Pruning is best effort: a directory that can't be listed leaves the old backups in place and
  // the new one still counts as written.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // The dot after the base name keeps backups of other configuration files in the same
      // directory out of the count.
      if (std::string_view(e->d_name).starts_with(base + ".")) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  // The oldest names come first. With 31 names, 0 + 30 < 31 removes index 0 and 1 + 30 < 31 stops
  // the loop; with 30 or fewer nothing goes. Adding on the left avoids the unsigned wrap that
  // names.size() - 30 would give for a short list.
  for (size_t i = 0; i + kBackupsKept < names.size(); ++i) ::unlink((dir + "/" + names[i]).c_str());
  return path;
}

Result<bool> ChangeConfig(Host& d, const std::string& actor, const std::vector<confedit::Edit>& edits) {
  if (edits.empty()) return false;
  // Held to the end, through both reloads, so no other edit made here can slip in between reading
  // the old text and putting it back.
  sync::MutexLock lock(d.cfg_mu);
  Result<std::string> old = files::Read(d.cfg_path);
  if (!old) return Fail(old.error());
  Result<std::string> next = confedit::Apply(*old, edits);
  if (!next) return Fail(Reworded(msg::kIzmenaKonfiguracije, next.error()));
  // Edits that set what is already there end here, without a backup or a reload.
  if (*next == *old) return false;

  mode_t mode = 0600;
  // The rename puts a new file in place of the old one, so the old permission bits have to be
  // copied to it. If stat fails, the file becomes 0600.
  if (struct stat st; ::stat(d.cfg_path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  // The copy sits in the same directory because rename works only within one file system, and
  // there it replaces the target in one step.
  const std::string temp = (std::filesystem::path(d.cfg_path).parent_path() / ".kelbo.conf.edit").string();
  // The guard below does not exist yet, so a partly written copy is removed by hand.
  if (Result<void> r = WriteFile(temp, *next, mode); !r) {
    ::unlink(temp.c_str());
    return Fail(r.error());
  }
  // After a successful rename the name is gone and the guard's unlink finds nothing. It still
  // matters then, because putting the old text back uses the same name again.
  RemoveOnExit remove{temp};
  // Validation comes before the backup and the rename, so a refused text leaves the file, the
  // backups and the running daemon untouched.
  if (Result<config::Config> c = config::Load(temp); !c) {
    return Fail(Reworded(msg::kNovaKonfiguracijaNijeIspravna, c.error()));
  }
  // Without a backup there is no replacement: the backup must exist before the rename, since the
  // error for a failed put-back names it.
  Result<std::string> backup = WriteBackup(d.cfg_path, *old);
  if (!backup) return Fail(Reworded(msg::kRezervnaKopija, backup.error()));
  if (::rename(temp.c_str(), d.cfg_path.c_str()) != 0) return Fail(errs::SysError("rename", temp, errno));

  if (Result<void> r = d.Reload(); !r) {
    std::optional<Error> back;
    // The old text goes back by the same route, a full copy and then a rename, so the
    // configuration path holds one whole text or the other.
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
      return Error(msg::F(msg::kPrethodnaNijeVracena, r.error().message(), back->message(), *backup));
    }
    // Failure of this second reload is just logged; the caller gets the reason the new text was
    // refused.
    if (Result<void> again = d.Reload(); !again && d.log != nullptr) {
      d.log->Error("vraćena konfiguracija se ne učitava", {{"err", again.error()}});
    }
    return Fail(Reworded(msg::kDaemonNePrihvataNovu, r.error()));
  }
  if (d.log != nullptr) {
    d.log->Info("konfiguracija izmenjena", {{"ko", actor}, {"izmene", EditsText(edits)}, {"prethodna", *backup}});
  }
  return true;
}

namespace {

namespace json = boost::json;

// The trimmed text of a JSON text value.
std::string TrimmedText(const json::value& v) { return std::string(strs::Trim(std::string_view(v.as_string()))); }

// Tells an absent option (nullptr) from one that is present as JSON null, which the readers treat
// differently. The pointer refers into the map and lasts as long as its entry.
const json::value* Find(const Options& o, std::string_view name) {
  auto it = o.find(std::string(name));
  return it == o.end() ? nullptr : &it->second;
}

// The end of a switch: its error, if any, is the change's.
Result<void> Done(const std::optional<Error>& err) {
  if (err) return Fail(*err);
  return Ok();
}

// Rule items, then the input: connected (on, or an input without on) or
// disconnected (off). The input is read after the items were committed.
Result<void> WebModule(Host& d, Change& c) KELBO_REQUIRES(d.mod_mu) {
  std::vector<std::string> known;
  for (const config::HTTPRule& r : c.raw.http_rules) known.push_back(r.name);
  if (Result<void> r = c.ApplyItems("http_rules", known, c.req.items); !r) return r;
  // Items are committed on their own first, so a wrong "input" below fails the change while the
  // rule switches stay in force.
  if (!c.pending.empty()) {
    if (Result<void> r = c.Commit(msg::kHTTPPravila); !r) return r;
  }
  Result<std::optional<std::string>> input = OptString(c.req.options, "input");
  if (!input) return Fail(input.error());
  const std::string in = input->value_or("");
  if (!c.req.on) {
    // With neither a switch nor an input there is nothing left to do; the items alone were the
    // change.
    if (in.empty()) return Ok();
    return Done(ConnectWeb(d, c.steps, c.running, in, c.actor));
  }
  if (*c.req.on) return Done(ConnectWeb(d, c.steps, c.running, in, c.actor));
  return Done(DisconnectWeb(d, c.steps, c.actor));
}

// Engine and paranoia, then the switch; without one the settings alone,
// applied in the web server when the WAF runs.
Result<void> WafModule(Host& d, Change& c) KELBO_REQUIRES(d.mod_mu) {
  Result<std::optional<std::string>> engine = OptString(c.req.options, "engine");
  if (!engine) return Fail(engine.error());
  if (*engine) {
    // A null or empty engine reads as "" and is refused here, so it can't be used to clear the
    // setting. Paranoia behaves alike: null reads as 0, outside 1 to 4.
    if (**engine != "detect" && **engine != "block") return Error(std::string(msg::kEngineDetectIliBlock));
    c.pending.push_back({confedit::P("waf", "engine"), **engine});
  }
  Result<std::optional<int64_t>> paranoia = OptInt(c.req.options, "paranoia");
  if (!paranoia) return Fail(paranoia.error());
  if (*paranoia) {
    if (**paranoia < 1 || **paranoia > 4) return Error(std::string(msg::kParanoja14));
    c.pending.push_back({confedit::P("waf", "paranoia"), **paranoia});
  }
  if (c.req.on) {
    // Switching off leaves engine and paranoia as they are.
    return Done(*c.req.on ? WafOn(d, c.steps, c.pending, c.actor) : WafOff(d, c.steps, c.actor));
  }
  if (Result<void> r = c.Commit(msg::kWAFPodesavanja); !r) return r;
  // The configuration is fetched again because c.running was taken before the commit, and the
  // reload inside the commit may have put another one in force.
  std::shared_ptr<const config::Config> now = d.Config();
  if (!now || !now->waf.enabled) return Ok();
  waf::Applied applied = d.WafApply(false);
  if (applied.error) {
    c.steps->Failed(msg::kPrimenaUWebServeru, *applied.error);
    return Fail(*applied.error);
  }
  c.steps->Ok(msg::kPrimenaUWebServeru, msg::kWebServerJeProverio);
  return Ok();
}

Result<void> ModuleSetLocked(Host& d, const ModuleChange& change, const std::string& actor, const std::string& client,
                             Steps* steps) KELBO_REQUIRES(d.mod_mu) {
  // This pointer keeps the starting configuration alive for the whole change, even when a reload
  // replaces it in the host.
  std::shared_ptr<const config::Config> running = d.Config();
  if (!running) return Error(std::string(msg::kDaemonNijePokrenut));
  Result<config::Config> raw = config::LoadRaw(d.cfg_path);
  if (!raw) return Fail(raw.error());
  Change c{.d = d, .req = change, .actor = actor, .client = client, .running = *running, .raw = *raw, .steps = steps};
  // These functions need just the Change. The web and WAF functions also take the host, since they
  // are declared to require mod_mu, and are therefore matched by name below.
  static constexpr std::pair<std::string_view, Result<void> (*)(Change&)> kEdits[] = {
      {"mode", ModeModule},       {"firewall", FirewallModule}, {"bots", BotsModule},
      {"captcha", CaptchaModule}, {"network", NetworkModule},   {"access", AccessModule},
      {"logins", LoginsModule},   {"feeds", FeedsModule},       {"master", MasterModule},
      {"update", UpdateModule},
  };
  for (const auto& [id, edit] : kEdits) {
    if (id == change.module) return edit(c);
  }
  if (change.module == "web") return WebModule(d, c);
  if (change.module == "waf") return WafModule(d, c);
  return Error(msg::F(msg::kNepoznatModul, change.module));
}

}  // namespace

Result<std::optional<std::string>> OptString(const Options& o, std::string_view name) {
  const json::value* v = Find(o, name);
  if (v == nullptr) return std::optional<std::string>();
  if (v->is_null()) return std::optional<std::string>("");
  if (!v->is_string()) return Error(msg::F(msg::kOcekujemTekst, name));
  return std::optional<std::string>(TrimmedText(*v));
}

// A JSON fraction such as 2.5 is refused, while the text "2.5" reads as 2, because parsing stops
// at the first character that doesn't fit. A text number too large for 64 bits is an error, not a
// clipped value.
Result<std::optional<int64_t>> OptInt(const Options& o, std::string_view name) {
  const json::value* v = Find(o, name);
  if (v == nullptr) return std::optional<int64_t>();
  if (v->is_null()) return std::optional<int64_t>(0);
  if (v->is_int64()) return std::optional<int64_t>(v->as_int64());
  if (v->is_string()) {
    // What follows the number is ignored: "17 bita" is 17.
    const std::string t = TrimmedText(*v);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end != t.data()) return std::optional<int64_t>(n);
  }
  return Error(msg::F(msg::kOcekujemBroj, name));
}

Result<std::optional<bool>> OptBool(const Options& o, std::string_view name) {
  const json::value* v = Find(o, name);
  if (v == nullptr) return std::optional<bool>();
  if (v->is_null()) return std::optional<bool>(false);
  if (!v->is_bool()) return Error(msg::F(msg::kOcekujemDaNe, name));
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<std::vector<std::string>>> OptStrings(const Options& o, std::string_view name) {
  using List = std::vector<std::string>;
  const json::value* v = Find(o, name);
  if (v == nullptr) return std::optional<List>();
  List out;
  auto add = [&out](std::string_view e) {
    e = strs::Trim(e);
    if (!e.empty()) out.emplace_back(e);
  };
  if (v->is_null()) return std::optional<List>(out);
  if (v->is_string()) {
    const std::string_view text(v->as_string());
    size_t from = 0;
    // The index runs one past the end so the last piece is added too. For "a, b", the comma at 1
    // adds "a", the blank at 2 adds an empty piece that is dropped, and i = 4 adds "b".
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || std::string_view(" \t\n,;").find(text[i]) != std::string_view::npos) {
        add(text.substr(from, i - from));
        from = i + 1;
      }
    }
    return std::optional<List>(out);
  }
  if (!v->is_array()) return Error(msg::F(msg::kOcekujemListu, name));
  // List entries are trimmed but not split, so "a b" stays one entry here. One entry that is not a
  // text refuses the whole list.
  for (const json::value& e : v->as_array()) {
    if (!e.is_string()) return Error(msg::F(msg::kOcekujemListu, name));
    add(std::string_view(e.as_string()));
  }
  return std::optional<List>(out);
}

Result<void> Change::Commit(std::string_view name) {
  Result<bool> changed = ChangeConfig(d, actor, pending);
  // Cleared on success and failure alike, so a later Commit in the same change doesn't send these
  // edits again.
  pending.clear();
  if (!changed) {
    steps->Failed(name, changed.error());
    return Fail(changed.error());
  }
  steps->Ok(name, *changed ? msg::kKelboConfJeIzmenjen : msg::kBezPromene);
  return Ok();
}

// Only queues edits; the caller must commit. One unknown name drops the whole queue, including
// edits queued before this call, so nothing is applied in part.
Result<void> Change::ApplyItems(std::string_view list, const std::vector<std::string>& known,
                                const std::map<std::string, bool>& items) {
  for (const auto& [name, on] : items) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      pending.clear();
      return Error(msg::F(msg::kNepoznataStavka, name));
    }
    pending.push_back({confedit::Path{confedit::K(list), confedit::Where("name", name), confedit::K("enabled")}, on});
  }
  return Ok();
}

std::optional<Error> ModuleSet(Host& d, const ModuleChange& change, const std::string& actor,
                               const std::string& client, modules::Steps* steps) {
  sync::MutexLock lock(d.mod_mu);
  Result<void> r = ModuleSetLocked(d, change, actor, client, steps);
  // The next card or setup view probes the web server again, also after a
  // change that failed half way.
  d.ForgetEnvironment();
  if (!r) return r.error();
  return std::nullopt;
}

Result<control::Value> ModuleSetCmd(Host& d, const control::Request& req) {
  if (req.data.empty()) return Reworded(msg::kNeispravnaIzmena, Error(std::string(msg::kNemaPodataka)));
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(req.data.text);
  if (!tree) return Reworded(msg::kNeispravnaIzmena, Error(tree.error().what));
  if (!tree->root().is_object()) return Reworded(msg::kNeispravnaIzmena, Error(std::string(msg::kOcekivanObjekat)));
  Result<ModuleChange> change = jsonr::Decode<ModuleChange>(tree->root());
  if (!change) return Reworded(msg::kNeispravnaIzmena, change.error());
  modules::Steps steps;
  std::optional<Error> err = ModuleSet(d, *change, control::Actor(req), req.client, &steps);
  // The cards are built after ModuleSet has returned and released mod_mu, so they are gathered
  // after the change, whether it succeeded or failed.
  return control::Value(ChangeResult(steps, err, CardsFor(d, req.client)));
}

}  // namespace kelbo::modules

/*
 * Translates the options of each module into configuration edits. The module functions share one
 * pattern: check the request, append edits to c.pending, then call Commit once, so a refused
 * option returns before the file is touched and the queued edits are dropped with the Change.
 * Logins and feeds work out which items to switch when the request names none. The master's
 * address is parked in the state directory while sharing is off, and comes back from there.
 * UpdateModule goes on after its commit to check for a release and start its installation.
 */
#include "modules/edits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "files/files.h"
#include "ipx/addr.h"
#include "quote/quote.h"
#include "statedir/statedir.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

using confedit::P;
using confedit::Path;
using confedit::Where;

// Exactly 200 bytes still pass. Letters outside ASCII take two or more bytes in UTF-8, so fewer of
// them fit.
constexpr size_t kContactMax = 200;  // bytes, after trimming

// `on` as one edit, when the request has it, then the commit.
Result<void> Switch(Change& c, Path path, std::string_view step) {
  if (c.req.on) c.pending.push_back({std::move(path), *c.req.on});
  return c.Commit(step);
}

std::string ParkedPath(const config::Config& cfg) { return statedir::Path(cfg.state_dir, "master-url.off"); }

// Keeps the master's address while sharing is off; a failure only logs.
void ParkMasterURL(const Change& c, const std::string& url) {
  auto warn = [&](const Error& err) {
    if (c.d.log != nullptr) c.d.log->Warn("adresa mastera nije sačuvana", {{"err", err}});
  };
  if (c.running.state_dir.empty()) {
    warn(Error(std::string(msg::kStateDirJePrazan)));
    return;
  }
  const std::string path = ParkedPath(c.running);
  if (Result<void> r = statedir::MakeDirOf(path); !r) {
    warn(r.error());
    return;
  }
  // The line feed added here is trimmed off again by ParkedMasterURL.
  if (Result<void> r = files::WriteAtomic(path, url + "\n", {.mode = 0600}); !r) warn(r.error());
}

// The parked address when the file holds one of the master's kind.
std::string ParkedMasterURL(const config::Config& cfg) {
  if (cfg.state_dir.empty()) return "";
  Result<std::string> text = files::Read(ParkedPath(cfg));
  if (!text) return "";
  const std::string url(strs::Trim(*text));
  return url.starts_with("https://") ? url : "";
}

}  // namespace

// Follows symbolic links and accepts directories. A path that can't be examined, for instance for
// lack of permission, counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string FeedLabel(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"spamhaus-drop", msg::kSpamhausDROPIPv4},
      {"spamhaus-dropv6", msg::kSpamhausDROPIPv6},
      {"firehol-level1", msg::kFireHOLLevel1},
      {"abuseipdb", msg::kAbuseIPDBAdreseSaNajvise},
  };
  for (const auto& [feed, label] : kLabels) {
    if (feed == name) return std::string(label);
  }
  return std::string(name);
}

// Feeds of other types pass without a key; this type needs one in its own entry.
bool FeedUsable(const config::Feed& f) { return f.type != "abuseipdb" || !f.api_key.empty(); }

Result<void> ModeModule(Change& c) {
  if (c.req.on) c.pending.push_back({P("mode"), *c.req.on ? "enforce" : "log"});
  return c.Commit(msg::kRezim);
}

Result<void> FirewallModule(Change& c) { return Switch(c, P("firewall", "enabled"), "Firewall"); }

Result<void> BotsModule(Change& c) { return Switch(c, P("bot_verify", "enabled"), msg::kProveraBotova); }

// An absent option leaves its setting alone, while null counts as given: it clears the contact but
// is refused as a difficulty, since it reads as 0 and the range is 12 to 22 with both ends
// allowed.
Result<void> CaptchaModule(Change& c) {
  if (c.req.on) c.pending.push_back({P("challenge", "enabled"), *c.req.on});
  Result<std::optional<std::string>> contact = OptString(c.req.options, "contact");
  if (!contact) return Fail(contact.error());
  if (*contact) {
    if ((*contact)->size() > kContactMax) return Error(std::string(msg::kKontaktJePredugacak));
    c.pending.push_back({P("challenge", "contact"), **contact});  // "" clears it
  }
  Result<std::optional<int64_t>> difficulty = OptInt(c.req.options, "difficulty");
  if (!difficulty) return Fail(difficulty.error());
  if (*difficulty) {
    if (**difficulty < 12 || **difficulty > 22) return Error(std::string(msg::kTezinaMoraBitiIzmedju));
    c.pending.push_back({P("challenge", "difficulty"), **difficulty});
  }
  return c.Commit("Captcha");
}

Result<void> NetworkModule(Change& c) {
  if (c.req.on) c.pending.push_back({P("network", "enabled"), *c.req.on});
  Result<std::optional<std::string>> rate = OptString(c.req.options, "syn_rate");
  if (!rate) return Fail(rate.error());
  if (*rate) {
    if (!config::ValidRate(**rate)) {
      return Error(msg::F(msg::kBrzinaUObliku150, **rate));
    }
    c.pending.push_back({P("network", "syn_rate"), **rate});
  }
  Result<std::optional<int64_t>> limit = OptInt(c.req.options, "conn_limit");
  if (!limit) return Fail(limit.error());
  if (*limit) {
    // Null reads as 0 and is refused like other values below 10. This function sets no upper
    // limit.
    if (**limit < 10) return Error(std::string(msg::kNajviseKonekcijaBar10));
    c.pending.push_back({P("network", "conn_limit"), **limit});
  }
  return c.Commit(msg::kMreznaZastita);
}

Result<void> AccessModule(Change& c) {
  Result<std::optional<std::vector<std::string>>> allow = OptStrings(c.req.options, "allow");
  // A missing list and a malformed one get the same answer. A list that is present but empty
  // passes and is written as it is.
  if (!allow || !*allow) return Error(std::string(msg::kNedostajeListaAdresa));
  const std::vector<std::string>& list = **allow;
  // The requester must not shut itself out of the panel. WHM's users reach
  // it through WHM, and the command line does not use it.
  if (!list.empty() && !c.client.empty() && !c.actor.starts_with("whm/")) {
    // If the client's text does not parse as an address there is nothing to compare, and the check
    // is skipped.
    if (Result<ipx::Addr> a = ipx::ParseAddr(c.client); a) {
      bool in = false;
      for (const std::string& e : list) {
        Result<ipx::Prefix> p = ipx::ParsePrefix(e);
        in = in || (p && p->Contains(*a));  // validation refuses the bad ones later
      }
      if (!in) {
        return Error(msg::F(msg::kTvojaAdresaNijeNa, c.client));
      }
    }
  }
  c.pending.push_back({P("web", "allow"), list});
  return c.Commit(msg::kPristupInterfejsu);
}

Result<void> LoginsModule(Change& c) {
  std::vector<std::string> known;
  for (const config::LogRule& r : c.raw.log_rules) known.push_back(r.name);
  std::map<std::string, bool> items = c.req.items;
  // Items named in the request take precedence: the switch is then ignored and just those items
  // change. Without items the switch sets the rules in the file one by one, and off turns them
  // off.
  if (c.req.on && items.empty()) {
    // Switching on takes the rules whose logs this host has; a host with
    // none of them gets every rule, since their files may come later.
    bool any = false;
    for (const config::LogRule& r : c.raw.log_rules) {
      // With three rules of which one has its log here, that one goes on and the other two go off.
      // With none present, the block below turns on all three.
      items[r.name] = *c.req.on && Exists(r.file);
      any = any || items[r.name];
    }
    if (*c.req.on && !any) {
      for (auto& [name, on] : items) on = true;
    }
  }
  if (Result<void> r = c.ApplyItems("log_rules", known, items); !r) return r;
  return c.Commit(msg::kZastitaPrijava);
}

Result<void> FeedsModule(Change& c) {
  std::vector<std::string> known;
  std::map<std::string, bool> usable;
  // Starts from the keys already in the file; a key in this request makes more feeds usable below.
  for (const config::Feed& f : c.raw.feeds) {
    known.push_back(f.name);
    usable[f.name] = FeedUsable(f);
  }
  Result<std::optional<std::string>> key = OptString(c.req.options, "abuseipdb_key");
  if (!key) return Fail(key.error());
  if (*key && !(*key)->empty()) {
    // The key goes to every feed of this type, whatever its name. Marking them usable before the
    // checks below lets one request bring the key and switch the feed on.
    for (const config::Feed& f : c.raw.feeds) {
      if (f.type != "abuseipdb") continue;
      c.pending.push_back({Path{confedit::K("feeds"), Where("name", f.name), confedit::K("api_key")}, **key});
      usable[f.name] = true;
    }
  }
  std::map<std::string, bool> items = c.req.items;
  if (c.req.on && items.empty()) {
    bool any = false;
    for (const config::Feed& f : c.raw.feeds) {
      // Switching on also turns off the feeds that lack a needed key. If that leaves none, the
      // change is refused rather than reported as done with nothing on.
      items[f.name] = *c.req.on && usable[f.name];
      any = any || usable[f.name];
    }
    if (*c.req.on && !any) {
      return Error(c.raw.feeds.empty() ? std::string(msg::kUKelboConfNema)
                                       : std::string(msg::kSvakaListaTraziAPI));
    }
  }
  for (const auto& [name, on] : items) {
    // A name the file does not hold is ApplyItems' refusal.
    if (on && usable.contains(name) && !usable[name]) return Error(msg::F(msg::kTraziAPIKljuc, FeedLabel(name)));
  }
  if (Result<void> r = c.ApplyItems("feeds", known, items); !r) return r;
  return c.Commit(msg::kSpoljneListe);
}

Result<void> MasterModule(Change& c) {
  static constexpr std::string_view kStep = msg::kDeljenjeIzmedjuServera;
  // Switching off ignores the other options and empties just the address; the key and the node
  // stay in the file for switching on again. When the file has no address, an earlier parked one
  // is not overwritten, so switching off twice keeps it.
  if (c.req.on && !*c.req.on) {
    if (!c.raw.master.url.empty()) ParkMasterURL(c, c.raw.master.url);
    c.pending.push_back({P("master", "url"), ""});
    return c.Commit(kStep);
  }
  static constexpr std::string_view kNames[] = {"url", "node", "key", "fingerprint"};
  std::map<std::string, std::string, std::less<>> got;
  auto value = [&got](std::string_view name) {
    auto it = got.find(name);
    return it == got.end() ? std::string() : it->second;
  };
  Result<std::optional<std::string>> snippet = OptString(c.req.options, "snippet");
  if (!snippet) return Fail(snippet.error());
  if (*snippet && !(*snippet)->empty()) {
    // What `kelbo master-node add` prints on the master; a later value of
    // the same name wins.
    static const RE2 kPair(R"re("(url|node|key|fingerprint)"\s*:\s*"([^"\\]*)")re");
    re2::StringPiece rest(**snippet);
    std::string name, v;
    while (RE2::FindAndConsume(&rest, kPair, &name, &v)) got[name] = v;
    if (value("url").empty() || value("key").empty()) {
      return Error(std::string(msg::kUNalepljenomTekstuNema));
    }
  }
  // Runs after the snippet, so a field given on its own replaces the pasted one. An empty key is
  // skipped because it must not erase the stored one.
  for (std::string_view name : kNames) {
    Result<std::optional<std::string>> v = OptString(c.req.options, name);
    if (!v) return Fail(v.error());
    if (!*v || (name == "key" && (*v)->empty())) continue;  // an empty key keeps the one there is
    got[std::string(name)] = **v;
  }
  for (std::string_view name : kNames) {
    if (auto it = got.find(name); it != got.end()) c.pending.push_back({P("master", name), it->second});
  }
  for (std::string_view name : {"share", "apply"}) {
    Result<std::optional<bool>> v = OptBool(c.req.options, name);
    if (!v) return Fail(v.error());
    if (*v) c.pending.push_back({P("master", name), **v});
  }
  // Switching on needs both an address and a key. The address is looked for in the request, then
  // the file, then the parked copy; the key has no parked copy, since switching off leaves it in
  // the file.
  if (c.req.on) {
    std::string url = value("url");
    if (url.empty()) url = c.raw.master.url;
    if (url.empty()) {
      url = ParkedMasterURL(c.running);
      // The parked address is in neither the request nor the file, so it needs an edit of its own.
      if (!url.empty()) c.pending.push_back({P("master", "url"), url});
    }
    std::string key = value("key");
    if (key.empty()) key = c.raw.master.key;
    if (url.empty() || key.empty()) {
      const Error err{std::string(msg::kNemaPodatakaOMasteru)};
      // Commit is not reached on this path, so the failed step has to be reported here.
      c.steps->Failed(kStep, err);
      return Fail(err);
    }
  }
  if (Result<void> r = c.Commit(kStep); !r) return r;
  // The parked copy goes only after the commit succeeded and the running configuration shows an
  // address; removing it earlier could lose the address if the commit failed.
  if (std::shared_ptr<const config::Config> now = c.d.Config(); now && !now->master.url.empty()) {
    ::unlink(ParkedPath(*now).c_str());  // the address is in the file again
  }
  return Ok();
}

Result<void> UpdateModule(Change& c) {
  static constexpr std::string_view kStep = msg::kProvera;
  // Looks at the file's own value, and before anything is queued, so the switch can't be stored
  // without an address to check.
  if (c.req.on && *c.req.on && c.raw.update.url.empty()) {
    return Error(std::string(msg::kAutomatskoAzuriranjeTraziAdresu));
  }
  if (c.req.on) c.pending.push_back({P("update", "auto"), *c.req.on});
  if (Result<void> r = c.Commit(msg::kAutomatskoAzuriranje); !r) return r;
  if (!c.req.on || !*c.req.on || !c.d.check_update) return Ok();
  // Switching on checks at once, so the operator learns now whether a
  // release waits. Nothing of it makes the change fail.
  const UpdateCheck check = c.d.check_update();
  if (!check.error.empty()) {
    c.steps->Warn(kStep, check.error);
  } else if (!check.available) {
    c.steps->Ok(kStep, msg::kInstaliranaJeNajnovijaVerzija);
  } else if (check.running) {
    c.steps->Ok(kStep, msg::F(msg::kAzuriranjeNaJeVec, check.version));
  } else if (check.failed_install) {
    c.steps->Warn(kStep, msg::F(msg::kDostupnaJeAliJe, check.version));
  } else if (Result<void> r = c.d.start_update ? c.d.start_update("auto")
                                                : Result<void>(Error(std::string(msg::kNemaUpdatera)));
             !r) {
    c.steps->Warn(kStep, msg::F(msg::kDostupnaJeAliAzuriranje, check.version, r.error().message()));
  } else {
    c.steps->Ok(kStep, msg::F(msg::kDostupnaJeAzuriranjeJe, check.version));
  }
  return Ok();
}

}  // namespace kelbo::modules

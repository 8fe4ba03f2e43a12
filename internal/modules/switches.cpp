#include "modules/switches.h"

#include <algorithm>

#include "integrate/env.h"
#include "integrate/feeds.h"
#include "modules/change.h"
#include "strs/strs.h"

namespace kelbo::modules {
namespace {

constexpr std::string_view kWebServer = "Web server";
constexpr std::string_view kNginx = "nginx";
constexpr std::string_view kApache = "Apache GlobalLog";
constexpr std::string_view kRemoveApache = "Uklanjanje Apache ulaza";
constexpr std::string_view kRemoveNginx = "Uklanjanje nginx ulaza";
constexpr std::string_view kDomlogs = "LiteSpeed domlogs";


bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string Joined(const std::vector<std::string>& list) { return strs::Join(list, ", "); }

std::optional<Error> Failed(Steps* steps, std::string_view name, const Error& err) {
  steps->Failed(name, err);
  return err;
}

// The input that was not chosen: a failure only warns, since the chosen
// one is in place and what is left is requests counted twice.
void RemoveOther(Steps* steps, std::string_view name, const integrate::Removed& r) {
  if (r.error) {
    steps->Warn(name, "nije uklonjen (" + r.error->message() + "); dok se ne ukloni, isti zahtevi stižu dvaput");
  } else if (!r.paths.empty()) {
    steps->Ok(name, Joined(r.paths));
  }
}

// access_logs.mode back from "off" to "auto": with "auto" the access-log
// files are followed only while LiteSpeed runs, and pause while Apache or
// nginx deliver requests themselves. A success adds no step.
std::optional<Error> AccessLogsBack(Host& d, Steps* steps, const config::Config& cfg, const std::string& actor) {
  if (cfg.access_logs.mode != "off") return std::nullopt;
  Result<bool> r = ChangeConfig(d, actor, {{confedit::P("access_logs", "mode"), "auto"}});
  if (!r) return Failed(steps, kDomlogs, r.error());
  return std::nullopt;
}

// The configuration now in force, or the error of a host that has none.
Result<std::shared_ptr<const config::Config>> Current(const Host& d) {
  std::shared_ptr<const config::Config> c = d.Config();
  if (c == nullptr) return Error("daemon nije pokrenut");
  return c;
}

std::optional<Error> ConnectNginx(Host& d, Steps* steps, const config::Config& running, const integrate::System& sys,
                                  const std::string& actor) {
  const integrate::Connected c = sys.ConnectNginx(running.nginx_socket);
  if (c.error) return Failed(steps, kNginx, *c.error);
  steps->Ok(kNginx, Joined(c.paths) + "; nginx je proverio konfiguraciju i preuzeo je");
  if (!c.user.empty() && !Has(running.nginx_users, c.user)) {
    std::vector<std::string> users = running.nginx_users;
    users.push_back(c.user);
    // Without the user the socket refuses nginx's datagrams, but the
    // include is in place and the operator can add it by hand.
    if (Result<bool> r = ChangeConfig(d, actor, {{confedit::P("nginx_users"), users}}); r) {
      steps->Ok("nginx korisnik", "nginx radi kao " + c.user + "; dodat u nginx_users");
    } else {
      steps->Warn("nginx korisnik", "nginx radi kao " + c.user + ", a nije dodat u nginx_users (" +
                                        r.error().message() + "); bez toga se njegovi zahtevi odbijaju");
    }
  }
  if (c.manual) {
    steps->Warn("Server blokovi",
                "ovo nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include "
                "/etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx");
  }
  RemoveOther(steps, kRemoveApache, sys.DisconnectApache());
  return std::nullopt;
}

std::optional<Error> ConnectApache(Host& d, Steps* steps, const integrate::System& sys) {
  const integrate::Connected c = sys.ConnectApache(integrate::ExeFile(), d.cfg_path);
  if (c.error) return Failed(steps, kApache, *c.error);
  steps->Ok(kApache, (c.paths.empty() ? std::string() : c.paths[0]) +
                         "; Apache je proverio konfiguraciju i preuzeo je (graceful)");
  RemoveOther(steps, kRemoveNginx, sys.DisconnectNginx());
  return std::nullopt;
}

std::optional<Error> ConnectLiteSpeed(Host& d, Steps* steps, const config::Config& running,
                                      const integrate::System& sys, const std::string& actor) {
  if (std::optional<Error> err = AccessLogsBack(d, steps, running, actor)) return err;
  RemoveOther(steps, kRemoveApache, sys.DisconnectApache());
  RemoveOther(steps, kRemoveNginx, sys.DisconnectNginx());
  std::vector<std::string> missing;
  for (const std::string& dir : running.access_logs.dirs) {
    if (!sys.Exists(dir)) missing.push_back(dir);
  }
  if (!missing.empty()) {
    steps->Warn(kDomlogs, "ne postoji: " + Joined(missing) + " (podesi access_logs.dirs u kelbo.conf)");
  } else {
    steps->Ok(kDomlogs, "kelbo prati " + Joined(running.access_logs.dirs) + " dok LiteSpeed radi");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> ConnectWeb(Host& d, Steps* steps, const config::Config& running, std::string_view input_arg,
                                const std::string& actor) {
  const integrate::Env env = d.Environment(true);
  std::string input(input_arg);
  if (input.empty() || input == "auto") input = env.input;
  const integrate::System sys = d.SystemOf(running);
  if (!input.empty() && !Has(env.running, input)) {
    return Failed(steps, kWebServer, Errorf("{} ne radi na ovom serveru (rade: {})", input, Joined(env.running)));
  }
  if (input.empty()) return Failed(steps, kWebServer, Error("nijedan web server (Apache, nginx, LiteSpeed) ne radi"));
  if (input == "litespeed") return ConnectLiteSpeed(d, steps, running, sys, actor);
  std::optional<Error> err = input == "nginx" ? ConnectNginx(d, steps, running, sys, actor)
                                              : ConnectApache(d, steps, sys);
  if (err) return err;
  // The nginx user's change may have reloaded: the configuration now.
  const std::shared_ptr<const config::Config> now = d.Config();
  return AccessLogsBack(d, steps, now ? *now : running, actor);
}

std::optional<Error> DisconnectWeb(Host& d, Steps* steps, const std::string& actor) {
  Result<std::shared_ptr<const config::Config>> cur = Current(d);
  if (!cur) return cur.error();
  const config::Config& cfg = **cur;
  const integrate::System sys = d.SystemOf(cfg);
  const integrate::Env env = d.Environment(true);
  size_t connected = env.connected.size();
  if (cfg.access_logs.mode != "off" && Has(env.running, "litespeed")) ++connected;

  const integrate::Removed apache = sys.DisconnectApache();
  if (apache.error) return Failed(steps, kApache, *apache.error);
  if (!apache.paths.empty()) steps->Ok(kApache, "uklonjeno: " + Joined(apache.paths));
  const integrate::Removed nginx = sys.DisconnectNginx();
  if (nginx.error) return Failed(steps, kNginx, *nginx.error);
  if (!nginx.paths.empty()) steps->Ok(kNginx, "uklonjeno: " + Joined(nginx.paths));

  if (Result<bool> r = ChangeConfig(d, actor, {{confedit::P("access_logs", "mode"), "off"}}); !r) {
    return Failed(steps, kDomlogs, r.error());
  }
  steps->Ok("Zaštita sajtova", connected > 0 ? "isključena: web server više ne šalje zahteve kelbo-u"
                                             : "isključena (web server nije bio povezan)");
  return std::nullopt;
}

// Not in this build yet: the WAF switches refuse before they change anything.
std::optional<Error> WafOn(Host&, Steps*, const std::vector<confedit::Edit>&, const std::string&) {
  return Error("ova promena nije dostupna u ovoj verziji");
}
std::optional<Error> WafOff(Host&, Steps*, const std::string&) {
  return Error("ova promena nije dostupna u ovoj verziji");
}

}  // namespace kelbo::modules

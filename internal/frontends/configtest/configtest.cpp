/*
 * Builds the summary in a local string, section by section, and appends it to the caller's output
 * only at the end, so a failed load leaves that output as it was. Settings come from the validated
 * record; rule counts and log-file checks come from the raw one filled by the same load. What
 * turns up after the load becomes a warning line and never an error.
 */
#include "configtest/configtest.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/load.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "waf/waf.h"
#include "msg/msg.h"

namespace kelbo::configtest {
namespace {

// A list of texts as "[a b]".
std::string List(const std::vector<std::string>& parts) { return "[" + strs::Join(parts, " ") + "]"; }

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<void> Run(const std::string& cfg_path, std::string* out) {
  // The rule counts and the missing-file warnings cover switched-off rules
  // too, which validation leaves out of the loaded record.
  config::Config raw;
  Result<config::Config> loaded = config::Load(cfg_path, &raw);
  if (!loaded) return loaded.error();
  const config::Config& c = *loaded;

  std::string t;
  t += fmt::format("Konfiguracija je ispravna: {}\n", cfg_path);
  t += fmt::format("  režim: {}, firewall: {} (tabela inet {})\n", c.mode, c.firewall.backend, c.firewall.table);
  t += fmt::format("  allow: {}, proxy opsega: {}\n", c.AllowPrefixes.size(), c.ProxyPrefixes.size());
  // One active and one switched-off rule give 2 here.
  t += fmt::format("  HTTP pravila: {}, log pravila: {}\n", raw.http_rules.size(), raw.log_rules.size());
  // An empty path means that the input is off; the catalogue's text then takes its place and the
  // nginx users are left out.
  const std::string nginx =
      c.nginx_socket.empty() ? std::string(msg::kIskljucenUlaz) : c.nginx_socket + " (korisnici: " + strs::Join(c.nginx_users, ", ") + ")";
  const std::string apache = c.http_socket.empty() ? std::string(msg::kIskljucenUlaz) : c.http_socket;
  t += fmt::format("  web ulazi: Apache {}, nginx {}, fajlovi {} {}\n", apache, nginx, c.access_logs.mode,
                   List(c.access_logs.dirs));
  // Unlike the network part, a disabled captcha still gets a line, because it changes what the
  // greylist does to a visitor.
  if (c.challenge.enabled) {
    t += fmt::format("  captcha: portovi {}/{}, težina {}, prolaz važi {}\n", c.challenge.http_port,
                     c.challenge.https_port, c.challenge.difficulty, config::FormatDuration(c.challenge.pass_ttl));
  } else {
    t += "  captcha: isključena (greylist zatvara web portove)\n";
  }
  if (c.network.enabled) {
    t += fmt::format("  mreža: syn {}, konekcija {}, skeniranje {}\n", c.network.syn_rate, c.network.conn_limit,
                     c.network.scan_rate);
  }
  // Holds the feeds that are on; one without an "enabled" key counts as on. With none left, the
  // line is dropped.
  std::vector<std::string> feeds;
  for (const config::Feed& f : c.feeds) {
    if (config::isOn(f.enabled)) {
      feeds.push_back(fmt::format("{} ({}, {})", f.name, f.action, config::FormatDuration(f.refresh)));
    }
  }
  if (!feeds.empty()) t += fmt::format("  spoljne liste: {}\n", strs::Join(feeds, ", "));
  if (c.waf.enabled) {
    // Stays empty when the version cannot be read; the warning then comes first and the waf line
    // still follows.
    std::string crs;
    if (Result<std::string> v = waf::CRSVersion(c.waf.crs_dir); v) {
      crs = *v;
    } else {
      t += fmt::format("  upozorenje: waf: {}\n", v.error().message());
    }
    const waf::Server server = waf::WAFServer(c);
    t += fmt::format("  waf: CRS {}, engine {}, paranoja {}, server {}, include: {}\n", crs, c.waf.engine,
                     c.waf.paranoia, server.kind,
                     server.include.empty() ? "nije uključen u web server (kelbo module waf on)" : server.include);
  }
  if (!c.master.url.empty()) {
    t += fmt::format("  master: {} kao {} (šalje: {}, primenjuje: {})\n", c.master.url, quote::Quote(c.master.node),
                     Bool(c.master.share), Bool(c.master.apply));
    if (c.master.fingerprint.empty()) {
      t += "  upozorenje: master.fingerprint je prazan; sertifikat mastera mora biti od priznatog CA\n";
    }
  }
  // A log file may appear later, so its absence does not fail the command. Only existence is
  // asked: an empty file passes.
  for (const config::LogRule& r : raw.log_rules) {
    struct stat st;
    if (::stat(r.file.c_str(), &st) != 0) {
      t += fmt::format("  upozorenje: {}: fajl {} ne postoji (pravilo će čekati da se pojavi)\n", r.name, r.file);
    }
  }
  if (c.mode == "log") {
    t += "  NAPOMENA: režim \"log\" — automatske odluke se samo beleže, ništa se ne blokira.\n";
  }
  *out += t;
  return Ok();
}

}  // namespace kelbo::configtest

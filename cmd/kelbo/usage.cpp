// The usage text. Generated alignment: descriptions start at column 36.
#include "usage.h"

#include <vector>

#include "commands.h"
#include "config/config.h"
#include "control/words.h"

namespace kelbo::cli {

// The template is built on the first call and kept in a static; each call then edits its own copy.
// Two placeholders are filled by searching: "%s" gets the version and "%j" gets a paragraph on
// JSON output, assembled word by word from the command table. Both must stay in the template,
// since replace() at npos throws std::out_of_range.
std::string UsageText(std::string_view version) {
  // One "%s" for the version; the release address of the update section is
  // the default of update.url.
  static const std::string text = std::string(R"KELBO(kelbo %s — WAF/IPS za cPanel servere

Upotreba: kelbo [-c konfiguracija] <komanda> [argumenti]

Daemon i ulazi:
  daemon [--debug]                 pokreće servis (za systemd)
  logpipe                          prima Apache GlobalLog na standardnom ulazu (koristi ga Apache);
                                   nginx i LiteSpeed ne traže ništa slično

Upravljanje (preko pokrenutog daemona):
)KELBO") + control::UsageLines() + R"KELBO(
Web interfejs (HTTPS, podrazumevano port 8540):
  setup-link [--url]               link za čarobnjak prvog pokretanja sa jednokratnim kodom
  setup-done                       čarobnjak se više ne nudi sam (Podešavanja ga i dalje pokreću)
  web-user add <ime>               dodaje korisnika ili menja lozinku (i web-user passwd <ime>)
  web-user del <ime>               briše korisnika; njegove prijave na panel odmah prestaju
  web-user list
  web-info                         adresa, korisnici, otisak sertifikata

Delovi zaštite (isto što i Podešavanja u web interfejsu):
  module                           spisak: režim, firewall, sajtovi, prijave, WAF, captcha, mreža, liste...
  module <modul> on|off            npr. kelbo module waf on, kelbo module web on --input nginx
  mode enforce|log                 blokira / samo beleži

WAF (ModSecurity + OWASP CRS):
  waf status | events | rules      stanje, poslednji blokirani zahtevi, pravila koja okidaju
  waf exclude <sajt> <pravila|off|detect> [--path /x/] [--target ARGS:ime] [komentar]
  waf unexclude <id> | apply | generate | probe     (kelbo waf bez argumenata daje detalje)

Nove verzije (version.txt i kelbo.tar.gz iz update.url, podrazumevano )KELBO" +
                                  std::string(config::kDefaultUpdateURL) + R"KELBO():
  update [status]                  instalirana i najnovija verzija, poslednje ažuriranje
  update check                     proverava odmah
  update start                     instalira najnoviju (preko kelbo-update.service)
  update install [--force]         instalira odmah, u ovoj konzoli (kao root)

Master (deljenje odluka između servera; na jednom serveru):
  master                           pokreće master (kelbo-master.service, /etc/kelbo/master.conf)
  master-node add <ime> [ip...]    dodaje server ili menja njegov ključ i ispisuje
                                   deo konfiguracije za njega
  master-node del <ime>
  master-node list

Alati (bez daemona):
  config-test                      proverava konfiguraciju
  config-migrate                   osvežava podrazumevana pravila koja nikad nisu menjana
                                   (instalaciona skripta to radi sama)
  probe [broj_linija]              propušta poslednje linije sistemskih logova kroz pravila
  replay <access_log>...           propušta postojeće combined access logove kroz HTTP pravila
                                   (simulacija)
  fw-off [--force]                 hitno: briše kelbo nftables tabelu (prvo zaustavite daemon)
  version

Trajanje: 30s, 10m, 2h, 7d, 1d12h; 0 ili "trajno" znači bez isteka.
%j
-c <konfiguracija> može stajati i posle komande.
)KELBO";
  std::string out = text;
  // The first "%s" found is the one replaced, so nothing placed ahead of the title line may
  // contain that pair of characters.
  out.replace(out.find("%s"), 2, version);
  // The commands that answer in JSON, from the table that decides it,
  // wrapped at a word before column 92.
  std::vector<std::string> words = {"--json", "posle", "komande", "daje", "mašinski", "izlaz:"};
  // The names are collected before any is added to words, because the comma rule below has to know
  // which one is last.
  std::vector<std::string_view> answering;
  for (const Command& c : Commands()) {
    // An entry without a run function is left out even if it is marked as answering in JSON, and
    // so is "modules". The order of the table is the order in the text.
    if (c.run != nullptr && c.json == Json::kAnswers && c.word != "modules") answering.push_back(c.word);
  }
  // The comma is joined to the name, so wrapping cannot push it to the start of the next line.
  for (size_t i = 0; i < answering.size(); ++i) {
    words.emplace_back(std::string(answering[i]) + (i + 1 < answering.size() ? "," : ""));
  }
  // The closing words are fixed text, not taken from the table. The three waf words are the ones
  // RunWaf refuses with --json, so a change there needs the same change here.
  for (const char* w : {"(ne", "waf", "enable|generate|probe", "i", "update", "start|install);", "ostale", "komande",
                        "ga", "odbijaju."}) {
    words.emplace_back(w);
  }
  std::string json, line;
  for (const std::string& w : words) {
    // Sizes are bytes, so a letter such as "š" counts twice and a line holding it wraps a little
    // early. With 85 bytes in the line, a word of 6 makes 92 and stays, while a word of 7 starts a
    // new line.
    if (!line.empty() && line.size() + 1 + w.size() > 92) {
      json += line + "\n";
      // The new line starts with one space and the append below adds another, which gives
      // continuation lines an indent of two.
      line = " ";
    }
    line += (line.empty() ? "" : " ") + w;
  }
  // The last line gets no newline of its own, as the template already has one after "%j".
  json += line;
  out.replace(out.find("%j"), 2, json);
  return out;
}

}  // namespace kelbo::cli

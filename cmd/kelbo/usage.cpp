// The usage text. Generated alignment: descriptions start at column 36.
#include "usage.h"


#include "config/config.h"

namespace kelbo::cli {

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
  status                           stanje, brojači, pravila
  list [block|grey]                aktivni unosi
  check <ip>                       zašto adresa jeste ili nije blokirana
  block <ip|cidr> [trajanje] [razlog] [--force]
                                   bez trajanja je blokada trajna (npr. 1h, 7d);
                                   adresu sa koje ste povezani preko SSH blokira samo uz --force
  grey  <ip|cidr> [trajanje] [razlog]
  unblock <ip|cidr>
  allow <ip|cidr> [trajanje] [komentar]
  unallow <ip|cidr>
  allowlist
  reload                           ponovo učitava konfiguraciju (isto što i SIGHUP)
  events [broj] [filter]           poslednji događaji, po adresi ili pravilu
  stats                            šta je urađeno danas, juče, za 7 i za 30 dana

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

Nove verzije (version.txt i kelbo.tar.gz iz update.url, podrazumevano )KELBO") +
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
--json posle komande daje mašinski izlaz (status, list, check, allowlist, stats, update).
-c <konfiguracija> može stajati i posle komande.
)KELBO";
  std::string out = text;
  out.replace(out.find("%s"), 2, version);
  return out;
}

}  // namespace kelbo::cli

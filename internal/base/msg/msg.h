// msg: the program's Serbian texts that may reach the control panel,
// declared once each, in the form the panel's English table keys them by
// (%s a text, %d a whole number, %q a quoted text, %% a percent sign), and
// the one function that formats them. Code that emits one of these texts
// names its constant here and never writes the text again: the table of
// English pairs (internal/frontends/i18n) is keyed by the same constants, so a text
// changed here changes its key with it.
//
// Thread safety: constants and pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kelbo::msg {

// One argument of F: a text or a whole number.
class Arg {
 public:
  Arg(std::string_view s) : text_(s) {}  // NOLINT: implicit by design
  Arg(const std::string& s) : text_(s) {}
  Arg(const char* s) : text_(s) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I v) : is_int_(true), negative_(v < 0), magnitude_(Magnitude(v)) {}

  bool is_int() const { return is_int_; }
  std::string_view text() const { return text_; }
  bool negative() const { return negative_; }
  std::uint64_t magnitude() const { return magnitude_; }

 private:
  template <std::integral I>
  static std::uint64_t Magnitude(I v) {
    if constexpr (std::is_signed_v<I>) {
      return v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  std::string_view text_;
  bool is_int_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
};

// Fills the verbs of format with args in order: %s the text (a number in
// decimal), %d a number (a text as it is), %q the text quoted by
// quote::Quote, %v as %s, %x lower-case hexadecimal (of a text's bytes);
// flags "-" and "0" and a width pad the result, "%%" prints "%". A verb
// without an argument prints "%!s(MISSING)" as Go's fmt does, so a wrong
// count shows in the message instead of crashing.
std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <typename... A>
std::string F(std::string_view format, const A&... args) {
  return Format(format, {Arg(args)...});
}

// Every text below, in table order.
std::span<const std::string_view> All();


// Panel pages, the setup wizard and the panel's request errors.
inline constexpr std::string_view kPrijava = "Prijava";
inline constexpr std::string_view kKorisnik = "Korisnik";
inline constexpr std::string_view kLozinka = "Lozinka";
inline constexpr std::string_view kPrijaviSe = "Prijavi se";
inline constexpr std::string_view kKorisnikeDodajeRootNa = "Korisnike dodaje root na serveru:";
inline constexpr std::string_view kIme = "ime";
inline constexpr std::string_view kJezik = "Jezik";
inline constexpr std::string_view kPodesavanje = "Podešavanje";
inline constexpr std::string_view kPreskociCarobnjak = "Preskoči čarobnjak";
inline constexpr std::string_view kKoraci = "Koraci";
inline constexpr std::string_view kPristup = "Pristup";
inline constexpr std::string_view kNalog = "Nalog";
inline constexpr std::string_view kServer = "Server";
inline constexpr std::string_view kZastita = "Zaštita";
inline constexpr std::string_view kRezim = "Režim";
inline constexpr std::string_view kPrimena = "Primena";
inline constexpr std::string_view kKodZaPodesavanje = "Kod za podešavanje";
inline constexpr std::string_view kKod = "Kod";
inline constexpr std::string_view kDalje = "Dalje";
inline constexpr std::string_view kNazad = "Nazad";
inline constexpr std::string_view kAdministratorskiNalog = "Administratorski nalog";
inline constexpr std::string_view kKorisnickoIme = "Korisničko ime";
inline constexpr std::string_view kPonoviLozinku = "Ponovi lozinku";
inline constexpr std::string_view kNapraviNalog = "Napravi nalog";
inline constexpr std::string_view kStaJePronadjenoNa = "Šta je pronađeno na serveru";
inline constexpr std::string_view kTvojaAdresa = "Tvoja adresa";
inline constexpr std::string_view kNikadJeNeBlokiraj = "Nikad je ne blokiraj (allow lista)";
inline constexpr std::string_view kInterfejsOtvarajSamoSa = "Interfejs otvaraj samo sa ove adrese";
inline constexpr std::string_view kKasnijeSeListaMenja = "Kasnije se lista menja u Podešavanjima.";
inline constexpr std::string_view kStaDaRadi = "Šta da radi";
inline constexpr std::string_view kSamoBelezi = "Samo beleži";
inline constexpr std::string_view kPreporukaZaPrvih7 = "preporuka za prvih 7 dana";
inline constexpr std::string_view kBlokiraOdmah = "Blokira odmah";
inline constexpr std::string_view kPregled = "Pregled";
inline constexpr std::string_view kPrimeni = "Primeni";
inline constexpr std::string_view kOtvoriKelbo = "Otvori kelbo";
inline constexpr std::string_view kBlokade = "Blokade";
inline constexpr std::string_view kDogadjaji = "Događaji";
inline constexpr std::string_view kAllowListaNaslov = "Allow lista";
inline constexpr std::string_view kStanje = "Stanje";
inline constexpr std::string_view kPodesavanja = "Podešavanja";
inline constexpr std::string_view kGlavniMeni = "Glavni meni";
inline constexpr std::string_view kMeni = "Meni";
inline constexpr std::string_view kOdjaviSe = "Odjavi se";
inline constexpr std::string_view kPokreniCarobnjak = "Pokreni čarobnjak";
inline constexpr std::string_view kTema = "Tema";
inline constexpr std::string_view kTamna = "Tamna";
inline constexpr std::string_view kSvetla = "Svetla";
inline constexpr std::string_view kOvajServerJosNema =
    "Ovaj server još nema nalog za web interfejs. Prvi nalog pravi onaj ko ima kod koji je instalacija ispisala. Ako ga nemaš, na serveru (kao root) pokreni";
inline constexpr std::string_view kOvajNalogVidiI =
    "Ovaj nalog vidi i menja sve na serveru: blokade, firewall, web server. Lozinka mora imati bar 12 znakova. Kasnije se nalozi dodaju na serveru:";
inline constexpr std::string_view kPreporukaDaTiPogresno =
    "Preporuka: da ti pogrešno ukucana lozinka ne zatvori server.";
inline constexpr std::string_view kUkljucenoJeOnoSto =
    "Uključeno je ono što ovaj server može i što preporučujemo. Sve se kasnije menja u Podešavanjima, jednim klikom.";
inline constexpr std::string_view kKelboPratiSveI =
    "kelbo prati sve i beleži koga bi blokirao, ali ne blokira automatski. Pregledaj Blokade, Događaje i WAF, dodaj izuzetke ako treba, pa u Podešavanjima prebaci na „Blokira“. Ručne blokade važe odmah.";
inline constexpr std::string_view kAutomatskeOdlukeOdmahIdu =
    "Automatske odluke odmah idu u firewall. Za server na kome su pravila već proverena.";
inline constexpr std::string_view kWebServerSeProverava =
    "Web server se proverava pre svake izmene (httpd -t / nginx -t) i preuzima je bez prekida (graceful). Ako provera ne prođe, ta izmena se vraća, a ostale se primenjuju.";
inline constexpr std::string_view kPrevisePogresnihPokusajaSa =
    "Previše pogrešnih pokušaja sa ove adrese. Pokušaj ponovo za %s.";
inline constexpr std::string_view kPrevisePogresnihPokusajaZa =
    "Previše pogrešnih pokušaja za ovaj nalog. Pokušaj ponovo za %s.";
inline constexpr std::string_view kAdresaJeBlokiranaNa =
    "Previše pogrešnih pokušaja: adresa je blokirana na sat vremena, za sve servise ovog servera.";
inline constexpr std::string_view kPetPogresnihPokusaja =
    "Pet pogrešnih pokušaja za 10 minuta blokira adresu na sat vremena.";
inline constexpr std::string_view kDirektorijumNijeSamo =
    "%s: direktorijum nije samo programov (vlasnik %d, prava %s): popravi sa chown root:root %s i chmod 700 %s";
inline constexpr std::string_view kPripadaRootuPokreni =
    "%s pripada root-u, a ova komanda radi kao korisnik %d: pokreni je kao root (npr. sudo kelbo ...)";
inline constexpr std::string_view kLogNijeSamoRootov = "%s: log nije samo root-ov (vlasnik %d, prava %s), ne čitam ga";
inline constexpr std::string_view kFajlNijeSamo =
    "%s: fajl nije samo programov (vlasnik %d, prava %s), ne čitam ga; obriši ga ili popravi sa chown root:root %s i chmod 600 %s";
inline constexpr std::string_view kKljucNapravljenIznova =
    "%s se nije učitao (%s): napravljen je nov ključ i nov sertifikat, pa se otisak promenio; stari ključ je sačuvan kao %s";
inline constexpr std::string_view kMinut = "%d minut";
inline constexpr std::string_view kMinuta = "%d minuta";
inline constexpr std::string_view kNeispravanZahtevPanel = "Neispravan zahtev.";
inline constexpr std::string_view kPogresnoImeIliLozinka = "Pogrešno ime ili lozinka.";
inline constexpr std::string_view kSesijaJeIsteklaPrijavi = "Sesija je istekla. Prijavi se ponovo.";
inline constexpr std::string_view kNeispravanCSRFTokenOsvezi = "Neispravan CSRF token. Osveži stranicu.";
inline constexpr std::string_view kNeispravanCSRFToken = "Neispravan CSRF token.";
inline constexpr std::string_view kNepoznataKomandaPanel = "Nepoznata komanda.";
inline constexpr std::string_view kZahtevJePrevelik = "Zahtev je prevelik.";
inline constexpr std::string_view kNeispravanJSON = "Neispravan JSON.";
inline constexpr std::string_view kPristupNijeDozvoljenSa = "Pristup nije dozvoljen sa ove adrese.";
inline constexpr std::string_view kZahtevSaDrugogSajta = "Zahtev sa drugog sajta je odbijen.";
inline constexpr std::string_view kWebAllowNijeIP = "web.allow: %s nije IP ili CIDR";
inline constexpr std::string_view kNalogJeVecNapravljen = "Nalog je već napravljen. Prijavi se.";
inline constexpr std::string_view kKodNijeIspravanIli =
    "Kod nije ispravan ili je istekao. Na serveru: kelbo setup-link";
inline constexpr std::string_view kNepoznatKorak = "Nepoznat korak.";
inline constexpr std::string_view kImeKorisnikaSlovaCifre = "ime korisnika: slova, cifre, . _ - (do 32 znaka)";
inline constexpr std::string_view kLozinkaMoraImatiBar = "lozinka mora imati bar 12 znakova";
inline constexpr std::string_view kKorisnikNePostoji = "korisnik %q ne postoji";
inline constexpr std::string_view kNemaSertifikata = "nema sertifikata";

// Names of inputs, block lists and built-in rules.
inline constexpr std::string_view k24H = "24 h";
inline constexpr std::string_view kFTPPureFTPd = "FTP (Pure-FTPd)";
inline constexpr std::string_view kFireHOLLevel1 = "FireHOL level1";
inline constexpr std::string_view kFirewallNftables = "Firewall (nftables)";
inline constexpr std::string_view kSpamhausDROPIPv4 = "Spamhaus DROP (IPv4)";
inline constexpr std::string_view kSpamhausDROPIPv6 = "Spamhaus DROP (IPv6)";
inline constexpr std::string_view kWAFModSecurityOWASPCRS = "WAF (ModSecurity + OWASP CRS)";
inline constexpr std::string_view kApacheGlobalLog = "Apache (GlobalLog)";
inline constexpr std::string_view kLiteSpeedDomlogs = "LiteSpeed (domlogs)";
inline constexpr std::string_view kPreviseZahtevaSaJedne = "Previše zahteva sa jedne adrese (zamena za mod_evasive)";
inline constexpr std::string_view kKratakNaletDesetineZahteva = "Kratak nalet: desetine zahteva u sekundi";
inline constexpr std::string_view kIstiURLIznovaI = "Isti URL iznova i iznova";
inline constexpr std::string_view kPogadjanjeLozinkeNaWordPress = "Pogađanje lozinke na WordPress prijavi";
inline constexpr std::string_view kNapadiPrekoWordPressXmlrpc = "Napadi preko WordPress xmlrpc.php";
inline constexpr std::string_view kSkeneriMnogo404Odgovora = "Skeneri: mnogo 404 odgovora";
inline constexpr std::string_view kTrazenjeEnvGitI = "Traženje .env, .git i sličnih fajlova";
inline constexpr std::string_view kPogadjanjeLozinkeZaZasticene = "Pogađanje lozinke za zaštićene direktorijume";
inline constexpr std::string_view kSlanjePosteSMTPExim = "Slanje pošte (SMTP, Exim)";
inline constexpr std::string_view kPrijemPosteIMAPPOP3 = "Prijem pošte (IMAP/POP3, Dovecot)";
inline constexpr std::string_view kCPanelWHMIWebmail = "cPanel, WHM i Webmail";
inline constexpr std::string_view kAbuseIPDBAdreseSaNajvise = "AbuseIPDB (adrese sa najviše prijava)";

// Module cards (update, mode, firewall, web, logins, WAF, captcha, network, block lists, bots, sharing, access).
inline constexpr std::string_view kAzuriranje = "Ažuriranje";
inline constexpr std::string_view kNoveVerzijeSaSe =
    "Nove verzije sa %s se proveravaju na svakih %s (version.txt). Ako nova verzija ne proradi, vraća se prethodna. Prekidač uključuje automatsko ažuriranje.";
inline constexpr std::string_view kAzuriranjeNaJeU = "Ažuriranje na %s je u toku";
inline constexpr std::string_view kVerzijaProveraNijeUspela = "Verzija %s; provera nije uspela";
inline constexpr std::string_view kVerzijaDostupnaJe = "Verzija %s; dostupna je %s";
inline constexpr std::string_view kVerzijaJeNajnovija = "Verzija %s je najnovija";
inline constexpr std::string_view kVerzijaProveraJosNije = "Verzija %s; provera još nije urađena";
inline constexpr std::string_view kVerzijaProvereSuIskljucene = "Verzija %s; provere su isključene: update.url nije podešen";
inline constexpr std::string_view kAutomatskoAzuriranjeTraziAdresu =
    "automatsko ažuriranje traži update.url: bez adrese nema odakle da se proveri nova verzija";
inline constexpr std::string_view kPoslednjeAzuriranjeNijeUspelo = "Poslednje ažuriranje (%s → %s) nije uspelo: %s";
inline constexpr std::string_view kBlokiraAutomatskeOdlukeIdu =
    "Blokira: automatske odluke idu u firewall. Samo beleži: sve se prati i beleži, ništa se ne blokira automatski (ručne blokade važe).";
inline constexpr std::string_view kBlokira = "Blokira";
inline constexpr std::string_view kImunify360JeInstaliranI =
    "Imunify360 je instaliran i upravlja firewall-om: dva sistema blokiraju iste adrese.";
inline constexpr std::string_view kSamoBeleziNistaSe = "Samo beleži: ništa se ne blokira automatski";
inline constexpr std::string_view kBlokadeGreylistCaptchaPreusmeravanje =
    "Blokade, greylist, captcha preusmeravanje i mrežni limiti u nftables tabeli inet %s. Isključivanje je za hitne slučajeve: iz kernela se uklanja sve, i ručne blokade; odluke se i dalje beleže.";
inline constexpr std::string_view kIskljucenNistaOdKelbo = "Isključen: ništa od kelbo-a nije u kernelu";
inline constexpr std::string_view kRadiBlokiranoGreylistU = "Radi: blokirano %d, greylist %d, u firewall-u %d";
inline constexpr std::string_view kRadiUFirewallSamoZabelezeno = "Radi: u firewall-u %d, samo zabeleženo %d, iza proxy-ja %d";
inline constexpr std::string_view kUFirewallU = "u firewall-u";
inline constexpr std::string_view kNekoJePutA =
    "Neko je %d put(a) obrisao kelbo pravila iz nftables-a (CSF, restart nftables); vraćena su automatski.";
inline constexpr std::string_view kZastitaSajtova = "Zaštita sajtova";
inline constexpr std::string_view kWebServerSaljeKelbo =
    "Web server šalje kelbo-u svaki zahtev; pravila ispod prepoznaju flood, pogađanje lozinki i skenere i šalju adresu na greylist (captcha) ili blokadu.";
inline constexpr std::string_view kZahteva = "%d zahteva";
inline constexpr std::string_view kIskljucenoWebServerNe = "Isključeno: web server ne šalje zahteve";
inline constexpr std::string_view kNijeUkljucenoUWebServeru =
    "Nije uključeno u web serveru, a zahtevi ipak stižu (logpipe ili socket): %d od starta";
inline constexpr std::string_view kNijedanWebServerApache = "nijedan web server (Apache, nginx, LiteSpeed) ne radi";
inline constexpr std::string_view kZahtevaOdStarta = "zahteva od starta";
inline constexpr std::string_view kUPoslednjih5Minuta = "%s; u poslednjih 5 minuta nije stigao nijedan zahtev";
inline constexpr std::string_view kNginxNijeCPanelEa =
    "nginx nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include /etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx.";
inline constexpr std::string_view kU = "%d u %s → %s %s";
inline constexpr std::string_view kOkinuloPuta = "okinulo %d puta";
inline constexpr std::string_view kZastitaPrijava = "Zaštita prijava";
inline constexpr std::string_view kPogadjanjeLozinkiIzSistemskih =
    "Pogađanje lozinki iz sistemskih logova: posle nekoliko neuspešnih prijava adresa se blokira.";
inline constexpr std::string_view kNePostojiServisSe = "%s ne postoji (servis se ne koristi?)";
inline constexpr std::string_view kOdServisaOkinuloPuta = "%d od %d servisa, okinulo %d puta";
inline constexpr std::string_view kOkidanjaOdStarta = "okidanja od starta";
inline constexpr std::string_view kIskljuceno = "Isključeno";
inline constexpr std::string_view kOWASPCoreRuleSet =
    "OWASP Core Rule Set u ModSecurity-ju web servera: SQL injection, XSS, path traversal i slično. Počinje u režimu „samo beleži“; izuzeci po sajtu su na kartici WAF.";
inline constexpr std::string_view kUkljucenUKonfiguracijiAli = "Uključen u konfiguraciji, ali ga web server ne učitava";
inline constexpr std::string_view kIskljucen = "Isključen";
inline constexpr std::string_view kBlokiraCRSParanojaBlokirano = "Blokira (CRS %s, paranoja %d): blokirano %d";
inline constexpr std::string_view kBlokiranihZahteva = "blokiranih zahteva";
inline constexpr std::string_view kSamoBeleziCRSParanoja = "Samo beleži (CRS %s, paranoja %d): bi blokiralo %d";
inline constexpr std::string_view kBiBlokiralo = "bi blokiralo";
inline constexpr std::string_view kOdbijenoNepotvrdjeno = "odbijeno, nepotvrđeno";
inline constexpr std::string_view kPoslednjaPrimenaNijeUspela = "Poslednja primena nije uspela: %s";
inline constexpr std::string_view kModSecurityJeIskljucenU =
    "ModSecurity je isključen u konfiguraciji servera (%s): CRS ne radi.";
inline constexpr std::string_view kServerJePodesenNa = "Server je podešen na DetectionOnly (%s), pa WAF ne blokira.";
inline constexpr std::string_view kCaptchaZaGreylist = "Captcha za greylist";
inline constexpr std::string_view kAdresaNaGreylistiUmesto =
    "Adresa na greylisti umesto „sajt ne radi“ dobija stranicu „Proveravamo vezu“: browser reši mali zadatak i posetilac prolazi. Botovi ostaju napolju.";
inline constexpr std::string_view kIskljucenaGreylistZatvaraWeb = "Isključena: greylist zatvara web portove";
inline constexpr std::string_view kUkljucenaAliServerZa =
    "Uključena, ali server za proveru ne radi (journalctl -u kelbo)";
inline constexpr std::string_view kPrikazanoProslo = "Prikazano %d, prošlo %d";
inline constexpr std::string_view kProsloProveru = "prošlo proveru";
inline constexpr std::string_view kFirewallJeIskljucenPa = "Firewall je isključen, pa niko nije preusmeren na proveru.";
inline constexpr std::string_view kMreznaZastita = "Mrežna zaštita";
inline constexpr std::string_view kKernelOgranicavaNoveKonekcije =
    "Kernel ograničava nove konekcije (SYN flood) i istovremene konekcije po adresi i prepoznaje skeniranje portova.";
inline constexpr std::string_view kNovihKonekcijaIstovremenihPrijava =
    "%s novih konekcija, %d istovremenih; prijava: %d";
inline constexpr std::string_view kPrijavaOdStarta = "prijava od starta";
inline constexpr std::string_view kIskljucena = "Isključena";
inline constexpr std::string_view kSpoljneListe = "Spoljne liste";
inline constexpr std::string_view kJavneListeMrezaKoje =
    "Javne liste mreža koje kontrolišu napadači (Spamhaus, FireHOL) i, uz besplatan ključ, AbuseIPDB. Preuzimaju se same, allow lista ima prednost.";
inline constexpr std::string_view kGreska = "greška: %s";
inline constexpr std::string_view kMreza = "%d mreža";
inline constexpr std::string_view kTrebaBesplatanAPIKljuc = "treba (besplatan) API ključ";
inline constexpr std::string_view kListaMreza = "%d lista, %d mreža";
inline constexpr std::string_view kMrezaNaListama = "mreža na listama";
inline constexpr std::string_view kIskljucene = "Isključene";
inline constexpr std::string_view kProveraBotovaPretrazivaca = "Provera botova pretraživača";
inline constexpr std::string_view kPreBlokadeSeProverava =
    "Pre blokade se proverava (DNS) da li je „Googlebot“ zaista Google; pravi pretraživači se ne blokiraju.";
inline constexpr std::string_view kUkljucenaPotvrdjenihBotova = "Uključena; potvrđenih botova: %d";
inline constexpr std::string_view kPotvrdjenihBotova = "potvrđenih botova";
inline constexpr std::string_view kDeljenjeIzmedjuServera = "Deljenje između servera";
inline constexpr std::string_view kOdlukaJednogServeraVazi =
    "Odluka jednog servera važi na svim serverima. Na master serveru: kelbo master-node add <ime> <ip ovog servera>, pa ispisani deo nalepi ovde.";
inline constexpr std::string_view kNijePodeseno = "Nije podešeno";
inline constexpr std::string_view kMasterNijeDostupan = "Master nije dostupan";
inline constexpr std::string_view kKaoPoslatoPrimljeno = "%s kao %q; poslato %d, primljeno %d";
inline constexpr std::string_view kPrimljenihOdluka = "primljenih odluka";
inline constexpr std::string_view kCekaPrvuSinhronizaciju = "%s: čeka prvu sinhronizaciju";

// Module changes and their steps.
inline constexpr std::string_view kPristupInterfejsu = "Pristup interfejsu";
inline constexpr std::string_view kSaKojihAdresaSe =
    "Sa kojih adresa se otvara ovaj interfejs. Prazno = sa svih (prijava i dalje treba).";
inline constexpr std::string_view kSaSvihAdresa = "Sa svih adresa";
inline constexpr std::string_view kSamoSa = "Samo sa: %s";
inline constexpr std::string_view kOcekujemTekst = "%s: očekujem tekst";
inline constexpr std::string_view kOcekujemBroj = "%s: očekujem broj";
inline constexpr std::string_view kOcekujemDaNe = "%s: očekujem da/ne";
inline constexpr std::string_view kOcekujemListu = "%s: očekujem listu";
inline constexpr std::string_view kKelboConfJeIzmenjen = "kelbo.conf je izmenjen i ponovo učitan";
inline constexpr std::string_view kBezPromene = "bez promene";
inline constexpr std::string_view kBezPromeneNaslov = "Bez promene";
inline constexpr std::string_view kNepoznataStavka = "nepoznata stavka %q";
inline constexpr std::string_view kKontaktJePredugacak = "kontakt je predugačak";
inline constexpr std::string_view kTezinaMoraBitiIzmedju = "težina mora biti između 12 i 22";
inline constexpr std::string_view kProveraBotova = "Provera botova";
inline constexpr std::string_view kAutomatskoAzuriranje = "Automatsko ažuriranje";
inline constexpr std::string_view kProvera = "Provera";
inline constexpr std::string_view kDostupnaJeAliJe =
    "dostupna je %s, ali je ta verzija već instalirana i vraćena; ažuriraj ručno kad pogledaš zapis";
inline constexpr std::string_view kDostupnaJeAzuriranjeJe = "dostupna je %s; ažuriranje je pokrenuto";
inline constexpr std::string_view kDostupnaJeAliAzuriranje = "dostupna je %s, ali ažuriranje nije pokrenuto: %s";
inline constexpr std::string_view kAzuriranjeNaJeVec = "ažuriranje na %s je već u toku";
inline constexpr std::string_view kDaemonNeOdgovaraStanje = "daemon ne odgovara (%s); stanje: systemctl status kelbo";
inline constexpr std::string_view kErrorLogImaModSecurity =
    "error log ima %d ModSecurity linija koje kelbo ne prepoznaje, pa se WAF događaji ne vide (kelbo waf probe pokazuje primer)";
inline constexpr std::string_view kModSecurityOdbijanjaBezPotvrde =
    "%d ModSecurity odbijanja iz error loga nije potvrdio nijedan zahtev koji je web server prijavio, pa ne blokiraju (lažan zapis u error logu, ili web ulaz nije povezan: kelbo module web on)";
inline constexpr std::string_view kWAFOdbijaBezWebUlaza =
    "web ulaz za %s nije povezan: WAF odbija napade, ali ih kelbo bez zapisa zahteva ne blokira u firewall-u (kelbo module web on)";
inline constexpr std::string_view kPutanjaModSecurityKonfiguracije =
    "putanja ModSecurity konfiguracije %q sadrži razmak, navodnik, obrnutu kosu crtu, ; ili kontrolni znak, pa ne može u include web servera (waf.config_file)";
inline constexpr std::string_view kPutanjaErrorLogaZaNginx =
    "putanja error loga %q sadrži razmak, navodnik, obrnutu kosu crtu, ; ili kontrolni znak, pa ne može u nginx include (waf.error_logs)";
inline constexpr std::string_view kPutanjaNeSmeSadrzati =
    "%s: putanja %q ne sme sadržati navodnike, obrnutu kosu crtu ni kontrolne znakove";
inline constexpr std::string_view kPutanjaSaRazmakomNginx =
    "%s: putanja %q sadrži razmak, a ModSecurity za nginx (libmodsecurity 3) ne učitava pravila sa takve putanje";
inline constexpr std::string_view kPrethodnaKonfiguracijaNijeVracena = "%s; prethodna konfiguracija nije vraćena u %s: %s";
inline constexpr std::string_view kModSecurityIskljucenUServeru =
    "ModSecurity je isključen u konfiguraciji servera (%s): CRS pravila ne rade, WAF ne blokira i ne beleži";
inline constexpr std::string_view kServerNaDetectionOnly =
    "server je podešen na DetectionOnly (%s), pa WAF ne blokira: zahtevi se samo beleže";
inline constexpr std::string_view kServerNePostavljaEngine = "server ga ne postavlja; kelbo ga uključuje (On) u svojoj konfiguraciji";
inline constexpr std::string_view kWebServerNijePronadjen = "nije pronađen (waf.server)";
inline constexpr std::string_view kNijedanErrorLog = "nijedan (waf.error_logs)";
inline constexpr std::string_view kUnutrasnjaGreskaUKomandi =
    "unutrašnja greška u komandi %s (detalji u journalctl -u kelbo)";
inline constexpr std::string_view kUKelboConfNema = "u kelbo.conf nema nijedne spoljne liste (feeds)";
inline constexpr std::string_view kSvakaListaTraziAPI =
    "svaka lista traži API ključ: upiši AbuseIPDB ključ u Naprednom";
inline constexpr std::string_view kInstaliranaJeNajnovijaVerzija = "instalirana je najnovija verzija";
inline constexpr std::string_view kNedostajeListaAdresa = "nedostaje lista adresa";
inline constexpr std::string_view kTvojaAdresaNijeNa =
    "tvoja adresa %s nije na listi: posle izmene ne bi mogao da otvoriš interfejs";
inline constexpr std::string_view kTraziAPIKljuc = "%s traži API ključ";
inline constexpr std::string_view kUNalepljenomTekstuNema =
    "u nalepljenom tekstu nema \"url\" i \"key\" (ispis komande kelbo master-node add)";
inline constexpr std::string_view kHTTPPravila = "HTTP pravila";
inline constexpr std::string_view kEngineDetectIliBlock = "engine: detect ili block";
inline constexpr std::string_view kParanoja14 = "paranoja: 1-4";
inline constexpr std::string_view kWAFPodesavanja = "WAF podešavanja";
inline constexpr std::string_view kPrimenaUWebServeru = "Primena u web serveru";
inline constexpr std::string_view kWebServerJeProverio = "web server je proverio i preuzeo novu konfiguraciju";
inline constexpr std::string_view kNepoznatModul = "nepoznat modul %q";
inline constexpr std::string_view kNeRadiNaOvom = "%s ne radi na ovom serveru (rade: %s)";
inline constexpr std::string_view kNijeUklonjenDokSe =
    "nije uklonjen (%s); dok se ne ukloni, isti zahtevi stižu dvaput";
inline constexpr std::string_view kApacheJeProverioKonfiguraciju =
    "%s; Apache je proverio konfiguraciju i preuzeo je (graceful)";
inline constexpr std::string_view kUklanjanjeNginxUlaza = "Uklanjanje nginx ulaza";
inline constexpr std::string_view kUklanjanjeApacheUlaza = "Uklanjanje Apache ulaza";
inline constexpr std::string_view kNginxJeProverioKonfiguraciju = "%s; nginx je proverio konfiguraciju i preuzeo je";
inline constexpr std::string_view kNginxKorisnik = "nginx korisnik";
inline constexpr std::string_view kNginxRadiKaoA =
    "nginx radi kao %s, a nije dodat u nginx_users (%s); bez toga se njegovi zahtevi odbijaju";
inline constexpr std::string_view kNginxRadiKaoDodat = "nginx radi kao %s; dodat u nginx_users";
inline constexpr std::string_view kServerBlokovi = "Server blokovi";
inline constexpr std::string_view kOvoNijeCPanelEa =
    "ovo nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include /etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx";
inline constexpr std::string_view kNePostojiPodesiAccess = "ne postoji: %s (podesi access_logs.dirs u kelbo.conf)";
inline constexpr std::string_view kKelboPratiDokLiteSpeed = "kelbo prati %s dok LiteSpeed radi";
inline constexpr std::string_view kNepoznatWebServerApache = "nepoznat web server %q (apache, nginx, litespeed)";
inline constexpr std::string_view kUklonjeno = "uklonjeno: %s";
inline constexpr std::string_view kIskljucenaWebServerVise = "isključena: web server više ne šalje zahteve kelbo-u";
inline constexpr std::string_view kIskljucenaWebServerNije = "isključena (web server nije bio povezan)";
inline constexpr std::string_view kNeMoguDaProverim =
    "ne mogu da proverim da li je ModSecurity učitan; nastavljam, web server će proveriti konfiguraciju";
inline constexpr std::string_view kModSecurityJeUcitanNema = "ModSecurity je učitan (%s), nema konflikata";
inline constexpr std::string_view kKonfiguracija = "Konfiguracija";
inline constexpr std::string_view kWAFRadiSaKonfiguracijom =
    "WAF radi sa konfiguracijom koju je web server ranije proverio";
inline constexpr std::string_view kVraceno = "Vraćeno";
inline constexpr std::string_view kIncludeUklonjenWAFIskljucen =
    "include uklonjen, WAF isključen; web server radi sa prethodnom konfiguracijom";
inline constexpr std::string_view kWebServerJeProverioKonfiguraciju =
    "web server je proverio konfiguraciju i preuzeo je";
inline constexpr std::string_view kWAFRezim = "WAF režim";
inline constexpr std::string_view kSamoBeleziDetect1 =
    "samo beleži (detect): 1-2 nedelje prati karticu WAF i izuzmi lažne uzbune, pa prebaci na „blokira“";
inline constexpr std::string_view kUklonjenoWebServerJe = "uklonjeno: %s; web server je preuzeo promenu";
inline constexpr std::string_view kWafEnabledFalsePravila = "waf.enabled = false; pravila servera (WHM) rade kao i pre";

// Statistics rows and periods.
inline constexpr std::string_view kSajtoviHTTPPravila = "Sajtovi (HTTP pravila)";
inline constexpr std::string_view kPrijaveSSHMailFTP = "Prijave (SSH, mail, FTP, panel)";
inline constexpr std::string_view kWAFPonovljeniNapadi = "WAF (ponovljeni napadi)";
inline constexpr std::string_view kMrezaFloodSkeniranjePortova = "Mreža (flood, skeniranje portova)";
inline constexpr std::string_view kNapadiNaStranicuZa = "Napadi na stranicu za proveru";
inline constexpr std::string_view kPrijavaUKelboInterfejs = "Prijava u kelbo interfejs";
inline constexpr std::string_view kRucno = "Ručno";
inline constexpr std::string_view kSaDrugihServera = "Sa drugih servera";
inline constexpr std::string_view kPreviseIstovremenihKonekcija = "Previše istovremenih konekcija";
inline constexpr std::string_view kSkeniranjePortova = "Skeniranje portova";
inline constexpr std::string_view kWAFPravilo = "WAF: ponovljeni napadi";
inline constexpr std::string_view kPogadjanjeLozinkeZaKelbo = "Pogađanje lozinke za kelbo";
inline constexpr std::string_view kNapadNaStranicuZa = "Napad na stranicu za proveru";
inline constexpr std::string_view kSaServera = "%s (server %s)";
inline constexpr std::string_view kBlokiraneAdrese = "Blokirane adrese";
inline constexpr std::string_view kAutomatskeBlokadeUFirewall = "automatske blokade u firewall-u";
inline constexpr std::string_view kGreylistCaptcha = "Greylist (captcha)";
inline constexpr std::string_view kAdresaNaSajtuDobija = "adresa na sajtu dobija stranicu za proveru";
inline constexpr std::string_view kBiBlokiraoSamoBelezi = "Bi blokirao (samo beleži)";
inline constexpr std::string_view kOdlukeURezimuSamo = "odluke u režimu „samo beleži“ i iza proxy-ja";
inline constexpr std::string_view kRucneBlokade = "Ručne blokade";
inline constexpr std::string_view kProsliProveruCaptcha = "Prošli proveru (captcha)";
inline constexpr std::string_view kLjudiKojiSuResili = "ljudi koji su rešili stranicu i prošli";
inline constexpr std::string_view kWAFBlokiraniZahtevi = "WAF: blokirani zahtevi";
inline constexpr std::string_view kWAFBiBlokirao = "WAF: bi blokirao";
inline constexpr std::string_view kWAFURezimuSamo = "WAF u režimu „samo beleži“";
inline constexpr std::string_view kIzuzeto = "Izuzeto";
inline constexpr std::string_view kAllowListaAdreseServera =
    "allow lista, adrese servera, provereni botovi pretraživača";
inline constexpr std::string_view kFirewallTabelaVracena = "Firewall tabela vraćena";
inline constexpr std::string_view kNekoJeObrisaoKelbo = "neko je obrisao kelbo pravila (CSF, restart nftables)";
inline constexpr std::string_view kBlokirano = "Blokirano";
inline constexpr std::string_view kSamoZabelezeno = "Samo zabeleženo";
inline constexpr std::string_view kWAFBlokirao = "WAF blokirao";
inline constexpr std::string_view kWAFBiBlokiraoKratko = "WAF bi blokirao";
inline constexpr std::string_view kDanas = "Danas";
inline constexpr std::string_view kJuce = "Juče";
inline constexpr std::string_view k7Dana = "7 dana";
inline constexpr std::string_view k30Dana = "30 dana";

// Services, health and the setup wizard's recommendations.
inline constexpr std::string_view kVerzijaPID = "verzija %s, PID %d";
inline constexpr std::string_view kNemaSpoljnihListaUKonfiguraciji = "u konfiguraciji nema nijedne spoljne liste (feeds)";
inline constexpr std::string_view kVerzijaPIDBezSystemd = "verzija %s, PID %d, pokrenut van systemd-a";
inline constexpr std::string_view kWebServerNeRadi = "web server ne radi: journalctl -u %s";
inline constexpr std::string_view kProcesRadiBezSystemd = "proces radi (bez systemd jedinice)";
inline constexpr std::string_view kKelboAzuriranje = "kelbo ažuriranje";
inline constexpr std::string_view kJedinicaNijeInstaliranaAzuriranje =
    "jedinica nije instalirana: ažuriranje iz interfejsa ne radi (pokreni install.sh iz nove verzije)";
inline constexpr std::string_view kPokreceSeSamoZa = "pokreće se samo za ažuriranje";
inline constexpr std::string_view kAzuriranjeJeUToku = "ažuriranje je u toku";
inline constexpr std::string_view kPoslednjeAzuriranjeNijeUspeloJournalctl =
    "poslednje ažuriranje nije uspelo: journalctl -u %s";
inline constexpr std::string_view kNeRadi = "%s (%s) ne radi: %s";
inline constexpr std::string_view kNestoNeRadi = "Nešto ne radi (%d)";
inline constexpr std::string_view kRadiUzUpozorenja = "Radi, uz upozorenja (%d)";
inline constexpr std::string_view kSveRadi = "Sve radi";
inline constexpr std::string_view kNijedanWebServerNe = "nijedan web server ne radi";
inline constexpr std::string_view kDemoCaptchaPortovi =
    "firewall je u memoriji (demo): captcha ovde sluša samo na loopback-u; na pravom serveru otvara portove %d i %d, "
    "do kojih stiže samo preusmereni saobraćaj sivih adresa";
inline constexpr std::string_view kNeMoguDaProverimDa = "ne mogu da proverim da li je ModSecurity učitan";
inline constexpr std::string_view kNijedanOdLogovaSSH =
    "nijedan od logova (SSH, mail, FTP, cPanel) ne postoji na ovom serveru";
inline constexpr std::string_view kImunify360JeInstaliranDok =
    "Imunify360 je instaliran: dok on upravlja firewall-om, kelbo neka samo beleži";

// Steps of the setup wizard's apply.
inline constexpr std::string_view kCarobnjak = "Čarobnjak";
inline constexpr std::string_view kPreskocenSveSePodesava = "preskočen; sve se podešava na kartici Podešavanja";
inline constexpr std::string_view kRezimLogIliEnforce = "režim: log ili enforce";
inline constexpr std::string_view kAdresaKlijentaNijePoznata = "adresa klijenta nije poznata (%q)";
inline constexpr std::string_view kJeNaAllowListiNikad = "%s je na allow listi: nikad se ne blokira";
inline constexpr std::string_view kAdresaKlijentaNijePoznataPristup =
    "adresa klijenta nije poznata; pristup ostaje sa svih adresa";
inline constexpr std::string_view kUkljucenoKelboConfJe = "uključeno: %s; kelbo.conf je sačuvan";
inline constexpr std::string_view kMreznaZastitaKorak = "mrežna zaštita";
inline constexpr std::string_view kSpoljneListeKorak = "spoljne liste";
inline constexpr std::string_view kProveraBotovaKorak = "provera botova";
inline constexpr std::string_view kZastitaPrijavaKorak = "zaštita prijava";
inline constexpr std::string_view kBlokiraAutomatskeOdlukeIduU = "blokira: automatske odluke idu u firewall";
inline constexpr std::string_view kSamoBeleziNistaSeNe =
    "samo beleži: ništa se ne blokira automatski dok ne prebaciš na „blokira“";
inline constexpr std::string_view kZavrsenAliNekiKoraci =
    "završen, ali neki koraci nisu uspeli (iznad); to se popravlja na kartici Podešavanja";
inline constexpr std::string_view kZavrsen = "završen";

// Self-update.
inline constexpr std::string_view kPrekinutoKelboUpdateJe =
    "prekinuto (kelbo-update je zaustavljen pre kraja; proveri kelbo version i journalctl -u kelbo-update)";
inline constexpr std::string_view kUpdateUrlNijePodesen = "update.url nije podešen";
inline constexpr std::string_view kAzuriranjeJeVecU = "ažuriranje je već u toku";
inline constexpr std::string_view kProveraNijeUspela = "provera nije uspela: %s";
inline constexpr std::string_view kNemaNovijeVerzijeProveri = "nema novije verzije (proveri ponovo)";
inline constexpr std::string_view kProgramIzPaketaNe = "program iz paketa ne radi na ovom serveru: %s";
inline constexpr std::string_view kUPaketuJeVerzija =
    "u paketu je verzija %s, a %s kaže %s: ništa nije instalirano (proveri šta je postavljeno na sajt)";
inline constexpr std::string_view kRezervnaKopijaPrograma = "rezervna kopija programa: %s";
inline constexpr std::string_view kInstallShNoveVerzije = "install.sh nove verzije nije uspeo (%s)";
inline constexpr std::string_view kNovaVerzijaSeNije = "nova verzija se nije pokrenula: %s";
inline constexpr std::string_view kNiPrethodniProgramNije = "%s; ni prethodni program nije vraćen: %s";
inline constexpr std::string_view kVracenJeProgramAli =
    "%s; vraćen je program %s, ali se ni on ne javlja (systemctl status kelbo): %s";
inline constexpr std::string_view kVracenaJe = "%s; vraćena je %s";
inline constexpr std::string_view kDaemonPosle = "daemon %s posle %s";
inline constexpr std::string_view kNeOdgovara = "ne odgovara";
inline constexpr std::string_view kRadiVerzija = "radi verzija %s";
inline constexpr std::string_view kSeJavioPaPrestao = "se javio, pa prestao da odgovara";
inline constexpr std::string_view kPrviRedMoraBiti = "%s: prvi red mora biti verzija (npr. 0.8.1), a ne %q";
inline constexpr std::string_view kJePrazan = "%s je prazan";
inline constexpr std::string_view kAdresaNijeHttpsNi = "adresa %q nije https:// ni file://";
inline constexpr std::string_view kPreusmerenjeNaNijeHttps = "preusmerenje na %q nije https://, odbijeno";
inline constexpr std::string_view kPrevisePreusmerenja = "previše preusmerenja";
inline constexpr std::string_view kNemaFajla = "nema fajla";
inline constexpr std::string_view kJeVeciOdBajtova = "%s je veći od %d bajtova";
inline constexpr std::string_view kServerJeVratioHTML = "%s: server je vratio HTML stranicu umesto verzije";
inline constexpr std::string_view kPoredVersionTxtNema = "pored version.txt nema paketa (kelbo.tar.gz ni kelbo.zip)";
inline constexpr std::string_view kPaketJePrevelik = "paket je prevelik";
inline constexpr std::string_view kNedozvoljenaPutanjaUPaketu = "nedozvoljena putanja u paketu: %q";
inline constexpr std::string_view kPaketJePrevelikKad = "paket je prevelik kad se raspakuje";
inline constexpr std::string_view kPaketSadrziVezuIli = "paket sadrži vezu ili poseban fajl: %q";
inline constexpr std::string_view kUPaketuNemaInstall = "u paketu nema install.sh";

// Commands, the control client, block-list guard and the configuration transaction.
inline constexpr std::string_view kNijeIPAdresa = "%q nije IP adresa";
inline constexpr std::string_view kNijeIPIliCIDR = "%q nije IP ili CIDR";
inline constexpr std::string_view kNeispravnaIzmena = "neispravna izmena: %s";
inline constexpr std::string_view kNeispravanIzbor = "neispravan izbor: %s";
inline constexpr std::string_view kNepoznataKomanda = "nepoznata komanda %q";
inline constexpr std::string_view kNeispravanZahtev = "neispravan zahtev: %s";
inline constexpr std::string_view kDaemonNijeDostupanNa =
    "daemon nije dostupan na %s (da li radi `systemctl status kelbo`?): %s";
inline constexpr std::string_view kNovaVerzijaImaSumnjivo = "nova verzija ima sumnjivo malo unosa; zadržana prethodna";
inline constexpr std::string_view kIzmenaKonfiguracije = "izmena konfiguracije: %s";
inline constexpr std::string_view kNovaKonfiguracijaNijeIspravna =
    "nova konfiguracija nije ispravna, ništa nije promenjeno: %s";
inline constexpr std::string_view kRezervnaKopija = "rezervna kopija: %s";
inline constexpr std::string_view kDaemonNePrihvataNovu =
    "daemon ne prihvata novu konfiguraciju, vraćena je prethodna: %s";

// WAF exclusions, apply and detection.
inline constexpr std::string_view kNacinRulesOffDetect = "način %q (rules, off, detect)";
inline constexpr std::string_view kIstiIzuzetakVecPostoji = "isti izuzetak već postoji";
inline constexpr std::string_view kIzuzetakNePostojiIzuzeci =
    "izuzetak ne postoji (izuzeci iz kelbo.conf se menjaju tamo)";
inline constexpr std::string_view kWAFNijeUkljucenPodesavanja =
    "WAF nije uključen (Podešavanja u web interfejsu ili kelbo module waf on)";
inline constexpr std::string_view kKonfiguracijaJeUpisanaAli =
    "konfiguracija je upisana, ali je web server ne učitava (kelbo module waf on)";
inline constexpr std::string_view kNemaKomandeZaProveru =
    "nema komande za proveru konfiguracije web servera (waf.test_command); ništa nije promenjeno";
inline constexpr std::string_view kWebServerOdbijaNovu =
    "web server odbija novu ModSecurity konfiguraciju, ostaje prethodna: %s";
inline constexpr std::string_view kProveraSaDNe =
    "provera sa -D %s ne učitava .new; konfiguracija se proverava na mestu (%s)";
inline constexpr std::string_view kWebServerNeRadiNova = "web server ne radi; nova konfiguracija važi kad se pokrene";
inline constexpr std::string_view kReloadWebServera = "reload web servera: %s: %s";
inline constexpr std::string_view kImunify360JeInstaliranIIma =
    "Imunify360 je instaliran i ima svoja ModSecurity pravila: ne pokreći oba (ukloni Imunify360 pre uključivanja kelbo WAF-a)";
inline constexpr std::string_view kAktivanModSecurityVendorIskljuci =
    "aktivan ModSecurity vendor %q: isključi ga u WHM » ModSecurity Vendors (kelbo donosi CRS 4)";
inline constexpr std::string_view kPronadjenDrugiOWASPCRS =
    "pronađen drugi OWASP CRS (%s): ukloni paket sa pravilima (mod_security_crs / modsecurity-crs) da se ne bi učitala dva puta";
inline constexpr std::string_view kNijeImeSajta = "%q nije ime sajta (primer.rs, *.primer.rs ili *)";
inline constexpr std::string_view kPutanjaMoraPocetiSa =
    "putanja %q mora početi sa / i sadržati samo slova, cifre i ._~/%%+@:-";
inline constexpr std::string_view kIzuzetakJeIliLista =
    "izuzetak je ili lista pravila, ili isključen WAF (off), ili samo beleženje (detect)";
inline constexpr std::string_view kPraviloNijeIzCRS =
    "pravilo %d nije iz CRS-a: kelbo izuzima samo CRS, ostala pravila servera se podešavaju tamo gde su napisana";
inline constexpr std::string_view kPraviloSeNeIskljucuje =
    "pravilo %d se ne isključuje (ocena i izveštavanje CRS-a); za ceo sajt koristi off";
inline constexpr std::string_view kTargetIdeSamoUz = "target ide samo uz pravila";
inline constexpr std::string_view kTargetNijePodrzanNpr =
    "target %q nije podržan (npr. ARGS:komentar, REQUEST_COOKIES:sesija)";
inline constexpr std::string_view kZaCeoServerWAF =
    "za ceo server WAF se isključuje ili prebacuje na beleženje u kelbo.conf (waf.engine)";
inline constexpr std::string_view kCRSNijePronadjenU = "CRS nije pronađen u %s: %s";
inline constexpr std::string_view kNepoznataVerzijaCRSA = "%s: nepoznata verzija CRS-a";
inline constexpr std::string_view kCRSUJeNepotpun = "CRS u %s je nepotpun: %s";
inline constexpr std::string_view kWafEngineMoraBiti = "waf.engine mora biti block ili detect";
inline constexpr std::string_view kWafParanoia14 = "waf: paranoia 1-4, pragovi >= 1";
inline constexpr std::string_view kWafSkipHostsNeispravan = "waf.skip_hosts: neispravan izraz";
inline constexpr std::string_view kIzuzetak = "izuzetak %d: %s";
inline constexpr std::string_view kPreviseIzuzetaka = "previše izuzetaka";
inline constexpr std::string_view kCRSDodatakNePostoji = "CRS dodatak %q ne postoji u %s";

// Web inputs and the check command's explanations.
inline constexpr std::string_view kIskljucenUlaz = "isključen";
inline constexpr std::string_view kFajlova = "fajlova: %d";
inline constexpr std::string_view kFajlovaPauzirano = "fajlova: %d, pauzirano: %s";
inline constexpr std::string_view kLiteSpeedNeRadiRezim = "LiteSpeed ne radi (režim auto)";
inline constexpr std::string_view kApacheGlobalLogVecSalje = "Apache GlobalLog već šalje zahteve";
inline constexpr std::string_view kNginxVecSaljeZahteve = "nginx već šalje zahteve";
inline constexpr std::string_view kIApacheINginx =
    "i Apache i nginx šalju zahteve — isti zahtevi se možda broje dvaput; izaberi jedan ulaz u Podešavanjima (Zaštita sajtova)";
inline constexpr std::string_view kZahtevaSaProxyAdresa =
    "%d zahteva sa proxy adresa bez pravog IP-a klijenta — podesi mod_remoteip / real_ip / LiteSpeed \"Use Client IP in Header: Trusted IP Only\"";
inline constexpr std::string_view kZahtevaSaNeprijavljenogProxyja =
    "%d zahteva u kojima web server navodi drugu adresu klijenta, a konekcija (poslednja: %s) nije na proxy listi — broji se adresa konekcije. Ako je konekcija mreža za isporuku sadržaja (npr. Cloudflare ili Fastly), njeni opsezi adresa pripadaju u proxy_files; inače mod_remoteip ili real_ip veruje svakom X-Forwarded-For zaglavlju (podesi RemoteIPTrustedProxy / set_real_ip_from)";
inline constexpr std::string_view kApacheDobijaZahteveSa =
    "Apache dobija zahteve sa 127.0.0.1 (nginx ispred?) — izaberi nginx ulaz: Podešavanja » Zaštita sajtova (ili kelbo module web on --input nginx)";
inline constexpr std::string_view kDatagramaNaNginxSocket =
    "%d datagrama na nginx socket od korisnika koji nije u nginx_users ili od programa koji nije nginx — odbijeno";
inline constexpr std::string_view kTabelaPravilaJePuna =
    "tabela pravila je puna: novi ključ zauzima mesto ključa koji je najdavnije viđen (safety.max_tracked_keys)";
inline constexpr std::string_view kNijedanWebUlazNije =
    "nijedan web ulaz nije primio zahteve u poslednjih 5 minuta — proveri Podešavanja » Zaštita sajtova";
inline constexpr std::string_view kKelboTabelaJeBila = "kelbo tabela je bila obrisana i vraćena";
inline constexpr std::string_view kLokalnaAdresaServera = "lokalna adresa servera";
inline constexpr std::string_view kAllowLista = "allow lista";
inline constexpr std::string_view kAdresaProxyJaProveri = "adresa proxy-ja (proveri mod_remoteip)";
inline constexpr std::string_view kVerifikovanBot = "verifikovan bot %s";
inline constexpr std::string_view kLazniBotUserAgent = "lažni bot User-Agent";
inline constexpr std::string_view kBotNijeProverenDNS = "bot nije proveren: DNS ne odgovara";
inline constexpr std::string_view kListeImajuMrezaSvaka =
    "Liste imaju %d mreža: svaka nova blokada u firewall-u traje duže (nft čita sve skupove). Preko 100.000 mreža je bolje isključiti najveću listu.";

// Rates and limits, engine decisions, web-server integration and sharing.
inline constexpr std::string_view kLinijaVisakTekstaPosle =
    "linija %d: višak teksta posle zatvorene glavne vitičaste zagrade";
inline constexpr std::string_view kNajviseKonekcijaBar10 = "najviše konekcija: bar 10";
inline constexpr std::string_view kBrzinaUObliku150 = "brzina %q: u obliku \"150/second\" ili \"20/minute\"";
inline constexpr std::string_view kNemaPodatakaOMasteru =
    "nema podataka o masteru: nalepi ispis komande kelbo master-node add (sa servera koji je master)";
inline constexpr std::string_view kJePresirokoNajvise8 = "%s je preširoko (najviše /8 za IPv4, /20 za IPv6)";
inline constexpr std::string_view kObuhvataTvojuAdresuBlokada =
    "%s obuhvata tvoju adresu (%s): blokada bi isključila i tebe";
inline constexpr std::string_view kServerJeTrenutnoZauzet =
    "Server je trenutno zauzet prijavama. Pokušaj ponovo za minut.";
inline constexpr std::string_view kProsaoProveruCaptcha = "prošao proveru (captcha)";
inline constexpr std::string_view kPrekrsajiIPosleProlaska = "prekršaji i posle prolaska provere; prolaz ukinut";
inline constexpr std::string_view kSigurnosniLimitNovihBlokada = "sigurnosni limit novih blokada po minutu";
inline constexpr std::string_view kNekiUnosiNisuUpisani = "neki unosi nisu upisani u firewall: %s";
inline constexpr std::string_view kSprovedenoKadJeSigurnosni = "sprovedeno kad je sigurnosni limit dozvolio";
inline constexpr std::string_view kNapadSeNastavioPosle = "napad se nastavio posle prelaska u režim blokira";
inline constexpr std::string_view kIzaProxyJaPotreban = "iza proxy-ja: potreban L7 blok (faza 2)";
inline constexpr std::string_view kNijePronadjeno = "nije pronađeno";
inline constexpr std::string_view kListaMoraBitiBlock = "lista mora biti block ili grey";
inline constexpr std::string_view kObuhvataAdresuOvogServera = "%s obuhvata adresu ovog servera";
inline constexpr std::string_view kSePreklapaSaProxy =
    "%s se preklapa sa proxy opsegom (Cloudflare i sl.); blok bi oborio sajtove iza njega";
inline constexpr std::string_view kJeNaAllowListi = "%s je na allow listi";
inline constexpr std::string_view kVecPokrivenoSirimUnosom = "već pokriveno širim unosom %s";
inline constexpr std::string_view kJeUnutarSiregUnosa = "%s je unutar šireg unosa %s; odblokiraj njega";
inline constexpr std::string_view kJeDefinisanUKonfiguraciji =
    "%s je definisan u konfiguraciji; ukloni ga tamo i uradi reload";
inline constexpr std::string_view kVerifikovan = "verifikovan: %s";
inline constexpr std::string_view kNijeVerifikovan = "nije verifikovan";
inline constexpr std::string_view kPrebacenoULogRezim = "prebačeno u log režim";
inline constexpr std::string_view kAdresaJeBlokiranaNe = "adresa je blokirana, ne samo na greylisti";
inline constexpr std::string_view kGreylistNeVaziDo = "greylist ne važi do %s";
inline constexpr std::string_view kOdlukaSaServera = "odluka sa servera %s";
inline constexpr std::string_view kFirewallSeGasi = "firewall se gasi";
inline constexpr std::string_view kDaemonSeGasiNova = "daemon se gasi, nova konfiguracija nije primenjena";
inline constexpr std::string_view kPonovnoUcitavanjeNijeZavrseno =
    "ponovno učitavanje konfiguracije nije završeno na vreme";
inline constexpr std::string_view kPrethodniSadrzajNijeVracen = "prethodni sadržaj nije vraćen";
inline constexpr std::string_view kNepoznataLista = "nepoznata lista %s";
inline constexpr std::string_view kNepoznataStatickaLista = "nepoznata statička lista %q";
inline constexpr std::string_view kNeispravanPrefiks = "neispravan prefiks %q";
inline constexpr std::string_view kModSecurityPravila = "ModSecurity pravila %s";
inline constexpr std::string_view kNginxNemaModSecurityV3 =
    "nginx nema ModSecurity v3 modul (na cPanel-u: ea-modsec30-connector-nginx, eksperimentalno)";
inline constexpr std::string_view kModSecurityModulNijeUcitan = "ModSecurity modul nije učitan: %s";
inline constexpr std::string_view kWHMEasyApache4Mod =
    "WHM » EasyApache 4 » mod_security2 (ili dnf install ea-apache24-mod_security2)";
inline constexpr std::string_view kNemaKomandeZaProveruKonfiguracije = "nema komande za proveru konfiguracije (%s)";
inline constexpr std::string_view kNePrihvataKonfiguraciju = "%s ne prihvata konfiguraciju: %s";
inline constexpr std::string_view kServerNijeUcitaoIzmenu =
    "%s: %s; izmena je upisana i ostaje, ali je server još nije učitao: učitaće je komandom %s";
inline constexpr std::string_view kNeNalazimDirektorijumZa =
    "ne nalazim direktorijum za Apache include (/etc/apache2/conf.d, /etc/httpd/conf.d ili /etc/apache2/conf-available)";
inline constexpr std::string_view kIncludeJeVracen = "%s; include je vraćen";
inline constexpr std::string_view kIspraznjen = "%s (ispražnjen)";
inline constexpr std::string_view kFajloviSuVraceni = "%s; fajlovi su vraćeni";
inline constexpr std::string_view kJePresirokZaDeljenje = "%s je preširok za deljenje";
inline constexpr std::string_view kCvorDrziNajviseOdluka = "odbačeno %d odluka: čvor već drži najviše %d odluka";
inline constexpr std::string_view kOdbaceno = "odbačeno %q: %s";
inline constexpr std::string_view kAdresaNijeDozvoljenaZa = "adresa nije dozvoljena za ovaj čvor";
inline constexpr std::string_view kNeispravanCvorIliKljuc = "neispravan čvor ili ključ";
inline constexpr std::string_view kMasterNijePoslaoSertifikat = "master nije poslao sertifikat";
inline constexpr std::string_view kOtisakSertifikataMasteraSe =
    "otisak sertifikata mastera se ne poklapa (master.fingerprint)";

// Comment-keeping configuration edits.
inline constexpr std::string_view kIzmenaNijeProslaProveru = "%s: izmena nije prošla proveru";
inline constexpr std::string_view kVisakTekstaPosleKonfiguracije = "višak teksta posle konfiguracije";
inline constexpr std::string_view kKonfiguracijaNijeJSONObjekat = "konfiguracija nije JSON objekat";
inline constexpr std::string_view kLinija = "linija %d: %s";
inline constexpr std::string_view kPreviseUgnezdjeno = "previše ugnežđeno";
inline constexpr std::string_view kNeocekivanKraj = "neočekivan kraj";
inline constexpr std::string_view kNeispravanBroj = "neispravan broj";
inline constexpr std::string_view kNeocekivanZnak = "neočekivan znak %q";
inline constexpr std::string_view kNeocekivanTekst = "neočekivan tekst";
inline constexpr std::string_view kStringPrekoKrajaReda = "string preko kraja reda";
inline constexpr std::string_view kOcekujemImeKljuca = "očekujem ime ključa";
inline constexpr std::string_view kNeispravanKljuc = "neispravan ključ";
inline constexpr std::string_view kOcekujemPosle = "očekujem ':' posle %q";
inline constexpr std::string_view kNezatvorenObjekat = "nezatvoren objekat";
inline constexpr std::string_view kOcekujemZarezIliVitica = "očekujem ',' ili '}'";
inline constexpr std::string_view kNezatvorenNiz = "nezatvoren niz";
inline constexpr std::string_view kOcekujemZarezIliUglasta = "očekujem ',' ili ']'";
inline constexpr std::string_view kPraznaPutanja = "prazna putanja";
inline constexpr std::string_view kNijeNiz = "%s nije niz";
inline constexpr std::string_view kNemaStavke = "nema stavke %s=%q";
inline constexpr std::string_view kStavkaNizaSeNe = "stavka niza se ne menja cela";
inline constexpr std::string_view kNijeObjekat = "%s nije objekat";
inline constexpr std::string_view kNePostoji = "%s ne postoji";
inline constexpr std::string_view kNedostizno = "nedostižno";

// Configuration validation, firewall fall-backs and block-list size.
inline constexpr std::string_view kTrajanjeMoraBitiString = "trajanje mora biti string, npr. \"10m\": %s";
inline constexpr std::string_view kNeispravnoTrajanje = "neispravno trajanje %q";
inline constexpr std::string_view kModeMoraBitiLog = "mode mora biti \"log\" ili \"enforce\", a ne %q";
inline constexpr std::string_view kFirewallBackendMoraBiti = "firewall.backend mora biti \"nft\" ili \"dry\"";
inline constexpr std::string_view kAccessLogsModeMora = "access_logs.mode mora biti \"auto\", \"on\" ili \"off\"";
inline constexpr std::string_view kActionMoraBitiGrey = "%s.action mora biti \"grey\" ili \"block\"";
inline constexpr std::string_view kChallengeHttpPortI =
    "challenge: http_port i https_port moraju biti različiti portovi";
inline constexpr std::string_view kChallengeDifficultyMoraBiti = "challenge.difficulty mora biti između 8 i 26";
inline constexpr std::string_view kNetworkSynRateI =
    "network: syn_rate i scan_rate u obliku \"150/second\" ili \"20/minute\"";
inline constexpr std::string_view kNetworkSynBurstI = "network: syn_burst i scan_burst >= 1, conn_limit >= 10";
inline constexpr std::string_view kNetworkScanPortsNije = "network.scan_ports: %q nije port ni opseg";
inline constexpr std::string_view kFeedsImePraznoIli = "feeds: ime %q prazno ili ponovljeno";
inline constexpr std::string_view kFeedsUrlMoraBiti = "feeds %q: url mora biti http(s):// ili file://";
inline constexpr std::string_view kFeedsActionMoraBiti = "feeds %q: action mora biti \"block\" ili \"grey\"";
inline constexpr std::string_view kFeedsAbuseipdbTraziApi = "feeds %q: abuseipdb traži api_key";
inline constexpr std::string_view kFeedsTypeMoraBiti = "feeds %q: type mora biti \"list\" ili \"abuseipdb\"";
inline constexpr std::string_view kFeedsRefreshNajmanje30m =
    "feeds %q: refresh najmanje 30m (izvori ne vole česta preuzimanja)";
inline constexpr std::string_view kFirewallCheckIntervalNajmanje = "firewall.check_interval najmanje 1s";
inline constexpr std::string_view kWafEngineMoraBitiDetect =
    "waf.engine mora biti \"detect\" (samo beleži) ili \"block\"";
inline constexpr std::string_view kWafParanoiaMoraBiti = "waf.paranoia mora biti 1-4";
inline constexpr std::string_view kWafInboundThresholdI = "waf: inbound_threshold i outbound_threshold >= 1";
inline constexpr std::string_view kWafServerMoraBiti = "waf.server mora biti auto, apache, nginx ili litespeed";
inline constexpr std::string_view kWafConfigFileMora = "waf.config_file mora biti apsolutna putanja";
inline constexpr std::string_view kWafBanWindowMora = "waf.ban.window mora biti > 0";
inline constexpr std::string_view kUpdateUrlMoraBiti =
    "update.url mora biti https:// (ili file://); \"\" isključuje proveru";
inline constexpr std::string_view kUpdateIntervalNajmanje10m = "update.interval najmanje 10m";
inline constexpr std::string_view kUpdateKljucNijeUpotrebljiv =
    "update.public_keys: %d. ključ (%q) nije upotrebljiv javni Ed25519 ključ: nije tačka krive u kanonskom zapisu ili je malog reda";
inline constexpr std::string_view kMasterUrlMoraBiti = "master.url mora biti https://";
inline constexpr std::string_view kMasterNodeIKey =
    "master: node i key su obavezni (kelbo master-node add na master serveru)";
inline constexpr std::string_view kMasterIntervalNajmanje5s = "master.interval najmanje 5s";
inline constexpr std::string_view kWebAllowNijeIPIli = "web.allow: %q nije IP ili CIDR";
inline constexpr std::string_view kWebListenOcekujemNpr =
    "web.listen: %q (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")";
inline constexpr std::string_view kWebTlsKeyBez = "web.tls_key bez web.tls_cert";
inline constexpr std::string_view kNginxSocketIHttp = "nginx_socket i http_socket moraju biti različiti";
inline constexpr std::string_view kIpv6PrefixMoraBiti = "ipv6_prefix mora biti između 48 i 128";
inline constexpr std::string_view kFirewallTableNeispravnoIme = "firewall.table: neispravno ime tabele %q";
inline constexpr std::string_view kFirewallGreyPortsNeispravan = "firewall.grey_ports: neispravan port %d";
inline constexpr std::string_view kAllowNijeIPIli = "allow: %q nije IP ili CIDR";
inline constexpr std::string_view kPraviloBezImena = "%s: pravilo bez imena";
inline constexpr std::string_view kImeSePonavlja = "%s: ime %q se ponavlja";
inline constexpr std::string_view kLimitMoraBiti1 = "%s %q: limit mora biti >= 1";
inline constexpr std::string_view kWindowMoraBitiBar = "%s %q: window mora biti bar 1s";
inline constexpr std::string_view kActionMoraBitiGreyIli = "%s %q: action mora biti \"grey\" ili \"block\"";
inline constexpr std::string_view kHttpRulesKeyMora = "http_rules %q: key mora biti ip, ip_vhost ili ip_uri";
inline constexpr std::string_view kLogRulesNedostajeFile = "log_rules %q: nedostaje file";
inline constexpr std::string_view kLogRulesSourceMora = "log_rules %q: source mora biti \"auto\", \"journal\" ili \"file\"";
inline constexpr std::string_view kLogRulesUidNeispravan = "log_rules %q: uids: %d nije broj korisnika";
// The log rules' sources, for the status, the card and the daemon's log.
inline constexpr std::string_view kLogSvakiKorisnikMozeUpisati =
    "linije fajla %s može da upiše svaki lokalni korisnik (kroz syslog), pa ih je moguće lažirati; uključi systemd-journald";
inline constexpr std::string_view kLogDrugiMoguDaMenjaju =
    "%s ne čitam: mogu da ga menjaju i drugi osim vlasnika (grupa, ostali ili direktorijum)";
inline constexpr std::string_view kLogJournalNijeDostupan = "sistemski dnevnik (journal) nije dostupan za %s: %s";
inline constexpr std::string_view kJournaldNeRadi = "systemd-journald ne radi";
inline constexpr std::string_view kLogRulesPatternMora = "log_rules %q: pattern mora imati grupu (?P<ip>...)";
inline constexpr std::string_view kFajlLinijaNijeIPIliCIDR = "%s:%d: %q nije IP ili CIDR";
inline constexpr std::string_view kTrajno = "trajno";
inline constexpr std::string_view kCaptchaNijeUkljucenaKernel =
    "captcha nije uključena (kernel bez TPROXY podrške); greylist zatvara web portove";
inline constexpr std::string_view kCaptchaNijeUkljucenaKernelBez =
    "captcha nije uključena (kernel bez TPROXY podrške); greylist zatvara web portove: %s";
inline constexpr std::string_view kCaptchaZaIPv6Nije =
    "captcha za IPv6 nije uključena (kernel bez IPv6 TPROXY); IPv6 greylist zatvara web portove";
inline constexpr std::string_view kCaptchaZaIPv6NijeUkljucena =
    "captcha za IPv6 nije uključena (kernel bez IPv6 TPROXY); IPv6 greylist zatvara web portove: %s";
inline constexpr std::string_view kMreznaZastitaNijeUkljucena =
    "mrežna zaštita nije uključena (kernel bez nft connlimit/dynamic set podrške)";
inline constexpr std::string_view kMreznaZastitaNijeUkljucenaKernel =
    "mrežna zaštita nije uključena (kernel bez nft connlimit/dynamic set podrške): %s";
inline constexpr std::string_view kDetekcijaSkeniranjaBrojiI =
    "detekcija skeniranja broji i ponovljene pokušaje na isti port (nft bez spojenih dinamičkih setova)";
inline constexpr std::string_view kDetekcijaSkeniranjaBrojiIPonovljene =
    "detekcija skeniranja broji i ponovljene pokušaje na isti port (nft bez spojenih dinamičkih setova): %s";
inline constexpr std::string_view kListaJeVecaOd = "lista je veća od 32 MB";

// Not in the panel's own lists: texts that reach it from this program's
// other messages.
inline constexpr std::string_view kKomandaNijeDostupna = "komanda %q još nije dostupna u ovoj verziji programa";
inline constexpr std::string_view kPromenaNijeDostupna = "ova promena nije dostupna u ovoj verziji";
inline constexpr std::string_view kModulSamoUKonfiguraciji =
    "modul %q se u ovoj verziji uključuje i isključuje samo u konfiguraciji (%s)";
inline constexpr std::string_view kPotpisNijeBase64 = "potpis %s nije base64 od 64 bajta";
inline constexpr std::string_view kPotpisNeOdgovara = "potpis paketa ne odgovara nijednom ključu iz update.public_keys";
inline constexpr std::string_view kNemaPotpisa = "pored paketa nema potpisa %s";
inline constexpr std::string_view kNistaNijeInstalirano = "ništa nije instalirano";
inline constexpr std::string_view kNemaKljucevaZaProveru =
    "update.public_keys je prazan: paket ne može da se proveri; ništa nije instalirano";
inline constexpr std::string_view kIncludeNijeUklonjen = "include nije uklonjen: %s";
inline constexpr std::string_view kWafEnabledNijeIskljucen = "waf.enabled nije isključen: %s";
inline constexpr std::string_view kVracanjeNijeUspelo = "vraćanje nije uspelo: %s";
inline constexpr std::string_view kNoveVerzijeSeNeProveravaju =
    "Nove verzije se ne proveravaju: update.url nije podešen. Ako nova verzija ne proradi, vraća se prethodna. "
    "Prekidač uključuje automatsko ažuriranje.";

// The wizard page's own texts.
inline constexpr std::string_view kKodDajeKomandaNaServeru = "Kod daje komanda na serveru:";
inline constexpr std::string_view kOvajNalogVidiIMenja =
    "Ovaj nalog vidi i menja sve. Lozinka mora imati bar 12 znakova.";
inline constexpr std::string_view kOstaleNalogeDodajes = "Ostale naloge dodaješ na serveru:";
inline constexpr std::string_view kPreporucenoPrvih7Dana = "preporučeno prvih 7 dana";
inline constexpr std::string_view kPrePrimeneSeProverava =
    "Pre primene se konfiguracija web servera proverava probnim testom; ako test ne prođe, ništa se ne menja.";
inline constexpr std::string_view kPrimenaJeUToku =
    "Primena je u toku. Test web servera može trajati i minut na serverima sa mnogo sajtova.";
inline constexpr std::string_view kPregledIzbora = "Pregled izbora";

// The WAF's rule set missing where it is looked for.
inline constexpr std::string_view kCRSNijeNaMestu =
    "CRS nije pronađen u %s: tu nema crs-setup.conf.example; postavi OWASP CRS u taj direktorijum ili u waf.crs_dir "
    "upiši gde jeste";

// Refusals and failures of the configuration changes and the web servers' files.
inline constexpr std::string_view kPrethodnaNijeVracena =
    "daemon ne prihvata novu konfiguraciju (%s), a prethodna nije vraćena: %s; vrati je ručno iz %s";
inline constexpr std::string_view kPutanjaNeMozeUKonfiguraciju =
    "%s %q sadrži razmak, navodnik, obrnutu kosu crtu, ;, zarez, vitičastu zagradu, # ili kontrolni "
    "znak, pa ne može u konfiguraciju web servera";
inline constexpr std::string_view kPutanjaPrograma = "putanja programa";
inline constexpr std::string_view kPutanjaKonfiguracije = "putanja konfiguracije";

// A shared library that the program opens only where it is used.
inline constexpr std::string_view kBibliotekaNijeDostupna = "%s: biblioteka nije dostupna (%s); instaliraj paket %s";

inline constexpr std::string_view kMasterPonavljaStranicu = "master ponavlja stranicu izmena (od verzije %d); preuzimanje je zaustavljeno do sledeće runde";
inline constexpr std::string_view kMasterOdbijaOdluke = "master odbija odluke ovog čvora: %s";
inline constexpr std::string_view kRedJePunOdbaceno = "red za master je bio pun: %d odluka nije poslato";
inline constexpr std::string_view kMasterOdbijaOdlukeBezRazloga = "master nije prihvatio %d od %d odluka";
inline constexpr std::string_view kCvorBezAdreseSlabi = "Upozorenje: čvor %q nema adresu, pa master pri prihvatanju veza ne može da odbije nijednu adresu i neautentifikovane veze dele mesta sa čvorovima; bolje: kelbo master-node add %s <ip|cidr>";
inline constexpr std::string_view kInstallShOstavioProces = "install.sh je završio, a proces koji je ostavio i dalje drži njegov izlaz; izlaz je zatvoren, proces radi dalje";
inline constexpr std::string_view kAzuriranjaSuIskljucena = "%s; ažuriranja su isključena dok se ključ ne popravi";
}  // namespace kelbo::msg

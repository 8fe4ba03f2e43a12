/*
 * Carries out the web panel's account, status and setup commands and prints their Serbian text to
 * the streams it is given. WebUser, WebInfo, SetupLink and SetupDone take their paths and
 * addresses from the configuration that LoadOrDefault returns. Adding an account runs from
 * ReadNewPassword to webui::SetUser, then removes the setup code that SetupLink hands out, then
 * asks the daemon to reload. The password prompt shares g_saved and g_saved_fd with its signal
 * handler, so one prompt may be open at a time.
 */
#include "webcmd/webcmd.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "config/load.h"
#include "control/client.h"
#include "control/deadline.h"
#include "ipx/listen.h"
#include "ipx/set.h"
#include "panel/panel.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "tabw/writer.h"
#include "webui/cert.h"
#include "webui/setup.h"
#include "webui/users.h"

namespace kelbo::webcmd {
namespace {

// Flushes at once: a prompt has no newline and could otherwise sit in the stream's buffer while
// the program already waits for the answer.
void Print(FILE* f, std::string_view s) {
  fwrite(s.data(), 1, s.size(), f);
  fflush(f);
}

// The terminal as it was before echo went off, for the signal handlers.
struct termios g_saved;
// -1 while no prompt is open, which tells the handler that there is nothing to restore.
volatile sig_atomic_t g_saved_fd = -1;

// Puts the terminal back, then lets the signal end the process as if it had not been caught. A
// signal is blocked while its own handler runs, so the raised one arrives when the handler returns
// and meets the default action; the parent sees a death by signal, not an exit code.
void RestoreAndDie(int sig) {
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// stty works on its standard input, hence the dup2. Its exit status is not looked at, so the
// prompt goes on also where stty fails, as on /dev/null.
void Stty(const char* arg, int fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (fd != 0) dup2(fd, 0);
    execlp("stty", "stty", arg, static_cast<char*>(nullptr));
    // _exit, because exit would also flush the child's copy of the parent's stdio buffers.
    _exit(127);
  }
  if (pid > 0) {
    int st = 0;
    // Taken up again after a caught signal, so that the mode is set before the caller goes on.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// "abc\n" and "abc\r\n" both give "abc". Spaces stay, as they may belong to the password.
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Echo goes off before the prompt shows, so that nothing typed after the
// prompt is echoed.
// The longest password line taken; a longer one is refused, never cut,
// since what was cut off would be another password than the one typed.
constexpr size_t kLineMax = 4095;
// Shared by the terminal and the pipe path; the number in the text has to follow kLineMax.
constexpr std::string_view kPreduga = "lozinka je duža od 4095 bajtova; ništa nije sačuvano";

enum class Line { kOk, kEnd, kLong };

// One line of in into buf (kLineMax bytes and the terminator).
Line ReadLine(FILE* in, char (&buf)[kLineMax + 1]) {
  if (fgets(buf, sizeof buf, in) == nullptr) return Line::kEnd;
  const size_t n = std::strlen(buf);
  // fgets takes at most 4095 bytes. Fewer mean that it met a newline or the end of input; 4094
  // characters and "\n" fill the buffer exactly and are a whole line too.
  if (n < kLineMax || buf[n - 1] == '\n') return Line::kOk;
  const int next = getc(in);  // a full buffer: the line ends here or runs on
  if (next == EOF || next == '\n') return Line::kOk;
  // 4095 characters and "\r\n" still fit, since the line end does not count. A "\r" before
  // anything else belongs to the password, which is then too long.
  if (next == '\r') {
    const int after = getc(in);
    if (after == EOF || after == '\n') return Line::kOk;
  }
  return Line::kLong;
}

// The steps nest: settings saved, handlers set, echo off, read, echo on, handlers put back. A
// signal while echo is off thus finds RestoreAndDie in place if the settings could be read. The
// outcome is judged last, so that an end of input or an overlong line does not return with echo
// off.
Result<std::string> ReadQuiet(FILE* in, FILE* out, std::string_view prompt) {
  const int fd = fileno(in);
  const bool saved = tcgetattr(fd, &g_saved) == 0;
  struct sigaction sa {}, old_int {}, old_term {}, old_hup {};
  if (saved) {
    g_saved_fd = fd;
    sa.sa_handler = RestoreAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);
  }
  Stty("-echo", fd);
  Print(out, prompt);
  char buf[kLineMax + 1];
  const Line got = ReadLine(in, buf);
  Stty("echo", fd);
  if (saved) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    g_saved_fd = -1;
  }
  // The user's Enter was not echoed, so the cursor still stands behind the prompt.
  Print(out, "\n");
  if (got == Line::kEnd) return Fail(Error("lozinka nije učitana (kraj ulaza)"));
  if (got == Line::kLong) return Fail(Error(std::string(kPreduga)));
  return TrimEnd(buf);
}

Result<std::pair<std::string, std::string>> SplitListen(const std::string& listen) {
  Result<ipx::Listen> l = ipx::ParseListen(listen);
  if (!l) return Fail(l.error());
  return std::pair{l->host, std::to_string(l->port)};
}

bool Private(const ipx::Addr& a) {
  const uint32_t v = a.v4();
  return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
         (v >> 22) == (100u << 2 | 1);
}

// The path must stay the one SetupLink uses. The result is ignored, as there may be no code to
// remove.
void RemoveSetupToken(const config::Config& cfg) { (void)::unlink((cfg.state_dir + "/setup-token").c_str()); }

}  // namespace

config::Config LoadOrDefault(const std::string& path, FILE* err) {
  auto c = config::Load(path);
  if (c) return std::move(*c);
  Print(err, "upozorenje: konfiguracija nije učitana, koristim podrazumevane vrednosti: " + c.error().message() + "\n");
  return config::Default();
}

Result<std::string> ReadNewPassword(FILE* in, FILE* out) {
  struct stat st {};
  // A character device is taken for a terminal. /dev/null is one as well: there the prompt is
  // shown and the read ends at once with the end-of-input error.
  if (fstat(fileno(in), &st) == 0 && S_ISCHR(st.st_mode)) {
    auto first = ReadQuiet(in, out, "Lozinka (bar 12 znakova): ");
    if (!first) return first;
    auto second = ReadQuiet(in, out, "Ponovi lozinku: ");
    if (!second) return second;
    if (*first != *second) return Fail(Error("lozinke se ne poklapaju"));
    return first;
  }
  char buf[kLineMax + 1];
  const Line got = ReadLine(in, buf);
  if (got == Line::kEnd) return Fail(Error("lozinka nije prosleđena na stdin"));
  if (got == Line::kLong) return Fail(Error(std::string(kPreduga)));
  return TrimEnd(buf);
}

Result<void> WebUser(const std::string& cfg_path, const std::vector<std::string>& args, FILE* in, FILE* out,
                     FILE* err) {
  if (args.empty()) return Fail(Error(errs::kUsage, "upotreba: kelbo web-user add <ime> | del <ime> | list"));
  const config::Config cfg = LoadOrDefault(cfg_path, err);
  const std::string& sub = args[0];
  const std::string& file = cfg.web.users_file;
  if (sub == "list" || sub == "ls") {
    auto names = webui::ListUsers(file);
    if (!names) return Fail(names.error());
    if (names->empty()) Print(out, "Nema korisnika. Dodaj: kelbo web-user add admin\n");
    for (const std::string& n : *names) Print(out, n + "\n");
    return Ok();
  }
  if (sub == "del" || sub == "rm") {
    if (args.size() < 2) return Fail(Error(errs::kUsage, "upotreba: kelbo web-user del <ime>"));
    Result<void> r = webui::DeleteUser(file, args[1]);
    if (!r) return r;
    Print(out, fmt::format("Korisnik {} je obrisan; njegove sesije su odmah nevažeće.\n", args[1]));
    return Ok();
  }
  if (sub == "add" || sub == "passwd") {
    if (args.size() < 2) return Fail(Error(errs::kUsage, "upotreba: kelbo web-user add <ime>"));
    // Read before the users file is touched, so a failed prompt leaves the accounts as they were.
    auto pw = ReadNewPassword(in, out);
    if (!pw) return Fail(pw.error());
    Result<void> r = webui::SetUser(file, args[1], *pw);
    if (!r) return r;
    Print(out, fmt::format("Korisnik {} je sačuvan u {}.\n", args[1], file));
    // Comes after a successful save; with the order reversed, a failed save would leave neither an
    // account nor a working code.
    RemoveSetupToken(cfg);
    const std::string socket =
        control::SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
    // A failed call is no error: the account is already stored, and the command works without a
    // daemon.
    if (control::Call(socket, {.cmd = "reload"})) {
      Print(out, "Daemon je ponovo učitao konfiguraciju; web interfejs: kelbo web-info\n");
    }
    return Ok();
  }
  return Fail(Error(errs::kUsage, fmt::format("nepoznata podkomanda {}", quote::Quote(sub))));
}

void WebInfo(const std::string& cfg_path, FILE* out, FILE* err) {
  const config::Config cfg = LoadOrDefault(cfg_path, err);
  if (cfg.web.listen.empty()) {
    Print(out, "Web interfejs je isključen (web.listen je prazan).\n");
    return;
  }
  // Each row is a label, a tab and a value; tabw::Align sets the columns at the end.
  std::string t = fmt::format("Adresa:\thttps://{}/\n", panel::DisplayAddr(cfg.web.listen, panel::Hostname()));
  auto names = webui::ListUsers(cfg.web.users_file);
  if (!names) {
    t += "Korisnici:\tgreška: " + names.error().message() + "\n";  // a file refused names its fix
  } else if (!names->empty()) {
    t += "Korisnici:\t" + strs::Join(*names, ", ") + "\n";
  } else {
    t += "Korisnici:\tnema — interfejs ne radi dok ne dodaš korisnika: kelbo web-user add admin\n";
  }
  if (cfg.web.allow.empty()) {
    t += "Pristup:\tsa svih adresa (preporuka: web.allow sa adresama kancelarije/VPN-a)\n";
  } else {
    t += "Pristup:\tsamo " + strs::Join(cfg.web.allow, ", ") + "\n";
  }
  std::string replaced;
  auto cert = webui::LoadCertificate(cfg.web.tls_cert, cfg.web.tls_key, cfg.state_dir, &replaced);
  if (!replaced.empty()) t += "GREŠKA:\t" + replaced + "\n";
  // A certificate that did not load becomes a failed CertInfo, so both failures share the branch
  // below.
  auto info = cert ? webui::CertInfo(*cert) : Result<webui::CertSummary>(Fail(cert.error()));
  if (!info) {
    t += "Sertifikat:\tgreška: " + info.error().message() + "\n";
  } else {
    const time_t end = std::chrono::system_clock::to_time_t(info->expires);
    struct tm tm {};
    gmtime_r(&end, &tm);
    const std::string source =
        info->self_signed ? "samopotpisan (" + cfg.state_dir + "/web.crt)" : cfg.web.tls_cert;
    // The date is in UTC. tm counts months from 0 and years from 1900: day 5, month 0, year 126
    // prints as 05.01.2026.
    t += fmt::format("Sertifikat:\t{}, {}, važi do {:02}.{:02}.{:04}\n", source, info->common_name, tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_year + 1900);
    t += "SHA-256:\t" + webui::Fingerprint(*cert) + "\n";
    if (info->self_signed) t += "\t(browser će upozoriti; uporedi otisak pre nego što prihvatiš sertifikat)\n";
  }
  Print(out, tabw::Align(t));
}

std::vector<std::string> UrlHosts(const std::string& host) {
  if (!host.empty() && host != "0.0.0.0" && host != "::") return {host};
  std::vector<std::string> pub, priv;
  for (const ipx::Prefix& p : ipx::LocalPrefixes()) {
    // An IPv4 address written in IPv6 form counts as IPv4; real IPv6 ones are skipped next.
    const ipx::Addr a = p.addr().Unmap();
    if (!a.is4()) continue;
    const uint32_t v = a.v4();
    // Leaves out 127/8 and the link-local 169.254/16, which are no use in a link opened elsewhere.
    if ((v >> 24) == 127 || (v >> 16) == (169u << 8 | 254)) continue;
    (Private(a) ? priv : pub).push_back(a.String());
  }
  std::vector<std::string> out = pub;
  out.insert(out.end(), priv.begin(), priv.end());
  // Cut after joining, so private addresses drop out first. The host name is added later and can
  // be a fourth entry.
  if (out.size() > 3) out.resize(3);
  const std::string name = panel::Hostname();
  if (name.find('.') != std::string::npos) out.push_back(name);
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

Result<void> SetupLink(const std::string& cfg_path, const std::vector<std::string>& args, FILE* out, FILE* err) {
  const config::Config cfg = LoadOrDefault(cfg_path, err);
  if (cfg.web.listen.empty()) return Fail(Error("web interfejs je isključen (web.listen u kelbo.conf je prazan)"));
  auto hp = SplitListen(cfg.web.listen);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  const std::vector<std::string> hosts = UrlHosts(host);
  const bool url = !args.empty() && args[0] == "--url";
  auto names = webui::ListUsers(cfg.web.users_file);
  if (names && !names->empty()) {
    if (url) {
      // hosts[0] exists, since UrlHosts falls back to 127.0.0.1.
      Print(out, fmt::format("https://{}/\n", ipx::JoinHostPort(hosts[0], port)));
      return Ok();
    }
    std::string t = fmt::format("Nalog već postoji ({}). Prijava:\n", strs::Join(*names, ", "));
    for (const std::string& h : hosts) t += fmt::format("  https://{}/\n", ipx::JoinHostPort(h, port));
    t += "Čarobnjak se otvara posle prijave dok nije završen; kasnije: Podešavanja » Pokreni čarobnjak.\n";
    t += "Zaboravljena lozinka: kelbo web-user passwd <ime>\n";
    Print(out, t);
    return Ok();
  }
  // Reached again before the code expires, this gives the same code, so links shown earlier stay
  // good.
  auto code = webui::SetupToken(cfg.state_dir + "/setup-token").Ensure();
  if (!code) return Fail(errs::Wrap("kod za podešavanje", code.error()));
  if (url) {
    // A browser keeps the part after "#" to itself, so the code is not in the request it sends.
    Print(out, fmt::format("https://{}/setup#{}\n", ipx::JoinHostPort(hosts[0], port), code->token));
    return Ok();
  }
  std::string t = "Otvori u browser-u i završi podešavanje:\n";
  for (const std::string& h : hosts) t += fmt::format("  https://{}/setup#{}\n", ipx::JoinHostPort(h, port), code->token);
  std::string replaced;
  auto cert = webui::LoadCertificate(cfg.web.tls_cert, cfg.web.tls_key, cfg.state_dir, &replaced);
  if (!replaced.empty()) t += "GREŠKA: " + replaced + "\n";
  // Without a certificate the link is still printed, just without the fingerprint.
  if (cert) {
    auto info = webui::CertInfo(*cert);
    if (info && info->self_signed) {
      t += "Sertifikat je samopotpisan: browser će upozoriti. Uporedi otisak pre nego što ga prihvatiš:\n";
      t += "  SHA-256 " + webui::Fingerprint(*cert) + "\n";
    }
  }
  const time_t end = static_cast<time_t>(code->expires.Unix());
  struct tm tm {};
  // Local time here, unlike the UTC date in WebInfo.
  localtime_r(&end, &tm);
  t += fmt::format("Kod važi do {:02}.{:02}.{:04} {:02}:{:02} i samo dok se ne napravi prvi nalog.\n", tm.tm_mday,
                   tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  t += fmt::format("Ako port {} nije otvoren: ssh -L {}:127.0.0.1:{} root@<server>, pa https://127.0.0.1:{}/setup#{}\n",
                   port, port, port, port, code->token);
  Print(out, t);
  return Ok();
}

Result<void> SetupDone(const std::string& cfg_path, FILE* err) {
  const config::Config cfg = LoadOrDefault(cfg_path, err);
  if (panel::SetupDone(cfg.state_dir)) return Ok();
  return panel::WriteSetupMark(cfg.state_dir, "nadogradnja", timex::Time::Now());
}

}  // namespace kelbo::webcmd

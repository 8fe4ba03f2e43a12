/*
 * Turns the words after `update` into one action. "install" runs Install in this process, while
 * "start", "check" and "status" each send one request over the control socket named in the
 * configuration. For the last two, the daemon's reply either goes out as received with --json, or
 * is decoded into a Status and laid out by FormatStatus, which escapes the outside text it prints.
 */
#include "update/cli.h"

#include <fmt/format.h>

#include "control/deadline.h"
#include "jsonr/decode.h"
#include "quote/quote.h"
#include "update/install.h"

namespace kelbo::update {
namespace {

std::string Day(timex::Time t) {
  const timex::Civil c = timex::CivilLocal(t);
  return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

std::string DayTime(timex::Time t) {
  const timex::Civil c = timex::CivilLocal(t);
  return fmt::format("{:02}.{:02}. {:02}:{:02}", c.day, c.month, c.hour, c.minute);
}

void Put(FILE* out, std::string_view text) { fwrite(text.data(), 1, text.size(), out); }

// Release notes keep their lines; each line is outside text, escaped.
std::string Lines(std::string_view text) {
  // Cutting at the newlines first keeps them out of Escape, so "a\x1b\nb" still prints as two
  // lines with the control byte made visible. On the last line nl is npos, and substr then takes
  // the whole rest.
  std::string out;
  for (;;) {
    const size_t nl = text.find('\n');
    out += quote::Escape(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string FormatStatus(const Status& s) {
  std::string t = fmt::format("Instalirana verzija: {}\n", quote::Escape(s.current));
  // A failed check hides the release even when latest is still filled in: the error line takes the
  // place of the version, date and notes.
  if (!s.error.empty()) {
    t += fmt::format("Provera: GREŠKA: {}\n", quote::Escape(s.error));
  } else if (s.latest) {
    const std::string date = s.latest->date.IsZero() ? "" : " od " + Day(s.latest->date);
    std::string verdict = "instalirana je najnovija";
    if (s.available) {
      // The argument order matters in the next test: Newer asks whether its first version is above
      // its second, so 0.9.3 installed against 0.9.2 published counts as older.
      verdict = "DOSTUPNA (kelbo update start)";
    } else if (Newer(s.current, s.latest->version)) {
      verdict = "starija od instalirane; ništa se ne radi";
    }
    t += fmt::format("Najnovija: {}{} — {}\n", quote::Escape(s.latest->version), date, verdict);
    if (!s.latest->notes.empty()) t += fmt::format("Šta je novo: {}\n", Lines(s.latest->notes));
  }
  if (!s.checked.IsZero()) {
    t += fmt::format("Provereno: {}{}\n", DayTime(s.checked), s.url.empty() ? "" : " (" + quote::Escape(s.url) + ")");
  }
  t += fmt::format("Automatsko ažuriranje: {}\n", s.auto_ ? "uključeno" : "isključeno");
  if (s.last) {
    t += fmt::format("Poslednje ažuriranje: {} → {}, {}", quote::Escape(s.last->from), quote::Escape(s.last->to),
                     quote::Escape(s.last->state));
    if (!s.last->error.empty()) t += ": " + quote::Escape(s.last->error);
    t += fmt::format(" ({})\n", DayTime(s.last->started));
  }
  return t;
}

Result<void> RunCLI(const std::string& config_path, const std::vector<std::string>& args, bool json, FILE* out) {
  const std::string sub = args.empty() ? "status" : args[0];
  const std::string socket =
      control::SocketFromConfig(config_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  // These two print a progress line or a running install, nothing a
  // script could read as JSON.
  if (json && (sub == "start" || sub == "install")) {
    return Error(errs::kUsage, fmt::format("kelbo update {} nema mašinski izlaz (--json)", sub));
  }
  if (sub == "start") {
    auto r = control::CallWord(socket, control::Request{.cmd = "update_install"});
    if (!r) return Fail(r.error());
    Put(out, "Ažuriranje je pokrenuto (kelbo-update.service); tok: journalctl -u kelbo-update -f\n");
    return Ok();
  }
  if (sub == "install") {
    InstallOptions opt;
    opt.out = out;
    return Install(config_path, args.size() > 1 && args[1] == "--force", opt);
  }
  // This stands after "start" and "install" have returned, so an unknown word is refused before
  // the daemon is contacted.
  if (sub != "status" && sub != "check") {
    return Error(errs::kUsage, fmt::format("nepoznata podkomanda {} (status, check, start, install)", quote::Quote(sub)));
  }
  auto data = control::CallWord(socket, control::Request{.cmd = sub == "check" ? "update_check" : "update_status"});
  if (!data) return Fail(data.error());
  // The reply is not parsed here, so an error field inside it does not fail the command; the
  // reader of the JSON has to look at it.
  if (json) {
    Put(out, *data + "\n");
    return Ok();
  }
  auto tree = jsonr::ReadWhole(*data);
  if (!tree) return Error("neispravan odgovor daemona");
  auto st = jsonr::Decode<Status>(tree->root());
  if (!st) return Fail(st.error());
  Put(out, FormatStatus(*st));
  // The status is printed before this failure, so the reason is already on the screen. A plain
  // "status" that shows an old check error still succeeds.
  if (sub == "check" && !st->error.empty()) return Error("provera nije uspela");
  return Ok();
}

}  // namespace kelbo::update

/*
 * Turns the words after "module" into one request to the daemon and the daemon's reply into
 * terminal text or JSON. The words are parsed first, so a usage error returns before the socket is
 * looked up or called. The request's command then decides how the reply is read: "modules" brings
 * a list of cards, "module_set" the steps of a change. Output is gathered in a string and printed
 * in one place at the end.
 */
#include "module.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdio>

#include "cli.h"
#include "client.h"
#include "commands.h"
#include "control/client.h"
#include "control/deadline.h"
#include "jsonr/decode.h"
#include "modules/cards.h"
#include "modules/change.h"
#include "quote/quote.h"
#include "tabw/writer.h"

namespace kelbo::cli {
namespace {

namespace json = boost::json;

// Texts of the daemon's reply go through Esc before they reach the
// terminal, as in the client commands.
std::string Esc(std::string_view text) { return quote::Escape(text); }

// Parses the text into a tree, then decodes the tree into T. Empty, malformed and wrongly shaped
// replies each return an error with the same opening words.
template <typename T>
Result<T> Read(std::string_view data) {
  if (data.empty()) return Error("neispravan odgovor daemona: nema podataka");
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(data);
  if (!tree) return Errorf("neispravan odgovor daemona: {}", tree.error().what);
  Result<T> r = jsonr::Decode<T>(tree->root());
  if (!r) return Error("neispravan odgovor daemona: " + r.error().message());
  return r;
}

}  // namespace

// No words ask for the list; otherwise the first word is the module and the rest are read in
// order. {"waf", "on", "--engine", "block"} gives module waf, on = true and the option engine =
// "block". If on and off are both given, the last one wins.
Result<control::Request> ModuleRequest(const std::vector<std::string>& args) {
  control::Request req;
  if (args.empty()) {
    req.cmd = "modules";
    return req;
  }
  modules::ModuleChange change;
  change.module = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "on" || w == "off") {
      change.on = w == "on";
    } else if (w == "enforce" || w == "log") {
      if (change.module != "mode") return Error(errs::kUsage, fmt::format("{} ide samo uz mode", w));
      // enforce and log share the field of on and off, so "mode enforce" and "mode on" build the
      // same request.
      change.on = w == "enforce";
    } else if (w.starts_with("--") && i + 1 < args.size()) {
      // The next word is taken as the value whatever it looks like, and is sent as a JSON string.
      // An option that is the last word has no value and falls to the usage error below.
      change.options[w.substr(2)] = json::value(args[i + 1]);
      ++i;
    } else {
      return Error(errs::kUsage, fmt::format("ne razumem {} (kelbo module <modul> on|off [--opcija vrednost])", quote::Quote(w)));
    }
  }
  Result<std::string> data = jsonw::Encode(change);
  if (!data) return data.error();
  req.cmd = "module_set";
  req.data.text = std::move(*data);
  return req;
}

std::string PrintSteps(const std::vector<modules::Step>& steps) {
  std::string out;
  for (const modules::Step& s : steps) {
    // A failed step shows as failed even if warn is set too. The labels are all six characters
    // wide, so the names line up.
    const std::string_view label = !s.ok ? "GREŠKA" : s.warn ? "PAŽNJA" : "OK    ";
    if (s.msg.empty()) {
      out += fmt::format("  {} {}\n", label, Esc(s.name));
    } else {
      out += fmt::format("  {} {}: {}\n", label, Esc(s.name), Esc(s.msg));
    }
  }
  return out;
}

Result<std::string> PrintModules(std::string_view data) {
  Result<std::vector<modules::ModuleInfo>> cards = Read<std::vector<modules::ModuleInfo>>(data);
  if (!cards) return cards.error();
  std::string out;
  tabw::Writer w(&out);
  std::string t = "MODUL\tUKLJUČEN\tSTANJE\n";
  for (const modules::ModuleInfo& m : *cards) {
    // A module that cannot be toggled shows "-" whatever its on field says.
    const std::string_view on = !m.toggle ? "-" : m.on ? "da" : "ne";
    t += fmt::format("{}\t{}\t{}\n", Esc(m.id), on, Esc(m.status));
    // The two empty cells put the problem under the STANJE column of its module.
    for (const std::string& p : m.problems) t += fmt::format("\t\t! {}\n", Esc(p));
    if (!m.blocked.empty()) t += fmt::format("\t\t! ne može da se uključi: {}\n", Esc(m.blocked));
  }
  w.Write(t);
  // The writer must be flushed before the hint is appended to the same string, or rows it still
  // holds would land after the hint.
  w.Flush();
  out += "\nIzmena: kelbo module <modul> on|off   (web: --input apache|nginx|litespeed, waf: --engine detect|block)\n";
  return out;
}

// On a failed change *out holds the steps although an error is returned, so callers should print
// it in either case.
Result<void> ModuleOutput(const std::string& cfg_path, const std::vector<std::string>& args, bool json,
                          std::string* out) {
  Result<control::Request> req = ModuleRequest(args);
  if (!req) return req.error();
  const std::string socket = control::SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  Result<std::string> data = control::CallWord(socket, *req);
  if (!data) return data.error();
  if (req->cmd == "modules") {
    if (json) {
      *out += *data + "\n";
      return Ok();
    }
    Result<std::string> text = PrintModules(*data);
    if (!text) return text.error();
    *out += *text;
    return Ok();
  }
  // Decoded even for JSON output, because the error member decides the result returned below.
  Result<modules::ChangeResultData> result = Read<modules::ChangeResultData>(*data);
  if (!result) return result.error();
  // The steps, and a failed change's error, as the daemon sent them; the
  // exit status still tells a failure.
  *out += json ? JsonText(*data) : PrintSteps(result->steps);
  if (!result->error.empty()) return Error(result->error);
  return Ok();
}

// Prints before returning the result, so the steps of a failed change are still shown.
Result<void> RunModule(const std::string& cfg_path, const std::vector<std::string>& args, bool json) {
  std::string out;
  Result<void> r = ModuleOutput(cfg_path, args, json, &out);
  Print(stdout, out);
  return r;
}

}  // namespace kelbo::cli

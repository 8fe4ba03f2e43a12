/*
 * Maps each command-line word to the function that carries it out, and lists the daemon's
 * remaining control words beside them. The runners are thin adapters: they pick what they need
 * from the Invocation, call the part that does the work, and give back either an exit status or
 * that part's error unchanged. FindWord leads from a word to its row, whose run pointer is then
 * called; Commands exposes the whole list. Both read one table, built on first use from the
 * constant rows plus control::Words(), and not changed afterwards.
 */
#include "commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "client.h"
#include "control/deadline.h"
#include "control/words.h"
#include "configtest/configtest.h"
#include "daemon/daemon.h"
#include "version/version.h"
#include "module.h"
#include "modules/migrate.h"
#include "overview/overview.h"
#include "httpin/logpipe.h"
#include "masterd/command.h"
#include "probe/probe.h"
#include "quote/quote.h"
#include "replay/replay.h"
#include "update/cli.h"
#include "usage.h"
#include "waf.h"
#include "waf/generate.h"
#include "webcmd/webcmd.h"
#include "webcmd/whmcgi.h"
#include "msg/msg.h"

namespace kelbo::cli {
namespace {

namespace d = daemon;

// One runner serves many rows, so it passes inv.word on: that is how RunClient can tell "block"
// from "grey". A new command of this kind needs a table row but no new function.
Result<int> Client(const Invocation& inv) {
  if (Result<void> r = RunClient(inv.config_path, inv.word, inv.args, inv.json); !r) return r.error();
  return 0;
}

Result<int> Update(const Invocation& inv) {
  if (Result<void> r = update::RunCLI(inv.config_path, inv.args, inv.json, stdout); !r) return r.error();
  return 0;
}

Result<int> Master(const Invocation& inv) {
  if (Result<void> r = masterd::RunMaster(inv.config_path); !r) return r.error();
  return 0;
}

Result<int> MasterNode(const Invocation& inv) {
  if (Result<void> r = masterd::MasterNode(inv.config_path, inv.args, stdout); !r) return r.error();
  return 0;
}

// Has a runner of its own although its row names a control word and a printer like the Client
// rows. inv.args is not handed on, so RunStats cannot see any extra arguments.
Result<int> Stats(const Invocation& inv) {
  if (Result<void> r = RunStats(inv.config_path, inv.json); !r) return r.error();
  return 0;
}

Result<int> Daemon(const Invocation& inv) {
  bool debug = false;
  // A return of zero or more is a finished exit status, and the daemon is then not started; a
  // negative value means carry on with the options read. The reader gets inv.raw, in keeping with
  // the row's Json::kOwnReader, which leaves --json to it.
  if (int rc = ReadDaemonOptions(inv.raw, &debug); rc >= 0) return rc;
  if (Result<void> r = d::RunDaemon(inv.config_path, debug); !r) return r.error();
  return 0;
}

// Apache's piped log: standard input to the HTTP socket until end of input.
Result<int> Logpipe(const Invocation& inv) {
  // This default stays in force in two cases: the configuration could not be read, or it was read
  // and names no socket. An unreadable configuration is therefore a warning here and not an error,
  // and the log lines are still piped.
  std::string socket = "/run/kelbo/http.sock";
  if (Result<std::string> configured = control::ConfiguredSocket(inv.config_path, &config::Config::http_socket); !configured) {
    // Standard error is the web server's error log: the only place that
    // can say why every line goes to a socket nobody configured.
    Print(stderr, fmt::format("upozorenje: konfiguracija nije učitana, koristim podrazumevani socket {}: {}\n", socket,
                              quote::Escape(configured.error().message())));
  } else if (!configured->empty()) {
    socket = *configured;
  }
  // Descriptor 0 is standard input. The socket is settled before this call because Pipe takes over
  // from here until its input ends.
  Result<void> r = httpin::Pipe(0, socket);
  if (!r) return r.error();
  return 0;
}

// Serves both the "module" and "modules" rows. The word itself is not passed on, so RunModule has
// only the arguments to go by.
Result<int> Module(const Invocation& inv) {
  if (Result<void> r = RunModule(inv.config_path, inv.args, inv.json); !r) return r.error();
  return 0;
}

Result<int> Mode(const Invocation& inv) {
  // The size test must come first: it keeps args[0] from being read when no argument was given.
  // The values are matched exactly, so "Enforce" or "log extra" gets the usage error.
  if (inv.args.size() != 1 || (inv.args[0] != "enforce" && inv.args[0] != "log")) {
    return Error(errs::kUsage, "upotreba: kelbo mode enforce|log");
  }
  // Rewrites the short form into the module command's arguments: "mode log" becomes {"mode",
  // "log"}, the same call Module makes for "module mode log". Changes to how RunModule reads
  // "mode" thus reach both commands.
  if (Result<void> r = RunModule(inv.config_path, {"mode", inv.args[0]}, inv.json); !r) return r.error();
  return 0;
}

Result<int> ConfigTest(const Invocation& inv) {
  std::string out;
  // The report is collected in a string and printed after success; on failure the error alone is
  // returned and whatever was gathered in out is dropped.
  if (Result<void> r = configtest::Run(inv.config_path, &out); !r) return r.error();
  Print(stdout, out);
  return 0;
}

Result<int> ConfigMigrate(const Invocation& inv) {
  std::string out;
  if (Result<void> r = modules::ConfigMigrate(inv.config_path, &out); !r) return r.error();
  Print(stdout, out);
  return 0;
}

Result<int> Probe(const Invocation& inv) {
  // Left without a value on purpose of order: ProbeCount fills it, and it is read only after that
  // call has succeeded. Keep the early return between the two.
  long count;
  if (Result<void> r = ProbeCount(inv, &count); !r) return r.error();
  std::string out;
  if (Result<void> r = probe::Run(inv.config_path, count, &out); !r) return r.error();
  Print(stdout, out);
  return 0;
}

Result<int> Waf(const Invocation& inv) {
  if (Result<void> r = RunWaf(inv.config_path, inv.args, inv.json); !r) return r.error();
  return 0;
}

Result<int> Replay(const Invocation& inv) {
  if (Result<void> r = replay::Run(inv.config_path, inv.args, stdout, stderr); !r) return r.error();
  return 0;
}

Result<int> FwOffCmd(const Invocation& inv) {
  // Searches the raw words, so the flag counts at whatever position it stands there. Only the
  // exact text matches: "--force=1" leaves force false.
  const bool force = std::find(inv.raw.begin(), inv.raw.end(), "--force") != inv.raw.end();
  Result<std::string> out = cli::FwOff(inv.config_path, force, inv.json, stderr);
  if (!out) return out.error();
  Print(stdout, *out);
  return 0;
}

Result<int> SetupLink(const Invocation& inv) {
  if (Result<void> r = webcmd::SetupLink(inv.config_path, inv.args, stdout, stderr); !r) return r.error();
  return 0;
}

Result<int> SetupDoneCmd(const Invocation& inv) {
  if (Result<void> r = webcmd::SetupDone(inv.config_path, stderr); !r) return r.error();
  return 0;
}

Result<int> WebUser(const Invocation& inv) {
  if (Result<void> r = webcmd::WebUser(inv.config_path, inv.args, stdin, stdout, stderr); !r) return r.error();
  return 0;
}

Result<int> WebInfo(const Invocation& inv) {
  // No result is taken from this call, so the exit status is 0 whenever it returns.
  webcmd::WebInfo(inv.config_path, stdout, stderr);
  return 0;
}

// WHM's CGI program: its failures are answers of their own, exit code 0.
Result<int> WhmCgi(const Invocation& inv) {
  if (Result<void> r = webcmd::WhmCGI(inv.config_path, stdin, stdout); !r) return r.error();
  return 0;
}

// Ignores the invocation, so it works without reading a configuration; Help does the same.
Result<int> Version(const Invocation&) {
  Print(stdout, VersionLine());
  return 0;
}

Result<int> Help(const Invocation&) {
  Print(stdout, UsageText(kVersion));
  return 0;
}

// clang-format off
constexpr std::array kTable = {
    //       word              run            print                  asks             --json
    Command{"daemon",         Daemon,        nullptr,               "",              Json::kOwnReader},
    Command{"logpipe",        Logpipe,       nullptr,               "",              Json::kRefused},
    Command{"status",         Client,        PrintStatusReply,      "status",        Json::kAnswers},
    Command{"list",           Client,        PrintListReply,        "list",          Json::kAnswers},
    Command{"check",          Client,        PrintCheckReply,       "check",         Json::kAnswers},
    Command{"block",          Client,        PrintEntryReply,       "block",         Json::kAnswers},
    Command{"grey",           Client,        PrintEntryReply,       "grey",          Json::kAnswers},
    Command{"unblock",        Client,        PrintUnblockReply,     "unblock",       Json::kAnswers},
    Command{"allow",          Client,        PrintAllowReply,       "allow",         Json::kAnswers},
    Command{"unallow",        Client,        PrintUnallowReply,     "unallow",       Json::kAnswers},
    Command{"allowlist",      Client,        PrintAllowListReply,   "allowlist",     Json::kAnswers},
    Command{"reload",         Client,        PrintReloadReply,      "reload",        Json::kAnswers},
    Command{"events",         Client,        PrintEventsReply,      "events",        Json::kAnswers},
    Command{"stats",          Stats,         PrintStatsReply,       "stats",         Json::kAnswers},
    Command{"setup-link",     SetupLink,     nullptr,               "",              Json::kRefused},
    Command{"setup-done",     SetupDoneCmd,  nullptr,               "",              Json::kRefused},
    Command{"web-user",       WebUser,       nullptr,               "",              Json::kRefused},
    Command{"web-info",       WebInfo,       nullptr,               "",              Json::kRefused},
    Command{"module",         Module,        nullptr,               "module_set",    Json::kAnswers},
    Command{"modules",        Module,        nullptr,               "modules",       Json::kAnswers},
    Command{"mode",           Mode,          nullptr,               "module_set",    Json::kAnswers},
    Command{"waf",            Waf,           nullptr,               "",              Json::kAnswers},
    Command{"update",         Update,        nullptr,               "",              Json::kAnswers},
    Command{"master",         Master,        nullptr,               "",              Json::kRefused},
    Command{"master-node",    MasterNode,    nullptr,               "",              Json::kRefused},
    Command{"config-test",    ConfigTest,    nullptr,               "",              Json::kRefused},
    Command{"config-migrate", ConfigMigrate, nullptr,               "",              Json::kRefused},
    Command{"probe",          Probe,         nullptr,               "",              Json::kRefused},
    Command{"replay",         Replay,        nullptr,               "",              Json::kRefused},
    Command{"fw-off",         FwOffCmd,      nullptr,               "",              Json::kAnswers},
    Command{"whm-cgi",        WhmCgi,        nullptr,               "",              Json::kRefused},
    Command{"version",        Version,       nullptr,               "",              Json::kRefused},
    Command{"help",           Help,          nullptr,               "",              Json::kRefused},
};
// clang-format on

// The table, then a row for each control word no command sends: the words
// only the panel sends, or that the WAF and update commands build
// themselves.
const std::vector<Command>& Table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. Since the vector is const from then on, row pointers and spans into it stay valid;
  // adding rows later could move the storage and break them.
  static const std::vector<Command> all = [] {
    std::vector<Command> t(kTable.begin(), kTable.end());
    for (const control::Descriptor& d : control::Words()) {
      // Compares with asks, not with word, because the two can differ: "module_set" is sent by
      // "module" and "mode", so it gets no extra row although no command bears that name.
      const bool asked = std::any_of(kTable.begin(), kTable.end(), [&](const Command& c) { return c.asks == d.word; });
      // The fields not named keep their defaults: run and print are null and json is kRefused. The
      // null run is what marks the row as closed to the command line. word and asks are views, so
      // the descriptor's text must live as long as this table.
      if (!asked) t.push_back(Command{.word = d.word, .asks = d.word});
    }
    return t;
  }();
  return all;
}

}  // namespace

// The span points into the static table and copies nothing, so callers may keep it.
std::span<const Command> Commands() { return Table(); }

// Skips rows without a runner, so a control word that no command sends is unknown on the command
// line, and callers may call run on a non-null result without checking it. The match is exact and
// the first fitting row wins.
const Command* FindWord(std::string_view word) {
  for (const Command& c : Table()) {
    if (c.run != nullptr && c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace kelbo::cli

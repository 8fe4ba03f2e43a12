#include "commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "client.h"
#include "configtest/configtest.h"
#include "daemon/dispatch.h"
#include "daemon/version.h"
#include "module.h"
#include "modules/cards.h"
#include "modules/change.h"
#include "overview/overview.h"
#include "httpin/logpipe.h"
#include "probe/probe.h"
#include "quote/quote.h"
#include "replay/replay.h"
#include "usage.h"

namespace kelbo::cli {
namespace {

using namespace std::chrono_literals;
namespace d = daemon;

// Until a part is in this build its words stay in the table and say so.
Result<int> NotBuilt(const Invocation& inv) {
  return Errorf("komanda {} još nije dostupna u ovoj verziji programa", quote::Quote(inv.word));
}

Result<int> Client(const Invocation& inv) {
  if (Result<void> r = RunClient(inv.config_path, inv.word, inv.args, inv.json); !r) return r.error();
  return 0;
}

Result<int> Stats(const Invocation& inv) {
  if (Result<void> r = RunStats(inv.config_path, inv.json); !r) return r.error();
  return 0;
}

Result<int> Daemon(const Invocation& inv) {
  bool debug = false;
  if (int rc = ReadDaemonOptions(inv.raw, &debug); rc >= 0) return rc;
  if (Result<void> r = d::RunDaemon(inv.config_path, debug, Routes()); !r) return r.error();
  return 0;
}

// Apache's piped log: standard input to the HTTP socket until end of input.
Result<int> Logpipe(const Invocation& inv) {
  std::string socket = "/run/kelbo/http.sock";
  if (Result<std::string> configured = ConfiguredSocket(inv.config_path, &config::Config::http_socket); !configured) {
    // Standard error is the web server's error log: the only place that
    // can say why every line goes to a socket nobody configured.
    Print(stderr, fmt::format("upozorenje: konfiguracija nije učitana, koristim podrazumevani socket {}: {}\n", socket,
                              quote::Escape(configured.error().message())));
  } else if (!configured->empty()) {
    socket = *configured;
  }
  Result<void> r = httpin::Pipe(0, socket);
  if (!r) return r.error();
  return 0;
}

Result<int> Module(const Invocation& inv) {
  if (Result<void> r = RunModule(inv.config_path, inv.args, inv.json); !r) return r.error();
  return 0;
}

Result<int> Mode(const Invocation& inv) {
  if (inv.args.size() != 1) return Error("upotreba: kelbo mode enforce|log");
  if (Result<void> r = RunModule(inv.config_path, {"mode", inv.args[0]}, inv.json); !r) return r.error();
  return 0;
}

Result<int> ConfigTest(const Invocation& inv) {
  std::string out;
  if (Result<void> r = configtest::Run(inv.config_path, &out); !r) return r.error();
  Print(stdout, out);
  return 0;
}

Result<int> Probe(const Invocation& inv) {
  long count;
  if (Result<void> r = ProbeCount(inv, &count); !r) return r.error();
  std::string out;
  if (Result<void> r = probe::Run(inv.config_path, count, &out); !r) return r.error();
  Print(stdout, out);
  return 0;
}

Result<int> Replay(const Invocation& inv) {
  if (Result<void> r = replay::Run(inv.config_path, inv.args, stdout, stderr); !r) return r.error();
  return 0;
}

Result<int> FwOffCmd(const Invocation& inv) {
  const bool force = std::find(inv.raw.begin(), inv.raw.end(), "--force") != inv.raw.end();
  Result<std::string> out = cli::FwOff(inv.config_path, force, stderr);
  if (!out) return out.error();
  Print(stdout, *out);
  return 0;
}

Result<int> Version(const Invocation&) {
  Print(stdout, VersionLine());
  return 0;
}

Result<int> Help(const Invocation&) {
  Print(stdout, UsageText(kVersion));
  return 0;
}

constexpr auto kLong = std::chrono::minutes(20);  // reloads and changes that reload
constexpr auto kUpdate = std::chrono::minutes(3);

// clang-format off
constexpr std::array kTable = {
    //       word              run        handle              prefix changes timeout print
    Command{"daemon",         Daemon},
    Command{"logpipe",        Logpipe},
    Command{"status",         Client,    d::StatusCmd,       false, false, 30s,   PrintStatusReply},
    Command{"list",           Client,    d::ListCmd,         false, false, 30s,   PrintListReply},
    Command{"check",          Client,    d::CheckCmd,        false, false, 30s,   PrintCheckReply},
    Command{"block",          Client,    d::BlockCmd,        false, true,  30s,   PrintEntryReply},
    Command{"grey",           Client,    d::GreyCmd,         false, true,  30s,   PrintEntryReply},
    Command{"unblock",        Client,    d::UnblockCmd,      false, true,  30s,   PrintUnblockReply},
    Command{"allow",          Client,    d::AllowCmd,        false, true,  30s,   PrintAllowReply},
    Command{"unallow",        Client,    d::UnallowCmd,      false, true,  30s,   PrintUnallowReply},
    Command{"allowlist",      Client,    d::AllowListCmd,    false, false, 30s,   PrintAllowListReply},
    Command{"reload",         Client,    d::ReloadCmd,       false, true,  kLong, PrintReloadReply},
    Command{"events",         NotBuilt,  d::NotBuiltCmd},
    Command{"stats",          Stats,     d::StatsCmd,        false, false, 30s,   PrintStatsReply},
    Command{"setup-link",     NotBuilt},
    Command{"setup-done",     NotBuilt},
    Command{"web-user",       NotBuilt},
    Command{"web-info",       NotBuilt},
    Command{"module",         Module},
    Command{"modules",        Module,    modules::ModulesCmd},
    Command{"mode",           Mode},
    Command{"waf",            NotBuilt},
    Command{"update",         NotBuilt},
    Command{"master",         NotBuilt},
    Command{"master-node",    NotBuilt},
    Command{"config-test",    ConfigTest},
    Command{"config-migrate", NotBuilt},
    Command{"probe",          Probe},
    Command{"replay",         Replay},
    Command{"fw-off",         FwOffCmd},
    Command{"whm-cgi",        NotBuilt},
    Command{"version",        Version},
    Command{"help",           Help},
    // Words only the daemon serves: the panel's, the module and setup
    // changes, and those of the WAF manager and the updater.
    Command{"overview",       nullptr,   overview::OverviewCmd},
    Command{"module_set",     nullptr,   modules::ModuleSetCmd, false, true, kLong},
    Command{"setup_state",    nullptr,   d::NotBuiltCmd},
    Command{"setup_apply",    nullptr,   d::NotBuiltCmd,     false, true,  kLong},
    Command{"waf_",           nullptr,   d::WafCmd,          true,  false, kLong},
    Command{"waf_status",     nullptr,   d::WafCmd},
    Command{"waf_events",     nullptr,   d::WafCmd},
    Command{"waf_rules",      nullptr,   d::WafCmd},
    Command{"waf_exclude",    nullptr,   d::WafCmd,          false, true,  kLong},
    Command{"waf_unexclude",  nullptr,   d::WafCmd,          false, true,  kLong},
    Command{"update_",        nullptr,   d::UpdateCmd,       true,  false, kUpdate},
    Command{"update_install", nullptr,   d::UpdateCmd,       false, true,  kUpdate},
};
// clang-format on

}  // namespace

std::span<const Command> Commands() { return kTable; }

const Command* FindWord(std::string_view word) {
  for (const Command& c : kTable) {
    if (c.run != nullptr && c.word == word) return &c;
  }
  return nullptr;
}

const Command* FindControl(std::string_view word) { return d::FindServing(Commands(), word); }

std::chrono::milliseconds ControlTimeout(std::string_view word) {
  const Command* c = FindControl(word);
  return c != nullptr ? c->timeout : std::chrono::milliseconds(30s);
}

std::vector<daemon::Route> Routes() {
  std::vector<daemon::Route> routes;
  for (const Command& c : kTable) {
    if (c.handle != nullptr) routes.push_back({.word = c.word, .prefix = c.prefix, .changes = c.changes, .handle = c.handle});
  }
  return routes;
}

}  // namespace kelbo::cli

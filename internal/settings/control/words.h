// The control words: one descriptor for each word the daemon serves, the
// single place a word is declared. From the table come the daemon's rows
// (each part names its words through W and binds a handler), the time-out
// a client waits, the command line's request builder and usage lines, the
// command table's rows of words only the panel sends, and the panel's
// allow-list.
//
// The table is constant once main has begun; any thread may read it.
// RegisterWord is for a test binary's static initialisation only.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/message.h"
#include "control/route.h"
#include "errs/error.h"

namespace kelbo::control {

// The request of a word from the command line's arguments (the words after
// the command word, without --json and -c pairs); ssh_client is the value
// of SSH_CLIENT (empty when unset). Usage errors (errs::kUsage) and a bad
// duration are returned before anything is sent.
using BuildFn = Result<Request> (*)(std::string_view word, std::span<const std::string> args,
                                    std::string_view ssh_client);

struct Descriptor {
  std::string_view word;
  // Serves every word that begins with `word` ("waf_", "update_").
  bool prefix = false;
  // Changes state: logged when the WHM plug-in sent it.
  bool changes = false;
  // The web panel may send it.
  bool panel = false;
  // How long a client waits for the answer.
  std::chrono::seconds timeout = std::chrono::seconds(30);
  // The command line's request builder; null for words the command line
  // does not send through its generic client.
  BuildFn build = nullptr;
  // The usage text's entry: the synopsis after the two leading blanks, and
  // its description lines (empty for none), which start at column 36.
  // Empty synopsis: the word has no line of its own.
  std::string_view synopsis;
  std::string_view about;

  constexpr Word AsWord() const { return Word{.word = word, .prefix = prefix, .changes = changes}; }
};

// The builders the table uses, for words of the same shape.
namespace build {
// <ip|cidr> [duration] [reason...] [--force]; `client` from SSH_CLIENT.
Result<Request> Target(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);
// <ip|cidr>
Result<Request> Subject(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);
// [block|grey]
Result<Request> List(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);
// [count above 0] [filter]: the last of each wins; the limit is 30 without one.
Result<Request> Events(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);
// Nothing; any argument is a usage error.
Result<Request> Strict(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);
// Nothing; arguments are ignored.
Result<Request> Bare(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);
}  // namespace build

// The time-outs above the default.
inline constexpr std::chrono::seconds kLong{1200};     // reloads or tests web servers
inline constexpr std::chrono::seconds kDownload{180};  // fetches a release

// clang-format off
// The usage text lists the words with a synopsis in this order.
inline constexpr std::array kBuiltinWords = {
    // The engine's decisions and the daemon's own.
    Descriptor{.word = "status", .panel = true, .build = build::Strict,
               .synopsis = "status", .about = "stanje, brojači, pravila"},
    Descriptor{.word = "list", .panel = true, .build = build::List,
               .synopsis = "list [block|grey]", .about = "aktivni unosi"},
    Descriptor{.word = "check", .panel = true, .build = build::Subject,
               .synopsis = "check <ip>", .about = "zašto adresa jeste ili nije blokirana"},
    Descriptor{.word = "block", .changes = true, .panel = true,
               .build = build::Target, .synopsis = "block <ip|cidr> [trajanje] [razlog] [--force]",
               .about = "bez trajanja je blokada trajna (npr. 1h, 7d);\n"
                        "adresu sa koje ste povezani preko SSH blokira samo uz --force"},
    Descriptor{.word = "grey", .changes = true, .panel = true,
               .build = build::Target, .synopsis = "grey  <ip|cidr> [trajanje] [razlog]",
               .about = "bez trajanja je i greylist trajan (npr. 30m, 1d)"},
    Descriptor{.word = "unblock", .changes = true, .panel = true, .build = build::Subject,
               .synopsis = "unblock <ip|cidr>"},
    Descriptor{.word = "allow", .changes = true, .panel = true,
               .build = build::Target, .synopsis = "allow <ip|cidr> [trajanje] [komentar]"},
    Descriptor{.word = "unallow", .changes = true, .panel = true, .build = build::Subject,
               .synopsis = "unallow <ip|cidr>"},
    Descriptor{.word = "allowlist", .panel = true, .build = build::Bare, .synopsis = "allowlist"},
    Descriptor{.word = "reload", .changes = true, .panel = true, .timeout = kLong, .build = build::Bare,
               .synopsis = "reload", .about = "ponovo učitava konfiguraciju (isto što i SIGHUP)"},
    Descriptor{.word = "events", .panel = true, .build = build::Events,
               .synopsis = "events [broj] [filter]", .about = "poslednji događaji, po adresi ili pravilu"},
    Descriptor{.word = "stats",
               .synopsis = "stats", .about = "šta je urađeno danas, juče, za 7 i za 30 dana"},
    // The protection modules and the setup wizard (module_set reloads and
    // tests web servers).
    Descriptor{.word = "modules", .panel = true},
    Descriptor{.word = "module_set", .changes = true, .panel = true, .timeout = kLong},
    Descriptor{.word = "setup_state", .panel = true},
    Descriptor{.word = "setup_apply", .changes = true, .panel = true, .timeout = kLong},
    // The dashboard.
    Descriptor{.word = "overview", .panel = true},
    // The WAF manager: every word but the three readers reloads or tests
    // web servers.
    Descriptor{.word = "waf_", .prefix = true, .timeout = kLong},
    Descriptor{.word = "waf_status", .panel = true},
    Descriptor{.word = "waf_events", .panel = true},
    Descriptor{.word = "waf_rules", .panel = true},
    Descriptor{.word = "waf_exclude", .changes = true, .panel = true, .timeout = kLong},
    Descriptor{.word = "waf_unexclude", .changes = true, .panel = true, .timeout = kLong},
    // The updater: a release's download may take minutes.
    Descriptor{.word = "update_", .prefix = true, .timeout = kDownload},
    Descriptor{.word = "update_status", .panel = true, .timeout = kDownload},
    Descriptor{.word = "update_check", .panel = true, .timeout = kDownload},
    Descriptor{.word = "update_install", .changes = true, .panel = true, .timeout = kDownload},
};
// clang-format on

// The dispatcher's record of a built-in word, for a part's `Words`. A word
// missing from the table fails the build.
consteval Word W(std::string_view word) {
  for (const Descriptor& d : kBuiltinWords) {
    if (d.word == word) return d.AsWord();
  }
  throw "no such control word";  // in a constant evaluation: a build error
}

// Every descriptor: the built-in table, then those a test binary registered.
std::span<const Descriptor> Words();

// The descriptor that serves cmd (an exact word first, then a prefix), or
// null.
const Descriptor* FindDescriptor(std::string_view cmd);

// Whether the web panel may send cmd: only a word of its own descriptor,
// never one that a prefix serves.
bool PanelAllowed(std::string_view cmd);

// The request of the command-line word `word` through its descriptor's
// builder; "Nepoznata komanda" for a word without one.
Result<Request> BuildFor(std::string_view word, std::span<const std::string> args, std::string_view ssh_client);

// The usage text's lines of the words with a synopsis, in table order.
std::string UsageLines();

// Adds d to the table. Only from a test binary's static initialisation
// (before main, one thread); the word must be new and its strings static.
void RegisterWord(const Descriptor& d);

}  // namespace kelbo::control

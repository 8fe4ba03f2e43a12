/*
 * Turns the argument vector into an Invocation and runs the command that FindWord gives for its
 * first word that is no option. Options before that word are read first; the words after it are
 * then split into flags and args, while raw keeps them all. A refusal either prints its text and
 * returns a status or goes through Die, which ends the process, so Main returns only when nothing
 * on the way called Die.
 */
#include "cli.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "commands.h"
#include "quote/quote.h"
#include "usage.h"
#include "version/version.h"
#include "msg/msg.h"

namespace kelbo::cli {

void Print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

std::string VersionLine() { return fmt::format("kelbo {}\n", kVersion); }

int ReadDaemonOptions(const std::vector<std::string>& raw, bool* debug) {
  const std::string options = "Opcije komande daemon:\n  -debug\n    \tdetaljno logovanje\n";
  for (const std::string& word : raw) {
    if (word == "--") break;
    // A lone "-" or an empty word is no option and ends the reading, like any word without a dash.
    if (word.size() < 2 || word[0] != '-') break;
    // Strips one dash or two, so "-debug" and "--debug=false" both end up with the name "debug";
    // the second also has the value "false".
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Print(stderr, options);
      return 0;
    }
    if (name != "debug") {
      Print(stderr, fmt::format("nepoznata opcija: -{}\n{}", name, options));
      return 2;
    }
    // "-debug=" has a value, the empty one, and so lands in the refusal below instead of switching
    // logging on.
    if (!has_value || value == "true" || value == "1") {
      *debug = true;
    } else if (value == "false" || value == "0") {
      *debug = false;
    } else {
      Print(stderr, fmt::format("neispravna vrednost {} opcije -debug\n{}", quote::Quote(value), options));
      return 2;
    }
  }
  return -1;
}

Result<void> ProbeCount(const Invocation& inv, long* count) {
  *count = 5000;
  if (inv.args.empty()) return Ok();
  const std::string& a = inv.args[0];
  // Digits only, because strtol would also take blanks and a sign. At most nine of them, so the
  // number stays below 1000000000 and fits even a 32-bit long.
  bool digits = !a.empty() && a.size() <= 9 && a.find_first_not_of("0123456789") == std::string::npos;
  long n = digits ? std::strtol(a.c_str(), nullptr, 10) : 0;
  if (!digits || n < 1 || n > 10000000) {
    return Errorf("broj linija {}: ceo broj od 1 do 10000000", quote::Quote(a));
  }
  *count = n;
  return Ok();
}

void Die(const Error& err) {
  Print(stderr, msg::F(msg::kGreska, err.message()) + "\n");
  std::fflush(stderr);
  std::exit(err.Is(errs::kUsage) ? 2 : 1);
}

int Main(const std::vector<std::string>& argv) {
  Invocation inv;
  size_t i = 0;
  // An empty word ends the options and becomes the command word, which is then refused as unknown.
  for (; i < argv.size() && !argv[i].empty() && argv[i][0] == '-'; ++i) {
    const std::string& w = argv[i];
    if (w == "-c" || w == "--config") {
      if (i + 1 >= argv.size()) Die(Error(errs::kUsage, "-c traži putanju"));
      inv.config_path = argv[++i];
    } else if (w == "-h" || w == "--help") {
      Print(stdout, UsageText(kVersion));
      return 0;
    } else if (w == "--version") {
      Print(stdout, VersionLine());
      return 0;
    } else {
      Die(Error(errs::kUsage, fmt::format("nepoznata opcija {}", w)));
    }
  }
  if (i >= argv.size()) {
    Print(stdout, UsageText(kVersion));
    return 2;
  }
  inv.word = argv[i++];
  inv.raw.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  for (size_t j = 0; j < inv.raw.size(); ++j) {
    const std::string& w = inv.raw[j];
    if (w == "--json") {
      inv.json = true;
    } else if ((w == "-c" || w == "--config") && j + 1 < inv.raw.size() && inv.word != "daemon") {
      inv.config_path = inv.raw[++j];
    } else {
      inv.args.push_back(w);
    }
  }

  // Comes after both passes over the options, so a different path given on either side of the word
  // is kept.
  if ((inv.word == "master" || inv.word == "master-node") && inv.config_path == "/etc/kelbo/kelbo.conf") {
    inv.config_path = "/etc/kelbo/master.conf";
  }

  const Command* c = FindWord(inv.word);
  if (c == nullptr) {
    Print(stderr, fmt::format("nepoznata komanda {}\n\n{}", quote::Quote(inv.word), UsageText(kVersion)));
    return 2;
  }
  // A flag taken and dropped would leave a script reading text as JSON.
  if (inv.json && c->json == Json::kRefused) {
    Die(Error(errs::kUsage, fmt::format("kelbo {} nema mašinski izlaz (--json)", inv.word)));
  }
  Result<int> rc = c->run(inv);
  if (!rc) Die(rc.error());
  return *rc;
}

}  // namespace kelbo::cli

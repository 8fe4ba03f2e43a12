/*
 * Turns a command word and its arguments into a request, and answers lookups about words, all from
 * one table. The table is made on the first lookup from the built-in rows and whatever
 * RegisterWord added before then; it does not change afterwards, so pointers into it stay valid
 * while the program runs. BuildFor finds a row through FindDescriptor and calls its builder, which
 * fills a Request or returns a usage error. PanelAllowed and UsageLines read the same rows.
 */
#include "control/words.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "config/duration.h"
#include "msg/msg.h"
#include "quote/quote.h"
#include "strs/strs.h"

namespace kelbo::control {

namespace {

// The first blank-separated field.
std::string FirstField(std::string_view s) {
  // Trimming first keeps a leading blank from yielding an empty field. Without a blank,
  // find_first_of gives npos and substr takes the whole text.
  s = strs::Trim(s);
  return std::string(s.substr(0, s.find_first_of(strs::kSpace)));
}

Request Named(std::string_view word) {
  Request req;
  req.cmd = std::string(word);
  return req;
}

// The function-local static is constructed on the first call, so RegisterWord works during static
// initialisation whatever the order of the source files.
std::vector<Descriptor>& Registered() {
  static std::vector<Descriptor> extra;
  return extra;
}

// Set once the table is made: a word registered later would be missed.
bool& Sealed() {
  static bool sealed = false;
  return sealed;
}

// The built-in rows and the registered ones, made once on first use.
const std::vector<Descriptor>& Table() {
  static const std::vector<Descriptor> all = [] {
    Sealed() = true;
    std::vector<Descriptor> t(kBuiltinWords.begin(), kBuiltinWords.end());
    // Built-in rows stay in front: lookups take the first match, and the usage text follows this
    // order.
    t.insert(t.end(), Registered().begin(), Registered().end());
    return t;
  }();
  return all;
}

}  // namespace

namespace build {

Result<Request> Target(std::string_view word, std::span<const std::string> args, std::string_view ssh_client) {
  Request req = Named(word);
  std::vector<std::string> a(args.begin(), args.end());
  if (auto it = std::find(a.begin(), a.end(), "--force"); it != a.end()) {
    a.erase(it);
    req.force = true;
  }
  if (a.empty()) {
    return Error(errs::kUsage, fmt::format("upotreba: kelbo {} <ip|cidr> [trajanje, bez njega trajno] [razlog]", word));
  }
  req.subject = a[0];
  req.client = FirstField(ssh_client);
  if (a.size() > 1) {
    // The second argument is always taken as the duration, so a reason needs one before it.
    // Parsing only checks it; the request carries the text as typed.
    if (Result<config::Duration> d = config::ParseDuration(a[1]); !d) return d.error();
    req.duration = a[1];
  }
  if (a.size() > 2) req.reason = strs::Join(std::vector<std::string>(a.begin() + 2, a.end()), " ");
  return req;
}

Result<Request> Subject(std::string_view word, std::span<const std::string> args, std::string_view) {
  if (args.empty()) return Error(errs::kUsage, fmt::format("upotreba: kelbo {} <ip|cidr>", word));
  Request req = Named(word);
  req.subject = args[0];
  return req;
}

Result<Request> List(std::string_view word, std::span<const std::string> args, std::string_view) {
  Request req = Named(word);
  if (!args.empty()) {
    if (args[0] != "block" && args[0] != "grey") {
      return Error(errs::kUsage, fmt::format("upotreba: kelbo list [block|grey] (a ne {})", quote::Quote(args[0])));
    }
    req.list = args[0];
  }
  return req;
}

Result<Request> Events(std::string_view word, std::span<const std::string> args, std::string_view) {
  Request req = Named(word);
  req.limit = 30;
  for (const std::string& a : args) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
    if (ec == std::errc() && end == a.data() + a.size() && n > 0) {
      req.limit = n;
    } else if (a.starts_with("-") || (ec == std::errc() && end == a.data() + a.size())) {
      // "-5" or "0" meant a count (or an option), not a text to filter by.
      return Error(errs::kUsage,
                   fmt::format("upotreba: kelbo events [broj veći od 0] [filter] (a ne {})", quote::Quote(a)));
    } else {
      req.subject = a;
    }
  }
  return req;
}

// A word after it is a slip (a misspelt option), not something to drop in
// silence.
Result<Request> Strict(std::string_view word, std::span<const std::string> args, std::string_view) {
  if (!args.empty()) {
    return Error(errs::kUsage, fmt::format("upotreba: kelbo {} [--json] (a ne {})", word, quote::Quote(args[0])));
  }
  return Named(word);
}

Result<Request> Bare(std::string_view word, std::span<const std::string>, std::string_view) { return Named(word); }

}  // namespace build

std::span<const Descriptor> Words() { return Table(); }

const Descriptor* FindDescriptor(std::string_view cmd) {
  // Two passes, because "waf_status" also begins with the prefix row "waf_", which stands earlier
  // in the table; one pass would return that row. "waf_apply" has no exact row and falls to the
  // prefix.
  const std::vector<Descriptor>& t = Table();
  for (const Descriptor& d : t) {
    if (!d.prefix && d.word == cmd) return &d;
  }
  for (const Descriptor& d : t) {
    if (d.prefix && cmd.starts_with(d.word)) return &d;
  }
  return nullptr;
}

bool PanelAllowed(std::string_view cmd) {
  const Descriptor* d = FindDescriptor(cmd);
  return d != nullptr && !d->prefix && d->panel;
}

Result<Request> BuildFor(std::string_view word, std::span<const std::string> args, std::string_view ssh_client) {
  const Descriptor* d = FindDescriptor(word);
  // "stats" has a row but no builder, so it ends here like an undeclared word.
  if (d == nullptr || d->prefix || d->build == nullptr) return Error(msg::F(msg::kNepoznataKomanda, word));
  return d->build(word, args, ssh_client);
}

std::string UsageLines() {
  // Descriptions start at column 36; a longer synopsis has its own line.
  constexpr size_t kColumn = 35;
  const std::string indent(kColumn, ' ');
  std::string out;
  for (const Descriptor& d : Table()) {
    if (d.synopsis.empty()) continue;
    std::string line = "  " + std::string(d.synopsis);
    std::vector<std::string_view> about;
    for (std::string_view rest = d.about; !rest.empty();) {
      const size_t nl = rest.find('\n');
      about.push_back(rest.substr(0, nl));
      // A newline at the very end leaves rest empty and adds no blank line.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    size_t i = 0;
    // "  status" has 8 characters and is padded to 35, so its description follows on the same
    // line; the "grey" line has 37 and its description goes below.
    if (!about.empty() && line.size() < kColumn) {
      line.resize(kColumn, ' ');
      line += about[i++];
    }
    out += line + "\n";
    for (; i < about.size(); ++i) out += indent + std::string(about[i]) + "\n";
  }
  return out;
}

void RegisterWord(const Descriptor& d) {
  if (Sealed()) std::abort();  // a test registered its word after the first lookup
  Registered().push_back(d);
}

}  // namespace kelbo::control

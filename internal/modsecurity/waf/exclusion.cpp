/*
 * Validates exclusions, brings them into one canonical form and converts them to and from JSON.
 * Normalize is the gate: the identity from Key and the host pattern written into the server's
 * rules both count on the lower-case host and the sorted rule ids it leaves behind. Decoding
 * checks only the JSON form, so a decoded record must still pass Normalize before it is used.
 */
#include "waf/exclusion.h"

#include <re2/re2.h>

#include <algorithm>

#include <boost/describe/class.hpp>

#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "waf/internal.h"
#include "msg/msg.h"

namespace kelbo::waf {
namespace {

// Site needs at least two labels of at most 63 characters, with "*." allowed in front. Path and
// target admit no quote, blank or backslash, so a value that matched can stand inside a quoted
// directive argument.
struct Patterns {
  RE2 site{R"re(^(\*\.)?[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$)re"};
  RE2 path{R"re(^/[A-Za-z0-9._~/%+@:-]{0,200}$)re"};
  RE2 target{
      R"re(^(ARGS|ARGS_GET|ARGS_POST|ARGS_NAMES|ARGS_GET_NAMES|ARGS_POST_NAMES|REQUEST_COOKIES|REQUEST_COOKIES_NAMES|REQUEST_HEADERS|REQUEST_HEADERS_NAMES|XML|FILES|FILES_NAMES|REQUEST_BODY|REQUEST_FILENAME|REQUEST_BASENAME|QUERY_STRING)(:[A-Za-z0-9_.\-\[\]]{1,100})?$)re"};
};

// Compiled by the first use: at start-up every command of the program
// would pay for them.
const Patterns& P() {
  // Never freed, so no destructor runs at exit while another thread may still match; the language
  // makes the first initialisation thread-safe.
  static const Patterns* p = new Patterns;
  return *p;
}

bool InCRS(int64_t id) { return (id >= 900000 && id <= 999999) || (id >= 9500000 && id <= 9999999); }
// Initialisation, blocking evaluation and reporting.
bool CRSFrame(int64_t id) {
  return (id >= 901000 && id <= 901999) || (id >= 949000 && id <= 949999) || (id >= 959000 && id <= 959999) ||
         (id >= 980000 && id <= 980999);
}

// The file's form: members named as their keys.
struct Stored {
  std::string id;
  std::string host;
  std::string path;
  std::vector<int64_t> rules;
  std::string target;
  bool off = false;
  bool detect = false;
  std::string comment;
  std::string by;
  timex::Time created;
};
BOOST_DESCRIBE_STRUCT(Stored, (), (id, host, path, rules, target, off, detect, comment, by, created))
KELBO_JSON_OMIT_EMPTY(Stored, id, path, rules, target, off, detect, comment, by)

}  // namespace

Result<void> Exclusion::Normalize() {
  const Patterns& p = P();
  Host = strs::Lower(strs::Trim(Host));
  if (Host.empty()) Host = "*";
  // A lone "." becomes empty here and then fails the site pattern.
  if (!Host.empty() && Host.back() == '.') Host.pop_back();
  if (Host != "*" && (Host.size() >= 254 || !RE2::FullMatch(Host, p.site))) {
    return Fail(Error(msg::F(msg::kNijeImeSajta, Host)));
  }
  Path = std::string(strs::Trim(Path));
  if (!Path.empty() && !RE2::FullMatch(Path, p.path)) {
    return Fail(Error(msg::F(msg::kPutanjaMoraPocetiSa, Path)));
  }
  // Adds up the kinds given: 0 means none and 2 or 3 a mix, and both are refused.
  if (static_cast<int>(!Rules.empty()) + static_cast<int>(Off) + static_cast<int>(Detect) != 1) {
    return Fail(Error(std::string(msg::kIzuzetakJeIliLista)));
  }
  // Sorted before the checks, so the error names the smallest bad id, and the same ids in another
  // order give the same key.
  std::sort(Rules.begin(), Rules.end());
  for (int64_t id : Rules) {
    if (!InCRS(id)) {
      return Fail(errs::Error(msg::F(msg::kPraviloNijeIzCRS, id)));
    }
    if (CRSFrame(id)) {
      return Fail(errs::Error(msg::F(msg::kPraviloSeNeIskljucuje, id)));
    }
  }
  if (!Target.empty()) {
    if (Rules.empty()) return Fail(Error(std::string(msg::kTargetIdeSamoUz)));
    if (!RE2::FullMatch(Target, p.target)) {
      return Fail(Error(msg::F(msg::kTargetNijePodrzanNpr, Target)));
    }
  }
  // An empty host has become "*" by now, so it is caught too. A list of rules for the whole server
  // is allowed.
  if (Host == "*" && (Path.empty() || Path == "/") && (Off || Detect)) {
    return Fail(Error(std::string(msg::kZaCeoServerWAF)));
  }
  Comment = cutText(Comment, 200);
  return Ok();
}

std::string Exclusion::Key() const {
  // Reads the fields as they are: two spellings of one exclusion give equal keys only after
  // Normalize.
  std::string key = Host + "|" + Path + "|" + Target + "|[";
  for (size_t i = 0; i < Rules.size(); ++i) {
    if (i > 0) key += ' ';
    key += std::to_string(Rules[i]);
  }
  key += "] ";
  key += Off ? "true" : "false";
  key += ' ';
  key += Detect ? "true" : "false";
  return key;
}

std::string hostPattern(std::string_view host) {
  std::string out;
  std::string_view rest = host;
  if (rest.starts_with("*.")) {
    rest.remove_prefix(2);
    // Matches the site itself and its subdomains at any depth: "shop.test", "a.shop.test" and
    // "a.b.shop.test".
    out = R"(^(?:.+\.)?)";
  } else {
    if (rest.starts_with("www.")) rest.remove_prefix(4);
    out = R"(^(?:www\.)?)";
  }
  for (char c : rest) {
    // Escaped so that the dot in "shop.test" matches only a dot and not, say, "shopxtest".
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '$';
  return out;
}

void ToJson(jsonw::Writer& w, const Exclusion& e) {
  // Filled by position, so the order must stay that of Stored's members.
  jsonw::Write(w, Stored{e.ID, e.Host, e.Path, e.Rules, e.Target, e.Off, e.Detect, e.Comment, e.By, e.Created});
}

Result<std::vector<Exclusion>> DecodeExclusions(std::string_view json) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(json);
  if (!tree) return Fail(Error("neispravan JSON: " + tree.error().what));
  // One record with a wrong type, such as a number for host, fails the whole list.
  Result<std::vector<Stored>> stored = jsonr::Decode<std::vector<Stored>>(tree->root(), "izuzeci");
  if (!stored) return Fail(stored.error());
  std::vector<Exclusion> out;
  out.reserve(stored->size());
  for (Stored& s : *stored) {
    out.push_back(Exclusion{std::move(s.id), std::move(s.host), std::move(s.path), std::move(s.rules),
                            std::move(s.target), s.off, s.detect, std::move(s.comment), std::move(s.by), s.created});
  }
  return out;
}

}  // namespace kelbo::waf

/*
 * Brings an existing configuration up to the shipped defaults in two passes over its text: values
 * that still equal an old default are replaced, then later-shipped rules the file was not yet
 * offered are appended. Values are compared as parsed JSON, so spacing and member order do not
 * count as an operator's change. MigrateConfig works on strings alone. ConfigMigrate adds the disk
 * steps around it, in this order: load check on a temporary copy, backup, rename, record. A
 * failure before the rename leaves the configuration as it was.
 */
#include "modules/migrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "config/load.h"
#include "confedit/edit.h"
#include "defconf/defconf.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "modules/change.h"
#include "msg/msg.h"
#include "strs/strs.h"

namespace kelbo::modules {
namespace {

// One default that changed. `check` and `edit` are usually the same path; they differ for
// page_hammer, where the whole rule must equal the old one before its new "methods" member is put
// in.
struct Migration {
  std::string label;
  confedit::Path check;
  // Any one of these matching is enough. None may equal the value now shipped at the same path, or
  // the entry would apply again on each run and make another backup each time.
  std::vector<std::string> old;  // JSON texts once shipped at `check`
  confedit::Path edit;           // receives the shipped text's value
};

// The old values as JSON texts: each backslash of the value written twice.
const std::vector<Migration>& Migrations() {
  // Built on the first call and shared after that. The order here is the order of the labels in
  // the report.
  static const std::vector<Migration> table = {
      {"ssh (prijave ključem se ne broje, ista prijava se ne broji dvaput)",
       {confedit::K("log_rules"), confedit::Where("name", "ssh"), confedit::K("pattern")},
       {R"j("sshd(?:-session)?\\[\\d+\\]: (?:Failed \\S+ for .* from |Connection closed by (?:authenticating|invalid) user .* )(?P<ip>[0-9a-fA-F:.]+) port \\d+(?: ssh2(?:: \\S+ \\S+)?| \\[preauth\\])?$")j",
        // Not yet tied to the program field.
        R"j("sshd(?:-session)?\\[\\d+\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \\d+(?: ssh2(?:: \\S+ \\S+)?| \\[preauth\\])?$")j"},
       {confedit::K("log_rules"), confedit::Where("name", "ssh"), confedit::K("pattern")}},
      {"probe_sensitive (bez phpinfo.php)",
       {confedit::K("http_rules"), confedit::Where("name", "probe_sensitive"), confedit::K("path")},
       {R"j("(?i)(/\\.env$|/\\.env\\.|/\\.git/|/\\.svn/|/\\.aws/|/\\.ssh/|/\\.htpasswd$|/\\.DS_Store$|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$|/phpinfo\\.php$)")j"},
       {confedit::K("http_rules"), confedit::Where("name", "probe_sensitive"), confedit::K("path")}},
      {"page_hammer (samo GET/HEAD)",
       {confedit::K("http_rules"), confedit::Where("name", "page_hammer")},
       {R"j({"name": "page_hammer", "key": "ip_uri",
            "exclude_path": "(?i)\\.(css|js|mjs|map|png|jpe?g|gif|webp|avif|svg|ico|bmp|woff2?|ttf|otf|eot)$",
            "limit": 30, "window": "10s", "action": "grey", "duration": "10m"})j"},
       {confedit::K("http_rules"), confedit::Where("name", "page_hammer"), confedit::K("methods")}},
      {"imap_pop3 (samo linije dovecot-a)",
       {confedit::K("log_rules"), confedit::Where("name", "imap_pop3"), confedit::K("pattern")},
       {R"j("dovecot(?:\\[\\d+\\])?: (?:imap|pop3|managesieve|submission)-login: [^(]*\\(auth failed, (?P<count>\\d+) attempts?[^)]*\\).*rip=(?P<ip>[0-9a-fA-F:.]+), lip=")j"},
       {confedit::K("log_rules"), confedit::Where("name", "imap_pop3"), confedit::K("pattern")}},
      {"ftp (samo linije pure-ftpd-a)",
       {confedit::K("log_rules"), confedit::Where("name", "ftp"), confedit::K("pattern")},
       {R"j("pure-ftpd(?:\\[\\d+\\])?: \\(\\?@(?P<ip>[0-9a-fA-F:.]+)\\) \\[WARNING\\] Authentication failed")j"},
       {confedit::K("log_rules"), confedit::Where("name", "ftp"), confedit::K("pattern")}},
      {fmt::format("adresa za nove verzije ({})", defconf::kUpdateURL),
       confedit::P("update", "url"),
       {fmt::format("\"{}\"", defconf::kFormerUpdateURL)},
       confedit::P("update", "url")},
      {"conn_limit 1000 (mobilni operateri dele adrese)",
       confedit::P("network", "conn_limit"),
       {"500"},
       confedit::P("network", "conn_limit")},
  };
  return table;
}

// The rules the first release shipped. Any other rule of the shipped text
// came later and is offered to the files that lack it; these never are, so
// an operator who deleted one of them before the record existed keeps it
// deleted. A new shipped rule needs no entry anywhere but kelbo.conf.
struct FirstShipped {
  std::string_view section;
  std::vector<std::string_view> names;
};
const std::vector<FirstShipped>& First() {
  // The names are compared exactly with the "name" members of the shipped text, so a first-release
  // rule renamed there would count as a new one and be appended to files that hold it under its
  // old name.
  static const std::vector<FirstShipped> table = {
      {"http_rules",
       {"http_flood", "http_burst", "page_hammer", "wp_login", "xmlrpc", "scan_404", "probe_sensitive", "auth_401"}},
      {"log_rules", {"ssh", "smtp_auth", "imap_pop3", "ftp", "cpanel_login"}},
  };
  return table;
}

// The "name" members of the rules in `section`, in order; nothing when the
// text does not parse or has no such list.
std::vector<std::string> RuleNames(std::string_view text, std::string_view section) {
  std::vector<std::string> names;
  Result<std::optional<std::string>> list = confedit::Get(text, {confedit::K(section)});
  if (!list || !*list) return names;
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(**list);
  if (!tree) return names;
  const boost::json::value v = jsonr::ToBoost(tree->root());
  if (!v.is_array()) return names;
  for (const boost::json::value& rule : v.get_array()) {
    const boost::json::object* o = rule.if_object();
    const boost::json::value* name = o != nullptr ? o->if_contains("name") : nullptr;
    // An element that is not an object, or whose name is missing or not a string, is passed over
    // without failing the list.
    if (name != nullptr && name->is_string()) names.emplace_back(name->get_string());
  }
  return names;
}

std::optional<boost::json::value> DecodeJson(std::string_view text) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(text);
  if (!tree) return std::nullopt;
  return jsonr::ToBoost(tree->root());
}

bool EqualJson(const boost::json::value& a, const boost::json::value& b) {
  // Must come before the kind check: 500 is held as an integer and 500.0 as a double, two
  // different kinds that have to compare equal.
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const boost::json::object& x = a.get_object();
    const boost::json::object& y = b.get_object();
    // With equal sizes, looking up the members of x in y is enough. {"a": 1} against {"a": 1, "b":
    // null} stops here, where the lookup alone would find no difference.
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const boost::json::value* other = y.if_contains(m.key());
      if (other == nullptr || !EqualJson(m.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const boost::json::array& x = a.get_array();
    const boost::json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!EqualJson(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool SameValue(std::string_view a, std::string_view b) {
  const std::optional<boost::json::value> x = DecodeJson(a);
  const std::optional<boost::json::value> y = DecodeJson(b);
  // A text that does not parse equals nothing, not even itself, so a broken value is not taken for
  // an old default.
  return x && y && EqualJson(*x, *y);
}

// The first pass collects its edits against the original text and applies them in one go; the
// second appends rules one at a time to the result, each step reading the text the last one left.
Result<Migrated> MigrateConfig(std::string_view text, const std::vector<std::string>& offered,
                               std::string_view shipped) {
  std::vector<confedit::Edit> edits;
  Migrated out;
  for (const Migration& m : Migrations()) {
    Result<std::optional<std::string>> now = confedit::Get(text, m.check);
    // Both a failed lookup and an absent value mean there is nothing to refresh. This is how a
    // deleted rule, or a text that does not parse, gets past the whole table without an error.
    if (!now || !*now) continue;
    bool old = false;
    for (const std::string& o : m.old) old = old || SameValue(**now, o);
    if (!old) continue;
    Result<std::optional<std::string>> value = confedit::Get(shipped, m.edit);
    // The file holds an old value but the shipped text has no new one for it: the table and the
    // shipped text disagree, so the migration stops rather than leave the entry out silently.
    if (!value || !*value) return Errorf("{}: nema u podrazumevanoj konfiguraciji", confedit::String(m.edit));
    tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(**value);
    if (!tree) return Error(tree.error().what);
    edits.push_back({m.edit, jsonr::ToBoost(tree->root())});
    out.labels.push_back(m.label);
  }
  out.text = std::string(text);
  if (!edits.empty()) {
    // An edit that cannot be applied fails the whole migration; no partly edited text is returned.
    Result<std::string> next = confedit::Apply(text, edits);
    if (!next) return Fail(next.error());
    out.text = std::move(*next);
  }

  // Rules shipped later; a file that does not parse is offered none yet.
  // One without a list of the section at all is given none, and they count
  // as offered all the same.
  std::set<std::string> record(offered.begin(), offered.end());
  // Set now so that the early return below hands back the record it was given, sorted and without
  // duplicates, and the rules stay open for a run in which the file parses.
  out.offered.assign(record.begin(), record.end());
  if (!confedit::Get(text, {}).has_value()) return out;
  for (const FirstShipped& first : First()) {
    // Read from the text after the value edits, once per section. Names appended further down need
    // not be added to it, since the record already stops a second rule of the same name.
    const std::vector<std::string> have = RuleNames(out.text, first.section);
    const bool has_list = confedit::Get(out.text, {confedit::K(first.section)}).value_or(std::nullopt).has_value();
    for (const std::string& name : RuleNames(shipped, first.section)) {
      // First-release rules leave before the record is touched, so they do not appear in it even
      // when the file lacks them.
      if (std::find(first.names.begin(), first.names.end(), name) != first.names.end()) continue;
      const std::string key = fmt::format("{}/{}", first.section, name);
      // The insert has to run first: it marks the rule as offered even when the section has no
      // list. For "sieve" in "log_rules" the key is "log_rules/sieve"; if it was already there,
      // nothing more is done.
      if (!record.insert(key).second || !has_list) continue;
      // A rule of this name is in the file, shipped or the operator's own. It is recorded as
      // offered and left as it stands, which also makes a later deletion hold.
      if (std::find(have.begin(), have.end(), name) != have.end()) continue;
      const confedit::Path rule = {confedit::K(first.section), confedit::Where("name", name)};
      // The source lines are taken rather than the parsed value, so that the comment above the
      // rule comes along.
      Result<std::optional<std::string>> lines = confedit::GetLines(shipped, rule);
      if (!lines || !*lines) return Errorf("{}: nema u podrazumevanoj konfiguraciji", confedit::String(rule));
      Result<std::string> next = confedit::Append(out.text, {confedit::K(first.section)}, **lines);
      if (!next) return Fail(errs::Wrap(confedit::String(rule), next.error()));
      Result<std::optional<std::string>> back = confedit::Get(*next, rule);
      Result<std::optional<std::string>> want = confedit::Get(shipped, rule);
      // The rule is looked up again in the new text and must equal the shipped one before that
      // text is accepted, since what was added is raw text and not a checked value.
      if (!back || !*back || !want || !*want || !SameValue(**back, **want)) {
        return errs::Error(msg::F(msg::kIzmenaNijeProslaProveru, confedit::String(rule)));
      }
      out.text = std::move(*next);
      out.labels.push_back(fmt::format("{} (novo pravilo)", name));
    }
  }
  out.offered.assign(record.begin(), record.end());
  return out;
}

namespace {

// The record of offered rules, one "section/name" a line; none yet when
// the file is missing.
Result<std::vector<std::string>> ReadRecord(const std::string& path) {
  std::vector<std::string> lines;
  struct stat st;
  // lstat does not follow links, so a dangling symlink is not mistaken for a missing record.
  // Errors other than ENOENT go on to ReadOwn instead of passing for an empty record.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return lines;
  Result<std::string> text = files::ReadOwn(path);
  if (!text) return Fail(text.error());
  for (std::string_view rest = *text; !rest.empty();) {
    // find gives npos when the last line has no newline; the min turns that into the rest of the
    // text. "a\n\nb" yields "a" and "b", the empty line being dropped.
    const size_t nl = std::min(rest.find('\n'), rest.size());
    if (nl > 0) lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  // MigrateConfig returns its list sorted and unique, so this one must be too: the two are
  // compared to decide whether the record is rewritten.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

}  // namespace

Result<void> ConfigMigrate(const std::string& path, std::string* out, std::string_view shipped) {
  Result<std::string> old = files::Read(path);
  if (!old) return Fail(old.error());
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // This name and the temporary one below are fixed, whatever the configuration file is called.
  // Lying in the same directory, the temporary file can be renamed over the configuration in one
  // step.
  const std::string record = (dir / ".kelbo.conf.shipped").string();
  Result<std::vector<std::string>> offered = ReadRecord(record);
  if (!offered) return Fail(offered.error());
  Result<Migrated> m = MigrateConfig(*old, *offered, shipped);
  if (!m) return Fail(m.error());
  // Written after the file: a record that names a rule the file never got
  // would keep it out for good, while a file renamed without its record
  // only has the rule offered again, and the file then holds it.
  auto write_record = [&]() -> Result<void> {
    if (m->offered == *offered) return Ok();
    std::string text;
    for (const std::string& line : m->offered) text += line + "\n";
    return files::WriteAtomic(record, text, {.mode = 0600, .temp_path = record + ".tmp"});
  };
  // No label means the text is unchanged, so there is no backup, no rename and no report. The
  // record may still have grown, as when the file already holds the new rule.
  if (m->labels.empty()) return write_record();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  const std::string temp = (dir / ".kelbo.conf.migrate").string();
  if (Result<void> w = files::WriteAtomic(temp, m->text, {.mode = static_cast<mode_t>(st.st_mode & 0777),
                                                          .temp_path = temp + ".tmp"});
      !w) {
    return Fail(w.error());
  }
  auto drop = [&temp] { ::unlink(temp.c_str()); };
  // The temporary file is what gets loaded, so the check covers the very bytes that the rename
  // puts in place.
  if (Result<config::Config> c = config::Load(temp); !c) {
    drop();
    return Fail(errs::Wrap("nova pravila ne prolaze proveru, ništa nije promenjeno", c.error()));
  }
  // Made after the check, so that a rejected result leaves no backup behind, and before the
  // rename, so that the old text is kept by the time it is replaced.
  Result<std::string> backup = WriteBackup(path, *old);
  if (!backup) {
    drop();
    return Fail(backup.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink in drop() may change errno.
    const int e = errno;
    drop();
    return Fail(errs::SysError("rename", temp, e));
  }
  *out = fmt::format("osvežena podrazumevana pravila (nisu bila menjana): {}\nprethodna konfiguracija: {}\n",
                     strs::Join(m->labels, "; "), *backup);
  // The new configuration is already in place here. The error therefore says so and names the
  // backup, and *out keeps its report.
  if (Result<void> w = write_record(); !w) {
    return Fail(errs::Wrap(fmt::format("konfiguracija je osvežena (prethodna: {}), ali zapis ponuđenih pravila nije", *backup),
                           w.error()));
  }
  return Ok();
}

}  // namespace kelbo::modules

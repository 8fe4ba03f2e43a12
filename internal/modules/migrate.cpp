/*
 * Replaces outdated default values in a configuration file while leaving alone those the user has
 * changed. MigrateConfig works on text alone: it compares the value at each table entry with the
 * old shipped ones and collects an edit with the current default for every match. ConfigMigrate
 * wraps it for a file: it writes the result to a copy, loads that as a check, backs up the old
 * text and renames the copy into place. Until that rename the file itself is untouched.
 */
#include "modules/migrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "config/load.h"
#include "confedit/edit.h"
#include "defconf/defconf.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "modules/change.h"
#include "strs/strs.h"

namespace kelbo::modules {
namespace {

// The compared place may be wider than the edited one. For page_hammer the whole rule is compared
// but only its methods are set: a user who changed the limit from 30 to 40 no longer matches, and
// the rule stays as it is.
struct Migration {
  std::string label;
  confedit::Path check;
  std::vector<std::string> old;  // JSON texts once shipped at `check`
  confedit::Path edit;           // receives the shipped text's value
};

// The old values as JSON texts: each backslash of the value written twice.
const std::vector<Migration>& Migrations() {
  // Built once, on first use. The order of entries is the order of the labels in the report, and
  // an entry with several old texts applies when any one of them matches.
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

std::optional<boost::json::value> DecodeJson(std::string_view text) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(text);
  if (!tree) return std::nullopt;
  return jsonr::ToBoost(tree->root());
}

bool EqualJson(const boost::json::value& a, const boost::json::value& b) {
  // Comes before the comparison of kinds, because 30 and 30.0 are stored as different kinds but
  // must count as equal.
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const boost::json::object& x = a.get_object();
    const boost::json::object& y = b.get_object();
    // Keys are unique within an object, so with equal sizes it is enough to look up each member of
    // one in the other.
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
    // Unlike object members, array elements must stand in the same order.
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
  // Text that does not parse equals nothing, not even an identical text.
  return x && y && EqualJson(*x, *y);
}

Result<Migrated> MigrateConfig(std::string_view text) {
  std::vector<confedit::Edit> edits;
  Migrated out;
  for (const Migration& m : Migrations()) {
    // Looks at the original text, not at the result of earlier entries, so entries do not
    // influence one another. A path that is absent or cannot be read skips the entry.
    Result<std::optional<std::string>> now = confedit::Get(text, m.check);
    if (!now || !*now) continue;
    bool old = false;
    for (const std::string& o : m.old) old = old || SameValue(**now, o);
    if (!old) continue;
    Result<std::optional<std::string>> shipped = confedit::Get(defconf::Text(), m.edit);
    // A matched entry without a current default fails the whole migration instead of being left
    // out.
    if (!shipped || !*shipped) return Errorf("{}: nema u podrazumevanoj konfiguraciji", confedit::String(m.edit));
    tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(**shipped);
    if (!tree) return Error(tree.error().what);
    edits.push_back({m.edit, jsonr::ToBoost(tree->root())});
    out.labels.push_back(m.label);
  }
  if (edits.empty()) {
    out.text = std::string(text);
    return out;
  }
  // All edits are applied in one go, so the caller gets either the text with every collected
  // change or an error.
  Result<std::string> next = confedit::Apply(text, edits);
  if (!next) return Fail(next.error());
  out.text = std::move(*next);
  return out;
}

Result<void> ConfigMigrate(const std::string& path, std::string* out) {
  Result<std::string> old = files::Read(path);
  if (!old) return Fail(old.error());
  Result<Migrated> m = MigrateConfig(*old);
  if (!m) return Fail(m.error());
  // Leaves before anything is written: no copy, no backup, and *out stays as the caller passed it.
  if (m->labels.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  // Beside the file so that the rename stays on one filesystem, and under a different name than
  // the copy ChangeConfig uses.
  const std::string temp = (std::filesystem::path(path).parent_path() / ".kelbo.conf.migrate").string();
  if (Result<void> w = files::WriteAtomic(temp, m->text, {.mode = static_cast<mode_t>(st.st_mode & 0777),
                                                          .temp_path = temp + ".tmp"});
      !w) {
    return Fail(w.error());
  }
  // Each failure between here and the end has to call this itself; after a successful rename the
  // copy no longer exists.
  auto drop = [&temp] { ::unlink(temp.c_str()); };
  if (Result<config::Config> c = config::Load(temp); !c) {
    drop();
    return Fail(errs::Wrap("nova pravila ne prolaze proveru, ništa nije promenjeno", c.error()));
  }
  // Taken only once the new text has loaded, so a rejected migration adds no backup and prunes
  // none.
  Result<std::string> backup = WriteBackup(path, *old);
  if (!backup) {
    drop();
    return Fail(backup.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink in drop may overwrite errno.
    const int e = errno;
    drop();
    return Fail(errs::SysError("rename", temp, e));
  }
  *out = fmt::format("osvežena podrazumevana pravila (nisu bila menjana): {}\nprethodna konfiguracija: {}\n",
                     strs::Join(m->labels, "; "), *backup);
  return Ok();
}

}  // namespace kelbo::modules

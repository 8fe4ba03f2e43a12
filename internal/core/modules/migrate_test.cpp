/*
 * Tests the migration at two levels: MigrateConfig on strings, then ConfigMigrate on files in a
 * temporary directory. Inputs are made by taking the shipped text and putting old values back with
 * Replaced, so the tests follow the real defaults, and a change there that moves one of the
 * searched pieces shows up as a failed expectation. A release yet to come is simulated by
 * WithSieve, which adds one log rule to the shipped text and is passed as `shipped`.
 */
#include "modules/migrate.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "confedit/edit.h"
#include "defconf/defconf.h"
#include "files/files.h"
#include "strs/strs.h"
#include "testkit/testkit.h"

namespace kelbo::modules {
namespace {

// Replaces the first occurrence. A missing `from` fails the test but does not end it, and the text
// comes back unchanged, so later expectations may fail as a result.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Starts with the opening quote of the JSON string. The old patterns below therefore begin with a
// bare quote: swapping one for the other removes the prefix and keeps the string well formed.
const std::string kAnchor = R"j("^(?:\\S+ +\\d+ [\\d:]+|\\d{4}-\\S+) \\S+ )j";
// Ends at the ip group, where the old and new patterns become the same again. The rest of the
// pattern stays in the text and need not be repeated here.
const std::string kNewSSH =
    kAnchor + R"j(sshd(?:-session)?\\[\\d+\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>)j";
const std::string kOldSSH =
    R"j("sshd(?:-session)?\\[\\d+\\]: (?:Failed \\S+ for .* from |Connection closed by (?:authenticating|invalid) user .* )(?P<ip>)j";
// The second of the two old ssh values: the same alternatives as the new pattern, without the
// prefix.
const std::string kUnanchoredSSH =
    R"j("sshd(?:-session)?\\[\\d+\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>)j";
const std::string kNewDovecot = kAnchor + "dovecot(";
const std::string kOldDovecot = "\"dovecot(";
const std::string kNewFtp = kAnchor + "pure-ftpd(";
const std::string kOldFtp = "\"pure-ftpd(";
// The closing quote is part of the piece, so the match falls at the end of the pattern, just where
// the old one had one more alternative.
const std::string kNewProbe = R"j(|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$)")j";
const std::string kOldProbe = R"j(|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$|/phpinfo\\.php$)")j";
// Includes the line breaks and indentation of the shipped text, so that taking the methods line
// out leaves the layout of the other members as it was.
const std::string kHammerMethods = "\"name\": \"page_hammer\",\n      \"methods\": [\"GET\", \"HEAD\"],\n";

// The shipped text with every value that earlier releases shipped put back.
std::string OldDefaults() {
  // Each step needs its piece to be present in the shipped text. A default that changes again
  // fails here first, which is the sign that the migration table needs the value it had until
  // then.
  std::string t(defconf::Text());
  t = Replaced(t, kNewSSH, kOldSSH);
  t = Replaced(t, kNewDovecot, kOldDovecot);
  t = Replaced(t, kNewFtp, kOldFtp);
  t = Replaced(t, kNewProbe, kOldProbe);
  t = Replaced(t, kHammerMethods, "\"name\": \"page_hammer\",\n");
  t = Replaced(t, "\"url\": \"" + std::string(defconf::kUpdateURL) + "\"",
               "\"url\": \"" + std::string(defconf::kFormerUpdateURL) + "\"");
  t = Replaced(t, "\"conn_limit\": 1000", "\"conn_limit\": 500");
  return t;
}

// In the order of the migration table. Tests below pick entries by position: ssh first,
// page_hammer third, conn_limit last.
const std::vector<std::string> kAllLabels = {
    "ssh (prijave ključem se ne broje, ista prijava se ne broji dvaput)",
    "probe_sensitive (bez phpinfo.php)",
    "page_hammer (samo GET/HEAD)",
    "imap_pop3 (samo linije dovecot-a)",
    "ftp (samo linije pure-ftpd-a)",
    "adresa za nove verzije (" + std::string(defconf::kUpdateURL) + ")",
    "conn_limit 1000 (mobilni operateri dele adrese)",
};

TEST(SameValue, GenericJSON) {
  struct Row {
    std::string a, b;
    bool same;
  };
  const std::vector<Row> rows = {
      {"500", "500.0", true},
      {"500", " 5e2 ", true},
      {"500", "501", false},
      {"500", "\"500\"", false},
      {R"j({"a": 1, "b": [1, "x"]})j", R"j({"b": [1.0, "x"], "a": 1})j", true},
      {R"j({"a": 1})j", R"j({"a": 1, "b": null})j", false},
      {"[1, 2]", "[2, 1]", false},
      {"\"a\\\\b\"", "\"a\\u005cb\"", true},
      {"500", "500,", false},
      {"", "", false},
  };
  for (const Row& r : rows) EXPECT_EQ(SameValue(r.a, r.b), r.same) << r.a << " vs " << r.b;
}

TEST(MigrateConfig, EveryOldShippedValueRefreshed) {
  Result<Migrated> m = MigrateConfig(OldDefaults());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->labels, kAllLabels);
  // The paths that receive new values, except page_hammer, which is compared as a whole rule. That
  // also proves the added methods member left the other members equal to the shipped ones.
  const std::vector<confedit::Path> paths = {
      {confedit::K("log_rules"), confedit::Where("name", "ssh"), confedit::K("pattern")},
      {confedit::K("http_rules"), confedit::Where("name", "probe_sensitive"), confedit::K("path")},
      {confedit::K("http_rules"), confedit::Where("name", "page_hammer")},
      {confedit::K("log_rules"), confedit::Where("name", "imap_pop3"), confedit::K("pattern")},
      {confedit::K("log_rules"), confedit::Where("name", "ftp"), confedit::K("pattern")},
      confedit::P("update", "url"),
      confedit::P("network", "conn_limit"),
  };
  for (const confedit::Path& p : paths) {
    Result<std::optional<std::string>> got = confedit::Get(m->text, p);
    Result<std::optional<std::string>> want = confedit::Get(defconf::Text(), p);
    ASSERT_TRUE(got && *got && want && *want) << confedit::String(p);
    // Compared by value and not by text, as an edited value may be written differently from the
    // shipped one.
    EXPECT_TRUE(SameValue(**got, **want)) << confedit::String(p) << ": " << **got;
  }
  // The comments stay, and a second run finds nothing to do.
  EXPECT_NE(m->text.find("# Isti URL (sa upitom) iznova i iznova."), std::string::npos);
  // Guards against an entry whose new value still matches one of its old ones, which would make
  // every run report a change.
  Result<Migrated> again = MigrateConfig(m->text);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->labels.empty());
  EXPECT_EQ(again->text, m->text);
}

// The ssh pattern as shipped before it was tied to the program field.
TEST(MigrateConfig, UnanchoredSSHRefreshed) {
  Result<Migrated> m = MigrateConfig(Replaced(std::string(defconf::Text()), kNewSSH, kUnanchoredSSH));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // One label, although the ssh entry lists two old values: they are alternatives of a single
  // entry.
  EXPECT_EQ(m->labels, std::vector<std::string>{kAllLabels.front()});
  // Byte equality holds the edit to its own value; a touched comment or a shifted space elsewhere
  // would fail here.
  EXPECT_EQ(m->text, defconf::Text());
}

TEST(MigrateConfig, OnlyValuesNeverChanged) {
  const std::string old = OldDefaults();
  struct Row {
    // The failing row is named by this text through SCOPED_TRACE.
    std::string what;
    std::string text;
    std::vector<std::string> labels;  // beside the four untouched old values
  };
  std::vector<std::string> but_hammer = kAllLabels;
  // Position 2 is page_hammer. The erased, shortened and shifted copies each lack exactly the
  // entry that their row makes inapplicable, so the other six must still be refreshed.
  but_hammer.erase(but_hammer.begin() + 2);
  std::vector<std::string> but_limit(kAllLabels.begin(), kAllLabels.end() - 1);
  std::vector<std::string> but_ssh(kAllLabels.begin() + 1, kAllLabels.end());
  // One change per row to the old defaults. 600 is the operator's own limit and stays, while 500.0
  // equals 500 and is refreshed. For page_hammer any added or altered member makes the whole rule
  // differ, but reordered members do not. Renaming ssh stands for deleting it, since rules are
  // looked up by name.
  const std::vector<Row> rows = {
      {"another number", Replaced(old, "\"conn_limit\": 500", "\"conn_limit\": 600"), but_limit},
      {"the same number written otherwise", Replaced(old, "\"conn_limit\": 500", "\"conn_limit\": 500.0"),
       kAllLabels},
      {"page_hammer with another member",
       Replaced(old, "\"name\": \"page_hammer\",\n", "\"name\": \"page_hammer\",\n      \"enabled\": true,\n"),
       but_hammer},
      {"page_hammer's members in another order",
       Replaced(old, "\"name\": \"page_hammer\",\n      \"key\": \"ip_uri\",", "\"key\": \"ip_uri\", \"name\": \"page_hammer\","),
       kAllLabels},
      {"page_hammer with another limit",
       Replaced(old, "\"limit\": 30, \"window\": \"10s\",\n      \"action\": \"grey\", \"duration\": \"10m\"\n    },\n    # Pogađanje",
                "\"limit\": 31, \"window\": \"10s\",\n      \"action\": \"grey\", \"duration\": \"10m\"\n    },\n    # Pogađanje"),
       but_hammer},
      {"the ssh rule deleted by its name", Replaced(old, "\"name\": \"ssh\",", "\"name\": \"ssh-moj\","), but_ssh},
      {"a text that does not parse", old + "}", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<Migrated> m = MigrateConfig(r.text);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->labels, r.labels);
    // The row with the stray brace is the one without labels; its text must come back byte for
    // byte, and without an error.
    if (r.labels.empty()) {
      EXPECT_EQ(m->text, r.text);
    }
  }
  // The shipped text itself must match no old value, or a new installation would be migrated at
  // once.
  Result<Migrated> none = MigrateConfig(defconf::Text());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->labels.empty());
  EXPECT_EQ(none->text, defconf::Text());
}

// The next release's shipped text: today's with one more log rule at the
// end, in the file's own layout.
const std::string kLastRuleEnd =
    "      \"action\": \"block\", \"duration\": \"1h\"\n    }\n  ]\n}\n";
// Begins with its own comment line, so the tests can tell that the comment travels with the rule.
const std::string kSieveRule =
    "    # ManageSieve (dovecot).\n"
    "    {\n"
    "      \"name\": \"sieve\",\n"
    "      \"file\": \"/var/log/maillog\",\n"
    "      \"contains\": \"managesieve-login\",\n"
    "      \"pattern\": \"managesieve-login: .*rip=(?P<ip>[0-9a-fA-F:.]+), lip=\",\n"
    "      \"limit\": 5, \"window\": \"10m\",\n"
    "      \"action\": \"block\", \"duration\": \"1h\"\n"
    "    }\n";
// Cuts the end of the last rule off and writes it again with a comma after the brace, followed by
// the new rule and the closing brackets. The text must end with exactly that piece; otherwise the
// resize would cut something else.
std::string WithSieve(std::string text) {
  EXPECT_TRUE(text.ends_with(kLastRuleEnd));
  text.resize(text.size() - kLastRuleEnd.size());
  return text + "      \"action\": \"block\", \"duration\": \"1h\"\n    },\n" + kSieveRule + "  ]\n}\n";
}
const std::string kSieveLabel = "sieve (novo pravilo)";

TEST(MigrateConfig, RuleShippedLaterAddedOnce) {
  const std::string today(defconf::Text());
  const std::string next = WithSieve(today);
  struct Row {
    std::string what;
    std::string text;
    std::vector<std::string> offered;
    std::vector<std::string> labels;
    std::string want;  // the text afterwards
  };
  // Renaming hides the shipped ftp rule from the lookup by name, as if the operator had removed
  // it.
  const std::string no_ftp = Replaced(today, "\"name\": \"ftp\",", "\"name\": \"moj_ftp\",");
  const std::string own_sieve = Replaced(next, "\"limit\": 5, \"window\": \"10m\"", "\"limit\": 50, \"window\": \"10m\"");
  // Each row gives the text, the record before the run, and the labels and text expected after it.
  // The row with old values leaves both expectations empty, because they are worked out in the
  // loop.
  const std::vector<Row> rows = {
      {"a file of an earlier release", today, {}, {kSieveLabel}, next},
      {"removed after it was offered", today, {"log_rules/sieve"}, {}, today},
      {"the operator's own rule of that name", own_sieve, {}, {}, own_sieve},
      {"a first-shipped rule the operator removed stays removed", no_ftp, {}, {kSieveLabel}, WithSieve(no_ftp)},
      {"old values and the new rule together", OldDefaults(), {}, {}, ""},
      {"no list of log rules at all",
       Replaced(today, "\"log_rules\": [", "\"log_rules_off\": ["), {}, {}, Replaced(today, "\"log_rules\": [", "\"log_rules_off\": [")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<Migrated> m = MigrateConfig(r.text, r.offered, next);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // The same for every row: added, already present, refused earlier or without a list to go
    // into, the rule ends up recorded once.
    EXPECT_EQ(m->offered, std::vector<std::string>{"log_rules/sieve"});
    if (r.what.starts_with("old values")) {
      std::vector<std::string> all = kAllLabels;
      all.push_back(kSieveLabel);
      EXPECT_EQ(m->labels, all);
      // Doing both passes in one run must give the same text as refreshing the old values first
      // and then adding the rule by hand. The labels follow that order too, with the new rule
      // last.
      EXPECT_EQ(m->text, WithSieve(MigrateConfig(r.text)->text));
      continue;
    }
    EXPECT_EQ(m->labels, r.labels);
    EXPECT_EQ(m->text, r.want);
  }
  // A text that does not parse is offered nothing yet.
  Result<Migrated> broken = MigrateConfig(today + "}", {}, next);
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->labels.empty());
  // An empty record means the rule can still be added once the operator has mended the file.
  EXPECT_TRUE(broken->offered.empty());
}

// No backup directory counts as no backups. The order of a directory listing is unspecified, so
// callers look at the count, or at the name when there is just one.
std::vector<std::string> BackupNames(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir + "/backup")) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/backup")) names.push_back(e.path().filename());
  return names;
}

// The old defaults as a file that loads here: its proxy list in the
// temporary directory rather than in /etc.
std::string LoadableOldDefaults(const testkit::TempDir& tmp) {
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(tmp.Path("cloudflare.txt")) << "173.245.48.0/20\n";
  return Replaced(OldDefaults(), "\"/etc/kelbo/proxies/cloudflare.txt\"", "\"" + tmp.Path("cloudflare.txt") + "\"");
}

TEST(ConfigMigrate, OneBackupTheFileBitsAndTheReport) {
  testkit::TempDir tmp;
  const std::string path = tmp.Path("kelbo.conf");
  const std::string old = LoadableOldDefaults(tmp);
  std::ofstream(path) << old;
  ::chmod(path.c_str(), 0640);
  std::string out;
  Result<void> r = ConfigMigrate(path, &out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::vector<std::string> names = BackupNames(tmp.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string backup = tmp.Path("backup/" + names[0]);
  EXPECT_EQ(out, "osvežena podrazumevana pravila (nisu bila menjana): " + strs::Join(kAllLabels, "; ") +
                     "\nprethodna konfiguracija: " + backup + "\n");
  EXPECT_EQ(*files::Read(backup), old);
  // The file must hold just what the string-level function gives for the same input; the disk
  // steps add nothing of their own.
  EXPECT_EQ(*files::Read(path), MigrateConfig(old)->text);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0640 was set above so that a result created with a fixed mode would show.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The rename used the temporary file up.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path(".kelbo.conf.migrate")));

  // Nothing left to do: nothing written, nothing said.
  out.clear();
  ASSERT_TRUE(ConfigMigrate(path, &out).has_value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(BackupNames(tmp.path()).size(), 1u);
}

TEST(ConfigMigrate, ResultThatDoesNotValidateChangesNothing) {
  testkit::TempDir tmp;
  const std::string path = tmp.Path("moja.conf");
  // The mode is no entry of the migration table, so the bad word survives into the result and
  // config::Load rejects it.
  const std::string old = Replaced(LoadableOldDefaults(tmp), "\"mode\": \"log\"", "\"mode\": \"svašta\"");
  std::ofstream(path) << old;
  std::string out;
  Result<void> r = ConfigMigrate(path, &out);
  ASSERT_FALSE(r.has_value());
  // The path in the message is that of the temporary copy, since that is the file that was loaded.
  EXPECT_TRUE(r.error().message().starts_with("nova pravila ne prolaze proveru, ništa nije promenjeno: " +
                                              tmp.Path(".kelbo.conf.migrate")))
      << r.error().message();
  EXPECT_EQ(*files::Read(path), old);
  // Holds because the backup is made after the load check.
  EXPECT_TRUE(BackupNames(tmp.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.Path(".kelbo.conf.migrate")));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(ConfigMigrate(tmp.Path("nema.conf"), &out).has_value());
}

// The record beside the file: the rule is given once, an installation that
// already has it only records it, and one the operator deletes stays gone.
TEST(ConfigMigrate, RuleShippedLaterReachesAnInstallationOnce) {
  testkit::TempDir tmp;
  std::ofstream(tmp.Path("cloudflare.txt")) << "173.245.48.0/20\n";
  auto loadable = [&](const std::string& text) {
    return Replaced(text, "\"/etc/kelbo/proxies/cloudflare.txt\"", "\"" + tmp.Path("cloudflare.txt") + "\"");
  };
  const std::string old = loadable(std::string(defconf::Text()));
  // Keeps the proxy path under /etc, unlike the file on disk. That does no harm: the migration
  // takes single values and rules from the shipped text, and this path is not among them.
  const std::string next = WithSieve(std::string(defconf::Text()));
  const std::string path = tmp.Path("kelbo.conf");
  const std::string record = tmp.Path(".kelbo.conf.shipped");
  std::ofstream(path) << old;
  std::string out;
  Result<void> r = ConfigMigrate(path, &out, next);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(out.starts_with("osvežena podrazumevana pravila (nisu bila menjana): " + kSieveLabel + "\n")) << out;
  // The rule was added and nothing else changed, the local proxy path included.
  EXPECT_EQ(*files::Read(path), loadable(next));
  EXPECT_EQ(*files::Read(record), "log_rules/sieve\n");
  struct stat st;
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The operator deletes it: it is not put back.
  std::ofstream(path, std::ios::trunc) << old;
  out.clear();
  ASSERT_TRUE(ConfigMigrate(path, &out, next).has_value());
  // The record from the first run names the rule, so the file without it gives no labels and
  // nothing is written.
  EXPECT_EQ(out, "");
  EXPECT_EQ(*files::Read(path), old);
  // Still the one backup from the first run.
  EXPECT_EQ(BackupNames(tmp.path()).size(), 1u);

  // An installation of the release that ships it: only recorded, so a later
  // deletion holds there too.
  testkit::TempDir fresh;
  std::ofstream(fresh.Path("cloudflare.txt")) << "173.245.48.0/20\n";
  const std::string fresh_path = fresh.Path("kelbo.conf");
  std::ofstream(fresh_path) << next;
  // The rule is found by name, so there is no label and ConfigMigrate goes straight to writing the
  // record.
  ASSERT_TRUE(ConfigMigrate(fresh_path, &out, next).has_value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(*files::Read(fresh.Path(".kelbo.conf.shipped")), "log_rules/sieve\n");
  EXPECT_TRUE(BackupNames(fresh.path()).empty());
  // This text names the proxy file under /etc, which is fine here: with nothing to apply, the file
  // is not loaded.
  std::ofstream(fresh_path, std::ios::trunc) << defconf::Text();
  ASSERT_TRUE(ConfigMigrate(fresh_path, &out, next).has_value());
  EXPECT_EQ(out, "");

  // A record others may write is evidence of nothing: refused.
  ::chmod(record.c_str(), 0666);
  // The record is read before anything is written, so the refusal leaves the configuration
  // untouched.
  EXPECT_FALSE(ConfigMigrate(path, &out, next).has_value());
  EXPECT_EQ(*files::Read(path), old);
}

}  // namespace
}  // namespace kelbo::modules

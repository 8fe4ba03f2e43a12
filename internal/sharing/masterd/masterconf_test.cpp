/*
 * Runs the config functions against real files in a temporary directory and the authentication and
 * prefix functions against tables of cases. The file tests go through SaveConfig and LoadConfig,
 * so they pin the exact text, the modes, the error messages and what a failed save leaves behind.
 * The later tests call Authenticate, NodePrefixes and OverlapsAny on node lists built in memory.
 * No state passes between tests.
 */
#include "masterd/masterconf.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "testkit/testkit.h"

namespace kelbo::masterd {
namespace {

TEST(MasterConfTest, WrittenExactlyAndReadBack) {
  testkit::TempDir dir;
  Config c;
  // The test creates neither etc nor etc/kelbo, so SaveConfig has to make both levels before it
  // can write.
  c.path = dir.Path("etc/kelbo/master.conf");
  c.nodes = {{"web1", "k1", {"10.0.0.0/8", "192.0.2.7"}}, {"web2", "k2", {}}};
  ASSERT_TRUE(SaveConfig(c).has_value());
  Result<std::string> text = files::Read(c.path);
  ASSERT_TRUE(text.has_value());
  // The whole text is compared, so a change in member order or indentation fails here. An empty
  // allow is left out (web2), while the empty tls_cert and tls_key are still written. The default
  // of 24 hours comes out as "1d".
  EXPECT_EQ(*text,
            "# kelbo master — ključevi čvorova; menja se komandom `kelbo master-node`\n"
            "{\n"
            "  \"listen\": \":8545\",\n"
            "  \"state_dir\": \"/var/lib/kelbo-master\",\n"
            "  \"tls_cert\": \"\",\n"
            "  \"tls_key\": \"\",\n"
            "  \"min_reports\": 1,\n"
            "  \"max_ttl\": \"1d\",\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"web1\",\n"
            "      \"key\": \"k1\",\n"
            "      \"allow\": [\n"
            "        \"10.0.0.0/8\",\n"
            "        \"192.0.2.7\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"web2\",\n"
            "      \"key\": \"k2\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(c.path.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Path("etc/kelbo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Result<Config> back = LoadConfig(c.path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The path is not in the text, so the comparison of texts below would not notice if it were
  // lost.
  EXPECT_EQ(back->path, c.path);
  EXPECT_EQ(ConfigText(*back), *text);
  // No temporary file is left beside it.
  int others = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("etc/kelbo"))) others += e.path() != c.path;
  EXPECT_EQ(others, 0);
}

TEST(MasterConfTest, ReadingTakesCommentsKeepsDefaultsAndRefusesTheRest) {
  testkit::TempDir dir;
  const std::string path = dir.Path("master.conf");
  // A # line before the opening brace and a // line inside it must both be skipped.
  std::ofstream(path) << "# a comment\n{\n  // another\n  \"listen\": \"127.0.0.1:9000\",\n  \"max_ttl\": \"trajno\",\n"
                         "  \"nodes\": [{\"name\": \"a\", \"key\": \"x\"}]\n}\n";
  Result<Config> c = LoadConfig(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->listen, "127.0.0.1:9000");
  EXPECT_EQ(c->state_dir, "/var/lib/kelbo-master");
  EXPECT_EQ(c->min_reports, 1);
  // The default is 24 hours, so zero here shows that "trajno" was read as no cap and not passed
  // over.
  EXPECT_EQ(c->max_ttl.Nanos(), 0);
  ASSERT_EQ(c->nodes.size(), 1u);

  struct Case {
    std::string text;
    std::string error;  // after "<path>: "
  };
  // The repeated name is refused even though its two keys differ. Some expected texts stop early,
  // as only the start of the message is compared.
  const Case cases[] = {
      {"{\"nodes\": [{\"name\": \"a\", \"key\": \"x\"}, {\"name\": \"a\", \"key\": \"y\"}]}",
       "čvor \"a\" bez imena/ključa ili ponovljen"},
      {"{\"nodes\": [{\"name\": \"b\"}]}", "čvor \"b\" bez imena/ključa ili ponovljen"},
      {"{\"nodes\": [{\"key\": \"k\"}]}", "čvor \"\" bez imena/ključa ili ponovljen"},
      {"{\"listen\": \":1\", \"port\": 5}", "nepoznat ključ \"port\""},
      {"{\"min_reports\": \"two\"}", "linija 1: "},
      // What the master could not listen on is refused when it loads.
      {"{\"listen\": \"127.0.0.1:99999\"}", "listen: adresa \"127.0.0.1:99999\": port mora biti broj od 1 do 65535"},
      {"{\"listen\": \"master.primer.rs:8545\"}", "listen: adresa \"master.primer.rs:8545\": "},
  };
  for (const Case& k : cases) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before LoadConfig opens the file.
    std::ofstream(path, std::ios::trunc) << k.text;
    Result<Config> r = LoadConfig(path);
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_THAT(r.error().message(), testing::StartsWith(path + ": " + k.error)) << k.text;
  }
  Result<Config> missing = LoadConfig(dir.Path("none.conf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(errs::kNotExist));
}

TEST(MasterConfTest, AFailedSaveLeavesTheOldFile) {
  testkit::TempDir dir;
  Config c;
  c.path = dir.Path("master.conf");
  c.nodes = {{"a", "k", {}}};
  ASSERT_TRUE(SaveConfig(c).has_value());
  const std::string before = *files::Read(c.path);
  // Without write permission on the directory, no temporary file can be created beside
  // master.conf.
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  c.nodes.clear();
  const bool failed = !SaveConfig(c).has_value();
  // The mode is restored before any check, since the directory's contents cannot be removed
  // without write permission.
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  // Root is not bound by the permission bits, so its save may succeed and the old text is then
  // rightly replaced.
  if (geteuid() != 0) {
    EXPECT_TRUE(failed);
  }
  if (failed) {
    EXPECT_EQ(*files::Read(c.path), before);
  }
}

TEST(MasterConfTest, NewKeysAreFreshHex) {
  const std::string a = NewKey(), b = NewKey();
  EXPECT_THAT(a, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(a, b);
}

TEST(MasterConfTest, Authenticate) {
  const ipx::Addr v4 = *ipx::ParseAddr("192.0.2.9");
  // The low half is the ffff marker followed by c0 00 02 09, which is 192.0.2.9.
  const ipx::Addr mapped = ipx::Addr::V6(0, 0xffffc0000209ull);  // ::ffff:192.0.2.9
  const ipx::Addr other = *ipx::ParseAddr("198.51.100.1");
  const ipx::Addr v6 = *ipx::ParseAddr("2001:db8::5");
  // "bogus" stands before a good prefix to show that an unreadable entry is skipped without hiding
  // the next. The second "open" has its own key, which must not work.
  const std::vector<Node> nodes = {
      {"open", "s3cret", {}},
      {"net", "k", {"192.0.2.0/24"}},
      {"one", "k", {"192.0.2.9"}},
      {"v6", "k", {"bogus", "2001:db8::/64"}},
      {"mappednet", "k", {"::ffff:192.0.2.0/120"}},
      {"nokey", "", {}},
      {"open", "second", {}},
  };
  struct Case {
    std::string name, key;
    ipx::Addr client;
    std::string error;  // empty: accepted
  };
  // An unknown name, a wrong key and an empty stored key all give the same message, so the answer
  // does not tell which names exist. The address message appears only with a correct key.
  const Case cases[] = {
      {"open", "s3cret", other, ""},
      {"open", "s3creT", other, "neispravan čvor ili ključ"},
      {"open", "s3cret!", other, "neispravan čvor ili ključ"},
      // Only the first node of a name counts.
      {"open", "second", other, "neispravan čvor ili ključ"},
      {"nobody", "s3cret", other, "neispravan čvor ili ključ"},
      {"nokey", "", other, "neispravan čvor ili ključ"},
      {"net", "k", v4, ""},
      {"net", "k", mapped.Unmap(), ""},
      {"net", "k", other, "adresa nije dozvoljena za ovaj čvor"},
      {"one", "k", v4, ""},
      {"one", "k", mapped, ""},
      {"one", "k", other, "adresa nije dozvoljena za ovaj čvor"},
      {"v6", "k", v6, ""},
      {"v6", "k", v4, "adresa nije dozvoljena za ovaj čvor"},
      // A mapped prefix is the IPv4 prefix it holds.
      {"mappednet", "k", v4, ""},
      {"mappednet", "k", other, "adresa nije dozvoljena za ovaj čvor"},
      {"net", "k", ipx::Addr(), "adresa nije dozvoljena za ovaj čvor"},
  };
  for (const Case& c : cases) {
    Result<Node> r = Authenticate(nodes, c.name, c.key, c.client);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << " " << c.client.String() << ": " << r.error().message();
      EXPECT_EQ(r->name, c.name);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " " << c.client.String();
      EXPECT_EQ(r.error().message(), c.error) << c.name << " " << c.client.String();
    }
  }
}

TEST(MasterConfTest, GroupNetworks) {
  const std::vector<Node> nodes = {{"a", "k", {"192.0.2.77/24", "x"}}, {"b", "k", {"::ffff:198.51.100.7", "fe80::1%eth0"}}};
  const std::vector<ipx::Prefix> group = NodePrefixes(nodes);
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group[0].String(), "192.0.2.0/24");
  EXPECT_EQ(group[1].String(), "198.51.100.7/32");
  EXPECT_EQ(group[2].String(), "fe80::1/128");
  struct Case {
    std::string subject;
    bool overlaps;
  };
  const Case cases[] = {{"192.0.2.9/32", true},   {"192.0.0.0/16", true},       {"192.0.3.0/24", false},
                        {"198.51.100.7", true},   {"198.51.100.8/32", false},   {"fe80::/64", true},
                        {"not an address", false}, {"::ffff:192.0.2.9/128", true},
                        {"::ffff:192.0.2.0/120", true}, {"::ffff:198.51.100.6/127", true}, {"::ffff:192.0.3.0/120", false}};
  for (const Case& c : cases) EXPECT_EQ(OverlapsAny(c.subject, group), c.overlaps) << c.subject;
}

}  // namespace
}  // namespace kelbo::masterd

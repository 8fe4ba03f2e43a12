#include "webui/cert.h"

#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::webui {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void PutFile(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

std::vector<std::string> DnsNames(const CertPtr& c) {
  std::vector<std::string> out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c->leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       ASN1_STRING_length(g->d.dNSName));
  }
  GENERAL_NAMES_free(sans);
  return out;
}

// A generated-looking pair in dir that ends in `days` days.
void PlantPair(const std::string& dir, int days) {
  auto p = tlscert::MakeSelfSigned({.common_name = "star", .days = days, .random_serial = true});
  ASSERT_TRUE(p);
  PutFile(dir + "/web.key", tlscert::KeyPem(**p));
  PutFile(dir + "/web.crt", tlscert::CertPem(**p));
}

TEST(Cert, GeneratedKeyIsPrivateFromItsFirstByte) {
  testkit::TempDir dir("webui");
  const std::string state = dir.Path("state");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  PutFile(state + "/web.key", "stari, svima čitljiv\n");
  ASSERT_EQ(chmod((state + "/web.key").c_str(), 0644), 0);
  auto c = LoadCertificate("", "", state);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Mode(state + "/web.key"), 0600u);
  EXPECT_EQ(Mode(state + "/web.crt"), 0644u);
  std::ifstream in(state + "/web.key");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "-----BEGIN EC PRIVATE KEY-----");
  EXPECT_TRUE(EVP_PKEY_is_a((*c)->key, "EC"));

  // A missing directory is made 0700.
  ASSERT_TRUE(GenerateSelfSigned(dir.Path("novo/web.crt"), dir.Path("novo/web.key"), "srv1.primer.rs"));
  EXPECT_EQ(Mode(dir.Path("novo")), 0700u);
}

TEST(Cert, NamesWithAndWithoutHost) {
  testkit::TempDir dir("webui");
  struct Row {
    std::string host;
    std::vector<std::string> dns;
  } rows[] = {{"srv1.primer.rs", {"localhost", "srv1.primer.rs"}}, {"", {"localhost"}}};
  for (const Row& r : rows) {
    ASSERT_TRUE(GenerateSelfSigned(dir.Path("web.crt"), dir.Path("web.key"), r.host));
    auto c = LoadPinnedCertificate("", "", dir.path());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(DnsNames(*c), r.dns);
    auto info = CertInfo(*c);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->common_name, r.host);
    EXPECT_TRUE(info->self_signed);
    const auto left = info->expires - std::chrono::system_clock::now();
    EXPECT_GT(left, std::chrono::hours(24 * 396));
    EXPECT_LE(left, std::chrono::hours(24 * 397));
    const std::string fp = Fingerprint(*c);
    EXPECT_EQ(fp.size(), 95u);
    EXPECT_EQ(Fingerprint(*c), fp);
  }
  EXPECT_EQ(Fingerprint(nullptr), "");
  auto none = CertInfo(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nema sertifikata");
}

TEST(Cert, RenewalOfTheGeneratedPair) {
  struct Row {
    int days;
    bool pinned;
    bool renewed;
  } rows[] = {{31, false, false}, {29, false, true}, {10, true, false}, {10, false, true}, {-1, true, false}};
  for (const Row& r : rows) {
    testkit::TempDir dir("webui");
    PlantPair(dir.path(), r.days);
    auto before = LoadPinnedCertificate("", "", dir.path());
    ASSERT_TRUE(before);
    auto after = r.pinned ? LoadPinnedCertificate("", "", dir.path()) : LoadCertificate("", "", dir.path());
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(Fingerprint(*after) != Fingerprint(*before), r.renewed) << r.days << " pinned " << r.pinned;
    if (r.renewed) {
      EXPECT_NE(EVP_PKEY_eq((*after)->key, (*before)->key), 1);
      // What was written is what is served next.
      EXPECT_EQ(Fingerprint(*LoadPinnedCertificate("", "", dir.path())), Fingerprint(*after));
    }
  }
}

TEST(Cert, MissingKeyMakesANewPair) {
  testkit::TempDir dir("webui");
  PlantPair(dir.path(), 200);
  const std::string old = Fingerprint(*LoadCertificate("", "", dir.path()));
  ASSERT_EQ(unlink(dir.Path("web.key").c_str()), 0);
  auto c = LoadCertificate("", "", dir.path());
  ASSERT_TRUE(c);
  EXPECT_NE(Fingerprint(*c), old);
}

// An existing web.key that does not load is never replaced without a word:
// the caller is told (and the fingerprint changes), the old key is kept
// aside. A missing key or a planned renewal is no alert.
TEST(Cert, ReplacedKeyIsToldAndKeptAside) {
  static constexpr auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    bool told;
  } rows[] = {
      {"cut key",
       [](const std::string& dir) {
         const std::string key = slurp(dir + "/web.key");
         PutFile(dir + "/web.key", key.substr(0, key.size() / 2));
       },
       true},
      {"key of another pair",
       [](const std::string& dir) {
         auto other = tlscert::MakeSelfSigned({.common_name = "drugi", .days = 200, .random_serial = true});
         PutFile(dir + "/web.key", tlscert::KeyPem(**other));
       },
       true},
      {"certificate gone", [](const std::string& dir) { unlink((dir + "/web.crt").c_str()); }, true},
      {"key gone", [](const std::string& dir) { unlink((dir + "/web.key").c_str()); }, false},
      {"renewal", [](const std::string& dir) { PlantPair(dir, 10); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::TempDir dir("webui");
    PlantPair(dir.path(), 200);
    const std::string old_fp = Fingerprint(*LoadCertificate("", "", dir.path()));
    r.damage(dir.path());
    std::string old_key;
    if (access(dir.Path("web.key").c_str(), F_OK) == 0) old_key = slurp(dir.Path("web.key"));
    std::string replaced;
    auto c = LoadCertificate("", "", dir.path(), &replaced);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_NE(Fingerprint(*c), old_fp);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("web.key.bad-", 0) == 0) aside.push_back(e.path().string());
    }
    if (!r.told) {
      EXPECT_EQ(replaced, "");
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), old_key);
    EXPECT_EQ(Mode(aside[0]), 0600u);
    EXPECT_EQ(replaced.rfind(dir.Path("web.key") + " se nije učitao (", 0), 0u) << replaced;
    EXPECT_NE(replaced.find("stari ključ je sačuvan kao " + aside[0]), std::string::npos) << replaced;
  }
}

TEST(Cert, ConfiguredPairIsUsedAsItIs) {
  testkit::TempDir dir("webui");
  auto expired = tlscert::MakeSelfSigned({.common_name = "primer.rs", .days = -1});
  ASSERT_TRUE(expired);
  const std::string key = tlscert::KeyPem(**expired), cert = tlscert::CertPem(**expired);
  PutFile(dir.Path("both.pem"), cert + key);
  PutFile(dir.Path("c.pem"), cert);
  PutFile(dir.Path("k.pem"), key);
  const std::string want = tlscert::Fingerprint(expired->get());
  for (auto [c, k] : {std::pair{"both.pem", ""}, std::pair{"c.pem", "k.pem"}}) {
    auto got = LoadCertificate(dir.Path(c), k[0] ? dir.Path(k) : "", dir.Path("state"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Fingerprint(*got), want);
  }
  struct stat st {};
  EXPECT_NE(stat(dir.Path("state").c_str(), &st), 0);  // nothing generated

  auto missing = LoadCertificate(dir.Path("nema.pem"), "", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errs::kNotExist));
  auto only = LoadCertificate(dir.Path("c.pem"), "", dir.path());
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message(), dir.Path("c.pem") + ": privatni ključ se ne može pročitati");
}

}  // namespace
}  // namespace kelbo::webui

#include "challenge/certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::challenge {
namespace {

constexpr long kDay = 24 * 3600;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string EncryptedKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "tajna";
  PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), pass, 5, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A certificate signed by its own key, told apart by its serial number.
// Validity ends `ends` seconds after `base` (negative: already over).
struct CertSpec {
  long serial;
  std::vector<std::string> dns;
  std::string cn;
  long ends = 30 * kDay;
  time_t base = 0;
};

std::string CertPem(const CertSpec& spec, EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  time_t base = spec.base != 0 ? spec.base : time(nullptr);
  X509_time_adj(X509_getm_notBefore(x), -400 * kDay, &base);
  X509_time_adj(X509_getm_notAfter(x), spec.ends, &base);
  X509_NAME* name = X509_get_subject_name(x);
  if (!spec.cn.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!spec.dns.empty()) {
    std::string san;
    for (const std::string& d : spec.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return out;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A file holding the key and the certificate, as cPanel writes them.
void WriteCombined(const std::string& path, const CertSpec& spec) {
  Key key = NewKey();
  Write(path, KeyPem(key.get()) + CertPem(spec, key.get()));
}

long Serial(const std::shared_ptr<const CertPair>& p) {
  if (!p || p->leaf == nullptr) return -1;
  return ASN1_INTEGER_get(X509_get0_serialNumber(p->leaf));
}

class CertStoreTest : public ::testing::Test {
 protected:
  // The certificate a name gets: its serial, or 0 for the fallback.
  long Served(std::string_view name) {
    auto p = store.Get(name);
    EXPECT_TRUE(p != nullptr) << name;
    if (p == nullptr) return -1;
    return p == fallback ? 0 : Serial(p);
  }

  testkit::TempDir dir{"certs"};
  CertStore store;
  const std::shared_ptr<const CertPair> fallback = store.Get("");
};

TEST_F(CertStoreTest, FallbackIsSelfSignedP256) {
  ASSERT_TRUE(fallback != nullptr);
  X509* x = fallback->leaf;
  ASSERT_TRUE(x != nullptr && fallback->key != nullptr);
  EXPECT_EQ(X509_check_private_key(x, fallback->key), 1);
  EXPECT_EQ(X509_verify(x, fallback->key), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(fallback->key, "EC"));
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(fallback->key, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  EXPECT_STREQ(buf, "/O=kelbo/CN=kelbo");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  time_t now = time(nullptr);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_EQ(days * kDay + secs, 365 * kDay + 3600);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &now), 0);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  // The serial is the time of making in nanoseconds.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_GT(BN_num_bits(bn), 60);
  BN_free(bn);
  // Every store makes its own.
  CertStore other;
  EXPECT_NE(X509_cmp(other.Get("")->leaf, x), 0);
}

TEST_F(CertStoreTest, Lookup) {
  WriteCombined(dir.Path("site.pem"), {1, {"primer.rs", "*.primer.rs"}, "ignored.rs"});
  WriteCombined(dir.Path("cn.pem"), {2, {}, "Samo-CN.rs."});
  EXPECT_EQ(store.Scan({dir.Path("*.pem")}), 2);
  EXPECT_EQ(store.files(), 2);
  struct Row {
    std::string name;
    long want;
  } rows[] = {
      {"primer.rs", 1},
      {"PRIMER.RS.", 1},
      {"www.primer.rs", 1},
      {"WWW.Primer.rs.", 1},
      {"a.b.primer.rs", 0},  // one level only
      {"primer.rs..", 0},    // only one trailing dot goes
      {"xprimer.rs", 0},
      {".primer.rs", 0},
      {"*.primer.rs", 1},
      {"samo-cn.rs", 2},     // the common name when there are no DNS names
      {"ignored.rs", 0},     // but not beside them
      {"", 0},
      {".", 0},
      {"drugi.rs", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(Served(r.name), r.want) << "\"" << r.name << "\"";
}

// For one name, the certificate valid longest wins whichever file comes
// first; at equal ends the one found first.
TEST_F(CertStoreTest, LongestValidityWins) {
  const time_t base = time(nullptr);
  Key key = NewKey();
  ::mkdir(dir.Path("a").c_str(), 0700);
  ::mkdir(dir.Path("b").c_str(), 0700);
  struct Row {
    long ends_a, ends_b;
    bool a_first;
    long want;
  } rows[] = {
      {10 * kDay, 20 * kDay, true, 2},
      {10 * kDay, 20 * kDay, false, 2},
      {20 * kDay, 10 * kDay, true, 1},
      {20 * kDay, 10 * kDay, false, 1},
      {10 * kDay, 10 * kDay, true, 1},
      {10 * kDay, 10 * kDay, false, 2},
  };
  for (const Row& r : rows) {
    Write(dir.Path("a/cert.pem"), KeyPem(key.get()) + CertPem({1, {"primer.rs"}, "", r.ends_a, base}, key.get()));
    Write(dir.Path("b/cert.pem"), KeyPem(key.get()) + CertPem({2, {"primer.rs"}, "", r.ends_b, base}, key.get()));
    const std::string a = dir.Path("a/*.pem"), b = dir.Path("b/*.pem");
    EXPECT_EQ(store.Scan(r.a_first ? std::vector{a, b} : std::vector{b, a}), 2);
    EXPECT_EQ(Served("primer.rs"), r.want) << r.ends_a << " " << r.ends_b << " a first " << r.a_first;
  }
}

TEST_F(CertStoreTest, ExpiredNotCounted) {
  WriteCombined(dir.Path("old.pem"), {1, {"staro.rs"}, "", -60});
  WriteCombined(dir.Path("new.pem"), {2, {"novo.rs"}, ""});
  Write(dir.Path("junk.pem"), "nije sertifikat\n");
  EXPECT_EQ(store.Scan({dir.Path("*.pem")}), 1);
  EXPECT_EQ(store.files(), 1);
  EXPECT_EQ(Served("staro.rs"), 0);
  EXPECT_EQ(Served("novo.rs"), 2);
}

// Patterns that match nothing, hostile files in the matched places: the
// scan neither hangs on a FIFO nor reads a huge file, and counts neither.
TEST_F(CertStoreTest, ScanSkipsWhatIsNoCertificateFile) {
  WriteCombined(dir.Path("ok.pem"), {1, {"primer.rs"}, ""});
  ASSERT_EQ(::mkfifo(dir.Path("fifo.pem").c_str(), 0600), 0);
  ::mkdir(dir.Path("dir.pem").c_str(), 0700);
  {
    Key key = NewKey();
    std::string big = CertPem({2, {"veliki.rs"}, ""}, key.get()) + KeyPem(key.get());
    big += std::string(2 << 20, '\n');
    Write(dir.Path("big.pem"), big);
  }
  EXPECT_EQ(store.Scan({dir.Path("*.pem"), "[", "", dir.Path("nema/*.pem")}), 1);
  EXPECT_EQ(Served("primer.rs"), 1);
  EXPECT_EQ(Served("veliki.rs"), 0);
  EXPECT_EQ(store.Scan({}), 0);
  EXPECT_EQ(Served("primer.rs"), 0);
}

// Where the key is looked for beside a certificate file without one; a
// key that cannot be found or does not fit gives the fallback at every
// handshake, and each tries again (the fixed file is then served). A FIFO
// or an encrypted key in a key's place neither hangs nor prompts.
TEST_F(CertStoreTest, KeyLocations) {
  enum Kind { kRight, kWrong, kFifo, kEncrypted };
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, Kind>> keys;
    bool served;
  } rows[] = {
      {"site.key", {{"site.key", kRight}}, true},
      {"only privkey.pem", {{"privkey.pem", kRight}}, true},
      {"only key.pem", {{"key.pem", kRight}}, true},
      {"wrong site.key, right privkey.pem", {{"site.key", kWrong}, {"privkey.pem", kRight}}, true},
      {"wrong site.key, right key.pem", {{"site.key", kWrong}, {"key.pem", kRight}}, true},
      {"FIFO site.key, right privkey.pem", {{"site.key", kFifo}, {"privkey.pem", kRight}}, true},
      {"no key", {}, false},
      {"wrong key only", {{"site.key", kWrong}, {"privkey.pem", kWrong}}, false},
      {"encrypted key only", {{"privkey.pem", kEncrypted}}, false},
      {"key named for another extension", {{"site.crt.key", kRight}}, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string sub = dir.Path(std::to_string(n++));
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    Key key = NewKey(), other = NewKey();
    Write(sub + "/site.crt", CertPem({7, {"primer.rs"}, ""}, key.get()));
    for (const auto& [name, kind] : r.keys) {
      const std::string path = sub + "/" + name;
      switch (kind) {
        case kRight: Write(path, KeyPem(key.get())); break;
        case kWrong: Write(path, KeyPem(other.get())); break;
        case kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case kEncrypted: Write(path, EncryptedKeyPem(key.get())); break;
      }
    }
    ASSERT_EQ(store.Scan({sub + "/*.crt"}), 1);
    EXPECT_EQ(Served("primer.rs"), r.served ? 7 : 0);
    if (r.served) continue;
    EXPECT_EQ(Served("primer.rs"), 0);
    Write(sub + "/site.key", KeyPem(key.get()));
    EXPECT_EQ(Served("primer.rs"), 7);
  }
}

// A file holding an encrypted key with the certificate: no pair, no prompt.
TEST_F(CertStoreTest, EncryptedKeyInTheSameFile) {
  Key key = NewKey();
  Write(dir.Path("site.pem"), EncryptedKeyPem(key.get()) + CertPem({1, {"primer.rs"}, ""}, key.get()));
  ASSERT_EQ(store.Scan({dir.Path("site.pem")}), 1);
  EXPECT_EQ(Served("primer.rs"), 0);
}

// The chain after the leaf is kept for the handshake, in order.
TEST_F(CertStoreTest, ChainKept) {
  Key key = NewKey(), ca1 = NewKey(), ca2 = NewKey();
  Write(dir.Path("full.pem"), KeyPem(key.get()) + CertPem({1, {"primer.rs"}, ""}, key.get()) +
                                  CertPem({2, {}, "CA1"}, ca1.get()) + CertPem({3, {}, "CA2"}, ca2.get()));
  ASSERT_EQ(store.Scan({dir.Path("full.pem")}), 1);
  auto p = store.Get("primer.rs");
  ASSERT_EQ(Serial(p), 1);
  ASSERT_TRUE(p->chain != nullptr);
  ASSERT_EQ(sk_X509_num(p->chain), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(sk_X509_value(p->chain, 0))), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(sk_X509_value(p->chain, 1))), 3);
  // The CA certificates are not indexed: only the first one of a file.
  EXPECT_EQ(Served("ca1"), 0);
}

// Loaded pairs are cached until the next scan, which serves a file that
// was replaced on disk in its new form.
TEST_F(CertStoreTest, RescanServesReplacedFile) {
  WriteCombined(dir.Path("site.pem"), {1, {"primer.rs"}, ""});
  ASSERT_EQ(store.Scan({dir.Path("*.pem")}), 1);
  auto first = store.Get("primer.rs");
  EXPECT_EQ(Serial(first), 1);
  WriteCombined(dir.Path("site.pem"), {2, {"primer.rs"}, ""});
  EXPECT_EQ(store.Get("primer.rs"), first);
  ASSERT_EQ(store.Scan({dir.Path("*.pem")}), 1);
  EXPECT_EQ(Served("primer.rs"), 2);
}

// Handshakes look up and load while scans swap the index.
TEST_F(CertStoreTest, ConcurrentGetAndScan) {
  WriteCombined(dir.Path("a.pem"), {1, {"a.rs"}, ""});
  WriteCombined(dir.Path("b.pem"), {2, {"*.b.rs"}, ""});
  std::vector<std::string> globs = {dir.Path("*.pem")};
  ASSERT_EQ(store.Scan(globs), 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const long a = Serial(store.Get("a.rs")), b = Serial(store.Get("x.b.rs"));
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 2);
      }
    });
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(store.Scan(globs), 2);
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace kelbo::challenge

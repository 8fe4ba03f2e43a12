#include "tlscert/tlscert.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace kelbo::tlscert {
namespace {

std::vector<std::string> AltNames(X509* x) {
  std::vector<std::string> out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    const ASN1_STRING* s = g->type == GEN_DNS ? g->d.dNSName : g->d.iPAddress;
    std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    if (g->type == GEN_IPADD) v = "ip:" + std::to_string(v.size()) + ":" + std::to_string(uint8_t(v.back()));
    out.push_back(v);
  }
  GENERAL_NAMES_free(sans);
  return out;
}

TEST(SelfSigned, NamesSerialAndPemRoundTrip) {
  auto p = MakeSelfSigned({.common_name = "srv1.primer.rs",
                           .dns = {"localhost", "srv1.primer.rs"},
                           .ips = {ipx::Addr::V4(0x7f000001), ipx::Addr::V6(0x20010db800000000ull, 7)},
                           .days = 397,
                           .random_serial = true});
  ASSERT_TRUE(p) << p.error().message();
  X509* x = (*p)->leaf;
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  EXPECT_STREQ(buf, "/O=kelbo/CN=srv1.primer.rs");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(AltNames(x), (std::vector<std::string>{"localhost", "srv1.primer.rs", "ip:4:1", "ip:16:7"}));
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_EQ(days * 86400 + secs, 397 * 86400 + 3600);
  EXPECT_EQ(X509_check_ca(x), 0);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(bn), 120);
  BN_free(bn);

  const std::string key = KeyPem(**p), cert = CertPem(**p);
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  auto back = BuildPair("c.pem", cert, "k.pem", key);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Fingerprint(back->get()), Fingerprint(p->get()));
  EXPECT_EQ(Fingerprint(p->get()).size(), 95u);
  EXPECT_EQ(Fingerprint(nullptr), "");

  // Another key does not fit this certificate; both in one text do.
  auto other = MakeSelfSigned({});
  ASSERT_TRUE(other);
  auto mismatch = BuildPair("c.pem", cert, "k.pem", KeyPem(**other));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "k.pem: ključ ne odgovara sertifikatu c.pem");
  EXPECT_TRUE(BuildPair("both.pem", key + cert, "both.pem", key + cert));
  auto none = BuildPair("c.pem", key, "k.pem", key);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "c.pem: fajl ne sadrži sertifikat");
}

TEST(SelfSigned, WithoutNamesHasNoAltNames) {
  auto p = MakeSelfSigned({.common_name = "", .organization = "kelbo"});
  ASSERT_TRUE(p);
  EXPECT_EQ(X509_get_ext_by_NID((*p)->leaf, NID_subject_alt_name, -1), -1);
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name((*p)->leaf), buf, sizeof buf);
  EXPECT_STREQ(buf, "/O=kelbo");
}

}  // namespace
}  // namespace kelbo::tlscert

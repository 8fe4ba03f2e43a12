#include "tlscert/tlscert.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace kelbo::tlscert {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

X509* ParseDer(const unsigned char* der, long len) {
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, len);
  if (x == nullptr) ERR_clear_error();
  return x;
}

// Encrypted keys are not ours to unlock; without this OpenSSL would ask
// on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  const bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The subject alternative names: DNS names as given, addresses as their
// bytes (IPv4 4, IPv6 16).
bool AddNames(X509* x, const SelfSignedSpec& spec) {
  if (spec.dns.empty() && spec.ips.empty()) return true;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  bool ok = names != nullptr;
  for (const std::string& d : spec.dns) {
    if (!ok) break;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ok = g != nullptr && s != nullptr && ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      ok = sk_GENERAL_NAME_push(names, g) > 0;
      if (!ok) GENERAL_NAME_free(g);
    } else {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
    }
  }
  for (const ipx::Addr& a : spec.ips) {
    if (!ok) break;
    unsigned char b[16];
    int len = 0;
    if (a.is4()) {
      const uint32_t v = a.v4();
      for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
      len = 4;
    } else {
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(a.hi() >> (56 - 8 * i));
      for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(a.lo() >> (56 - 8 * i));
      len = 16;
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ok = g != nullptr && s != nullptr && ASN1_OCTET_STRING_set(s, b, len) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      ok = sk_GENERAL_NAME_push(names, g) > 0;
      if (!ok) GENERAL_NAME_free(g);
    } else {
      ASN1_OCTET_STRING_free(s);
      GENERAL_NAME_free(g);
    }
  }
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

bool SetSerial(X509* x, bool random, int64_t ns) {
  if (!random) return ASN1_INTEGER_set_int64(X509_get_serialNumber(x), ns) == 1;
  BIGNUM* bn = BN_new();
  bool ok = bn != nullptr && BN_rand(bn, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

}  // namespace

Pair::~Pair() {
  X509_free(leaf);
  if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

Result<std::shared_ptr<const Pair>> BuildPair(const std::string& certPath, std::string_view certPem,
                                             const std::string& keyPath, std::string_view keyPem) {
  auto pair = std::make_shared<Pair>();
  bool bad = false;
  BioPtr certs = MemBio(certPem);
  for (;;) {
    if (!certs) break;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(certs.get(), &name, &header, &data, &len) != 1) break;
    X509* x = std::string_view(name) == "CERTIFICATE" ? ParseDer(data, len) : nullptr;
    const bool cert = std::string_view(name) == "CERTIFICATE";
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) continue;  // other blocks (the key) are skipped
    if (x == nullptr) {
      bad = true;
      break;
    }
    if (pair->leaf == nullptr) {
      pair->leaf = x;
      continue;
    }
    if (pair->chain == nullptr) pair->chain = sk_X509_new_null();
    if (pair->chain == nullptr || sk_X509_push(pair->chain, x) == 0) {
      X509_free(x);
      bad = true;
      break;
    }
  }
  ERR_clear_error();  // the end of the input is reported as an error
  if (bad) return Fail(errs::Errorf("{}: sertifikat se ne može pročitati", certPath));
  if (pair->leaf == nullptr) return Fail(errs::Errorf("{}: fajl ne sadrži sertifikat", certPath));
  BioPtr bio = MemBio(keyPem);
  if (bio) pair->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
  ERR_clear_error();
  if (pair->key == nullptr) return Fail(errs::Errorf("{}: privatni ključ se ne može pročitati", keyPath));
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    return Fail(errs::Errorf("{}: ključ ne odgovara sertifikatu {}", keyPath, certPath));
  }
  return std::shared_ptr<const Pair>(std::move(pair));
}

Result<std::shared_ptr<const Pair>> MakeSelfSigned(const SelfSignedSpec& spec) {
  auto pair = std::make_shared<Pair>();
  pair->key = EVP_EC_gen("P-256");
  pair->leaf = X509_new();
  bool ok = pair->key != nullptr && pair->leaf != nullptr;
  X509* x = pair->leaf;
  if (ok) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // One moment for both ends: two clock reads may fall in two seconds.
    time_t made = static_cast<time_t>(ns / 1'000'000'000);
    X509_NAME* name = X509_get_subject_name(x);
    auto add = [&](int nid, const std::string& v) {
      return v.empty() || X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                                     reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0) == 1;
    };
    ok = X509_set_version(x, X509_VERSION_3) == 1 && SetSerial(x, spec.random_serial, ns) &&
         X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &made) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(x), spec.days, 0, &made) != nullptr &&
         add(NID_organizationName, spec.organization) && add(NID_commonName, spec.common_name) &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, pair->key) == 1;
  }
  ok = ok && AddExt(x, NID_key_usage, "critical,digitalSignature") && AddExt(x, NID_ext_key_usage, "serverAuth") &&
       AddNames(x, spec);
  ok = ok && X509_sign(x, pair->key, EVP_sha256()) > 0;
  ERR_clear_error();
  if (!ok) return Fail(Error("self-signed sertifikat nije napravljen"));
  return std::shared_ptr<const Pair>(std::move(pair));
}

std::string KeyPem(const Pair& p) {
  if (p.key == nullptr) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), p.key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return BioText(b.get());
}

std::string CertPem(const Pair& p) {
  if (p.leaf == nullptr) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), p.leaf) != 1) {
    ERR_clear_error();
    return {};
  }
  return BioText(b.get());
}

std::string Fingerprint(const Pair* p) {
  if (p == nullptr || p->leaf == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(p->leaf, EVP_sha256(), md, &n) != 1) {
    ERR_clear_error();
    return {};
  }
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

int UsePair(SSL* ssl, const std::shared_ptr<const Pair>& p) {
  if (p == nullptr || p->leaf == nullptr || p->key == nullptr) return 0;
  return SSL_use_cert_and_key(ssl, p->leaf, p->key, p->chain, 1) == 1 ? 1 : 0;
}

void ServerProtocols(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
}

void Slot::Install(SSL_CTX* ctx) {
  ServerProtocols(ctx);
  SSL_CTX_set_cert_cb(ctx, &Slot::Callback, this);
}

int Slot::Callback(SSL* ssl, void* arg) { return UsePair(ssl, static_cast<Slot*>(arg)->Get()); }

}  // namespace kelbo::tlscert

// Certificates for the program's TLS servers (the challenge server, the
// control panel, the master): a certificate with its chain and key ready
// for a handshake, built from PEM texts or made self-signed (ECDSA P-256),
// their PEM forms, and a slot that hands the current pair to every new
// handshake while another thread swaps it.
//
// Thread safety: a Pair is immutable once built and shared freely; a Slot
// may be read by any number of handshakes while Set swaps it.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::tlscert {

// One certificate with its chain and private key.
struct Pair {
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair();

  X509* leaf = nullptr;             // owned
  STACK_OF(X509)* chain = nullptr;  // owned; the certificates after the leaf, may be null
  EVP_PKEY* key = nullptr;          // owned
};

// The certificates of certPem (leaf first) with the key of keyPem, when
// they all parse and the key belongs to the leaf. The paths only name the
// texts in the errors ("<cert>: sertifikat se ne može pročitati",
// "<cert>: fajl ne sadrži sertifikat", "<key>: privatni ključ se ne može
// pročitati", "<key>: ključ ne odgovara sertifikatu <cert>"). Encrypted
// keys are refused, never asked for on the terminal.
[[nodiscard]] Result<std::shared_ptr<const Pair>> BuildPair(const std::string& certPath, std::string_view certPem,
                                                           const std::string& keyPath, std::string_view keyPem);

// What a self-signed certificate says of itself.
struct SelfSignedSpec {
  std::string common_name;             // left out when empty
  std::string organization = "kelbo";  // left out when empty
  std::vector<std::string> dns;        // subject alternative names; none: no such extension
  std::vector<ipx::Addr> ips;          // IPv4 as 4 bytes, IPv6 as 16
  int days = 365;                      // valid from one hour before making to `days` after it
  // The serial: a random number below 2^120 when true, else the moment of
  // making in nanoseconds.
  bool random_serial = false;
};

// A fresh ECDSA P-256 key and a certificate for it signed with itself: key
// usage digital signature, extended key usage server authentication, no
// authority. Fails only when OpenSSL does ("self-signed sertifikat nije
// napravljen").
[[nodiscard]] Result<std::shared_ptr<const Pair>> MakeSelfSigned(const SelfSignedSpec& spec);

// The key as one PEM block "EC PRIVATE KEY" (SEC 1) for an EC key, else
// the traditional block of its type; empty on failure.
std::string KeyPem(const Pair& p);
// The leaf as one PEM block "CERTIFICATE"; empty on failure.
std::string CertPem(const Pair& p);

// SHA-256 of the leaf's DER, as 32 upper-case hex pairs joined by ":";
// empty without a leaf.
std::string Fingerprint(const Pair* p);

// The pair every new handshake of a context presents; Set swaps it for the
// handshakes that follow, open connections keep theirs.
class Slot {
 public:
  explicit Slot(std::shared_ptr<const Pair> p = nullptr) : pair_(std::move(p)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void Set(std::shared_ptr<const Pair> p) { pair_.store(std::move(p)); }
  std::shared_ptr<const Pair> Get() const { return pair_.load(); }

  // Makes ctx serve TLS 1.2 and later with the slot's pair. The slot must
  // outlive ctx's handshakes.
  void Install(SSL_CTX* ctx);

 private:
  static int Callback(SSL* ssl, void* arg);
  std::atomic<std::shared_ptr<const Pair>> pair_;
};

// A server context's protocols: TLS 1.2 and later; in TLS 1.2 only the
// forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305), no
// CBC and no SHA-1 (TLS 1.3 has nothing else).
void ServerProtocols(SSL_CTX* ctx);

// Hands a pair to one handshake (for a context's certificate callback):
// 1 when it is used, 0 when there is none.
int UsePair(SSL* ssl, const std::shared_ptr<const Pair>& p);

}  // namespace kelbo::tlscert

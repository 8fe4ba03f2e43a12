// CertStore: the certificates the challenge server answers TLS handshakes
// with, chosen by the server name the client sends.
//
// Scan indexes the files that the configured patterns match (by name, the
// certificate valid longest winning, one-level wildcards); Get loads a
// certificate with its key the first time a name needs it and falls back to
// a self-signed ECDSA P-256 certificate made when the store is built (kept
// in memory only).
//
// Thread safety: Get may be called from any number of handshakes at once,
// concurrently with Scan; the index and cache sit behind a read-write lock
// and files are read outside it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelbo::challenge {

// One certificate with its chain and private key, ready for a handshake.
// Immutable once built; shared between handshakes and the cache.
struct CertPair {
  CertPair() = default;
  CertPair(const CertPair&) = delete;
  CertPair& operator=(const CertPair&) = delete;
  ~CertPair();

  X509* leaf = nullptr;             // owned
  STACK_OF(X509)* chain = nullptr;  // owned; the certificates after the leaf, may be null
  EVP_PKEY* key = nullptr;          // owned
};

class CertStore {
 public:
  // Makes the self-signed fallback; a failure leaves the store without one
  // (Get then returns null for names nothing covers).
  CertStore();
  ~CertStore();
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  // Rebuilds the index from the patterns, in their order, and empties the
  // cache. Returns the number of usable certificate files.
  int Scan(const std::vector<std::string>& globs);

  // The certificate for a client's server name (empty when none was sent).
  // Never fails: a name nothing covers, or a file whose key cannot be
  // loaded, gets the fallback. Null only when there is no fallback.
  std::shared_ptr<const CertPair> Get(std::string_view server_name);

  // Files counted by the last Scan.
  int files() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::challenge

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

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tlscert/tlscert.h"

namespace kelbo::challenge {

// One certificate with its chain and private key, ready for a handshake.
using CertPair = tlscert::Pair;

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

/*
 * Frees the OpenSSL objects a CertPair owns and gives each CertStore an Impl with no state.
 */
#include "challenge/certs.h"

namespace kelbo::challenge {

CertPair::~CertPair() {
  X509_free(leaf);
  if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

struct CertStore::Impl {};

CertStore::CertStore() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs Impl complete to delete it.
CertStore::~CertStore() = default;
int CertStore::Scan(const std::vector<std::string>&) { return 0; }
std::shared_ptr<const CertPair> CertStore::Get(std::string_view) { return nullptr; }
int CertStore::files() const { return 0; }

}  // namespace kelbo::challenge

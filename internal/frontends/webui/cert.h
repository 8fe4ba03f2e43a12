// The panel's certificate: the pair the operator configures
// (web.tls_cert, web.tls_key), else a self-signed one the program keeps in
// state_dir as web.crt and web.key and renews 30 days before it expires.
// The master reuses the same pair, never renewed, so that the fingerprint
// its nodes pinned stays valid.
//
// Thread safety: the functions take no lock; the daemon calls them from its
// one thread, the commands from theirs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errs/error.h"
#include "tlscert/tlscert.h"

namespace kelbo::webui {

using CertPtr = std::shared_ptr<const tlscert::Pair>;

// With certFile set: that pair as it is (keyFile empty: the key in the
// certificate file too), never checked for expiry. Without: the pair
// web.crt/web.key of stateDir, made anew when it is missing, broken or
// ends within 30 days. A web.key that exists but does not load with its
// certificate is copied to "web.key.bad-<time>" before the new pair
// replaces it, and *replaced (when given) is set to the operator's
// sentence (msg::kKljucNapravljenIznova), for the caller to log as an
// error and show: the fingerprint changed.
[[nodiscard]] Result<CertPtr> LoadCertificate(const std::string& certFile, const std::string& keyFile,
                                              const std::string& stateDir, std::string* replaced = nullptr);

// As LoadCertificate, except that a generated pair that loads is kept
// whatever its expiry.
[[nodiscard]] Result<CertPtr> LoadPinnedCertificate(const std::string& certFile, const std::string& keyFile,
                                                    const std::string& stateDir, std::string* replaced = nullptr);

// Makes a new ECDSA P-256 pair for this machine (common name and DNS name
// the host name, DNS name "localhost", every local address; 397 days) and
// writes the key (0600), then the certificate (0644), each replaced whole
// (files::WriteAtomic: a kill leaves the old file or the new one). The directory of
// certPath is made 0700 when missing. host: none reads the machine's name;
// an empty one leaves it out.
[[nodiscard]] Result<void> GenerateSelfSigned(const std::string& certPath, const std::string& keyPath,
                                              std::optional<std::string> host = std::nullopt);

// The SHA-256 fingerprint of the leaf, "AB:CD:…" (95 characters); empty
// without a certificate.
std::string Fingerprint(const CertPtr& cert);

struct CertSummary {
  std::string common_name;
  std::chrono::system_clock::time_point expires;
  bool self_signed = false;  // issuer's name equals the subject's
};
// "nema sertifikata" without one.
[[nodiscard]] Result<CertSummary> CertInfo(const CertPtr& cert);

}  // namespace kelbo::webui

/*
 * Loads the TLS certificate and key, from configured files or from a self-signed pair kept in the
 * state directory, and describes the result. LoadCertificate creates or renews the state pair when
 * it is unusable or near its end, then reads it back from disk, so a fresh pair takes the same
 * path as an old one. LoadPinnedCertificate tries the pair on disk first, whatever its expiry, and
 * otherwise hands over to LoadCertificate.
 */
#include "webui/cert.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "files/files.h"
#include "ipx/set.h"
#include "msg/msg.h"

namespace kelbo::webui {
namespace {

// Generated pairs last 397 days, so with 30 days kept in reserve one is replaced after about 367.
constexpr std::chrono::hours kRenewBefore{24 * 30};

// ASN1_TIME_to_tm yields UTC, hence timegm and not mktime, which would apply the local zone. A
// failed parse clears OpenSSL's per-thread error queue, so that a later call on this thread does
// not pick up the stale entry.
std::optional<std::chrono::system_clock::time_point> NotAfter(const tlscert::Pair& p) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(p.leaf), &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<CertPtr> LoadPair(const std::string& certPath, const std::string& keyPath) {
  auto cert = files::Read(certPath);
  if (!cert) return Fail(cert.error());
  std::string key;
  // Without a key path the certificate file must hold both PEM parts; its text is copied because
  // BuildPair still needs it as the certificate.
  if (keyPath.empty()) {
    key = *cert;
  } else {
    auto k = files::Read(keyPath);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  }
  return tlscert::BuildPair(certPath, *cert, keyPath.empty() ? certPath : keyPath, key);
}

// Writes the file in place with exactly mode, from its first byte: created
// with it, and an existing file narrowed before anything is written.
Result<void> WriteInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink, so a link's target
  // is never truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(errs::SysError("open", path, errno));
  auto fail = [&](const char* op) -> Result<void> {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return Fail(errs::SysError(op, path, e));
  };
  // The mode given to open applies only to a file it creates, and is cut by the umask; fchmod sets
  // it exactly in both cases.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) return Fail(errs::SysError("close", path, errno));
  return Ok();
}

std::string StatePath(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

}  // namespace

Result<void> GenerateSelfSigned(const std::string& certPath, const std::string& keyPath,
                                std::optional<std::string> host) {
  if (!host) {
    // The buffer is zeroed and its last byte withheld from gethostname, so even a truncated name
    // ends in NUL. On failure the host is empty and localhost stays the only DNS name.
    char buf[HOST_NAME_MAX + 1] = {};
    host = ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  }
  tlscert::SelfSignedSpec spec{.common_name = *host, .organization = "kelbo", .days = 397, .random_serial = true};
  spec.dns.push_back("localhost");
  if (!host->empty() && *host != "localhost") spec.dns.push_back(*host);
  for (const ipx::Prefix& p : ipx::LocalPrefixes()) spec.ips.push_back(p.addr());
  auto pair = tlscert::MakeSelfSigned(spec);
  if (!pair) return Fail(pair.error());
  const std::string key = tlscert::KeyPem(**pair), cert = tlscert::CertPem(**pair);
  if (key.empty() || cert.empty()) return Fail(Error("self-signed sertifikat nije zapisan u PEM"));
  const size_t slash = certPath.rfind('/');
  // A bare file name has no directory to prepare, and "/web.crt" (slash at 0) leaves the root
  // alone.
  if (slash != std::string::npos && slash > 0) {
    Result<void> d = files::EnsureOwnDir(certPath.substr(0, slash), 0700);
    if (!d) return d;
  }
  Result<void> k = WriteInPlace(keyPath, key, 0600);
  if (!k) return k;
  return WriteInPlace(certPath, cert, 0644);
}

Result<CertPtr> LoadCertificate(const std::string& certFile, const std::string& keyFile,
                                const std::string& stateDir) {
  // Configured files are used as they are: no expiry check, and no fallback to a generated pair if
  // they fail to load.
  if (!certFile.empty()) return LoadPair(certFile, keyFile);
  const std::string crt = StatePath(stateDir, "web.crt"), key = StatePath(stateDir, "web.key");
  auto have = LoadPair(crt, key);
  if (have) {
    const auto end = NotAfter(**have);
    // An unreadable expiry counts as due, so the pair is regenerated.
    if (end && std::chrono::system_clock::now() + kRenewBefore < *end) return have;
  }
  Result<void> g = GenerateSelfSigned(crt, key);
  if (!g) return Fail(g.error());
  return LoadPair(crt, key);
}

Result<CertPtr> LoadPinnedCertificate(const std::string& certFile, const std::string& keyFile,
                                      const std::string& stateDir) {
  // Renewal would change the fingerprint, so a state pair that loads is kept even when
  // LoadCertificate would replace it.
  if (certFile.empty()) {
    auto have = LoadPair(StatePath(stateDir, "web.crt"), StatePath(stateDir, "web.key"));
    if (have) return have;
  }
  return LoadCertificate(certFile, keyFile, stateDir);
}

std::string Fingerprint(const CertPtr& cert) { return tlscert::Fingerprint(cert.get()); }

Result<CertSummary> CertInfo(const CertPtr& cert) {
  if (cert == nullptr || cert->leaf == nullptr) return Fail(Error(std::string(msg::kNemaSertifikata)));
  CertSummary out;
  const X509_NAME* subject = X509_get_subject_name(cert->leaf);
  const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // A subject without a common name leaves common_name empty and is no error.
  if (i >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    out.common_name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
  }
  const auto end = NotAfter(*cert);
  if (!end) return Fail(Error("sertifikat nema ispravan rok važenja"));
  out.expires = *end;
  out.self_signed = X509_NAME_cmp(X509_get_issuer_name(cert->leaf), subject) == 0;
  return out;
}

}  // namespace kelbo::webui

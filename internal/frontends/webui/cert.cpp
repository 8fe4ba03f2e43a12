/*
 * Loads the web server's certificate and key, and makes a self-signed pair when the state
 * directory has none that can be used. Configured files are only read; web.crt and web.key in the
 * state directory are renewed near their end, or replaced when they do not load. LoadCertificate
 * applies both rules, while LoadPinnedCertificate takes a loadable state pair as it is and
 * otherwise hands over to it. Pairs made here are written to disk first and then loaded from there
 * like any other.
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
#include "timex/time.h"

#include <fmt/format.h>

namespace kelbo::webui {
namespace {

// Generated pairs run for 397 days, so one is renewed when it is loaded in its last 30, from about
// day 367 on.
constexpr std::chrono::hours kRenewBefore{24 * 30};

// The certificate's time is in UTC, hence timegm and not mktime, which would apply the local zone.
// None when the field cannot be read as a time.
std::optional<std::chrono::system_clock::time_point> NotAfter(const tlscert::Pair& p) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(p.leaf), &tm) != 1) {
    // The failure stays in the thread's OpenSSL error queue otherwise, where a later, unrelated
    // call could report it as its own.
    ERR_clear_error();
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<CertPtr> LoadPair(const std::string& certPath, const std::string& keyPath) {
  auto cert = files::Read(certPath);
  if (!cert) return Fail(cert.error());
  std::string key;
  // Without a key path the certificate file has to hold the key as well, and errors then name that
  // file.
  if (keyPath.empty()) {
    key = *cert;
  } else {
    auto k = files::Read(keyPath);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  }
  return tlscert::BuildPair(certPath, *cert, keyPath.empty() ? certPath : keyPath, key);
}

// A time stamp for the copy of a replaced key, as other damaged files get.
std::string Stamp() {
  const timex::Civil c = timex::CivilLocal(timex::Time::Now());
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Makes a new pair over a state directory's pair that did not load. An
// existing key is kept aside first (the fingerprint every node pinned is
// its), and the replacement is told in *replaced.
Result<void> Regenerate(const std::string& crt, const std::string& key, const Error& why, std::string* replaced) {
  struct stat st {};
  std::optional<std::string> kept;
  // No key file at all means nothing is lost: kept stays empty and *replaced is left untouched. A
  // key that exists but cannot be read is still reported.
  if (::lstat(key.c_str(), &st) == 0) {
    // Copied, not moved: a failed generation leaves the key where it was.
    Result<std::string> old = files::Read(key);
    const std::string aside = key + ".bad-" + Stamp();
    if (old && files::WriteAtomic(aside, *old, {.mode = 0600, .temp_path = key + ".tmp"})) {
      kept = aside;
    } else {
      // A failed copy does not stop the generation; the message only says that the old key was not
      // saved, or not read.
      kept = old ? aside + " (nije sačuvan)" : std::string("(nije pročitan)");
    }
  }
  // Must follow the copy, because it overwrites the key file.
  if (Result<void> g = GenerateSelfSigned(crt, key); !g) return g;
  if (kept && replaced != nullptr) *replaced = msg::F(msg::kKljucNapravljenIznova, key, why.message(), *kept);
  return Ok();
}

std::string StatePath(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

}  // namespace

Result<void> GenerateSelfSigned(const std::string& certPath, const std::string& keyPath,
                                std::optional<std::string> host) {
  // No host given asks the system for its name. An empty one, given or after a failed gethostname,
  // leaves localhost as the only DNS name.
  if (!host) {
    // One byte more than is offered to gethostname, and zeroed, so the name is terminated even if
    // it was cut.
    char buf[HOST_NAME_MAX + 1] = {};
    host = ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  }
  tlscert::SelfSignedSpec spec{.common_name = *host, .organization = "kelbo", .days = 397, .random_serial = true};
  spec.dns.push_back("localhost");
  if (!host->empty() && *host != "localhost") spec.dns.push_back(*host);
  // The machine's own addresses are listed so that a client connecting by IP finds it in the
  // certificate.
  for (const ipx::Prefix& p : ipx::LocalPrefixes()) spec.ips.push_back(p.addr());
  auto pair = tlscert::MakeSelfSigned(spec);
  if (!pair) return Fail(pair.error());
  const std::string key = tlscert::KeyPem(**pair), cert = tlscert::CertPem(**pair);
  if (key.empty() || cert.empty()) return Fail(Error("self-signed sertifikat nije zapisan u PEM"));
  const size_t slash = certPath.rfind('/');
  // A bare "web.crt" has no directory to make, and for "/web.crt" the part before the slash would
  // be an empty path.
  if (slash != std::string::npos && slash > 0) {
    Result<void> d = files::EnsureOwnDir(certPath.substr(0, slash), 0700);
    if (!d) return d;
  }
  // Each replaced whole: a kill mid-write leaves the old file or the new
  // one, never a cut key.
  Result<void> k = files::WriteAtomic(keyPath, key, {.mode = 0600, .temp_path = keyPath + ".tmp"});
  // A key that could not be written stops here, with the old certificate still in place.
  if (!k) return k;
  return files::WriteAtomic(certPath, cert, {.mode = 0644, .temp_path = certPath + ".tmp"});
}

Result<CertPtr> LoadCertificate(const std::string& certFile, const std::string& keyFile,
                                const std::string& stateDir, std::string* replaced) {
  // Configured files are returned however near their end is, and a failure to load them is the
  // caller's error; nothing is generated in their place.
  if (!certFile.empty()) return LoadPair(certFile, keyFile);
  const std::string crt = StatePath(stateDir, "web.crt"), key = StatePath(stateDir, "web.key");
  auto have = LoadPair(crt, key);
  if (have) {
    const auto end = NotAfter(**have);
    // An end that cannot be read counts as due, so such a pair is renewed too.
    if (end && std::chrono::system_clock::now() + kRenewBefore < *end) return have;
    // Renewal before the end: a new pair, as planned.
    Result<void> g = GenerateSelfSigned(crt, key);
    if (!g) return Fail(g.error());
  } else {
    Result<void> g = Regenerate(crt, key, have.error(), replaced);
    if (!g) return Fail(g.error());
  }
  return LoadPair(crt, key);
}

Result<CertPtr> LoadPinnedCertificate(const std::string& certFile, const std::string& keyFile,
                                      const std::string& stateDir, std::string* replaced) {
  if (certFile.empty()) {
    // The expiry is not looked at: a renewal makes a new key and so a new fingerprint, which would
    // break the nodes that pinned the old one.
    auto have = LoadPair(StatePath(stateDir, "web.crt"), StatePath(stateDir, "web.key"));
    if (have) return have;
  }
  // For a state pair that failed above, this loads it once more, fails again and so reaches
  // Regenerate.
  return LoadCertificate(certFile, keyFile, stateDir, replaced);
}

std::string Fingerprint(const CertPtr& cert) { return tlscert::Fingerprint(cert.get()); }

Result<CertSummary> CertInfo(const CertPtr& cert) {
  if (cert == nullptr || cert->leaf == nullptr) return Fail(Error(std::string(msg::kNemaSertifikata)));
  CertSummary out;
  const X509_NAME* subject = X509_get_subject_name(cert->leaf);
  // The search starts at -1, before the first entry, so the first common name is taken. A subject
  // without one leaves common_name empty.
  const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) {
    // The bytes belong to the certificate and are copied by their length, since an ASN.1 string
    // need not end in a zero byte.
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    out.common_name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
  }
  const auto end = NotAfter(*cert);
  if (!end) return Fail(Error("sertifikat nema ispravan rok važenja"));
  out.expires = *end;
  // Self-signed here means that issuer and subject carry the same name.
  out.self_signed = X509_NAME_cmp(X509_get_issuer_name(cert->leaf), subject) == 0;
  return out;
}

}  // namespace kelbo::webui

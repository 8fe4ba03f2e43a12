#include "challenge/certs.h"

#include <glob.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "errs/error.h"
#include "files/files.h"
#include "strs/strs.h"
#include "sync/mutex.h"
#include "tlscert/tlscert.h"

namespace kelbo::challenge {
namespace {

// Certificate files are small (a key, a leaf and a chain take a few
// kilobytes); anything past this is not one, and a local user must not be
// able to make a handshake read a huge file into memory.
constexpr size_t kMaxFileBytes = 1 << 20;

// std::shared_mutex with the annotations the lock analysis reads.
class KELBO_CAPABILITY("mutex") RwMutex {
 public:
  void Lock() KELBO_ACQUIRE() { mu_.lock(); }
  void Unlock() KELBO_RELEASE() { mu_.unlock(); }
  void LockShared() KELBO_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void UnlockShared() KELBO_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class KELBO_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RwMutex& mu) KELBO_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReadLock() KELBO_RELEASE() { mu_.UnlockShared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwMutex& mu_;
};

class KELBO_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RwMutex& mu) KELBO_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriteLock() KELBO_RELEASE() { mu_.Unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwMutex& mu_;
};

// The whole file, refused when it is no regular file (a FIFO must not hang
// the reader) or larger than kMaxFileBytes.
Result<std::string> ReadSmall(const std::string& path) {
  auto fd = files::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errs::SysError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      return Fail(errs::Errorf("{} je prevelik za sertifikat (više od {} bajtova)", path, kMaxFileBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Calls f(der) for each PEM block of type "CERTIFICATE", in order, until f
// returns false. Other blocks are skipped.
template <typename F>
void ForEachCertBlock(std::string_view pem, F&& f) {
  BioPtr bio = MemBio(pem);
  if (!bio) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool cert = std::string_view(name) == "CERTIFICATE";
    bool more = true;
    if (cert) more = f(static_cast<const unsigned char*>(data), len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!more) break;
  }
  ERR_clear_error();  // the end of the input is reported as an error
}

X509* ParseDer(const unsigned char* der, long len) {
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, len);
  if (x == nullptr) ERR_clear_error();
  return x;
}

// The first certificate of the contents, or null (owned by the caller).
X509* FirstCert(std::string_view pem) {
  X509* out = nullptr;
  ForEachCertBlock(pem, [&](const unsigned char* der, long len) {
    out = ParseDer(der, len);
    return false;
  });
  return out;
}

std::optional<int64_t> UnixTime(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// Lower case without one trailing dot.
std::string NormalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return strs::Lower(name);
}

// The DNS names of the certificate, or its subject's common name when it
// has none. Names holding a NUL byte are dropped: no client can send them.
std::vector<std::string> CertNames(X509* x) {
  std::vector<std::string> out;
  auto add = [&](const ASN1_STRING* s) {
    if (s == nullptr) return;
    std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    if (v.find('\0') != v.npos) return;
    std::string n = NormalName(v);
    if (!n.empty()) out.push_back(std::move(n));
  };
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) add(g->d.dNSName);
    }
    GENERAL_NAMES_free(sans);
  }
  ERR_clear_error();
  if (!out.empty()) return out;
  const X509_NAME* subject = X509_get_subject_name(x);
  const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) add(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  return out;
}

// The certificate file with its key: in the same file when it holds one,
// else the first of site.key, privkey.pem and key.pem beside it that fits.
Result<std::shared_ptr<const CertPair>> LoadPair(const std::string& path) {
  auto pem = ReadSmall(path);
  if (!pem) return Fail(pem.error());
  if (pem->find("PRIVATE KEY") != std::string::npos) return tlscert::BuildPair(path, *pem, path, *pem);
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const size_t dot = path.rfind('.');
  const std::string stem = dot != std::string::npos && dot >= base ? path.substr(0, dot) : path;
  const std::string candidates[] = {stem + ".key", dir + "/privkey.pem", dir + "/key.pem"};
  Error last("");
  for (const std::string& keyPath : candidates) {
    auto key = ReadSmall(keyPath);
    if (!key) {
      last = key.error();
      continue;
    }
    auto pair = tlscert::BuildPair(path, *pem, keyPath, *key);
    if (pair) return pair;
    last = pair.error();
  }
  return Fail(last);
}

// A fresh self-signed certificate for names nothing covers; null when
// OpenSSL cannot make one.
std::shared_ptr<const CertPair> SelfSigned() {
  auto p = tlscert::MakeSelfSigned({.common_name = "kelbo", .organization = "kelbo", .days = 365});
  return p ? *p : nullptr;
}

struct Indexed {
  std::string path;
  int64_t not_after = 0;
};

}  // namespace

struct CertStore::Impl {
  const std::shared_ptr<const CertPair> fallback = SelfSigned();

  mutable RwMutex mu;
  std::map<std::string, Indexed, std::less<>> by_name KELBO_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<const CertPair>, std::less<>> cache KELBO_GUARDED_BY(mu);
  int files KELBO_GUARDED_BY(mu) = 0;
  // Grows at every scan, so a pair loaded from a file of the previous index
  // is not put into the new cache.
  uint64_t generation KELBO_GUARDED_BY(mu) = 0;
};

CertStore::CertStore() : impl_(std::make_unique<Impl>()) {}
CertStore::~CertStore() = default;

int CertStore::Scan(const std::vector<std::string>& globs) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::map<std::string, Indexed, std::less<>> index;
  int count = 0;
  for (const std::string& pattern : globs) {
    glob_t g = {};
    // Matches come sorted; a bad pattern or an unreadable directory simply
    // matches nothing.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        const std::string path = g.gl_pathv[i];
        auto pem = ReadSmall(path);
        if (!pem) continue;
        X509* x = FirstCert(*pem);
        if (x == nullptr) continue;
        const std::optional<int64_t> end = UnixTime(X509_get0_notAfter(x));
        if (end && now <= *end) {
          ++count;
          for (std::string& name : CertNames(x)) {
            auto it = index.find(name);
            if (it == index.end()) {
              index.emplace(std::move(name), Indexed{path, *end});
            } else if (it->second.not_after < *end) {
              it->second = Indexed{path, *end};
            }
          }
        }
        X509_free(x);
      }
    }
    globfree(&g);
  }
  WriteLock lock(impl_->mu);
  impl_->by_name = std::move(index);
  impl_->files = count;
  impl_->cache.clear();
  ++impl_->generation;
  return count;
}

std::shared_ptr<const CertPair> CertStore::Get(std::string_view server_name) {
  const std::string name = NormalName(server_name);
  if (name.empty()) return impl_->fallback;
  std::string path;
  uint64_t generation = 0;
  {
    ReadLock lock(impl_->mu);
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) {
      // One level only: a.example.com is covered by *.example.com, but
      // b.a.example.com is not.
      const size_t dot = name.find('.');
      if (dot != std::string::npos && dot > 0) it = impl_->by_name.find("*" + name.substr(dot));
    }
    if (it == impl_->by_name.end()) return impl_->fallback;
    path = it->second.path;
    auto cached = impl_->cache.find(path);
    if (cached != impl_->cache.end()) return cached->second;
    generation = impl_->generation;
  }
  // Loaded outside the lock: handshakes for other names must not wait for
  // the disk. A failure is not remembered, so the next handshake tries again.
  auto pair = LoadPair(path);
  if (!pair) return impl_->fallback;
  WriteLock lock(impl_->mu);
  if (impl_->generation == generation) impl_->cache[path] = *pair;
  return *pair;
}

int CertStore::files() const {
  ReadLock lock(impl_->mu);
  return impl_->files;
}

}  // namespace kelbo::challenge

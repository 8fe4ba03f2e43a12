/*
 * Checks a release package against its detached Ed25519 signature. VerifyPackage fetches the text
 * of the ".sig" file from the source, maps the local package and passes both to VerifySignature,
 * which accepts as soon as one of the given keys verifies. An empty key list is refused before
 * anything is fetched or decoded.
 */
#include "update/sign.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/edkey.h"
#include "files/files.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::update {
namespace {

// A refused package's message: nothing of it was installed.
std::string Nothing(std::string what) { return what + "; " + std::string(msg::kNistaNijeInstalirano); }

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An unusable key, an OpenSSL failure and a wrong signature all give false, so the caller simply
// tries its next key.
bool Verifies(const std::string& raw_key, const std::string& sig, std::string_view data) {
  // The configuration refuses such a key already; a signature is never
  // taken through one whatever the caller's source of keys.
  if (!config::UsableEd25519Key(raw_key)) return false;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. It takes the message in one call,
  // which is why the package is mapped whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and other errors may be negative, so only 1 counts.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// A read-only mapping of a whole file.
class Mapping {
 public:
  ~Mapping() {
    if (addr_ != nullptr) munmap(addr_, size_);
  }
  Result<void> Map(const std::string& path) {
    auto fd = files::OpenRegular(path);
    if (!fd) return Fail(fd.error());
    struct stat st{};
    if (fstat(fd->get(), &st) != 0) return errs::SysError("stat", path, errno);
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero; an empty file succeeds here and data() gives an empty view.
    if (size_ == 0) return Ok();
    void* addr = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd->get(), 0);
    if (addr == MAP_FAILED) return errs::SysError("mmap", path, errno);
    // Stored only after the check, since MAP_FAILED is not null and the destructor would try to
    // unmap it.
    addr_ = addr;
    return Ok();
  }
  std::string_view data() const {
    return addr_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(addr_), size_);
  }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

Result<void> VerifySignature(std::string_view data, std::string_view signature_b64, const std::string& sig_name,
                             const std::vector<std::string>& keys) {
  if (keys.empty()) return Error(std::string(kNoKeys));
  std::string sig;
  if (!strs::DecodeBase64(strs::Trim(signature_b64), sig) || sig.size() != 64) {
    return Error(Nothing(msg::F(msg::kPotpisNijeBase64, sig_name)));
  }
  for (const std::string& k : keys) {
    std::string raw;
    // A malformed key is skipped, so it cannot block a good one after it.
    if (!strs::DecodeBase64(k, raw) || raw.size() != 32) continue;
    if (Verifies(raw, sig, data)) return Ok();
  }
  return Error(Nothing(std::string(msg::kPotpisNeOdgovara)));
}

Result<void> VerifyPackage(const Context& ctx, const Source& src, std::string_view package, const std::string& path,
                           const std::vector<std::string>& keys) {
  if (keys.empty()) return Error(std::string(kNoKeys));
  const std::string sig_name = std::string(package) + ".sig";
  std::string text;
  Body body{.begin = nullptr, .write = [&](std::string_view b) -> Result<void> {
              // Takes at most one byte over the limit, enough to detect the excess: with a limit
              // of 10 and 8 held, a block of 5 adds 3 and the 11 are refused.
              text.append(b.substr(0, kMaxSignature + 1 - text.size()));
              if (text.size() > kMaxSignature) return errs::Error(msg::F(msg::kJeVeciOdBajtova, sig_name, kMaxSignature));
              return Ok();
            }};
  auto opened = src.Open(ctx, sig_name, body);
  if (!opened) {
    if (opened.error().Is(kNotFound)) return Error(Nothing(msg::F(msg::kNemaPotpisa, sig_name)));
    return Fail(opened.error());
  }
  // Must outlive the check below, which reads straight from the mapping.
  Mapping m;
  if (auto r = m.Map(path); !r) return r;
  return VerifySignature(m.data(), text, sig_name, keys);
}

}  // namespace kelbo::update

/*
 * Turns bytes into unpadded Base64 or hexadecimal text, and supplies random bytes and SHA-256
 * digests. Both Base64 forms share Encode and differ only in the alphabet passed to it, while
 * decoding is left to strs. The functions depend on OpenSSL for hashing and randomness, and the
 * one thing kept between calls is the fetched digest.
 */
#include "webui/b64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "msg/msg.h"
#include "strs/strs.h"

namespace kelbo::webui {
namespace {

// md must have room for 32 bytes. If the fetch or the digest fails, the one-call SHA256 fills it
// instead.
void Sha256(std::string_view text, unsigned char* md) {
  // Fetched once: OpenSSL's one-call SHA256 looks the algorithm up again on
  // every call, and the panel hashes a session token with every request.
  static EVP_MD* const kMD = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (kMD == nullptr || EVP_Digest(text.data(), text.size(), md, nullptr, kMD, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  }
}

std::string Encode(std::string_view in, const char* alphabet) {
  std::string out;
  // Room for the padded length, a slight excess: 4 bytes reserve 8 characters and use 6.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through unsigned char first: a negative char would sign-extend and spill ones over the
  // neighbouring bytes in v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  // One byte left gives two characters, the low four bits of the second being zero: "M" becomes
  // "TQ". Two bytes left give three, "Ma" becoming "TWE".
  if (in.size() - i == 1) {
    const uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string B64(std::string_view bytes) {
  return Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

std::string B64Url(std::string_view bytes) {
  return Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

std::optional<std::string> UnB64(std::string_view text) {
  std::string out;
  if (!strs::DecodeBase64(text, out, strs::Base64::kRaw)) return std::nullopt;
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so n must fit in one.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error(std::string(msg::kNemaSlucajnihBajtova)));
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  Sha256(text, md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // High half first: 0xAF is written as "af".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

}  // namespace kelbo::webui

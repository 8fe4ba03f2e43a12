/*
 * Turns raw bytes into base64 text without padding and back, and supplies random bytes and hex
 * SHA-256 digests. Both encoders run through Encode and differ only in the last two characters of
 * their alphabet, while the decoder reads the standard alphabet alone. Decoding and random
 * generation can fail and say so in the return value.
 */
#include "webui/b64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "msg/msg.h"

namespace kelbo::webui {
namespace {

// md must have room for the 32 digest bytes. If the fetch or the digest call fails, the one-call
// SHA256 fills it instead.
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
  // Upper bound: one input byte reserves 4 characters but yields 2, since no '=' is added.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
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

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string B64(std::string_view bytes) {
  return Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

std::string B64Url(std::string_view bytes) {
  return Encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

std::optional<std::string> UnB64(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  // "YQ" gives 24 and 16, so acc is 1552; its top 8 of 12 bits are 97, 'a', and the 4 left are
  // zero. "YR" leaves a 1 there and is refused. '=' has no value, so padded text is refused too.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Value(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top: at most the low 12 are still unread here.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over must be zero, so that each text has one decoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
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
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

}  // namespace kelbo::webui

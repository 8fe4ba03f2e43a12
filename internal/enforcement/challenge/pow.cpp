/*
 * Hashes the token, a colon and the answer as one SHA-256 message and counts the zero bits ahead
 * of the first one bit.
 */
#include "challenge/pow.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <bit>
#include <cstdint>

namespace kelbo::challenge {

int LeadingZeroBits(std::string_view token, std::string_view answer) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Allocation or digest failure leaves no zero bits: nothing passes.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, token.data(), token.size()) == 1 && EVP_DigestUpdate(ctx, ":", 1) == 1 &&
            EVP_DigestUpdate(ctx, answer.data(), answer.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return 0;
  int bits = 0;
  for (uint8_t b : digest) {
    // A digest starting 00 1F gives 8 + 3 = 11; later bytes no longer matter.
    if (b != 0) return bits + std::countl_zero(b);
    bits += 8;
  }
  return bits;
}

}  // namespace kelbo::challenge

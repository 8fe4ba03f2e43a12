#include "config/edkey.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <memory>

namespace kelbo::config {
namespace {

struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Affine points of -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19), with the
// field's numbers taken from one BN_CTX frame.
class Curve {
 public:
  explicit Curve(BN_CTX* ctx) : ctx_(ctx) {
    p_ = BN_CTX_get(ctx_);
    d_ = BN_CTX_get(ctx_);
    BIGNUM* t = BN_CTX_get(ctx_);
    ok_ = t != nullptr && BN_set_word(p_, 1) && BN_lshift(p_, p_, 255) && BN_sub_word(p_, 19) &&
          // d = -121665 / 121666
          BN_set_word(t, 121666) && BN_mod_inverse(t, t, p_, ctx_) != nullptr && BN_set_word(d_, 121665) &&
          BN_mod_mul(d_, d_, t, p_, ctx_) && BN_sub(d_, p_, d_);
  }
  bool ok() const { return ok_; }
  const BIGNUM* p() const { return p_; }

  // x from y and the sign bit; false when y is no point's or the
  // encoding is not canonical (y >= p, or x = 0 with the sign bit set).
  bool Decode(const unsigned char raw[32], BIGNUM* x, BIGNUM* y) {
    unsigned char le[32];
    std::copy(raw, raw + 32, le);
    const bool sign = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;
    BIGNUM* u = BN_CTX_get(ctx_);
    BIGNUM* v = BN_CTX_get(ctx_);
    if (v == nullptr || BN_lebin2bn(le, 32, y) == nullptr || BN_cmp(y, p_) >= 0) return false;
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    if (!BN_mod_sqr(u, y, p_, ctx_) || !BN_mod_mul(v, u, d_, p_, ctx_) || !BN_add_word(v, 1) ||
        !BN_mod_sub(u, u, BN_value_one(), p_, ctx_) || BN_mod_inverse(v, v, p_, ctx_) == nullptr ||
        !BN_mod_mul(u, u, v, p_, ctx_)) {
      return false;
    }
    if (BN_is_zero(u)) {
      BN_zero(x);
      return !sign;
    }
    // No square root: y is no point's.
    if (BN_mod_sqrt(x, u, p_, ctx_) == nullptr) return false;
    if (BN_is_odd(x) != sign && !BN_sub(x, p_, x)) return false;
    return true;
  }

  // (x, y) doubled in place; the curve's addition is complete, so no
  // denominator is ever zero.
  bool Double(BIGNUM* x, BIGNUM* y) {
    BIGNUM* xy = BN_CTX_get(ctx_);
    BIGNUM* t = BN_CTX_get(ctx_);
    BIGNUM* n = BN_CTX_get(ctx_);
    BIGNUM* m = BN_CTX_get(ctx_);
    if (m == nullptr || !BN_mod_mul(xy, x, y, p_, ctx_) || !BN_mod_sqr(t, xy, p_, ctx_) ||
        !BN_mod_mul(t, t, d_, p_, ctx_)) {
      return false;
    }
    // x' = 2xy / (1 + d x^2 y^2), y' = (y^2 + x^2) / (1 - d x^2 y^2)
    if (!BN_mod_add(n, xy, xy, p_, ctx_) || !BN_copy(m, t) || !BN_add_word(m, 1) ||
        BN_mod_inverse(m, m, p_, ctx_) == nullptr || !BN_mod_mul(n, n, m, p_, ctx_)) {
      return false;
    }
    if (!BN_mod_sqr(m, x, p_, ctx_) || !BN_mod_sqr(xy, y, p_, ctx_) || !BN_mod_add(xy, xy, m, p_, ctx_) ||
        !BN_mod_sub(t, BN_value_one(), t, p_, ctx_) || BN_mod_inverse(t, t, p_, ctx_) == nullptr ||
        !BN_mod_mul(y, xy, t, p_, ctx_) || !BN_copy(x, n)) {
      return false;
    }
    return true;
  }

 private:
  BN_CTX* ctx_;
  BIGNUM* p_ = nullptr;
  BIGNUM* d_ = nullptr;
  bool ok_ = false;
};

}  // namespace

bool UsableEd25519Key(std::string_view raw) {
  if (raw.size() != 32) return false;
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  bool usable = false;
  Curve c(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  if (c.ok() && y != nullptr && c.Decode(reinterpret_cast<const unsigned char*>(raw.data()), x, y)) {
    // The small-order points are those that 8 times are the identity (0, 1).
    bool doubled = true;
    for (int i = 0; i < 3 && doubled; ++i) doubled = c.Double(x, y);
    usable = doubled && !(BN_is_zero(x) && BN_is_one(y));
  }
  BN_CTX_end(ctx.get());
  // A refused square root leaves its reason queued; no later TLS call of
  // this thread may read it as its own.
  ERR_clear_error();
  return usable;
}

}  // namespace kelbo::config

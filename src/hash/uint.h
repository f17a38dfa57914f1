// Fixed-width unsigned big integers for targets and chain work.
//
// BigUint<W> holds W 64-bit words, least significant first. Nothing wraps silently: additions and
// multiplications report overflow, shifts past the width give zero, and the width is chosen by the
// caller so that every value it can meet fits (see pow::Target).
#pragma once

#include <array>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace kwo::hash {

template <size_t W>
class BigUint {
  static_assert(W >= 1);

 public:
  static constexpr size_t kWords = W;
  static constexpr size_t kBits = 64 * W;
  static constexpr size_t kBytes = 8 * W;

  constexpr BigUint() = default;
  constexpr explicit BigUint(uint64_t v) { w_[0] = v; }

  // Little-endian bytes; bytes beyond the width must be zero (returns false otherwise, leaving 0).
  static bool FromLE(ByteSpan b, BigUint* out) {
    *out = BigUint();
    for (size_t i = 0; i < b.size(); ++i) {
      if (i >= kBytes) {
        if (b[i] != 0) {
          *out = BigUint();
          return false;
        }
        continue;
      }
      out->w_[i / 8] |= uint64_t(b[i]) << (8 * (i % 8));
    }
    return true;
  }
  // Big-endian bytes, same rule.
  static bool FromBE(ByteSpan b, BigUint* out) {
    Bytes le(b.rbegin(), b.rend());
    return FromLE(le, out);
  }
  // The lowest N bytes, little-endian (higher bytes are dropped; use ByteLen() to check first).
  template <size_t N>
  std::array<uint8_t, N> ToLE() const {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N && i < kBytes; ++i) out[i] = uint8_t(w_[i / 8] >> (8 * (i % 8)));
    return out;
  }
  template <size_t N>
  std::array<uint8_t, N> ToBE() const {
    auto le = ToLE<N>();
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = le[N - 1 - i];
    return out;
  }

  uint64_t Word(size_t i) const { return w_[i]; }
  bool IsZero() const {
    for (uint64_t x : w_)
      if (x) return false;
    return true;
  }
  // Number of significant bits (0 for zero).
  size_t BitLen() const {
    for (size_t i = W; i-- > 0;)
      if (w_[i]) return 64 * i + (64 - size_t(__builtin_clzll(w_[i])));
    return 0;
  }
  size_t ByteLen() const { return (BitLen() + 7) / 8; }

  // Value converted to another width; false (and a zero result) when it does not fit.
  template <size_t W2>
  bool Narrow(BigUint<W2>* out) const {
    *out = BigUint<W2>();
    if (BitLen() > BigUint<W2>::kBits) return false;
    for (size_t i = 0; i < W && i < W2; ++i) out->SetWord(i, w_[i]);
    return true;
  }
  template <size_t W2>
    requires(W2 >= W)
  BigUint<W2> Widen() const {
    BigUint<W2> out;
    for (size_t i = 0; i < W; ++i) out.SetWord(i, w_[i]);
    return out;
  }
  void SetWord(size_t i, uint64_t v) { w_[i] = v; }

  BigUint operator<<(size_t n) const {
    BigUint r;
    if (n >= kBits) return r;
    size_t ws = n / 64, bs = n % 64;
    for (size_t i = W; i-- > ws;) {
      uint64_t v = w_[i - ws] << bs;
      if (bs && i - ws >= 1) v |= w_[i - ws - 1] >> (64 - bs);
      r.w_[i] = v;
    }
    return r;
  }
  BigUint operator>>(size_t n) const {
    BigUint r;
    if (n >= kBits) return r;
    size_t ws = n / 64, bs = n % 64;
    for (size_t i = 0; i + ws < W; ++i) {
      uint64_t v = w_[i + ws] >> bs;
      if (bs && i + ws + 1 < W) v |= w_[i + ws + 1] << (64 - bs);
      r.w_[i] = v;
    }
    return r;
  }

  // this += o; returns true on overflow (the result is then the low kBits of the sum).
  bool AddOverflow(const BigUint& o) {
    unsigned __int128 carry = 0;
    for (size_t i = 0; i < W; ++i) {
      unsigned __int128 s = (unsigned __int128)w_[i] + o.w_[i] + carry;
      w_[i] = uint64_t(s);
      carry = s >> 64;
    }
    return carry != 0;
  }
  // this -= o; requires this >= o.
  void Sub(const BigUint& o) {
    assert(*this >= o);
    uint64_t borrow = 0;
    for (size_t i = 0; i < W; ++i) {
      uint64_t a = w_[i], b = o.w_[i];
      uint64_t d = a - b - borrow;
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      w_[i] = d;
    }
  }
  // this *= m; returns true on overflow.
  bool MulOverflow(uint64_t m) {
    unsigned __int128 carry = 0;
    for (size_t i = 0; i < W; ++i) {
      unsigned __int128 p = (unsigned __int128)w_[i] * m + carry;
      w_[i] = uint64_t(p);
      carry = p >> 64;
    }
    return carry != 0;
  }
  // Quotient of n / d, by shift and subtract. d must be non-zero and below 2^(kBits-1) so that the
  // running remainder never loses its top bit.
  static BigUint Div(const BigUint& n, const BigUint& d) {
    assert(!d.IsZero() && d.BitLen() < kBits);
    BigUint q, r;
    for (size_t i = n.BitLen(); i-- > 0;) {
      r = r << 1;
      if ((n.w_[i / 64] >> (i % 64)) & 1) r.w_[0] |= 1;
      if (r >= d) {
        r.Sub(d);
        q.w_[i / 64] |= uint64_t(1) << (i % 64);
      }
    }
    return q;
  }

  // Lower-case hex of the value without leading zeros ("0" for zero); for logs and tests.
  std::string Hex() const {
    static const char tab[] = "0123456789abcdef";
    std::string s;
    for (size_t i = W; i-- > 0;)
      for (int k = 60; k >= 0; k -= 4) {
        char c = tab[(w_[i] >> k) & 15];
        if (s.empty() && c == '0') continue;
        s += c;
      }
    return s.empty() ? "0" : s;
  }
  std::string GoFormat(bool) const { return "0x" + Hex(); }

  friend bool operator==(const BigUint&, const BigUint&) = default;
  friend std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) {
    for (size_t i = W; i-- > 0;)
      if (a.w_[i] != b.w_[i]) return a.w_[i] <=> b.w_[i];
    return std::strong_ordering::equal;
  }

 private:
  std::array<uint64_t, W> w_{};
};

// Compares integers of different widths by value.
template <size_t A, size_t B>
std::strong_ordering Compare(const BigUint<A>& a, const BigUint<B>& b) {
  constexpr size_t M = A > B ? A : B;
  for (size_t i = M; i-- > 0;) {
    uint64_t x = i < A ? a.Word(i) : 0, y = i < B ? b.Word(i) : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

using U256 = BigUint<4>;

}  // namespace kwo::hash

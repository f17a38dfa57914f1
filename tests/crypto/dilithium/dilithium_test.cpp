/*
 * Tests Dilithium2 from the outside in: whole key pairs and signatures against stored vectors,
 * then the arithmetic, sampling and packing underneath against slow reference versions written
 * here from the definitions. The parameterized tests repeat on each code path, which the fixture
 * selects through process-wide switches before the body and sets back afterwards. Tests that
 * compare two paths directly flip the same switch themselves, with the portable result as the
 * reference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "base/hex.h"
#include "crypto/dilithium/dilithium.h"
#include "crypto/dilithium/poly.h"
#include "crypto/sha3/keccak4x.h"
#include "support/vectors.h"

namespace kwo::crypto::dilithium {
namespace {

using namespace internal;

// A failed decode is recorded but does not stop the test; the caller gets empty bytes, which its
// own size or value checks then reject.
Bytes Hex(const nlohmann::json& v) {
  auto r = HexDecode(v.get<std::string>());
  EXPECT_TRUE(r.has_value());
  return r.value_or(Bytes{});
}

// Test-only deterministic filler (not for secrets).
Bytes Pattern(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937, so a given seed yields the same bytes on every
  // platform.
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

// Every published known-answer vector: key pair from the seed, byte-exact deterministic
// signature, verification, and rejection after any single flipped bit.
// Each runs on the portable code, the AVX2 code, and the AVX2 code with the eight-way AVX-512
// matrix expansion (where the CPU has each).
enum class Code { Portable, Vector, VectorEightWay };
class Dilithium2Paths : public ::testing::TestWithParam<Code> {
 protected:
  void SetUp() override {
    const bool vector = GetParam() != Code::Portable;
    // The skip returns from SetUp before either switch is touched, and GoogleTest then leaves out
    // the test body.
    if (vector && !VectorCodeAvailable()) GTEST_SKIP() << "no AVX2 on this CPU";
    if (GetParam() == Code::VectorEightWay && !sha3::Keccak8xAvailable()) GTEST_SKIP() << "no AVX-512";
    SetVectorCode(vector);
    sha3::SetKeccak8x(GetParam() == Code::VectorEightWay);
  }
  void TearDown() override {
    // The switches outlive the test object, so without this a Portable run would leave later tests
    // on the portable code.
    SetVectorCode(true);
    sha3::SetKeccak8x(true);
  }
};
INSTANTIATE_TEST_SUITE_P(Code, Dilithium2Paths,
                         ::testing::Values(Code::Portable, Code::Vector, Code::VectorEightWay),
                         [](const auto& info) {
                           return info.param == Code::Portable ? "Portable"
                                  : info.param == Code::Vector ? "Vector"
                                                               : "VectorEightWay";
                         });

TEST_P(Dilithium2Paths, KnownAnswerVectors) {
  const auto doc = kwo::testing::LoadVectors("dilithium2_r3.json");
  ASSERT_TRUE(doc.contains("vectors"));
  const auto& vectors = doc.at("vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE("count " + std::to_string(v.at("count").get<int>()));
    const Bytes xi = Hex(v.at("xi")), msg = Hex(v.at("msg")), want_pk = Hex(v.at("pk")),
                want_sk = Hex(v.at("sk")), want_sig = Hex(v.at("sig"));
    // The span below takes 32 bytes from xi unchecked, so a short or undecodable seed has to stop
    // the test here.
    ASSERT_EQ(xi.size(), kSeedBytes);
    ASSERT_EQ(msg.size(), v.at("mlen").get<size_t>());

    std::array<uint8_t, kPublicKeyBytes> pk;
    std::array<uint8_t, kSecretKeyBytes> sk;
    KeyPairFromSeed(std::span<const uint8_t, 32>(xi.data(), 32), pk, sk);
    EXPECT_EQ(HexEncode(pk), HexEncode(want_pk));
    EXPECT_EQ(HexEncode(sk), HexEncode(want_sk));

    std::array<uint8_t, kSignatureBytes> sig;
    ASSERT_TRUE(Sign(sig, msg, sk));
    EXPECT_EQ(HexEncode(sig), HexEncode(want_sig));
    EXPECT_TRUE(Verify(want_sig, msg, pk));

    std::array<uint8_t, kPublicKeyBytes> derived;
    ASSERT_TRUE(PublicKeyFromSecretKey(sk, derived));
    EXPECT_EQ(derived, pk);

    // Flipped bits: message, signature (challenge, response, hint area), public key.
    for (size_t bit : {size_t(0), msg.size() * 8 - 1}) {
      // Covers the first and last message bit. For a 33-byte message the last is bit 263, which is
      // byte 32, bit 7. The message must not be empty, or the index msg.size() * 8 - 1 would wrap
      // around.
      Bytes m = msg;
      m[bit / 8] ^= uint8_t(1u << (bit % 8));
      EXPECT_FALSE(Verify(want_sig, m, pk)) << "msg bit " << bit;
    }
    // The offsets sit at the edges of the three parts: the challenge is bytes 0 to 31, the
    // response is 4 * 576 = 2304 bytes and so ends at 2335, and the hint area runs from 2336 to
    // the last byte, 2419.
    for (size_t byte : {size_t(0), size_t(31), size_t(32), size_t(1000), size_t(2335), size_t(2336), size_t(2410),
                        size_t(2419)}) {
      for (int b : {0, 7}) {
        Bytes s = want_sig;
        s[byte] ^= uint8_t(1u << b);
        EXPECT_FALSE(Verify(s, msg, pk)) << "sig byte " << byte << " bit " << b;
      }
    }
    // The first 32 bytes are the matrix seed and the remaining 1280 hold the packed t1, so both
    // parts are hit at their ends.
    for (size_t byte : {size_t(0), size_t(31), size_t(32), size_t(700), size_t(1311)}) {
      auto p = pk;
      p[byte] ^= 0x10;
      EXPECT_FALSE(Verify(want_sig, msg, p)) << "pk byte " << byte;
    }
    // Truncated or extended signatures are invalid, not read out of bounds.
    EXPECT_FALSE(Verify(ByteSpan(want_sig).first(kSignatureBytes - 1), msg, pk));
    Bytes longer = want_sig;
    longer.push_back(0);
    EXPECT_FALSE(Verify(longer, msg, pk));
  }
}

TEST_P(Dilithium2Paths, SignIsDeterministicAndRoundTrips) {
  const Bytes seed = Pattern(32, 1);
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSecretKeyBytes> sk;
  KeyPairFromSeed(std::span<const uint8_t, 32>(seed.data(), 32), pk, sk);
  for (size_t len : {0, 1, 32, 200}) {
    const Bytes msg = Pattern(len, uint32_t(100 + len));
    std::array<uint8_t, kSignatureBytes> a, b;
    ASSERT_TRUE(Sign(a, msg, sk));
    ASSERT_TRUE(Sign(b, msg, sk));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(Verify(a, msg, pk));
  }
}

TEST(Dilithium2, RefusesSecretKeysItCannotHaveMade) {
  const Bytes seed = Pattern(32, 2);
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSecretKeyBytes> sk;
  KeyPairFromSeed(std::span<const uint8_t, 32>(seed.data(), 32), pk, sk);
  // A packed s1 coefficient of 7 (the range is 0..4).
  auto bad = sk;
  // Three 32-byte fields come before s1, so it starts at byte 96, and each coefficient takes 3
  // bits. Setting the low three bits makes the first one 7 whatever it was.
  bad[96] |= 0x07;
  std::array<uint8_t, kSignatureBytes> sig;
  EXPECT_FALSE(Sign(sig, AsBytes("m"), bad));
  EXPECT_FALSE(PublicKeyFromSecretKey(bad, pk));
  // A tampered tr or t0 no longer matches s1 and s2.
  for (size_t byte : {size_t(64), size_t(2527)}) {
    auto t = sk;
    t[byte] ^= 1;
    EXPECT_FALSE(PublicKeyFromSecretKey(t, pk)) << byte;
  }
}

// --- building blocks against their definitions ---------------------------------------------

int32_t ModQ(int64_t x) {
  // The C++ remainder keeps the sign of x, so a negative one is lifted by kQ: -1 becomes kQ - 1.
  x %= kQ;
  return int32_t(x < 0 ? x + kQ : x);
}

// Decompose as defined: r0 = r mod+- 2*gamma2; if r - r0 == q - 1 then (0, r0 - 1).
std::pair<int32_t, int32_t> DecomposeDef(int32_t r) {
  // With 2 * kGamma2 = 190464, r = 100000 gives r0 = 100000 - 190464 = -90464 and high part 1. For
  // r = kQ - 1 = 44 * 190464, r0 is 0 and the high part would be 44, so the special case folds it
  // to (0, -1).
  int32_t r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  if (r - r0 == kQ - 1) return {0, r0 - 1};
  return {(r - r0) / (2 * kGamma2), r0};
}

TEST(Dilithium2Internals, DecomposeMatchesDefinitionEverywhere) {
  for (int32_t r = 0; r < kQ; ++r) {
    int32_t a0;
    const int32_t a1 = Decompose(&a0, r);
    const auto [w1, w0] = DecomposeDef(r);
    if (a1 != w1 || a0 != w0) FAIL() << r << ": " << a1 << "," << a0 << " want " << w1 << "," << w0;
  }
}

// The branch-free hint equals "adding z changes the high bits", and UseHint recovers them.
TEST(Dilithium2Internals, HintsMatchDefinition) {
  // The high part takes the 44 values 0 to 43, and a0 runs 400 past both ends of its range. The
  // lower edge is uneven: a0 = -kGamma2 keeps the high part for w1 = 0 because of the fold at kQ -
  // 1, but changes it for w1 = 1.
  for (int32_t w1 = 0; w1 <= 43; ++w1) {
    for (int32_t a0 = -kGamma2 - 400; a0 <= kGamma2 + 400; ++a0) {
      const int32_t r = ModQ(int64_t(w1) * 2 * kGamma2 + a0);
      const bool changes = DecomposeDef(r).first != w1;
      if (MakeHint(a0, w1) != uint32_t(changes)) FAIL() << w1 << "," << a0;
    }
  }
  std::mt19937 g(7);
  for (int i = 0; i < 200000; ++i) {
    const int32_t r = int32_t(g() % uint32_t(kQ));
    // z stays within -kGamma2 to kGamma2, the range in which the high part moves by at most one
    // step, so a single hint bit is enough to recover it.
    const int32_t z = int32_t(g() % uint32_t(2 * kGamma2 + 1)) - kGamma2;
    const int32_t high = DecomposeDef(ModQ(int64_t(r) + z)).first;
    const uint32_t h = DecomposeDef(r).first != high;
    ASSERT_EQ(UseHint(r, h), high) << r << "," << z;
  }
}

TEST_P(Dilithium2Paths, TransformMultipliesInTheRing) {
  std::mt19937 g(3);
  for (int round = 0; round < 4; ++round) {
    Poly a, b;
    for (int i = 0; i < kN; ++i) {
      a.c[i] = int32_t(g() % uint32_t(2 * kQ - 1)) - (kQ - 1);  // |a| < q
      b.c[i] = int32_t(g() % uint32_t(2 * kQ - 1)) - (kQ - 1);
    }
    // Schoolbook product modulo X^256 + 1.
    std::array<int64_t, kN> want{};
    for (int i = 0; i < kN; ++i)
      for (int j = 0; j < kN; ++j) {
        const int64_t p = int64_t(a.c[i]) * b.c[j] % kQ;
        // X^256 equals -1 in this ring, so terms past the top wrap round with their sign flipped:
        // i = 200 and j = 100 subtract from coefficient 300 - 256 = 44.
        if (i + j < kN) want[i + j] += p;
        else want[i + j - kN] -= p;
      }
    Poly fa = a, fb = b, prod;
    Ntt(fa);
    Ntt(fb);
    // The pointwise product carries a factor 2^-32 and the inverse transform a factor 2^32, so the
    // two cancel and prod can be compared with the plain product.
    PointwiseMont(prod, fa, fb);
    InvNttFromMont(prod);
    for (int i = 0; i < kN; ++i) {
      // Results may be negative representatives, so the size is bounded first and the values are
      // then compared modulo kQ.
      ASSERT_LT(std::abs(prod.c[i]), kQ);
      ASSERT_EQ(ModQ(prod.c[i]), ModQ(want[i])) << i;
    }
    // Forward then inverse gives the input times 2^32.
    Poly back = a;
    Ntt(back);
    InvNttFromMont(back);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(ModQ(back.c[i]), ModQ((int64_t(a.c[i]) << 32) % kQ)) << i;
  }
}

// The vector code must give the very same representatives, not only the same residues.
TEST(Dilithium2Internals, VectorCodeIsBitIdentical) {
  if (!VectorCodeAvailable()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 g(5);
  auto random = [&](int32_t bound) {
    Poly p;
    // Draws from -(bound - 1) to bound - 1, both signs included.
    for (auto& x : p.c) x = int32_t(g() % uint32_t(2 * bound - 1)) - (bound - 1);
    return p;
  };
  auto same = [](const Poly& a, const Poly& b) { return std::memcmp(a.c, b.c, sizeof a.c) == 0; };
  for (int round = 0; round < 20; ++round) {
    // The transforms get inputs below kQ in magnitude, the products inputs up to just under 9 *
    // kQ.
    Poly a = random(kQ), b = random(9 * kQ), c = random(9 * kQ);
    Poly p1 = a, p2 = a, v1, v2;
    SetVectorCode(false);
    Ntt(p1);
    PointwiseMont(v1, b, c);
    SetVectorCode(true);
    Ntt(p2);
    PointwiseMont(v2, b, c);
    ASSERT_TRUE(same(p1, p2));
    ASSERT_TRUE(same(v1, v2));
    // Both copies restart from the same input, since the transforms work in place.
    p1 = a, p2 = a;
    SetVectorCode(false);
    InvNttFromMont(p1);
    SetVectorCode(true);
    InvNttFromMont(p2);
    ASSERT_TRUE(same(p1, p2));

    Matrix m;
    PolyVec x, t, o1, o2;
    for (auto& row : m)
      for (auto& e : row) e = random(kQ);
    for (auto& e : x) e = random(9 * kQ);
    for (auto& e : t) e = random(9 * kQ);
    SetVectorCode(false);
    MatrixMulSubMont(o1, m, x, c, t);
    SetVectorCode(true);
    MatrixMulSubMont(o2, m, x, c, t);
    for (int i = 0; i < kK; ++i) ASSERT_TRUE(same(o1[i], o2[i]));
    SetVectorCode(false);
    MatrixMulMont(o1, m, x);
    SetVectorCode(true);
    MatrixMulMont(o2, m, x);
    for (int i = 0; i < kK; ++i) ASSERT_TRUE(same(o1[i], o2[i]));
  }
}

// Both versions of the constant-time sampler (portable and AVX2) against the plain one.
TEST_P(Dilithium2Paths, ConstantTimeChallengeMatchesPublicOne) {
  std::mt19937 g(11);
  for (int i = 0; i < 3000; ++i) {
    uint8_t seed[kSeedBytes];
    for (auto& x : seed) x = uint8_t(g());
    Poly a, b;
    ChallengeSecret(a, seed);
    ChallengePublic(b, seed);
    // Agreement alone would miss an error common to both samplers, so the shape is checked too:
    // coefficients of -1, 0 or 1, with exactly kTau of them non-zero.
    int weight = 0;
    for (int n = 0; n < kN; ++n) {
      ASSERT_EQ(a.c[n], b.c[n]) << i << " " << n;
      ASSERT_LE(std::abs(a.c[n]), 1);
      weight += a.c[n] != 0;
    }
    ASSERT_EQ(weight, kTau);
  }
}

TEST(Dilithium2Internals, PackingRoundTripsAtTheRangeEnds) {
  Poly p, q;
  // Alternates the two ends of the t0 range, -4095 and 4096, whose 8192 values just fill 13 bits.
  for (int i = 0; i < kN; ++i) p.c[i] = (i % 2) ? -(1 << 12) + 1 : (1 << 12);
  // One buffer serves all four formats because the z format, at 18 bits a coefficient, is the
  // longest.
  uint8_t buf[kPolyZBytes];
  PackT0(buf, p);
  UnpackT0(q, buf);
  EXPECT_EQ(std::memcmp(p.c, q.c, sizeof p.c), 0);
  for (int i = 0; i < kN; ++i) p.c[i] = (i % 3 == 0) ? kGamma1 : (i % 3 == 1) ? -kGamma1 + 1 : i - 128;
  PackZ(buf, p);
  UnpackZ(q, buf);
  EXPECT_EQ(std::memcmp(p.c, q.c, sizeof p.c), 0);
  for (int i = 0; i < kN; ++i) p.c[i] = (i % 5) - 2;
  PackEta(buf, p);
  // This unpacker can fail, unlike the others here: 3 bits hold 0 to 7 but only 0 to 4 are valid.
  ASSERT_TRUE(UnpackEta(q, buf));
  EXPECT_EQ(std::memcmp(p.c, q.c, sizeof p.c), 0);
  for (int i = 0; i < kN; ++i) p.c[i] = (i * 7) % 1024;
  PackT1(buf, p);
  UnpackT1(q, buf);
  EXPECT_EQ(std::memcmp(p.c, q.c, sizeof p.c), 0);
}

// The AVX-512 uniform rejection against the plain rule on random bytes: every buffer length
// (including tails shorter than one vector step) and needs that end mid-buffer.
TEST(Dilithium2Internals, VectorUniformRejectionMatchesThePlainRule) {
  if (!CpuHasAvx512Vl()) GTEST_SKIP() << "no AVX-512VL on this CPU";
  std::mt19937 g(5);
  for (int rep = 0; rep < 300; ++rep) {
    uint8_t buf[840];
    for (auto& b : buf) b = uint8_t(g());
    // Force some candidates at and around q: the top bit of the third byte is dropped.
    for (int k = 0; k < 20; ++k) {
      const size_t at = 3 * (g() % 280);
      // v is one of kQ - 2, kQ - 1, kQ and kQ + 1, so the forced candidates fall on both sides of
      // the accept limit.
      const uint32_t v = uint32_t(kQ) - 2 + uint32_t(g() % 4);
      buf[at] = uint8_t(v), buf[at + 1] = uint8_t(v >> 8), buf[at + 2] = uint8_t((v >> 16) | (g() & 0x80));
    }
    const size_t len = 3 * (g() % 281);
    const int need = 1 + int(g() % kN);
    int32_t want[kN], got[kN];
    int n = 0;
    // The loop ends when need is met or the bytes run out, so n may be less than need, and the
    // vector code has to return that same short count.
    for (size_t pos = 0; pos + 3 <= len && n < need; pos += 3) {
      const uint32_t t = (buf[pos] | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2]) << 16) & 0x7FFFFF;
      if (t < uint32_t(kQ)) want[n++] = int32_t(t);
    }
    const int m = RejectUniformAvx512(got, need, buf, len);
    ASSERT_EQ(m, n) << rep;
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << rep << " " << i;
  }
}

}  // namespace
}  // namespace kwo::crypto::dilithium

#include "crypto/dilithium/dilithium.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/bytes.h"
#include "base/ct.h"
#include "crypto/dilithium/poly.h"
#include "crypto/sha3/keccak4x.h"
#include "crypto/sha3/sha3.h"

namespace kwo::crypto::dilithium {

using namespace internal;

namespace {

// Offsets inside the packed secret key.
constexpr size_t kSkKey = kSeedBytes;
constexpr size_t kSkTr = 2 * kSeedBytes;
constexpr size_t kSkS1 = kSkTr + kTrBytes;
constexpr size_t kSkS2 = kSkS1 + kL * kPolyEtaBytes;
constexpr size_t kSkT0 = kSkS2 + kK * kPolyEtaBytes;
static_assert(kSkT0 + kK * kPolyT0Bytes == kSecretKeyBytes);

// Offsets inside a signature.
constexpr size_t kSigZ = kSeedBytes;
constexpr size_t kSigHint = kSigZ + kL * kPolyZBytes;

// An honest key needs about 4.25 attempts on average; each attempt fails with probability
// below 0.8, so 1000 attempts are exhausted with probability below 2^-300. The bound keeps the
// nonce (kL * attempt + i) inside 16 bits and stops a forged key from looping forever.
constexpr int kMaxSignAttempts = 1000;
static_assert(kL * kMaxSignAttempts < 65536);

void Shake256(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b = nullptr, size_t blen = 0) {
  sha3::Shake256 st;
  st.Absorb(a, alen);
  if (blen > 0) st.Absorb(b, blen);
  st.Squeeze(out, outlen);
}

bool UnpackSecrets(PolyVec& s1, PolyVec& s2, const uint8_t* sk) {
  bool ok = true;
  for (int i = 0; i < kL; ++i) ok &= UnpackEta(s1[i], sk + kSkS1 + i * kPolyEtaBytes);
  for (int i = 0; i < kK; ++i) ok &= UnpackEta(s2[i], sk + kSkS2 + i * kPolyEtaBytes);
  return ok;
}

// t = A * s1 + s2 split into its high part t1 and low part t0. s1 is consumed (transformed).
void ComputeT(PolyVec& t1, PolyVec& t0, const Matrix& a, PolyVec& s1, const PolyVec& s2) {
  for (int i = 0; i < kL; ++i) Ntt(s1[i]);
  MatrixMulMont(t1, a, s1);
  for (int i = 0; i < kK; ++i) {
    InvNttFromMont(t1[i]);
    for (int n = 0; n < kN; ++n) {
      const int32_t t = Freeze(t1[i].c[n] + s2[i].c[n]);
      t1[i].c[n] = Power2Round(&t0[i].c[n], t);
    }
  }
}

void PackPublicKey(uint8_t* pk, const uint8_t rho[kSeedBytes], const PolyVec& t1) {
  std::memcpy(pk, rho, kSeedBytes);
  for (int i = 0; i < kK; ++i) PackT1(pk + kSeedBytes + i * kPolyT1Bytes, t1[i]);
}

struct KeyGenState {
  uint8_t seedbuf[2 * kSeedBytes + kCrhBytes];  // rho || rho' || key
  Matrix a;
  PolyVec s1, s2, s1hat, t1, t0;
};

// The matrix (a third of the workspace) is expanded from the public rho and is not wiped.
void WipeSecrets(KeyGenState& ws) {
  static_assert(std::is_standard_layout_v<KeyGenState>);
  SecureWipe(ws.seedbuf, sizeof ws.seedbuf);
  SecureWipe(&ws.s1, sizeof ws - offsetof(KeyGenState, s1));
}

}  // namespace

void KeyPairFromSeed(std::span<const uint8_t, kSeedBytes> seed, std::span<uint8_t, kPublicKeyBytes> pk,
                     std::span<uint8_t, kSecretKeyBytes> sk) {
  KeyGenState ws;
  Shake256(ws.seedbuf, sizeof ws.seedbuf, seed.data(), seed.size());
  const uint8_t* rho = ws.seedbuf;
  const uint8_t* rhoprime = ws.seedbuf + kSeedBytes;
  const uint8_t* key = ws.seedbuf + kSeedBytes + kCrhBytes;

  // rho is the public key's first part; expanding it into the matrix may branch on it.
  ct::Public(rho, kSeedBytes);
  ExpandA(ws.a, rho);
  static_assert(kL == 4 && kK == 4, "the secret vectors are sampled four polynomials at a time");
  {
    Poly* s1[4] = {&ws.s1[0], &ws.s1[1], &ws.s1[2], &ws.s1[3]};
    Poly* s2[4] = {&ws.s2[0], &ws.s2[1], &ws.s2[2], &ws.s2[3]};
    const uint16_t n1[4] = {0, 1, 2, 3}, n2[4] = {kL, kL + 1, kL + 2, kL + 3};
    SampleEta4(s1, rhoprime, n1);
    SampleEta4(s2, rhoprime, n2);
  }
  ws.s1hat = ws.s1;
  ComputeT(ws.t1, ws.t0, ws.a, ws.s1hat, ws.s2);

  PackPublicKey(pk.data(), rho, ws.t1);
  uint8_t* out = sk.data();
  std::memcpy(out, rho, kSeedBytes);
  std::memcpy(out + kSkKey, key, kSeedBytes);
  Shake256(out + kSkTr, kTrBytes, pk.data(), pk.size());
  for (int i = 0; i < kL; ++i) PackEta(out + kSkS1 + i * kPolyEtaBytes, ws.s1[i]);
  for (int i = 0; i < kK; ++i) PackEta(out + kSkS2 + i * kPolyEtaBytes, ws.s2[i]);
  for (int i = 0; i < kK; ++i) PackT0(out + kSkT0 + i * kPolyT0Bytes, ws.t0[i]);
  WipeSecrets(ws);
}

bool PublicKeyFromSecretKey(std::span<const uint8_t, kSecretKeyBytes> sk, std::span<uint8_t, kPublicKeyBytes> pk) {
  KeyGenState ws;
  bool ok = UnpackSecrets(ws.s1, ws.s2, sk.data());
  if (ok) {
    ExpandA(ws.a, sk.data());
    ComputeT(ws.t1, ws.t0, ws.a, ws.s1, ws.s2);
    PackPublicKey(pk.data(), sk.data(), ws.t1);
    // A key whose stored tr or t0 disagree with its own s1/s2 would sign with values that no
    // verifier accepts under this public key: refuse it rather than hand out a useless key.
    uint8_t tr[kTrBytes];
    Shake256(tr, sizeof tr, pk.data(), pk.size());
    uint8_t t0[kK * kPolyT0Bytes];
    for (int i = 0; i < kK; ++i) PackT0(t0 + i * kPolyT0Bytes, ws.t0[i]);
    ok = ConstantTimeEqual(ByteSpan(tr), sk.subspan(kSkTr, kTrBytes)) &&
         ConstantTimeEqual(ByteSpan(t0), sk.subspan(kSkT0, sizeof t0));
    SecureWipe(t0, sizeof t0);
  }
  if (!ok) std::memset(pk.data(), 0, pk.size());
  SecureWipe(&ws, sizeof ws);
  return ok;
}

namespace {

struct SignState {
  uint8_t seeds[kCrhBytes + kCrhBytes];  // mu || rho'
  Matrix a;
  PolyVec s1, s2, t0;  // transform domain
  PolyVec y, z, w1, w0, h;
  PolyVec ynext;  // with the eight-way permutation, the next attempt's y, drawn with this one's
  Poly cp;
  uint8_t w1packed[kK * kPolyW1Bytes];
  uint8_t ctilde[kSeedBytes];
};

// As for key generation: everything but the public matrix.
void WipeSecrets(SignState& ws) {
  static_assert(std::is_standard_layout_v<SignState>);
  SecureWipe(ws.seeds, sizeof ws.seeds);
  SecureWipe(&ws.s1, sizeof ws - offsetof(SignState, s1));
}

}  // namespace

bool Sign(std::span<uint8_t, kSignatureBytes> sig, std::span<const uint8_t> msg,
          std::span<const uint8_t, kSecretKeyBytes> sk) {
  SignState ws;
  const uint8_t* rho = sk.data();
  uint8_t* mu = ws.seeds;
  uint8_t* rhoprime = ws.seeds + kCrhBytes;

  // Whether the key is well formed is a property of its format, true for every key this
  // scheme makes; refusing a malformed one early reveals nothing about a real key.
  if (!ct::Decide(UnpackSecrets(ws.s1, ws.s2, sk.data()))) {
    SecureWipe(&ws, sizeof ws);
    std::memset(sig.data(), 0, sig.size());
    return false;
  }
  for (int i = 0; i < kK; ++i) UnpackT0(ws.t0[i], sk.data() + kSkT0 + i * kPolyT0Bytes);

  Shake256(mu, kCrhBytes, sk.data() + kSkTr, kTrBytes, msg.data(), msg.size());
  Shake256(rhoprime, kCrhBytes, sk.data() + kSkKey, kSeedBytes, mu, kCrhBytes);

  ExpandA(ws.a, rho);
  for (int i = 0; i < kL; ++i) Ntt(ws.s1[i]);
  for (int i = 0; i < kK; ++i) Ntt(ws.s2[i]);
  for (int i = 0; i < kK; ++i) Ntt(ws.t0[i]);

  bool done = false;
  const bool eightWay = sha3::Keccak8xEnabled();  // read once: odd attempts use what even ones drew
  for (int attempt = 0; attempt < kMaxSignAttempts && !done; ++attempt) {
    // y and w = A*y, split into high bits w1 and low bits w0.
    if (eightWay) {
      if (attempt % 2 == 0) {  // this attempt's y and the next one's (nonces kL * attempt + 0 .. 7)
        Poly* y[8] = {&ws.y[0], &ws.y[1], &ws.y[2], &ws.y[3], &ws.ynext[0], &ws.ynext[1], &ws.ynext[2], &ws.ynext[3]};
        uint16_t nonce[8];
        for (int i = 0; i < 8; ++i) nonce[i] = uint16_t(kL * attempt + i);
        SampleGamma1x8(y, rhoprime, nonce);
      } else {
        ws.y = ws.ynext;
      }
    } else {
      Poly* y[4] = {&ws.y[0], &ws.y[1], &ws.y[2], &ws.y[3]};
      const uint16_t base = uint16_t(kL * attempt);
      const uint16_t nonce[4] = {base, uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 3)};
      SampleGamma1x4(y, rhoprime, nonce);
    }
    for (int i = 0; i < kL; ++i) {
      ws.z[i] = ws.y[i];
      Ntt(ws.z[i]);
    }
    MatrixMulMont(ws.w1, ws.a, ws.z);
    for (int i = 0; i < kK; ++i) {
      InvNttFromMont(ws.w1[i]);
      DecomposePoly(ws.w1[i], ws.w0[i]);
      PackW1(ws.w1packed + i * kPolyW1Bytes, ws.w1[i]);
    }
    Shake256(ws.ctilde, kSeedBytes, mu, kCrhBytes, ws.w1packed, sizeof ws.w1packed);
    ChallengeSecret(ws.cp, ws.ctilde);
    Ntt(ws.cp);

    // The low bits of w - c*s2 must stay clear of the rounding boundary (tested first: it is
    // the most likely of the checks to fail).
    for (int i = 0; i < kK; ++i) {
      PointwiseMont(ws.h[i], ws.cp, ws.s2[i]);
      InvNttFromMont(ws.h[i]);
      SubReduce(ws.w0[i], ws.h[i]);
    }
    bool reject = false;
    for (int i = 0; i < kK; ++i) reject |= ExceedsNorm(ws.w0[i], kGamma2 - kBeta);
    // Each rejection verdict is public by design: a rejected candidate is discarded and the
    // next one is drawn with a fresh nonce, so the number of attempts (and which check stopped
    // each) reveals nothing about the key; only the accepted candidate is output, and its
    // values are published with the signature.
    if (ct::Decide(reject)) continue;

    // z = y + c*s1 must not reveal s1.
    for (int i = 0; i < kL; ++i) {
      PointwiseMont(ws.z[i], ws.cp, ws.s1[i]);
      InvNttFromMont(ws.z[i]);
      AddReduce(ws.z[i], ws.y[i]);
    }
    for (int i = 0; i < kL; ++i) reject |= ExceedsNorm(ws.z[i], kGamma1 - kBeta);
    if (ct::Decide(reject)) continue;

    // Hints that let the verifier recover w1 without t0.
    for (int i = 0; i < kK; ++i) {
      PointwiseMont(ws.h[i], ws.cp, ws.t0[i]);
      InvNttFromMont(ws.h[i]);
      ReducePoly(ws.h[i]);
    }
    for (int i = 0; i < kK; ++i) reject |= ExceedsNorm(ws.h[i], kGamma2);
    if (ct::Decide(reject)) continue;
    uint32_t hints = 0;
    for (int i = 0; i < kK; ++i) hints += MakeHints(ws.h[i], ws.w0[i], ws.w1[i]);
    if (ct::Decide(hints > uint32_t(kOmega))) continue;

    // Accepted: everything written from here on is public (the hint positions are packed with
    // a branch per coefficient).
    ct::Public(ws.ctilde, sizeof ws.ctilde);
    ct::Public(&ws.z, sizeof ws.z);
    ct::Public(&ws.h, sizeof ws.h);
    uint8_t* out = sig.data();
    std::memcpy(out, ws.ctilde, kSeedBytes);
    for (int i = 0; i < kL; ++i) PackZ(out + kSigZ + i * kPolyZBytes, ws.z[i]);
    uint8_t* hint = out + kSigHint;
    std::memset(hint, 0, kOmega + kK);
    int k = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (ws.h[i].c[n] != 0) hint[k++] = uint8_t(n);
      hint[kOmega + i] = uint8_t(k);
    }
    done = true;
  }
  WipeSecrets(ws);
  if (!done) std::memset(sig.data(), 0, sig.size());
  return done;
}

namespace {

struct VerifyState {
  uint8_t mu[kCrhBytes];
  Matrix a;
  PolyVec t1, z, h, w;
  Poly cp;
  uint8_t w1packed[kK * kPolyW1Bytes];
  uint8_t ctilde[kSeedBytes];
};

// Reads the hint: per polynomial the running end index, positions strictly increasing within
// each polynomial, unused slots zero. Anything else makes the signature invalid.
bool UnpackHint(PolyVec& h, const uint8_t* in) {
  int k = 0;
  for (int i = 0; i < kK; ++i) {
    std::memset(h[i].c, 0, sizeof h[i].c);
    const int end = in[kOmega + i];
    if (end < k || end > kOmega) return false;
    for (int j = k; j < end; ++j) {
      if (j > k && in[j] <= in[j - 1]) return false;
      h[i].c[in[j]] = 1;
    }
    k = end;
  }
  for (int j = k; j < kOmega; ++j)
    if (in[j] != 0) return false;
  return true;
}

}  // namespace

bool Verify(std::span<const uint8_t> sig, std::span<const uint8_t> msg, std::span<const uint8_t, kPublicKeyBytes> pk) {
  if (sig.size() != kSignatureBytes) return false;
  VerifyState ws;
  for (int i = 0; i < kL; ++i) {
    UnpackZ(ws.z[i], sig.data() + kSigZ + i * kPolyZBytes);
    if (ExceedsNorm(ws.z[i], kGamma1 - kBeta)) return false;
  }
  if (!UnpackHint(ws.h, sig.data() + kSigHint)) return false;

  uint8_t tr[kTrBytes];
  Shake256(tr, sizeof tr, pk.data(), pk.size());
  Shake256(ws.mu, sizeof ws.mu, tr, sizeof tr, msg.data(), msg.size());

  ChallengePublic(ws.cp, sig.data());
  Ntt(ws.cp);
  ExpandA(ws.a, pk.data());
  for (int i = 0; i < kL; ++i) Ntt(ws.z[i]);
  for (int i = 0; i < kK; ++i) {
    UnpackT1(ws.t1[i], pk.data() + kSeedBytes + i * kPolyT1Bytes);
    for (int n = 0; n < kN; ++n) ws.t1[i].c[n] <<= kD;
    Ntt(ws.t1[i]);
  }
  // w' = A*z - c*t1*2^d, accumulated in 64 bits with one reduction per coefficient.
  MatrixMulSubMont(ws.w, ws.a, ws.z, ws.cp, ws.t1);
  for (int i = 0; i < kK; ++i) {
    InvNttFromMont(ws.w[i]);
    for (int n = 0; n < kN; ++n) ws.w[i].c[n] = UseHint(CAddQ(ws.w[i].c[n]), uint32_t(ws.h[i].c[n]));
    PackW1(ws.w1packed + i * kPolyW1Bytes, ws.w[i]);
  }
  Shake256(ws.ctilde, sizeof ws.ctilde, ws.mu, sizeof ws.mu, ws.w1packed, sizeof ws.w1packed);
  return std::memcmp(ws.ctilde, sig.data(), kSeedBytes) == 0;
}

}  // namespace kwo::crypto::dilithium

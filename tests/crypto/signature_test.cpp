/*
 * Exercises the signature registry and the Dilithium2 scheme: lookup by id, key generation,
 * signing, verification and the conversion of key objects to bytes. Fixed message and seed
 * patterns make nearly all runs repeatable, so whole keys and signatures can be compared. Failures
 * are pinned by exact message text or by sentinel error, so rewording a pinned message breaks a
 * test. Each test makes the keys it needs and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "crypto/signature.h"

namespace kwo::crypto {
namespace {

// The tag shifts all bytes alike, so messages with different tags differ everywhere: Msg(1) starts
// 1, 4, 7 and Msg(2) starts 2, 5, 8.
Hash32 Msg(uint8_t tag) {
  Hash32 m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 3 + tag);
  return m;
}

// Seeds with one tag share a prefix whatever their length: Seed(7, 31) is the first 31 bytes of
// Seed(7, 40).
Bytes Seed(uint8_t tag, size_t n = 32) {
  Bytes s(n);
  for (size_t i = 0; i < n; ++i) s[i] = uint8_t(i + tag);
  return s;
}

TEST(SignatureRegistry, HoldsDilithium2Under258) {
  const SignatureScheme* s = Get(258);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID(), 258);
  EXPECT_EQ(s->Name(), "dilithium2");
  EXPECT_EQ(s->VerifyCost(), 200000u);
  EXPECT_GE(s->MaxSigBytes(), 2420);
  EXPECT_EQ(Get(257), nullptr);
  EXPECT_EQ(Get(0), nullptr);
}

TEST(Dilithium2Scheme, VerifyChecksSizesThenSignature) {
  auto kp = Dilithium2KeyGenDeterministic(Seed(1));
  ASSERT_TRUE(kp);
  auto sig = Dilithium2Sign(kp->Priv, Msg(1));
  ASSERT_TRUE(sig);
  const Dilithium2 d;
  EXPECT_TRUE(d.Verify(kp->Pub, Msg(1), *sig).has_value());

  struct Case {
    const char* name;
    Bytes pub, sig;
    Hash32 msg;
    const char* want;
  };
  Bytes shortPub(kp->Pub.begin(), kp->Pub.end() - 1);
  Bytes longPub = kp->Pub;
  longPub.push_back(0);
  Bytes shortSig(sig->begin(), sig->end() - 1);
  Bytes longSig = *sig;
  longSig.push_back(0);
  // Sizes miss 1312 and 2420 by one byte on either side, so a check for only a minimum or a
  // maximum would fail here. With both inputs short, the key message appears only if the key size
  // is tested first.
  const Case cases[] = {
      {"pub 1311", shortPub, *sig, Msg(1), "bad dilithium2 pubkey size"},
      {"pub 1313", longPub, *sig, Msg(1), "bad dilithium2 pubkey size"},
      {"both wrong: key first", shortPub, shortSig, Msg(1), "bad dilithium2 pubkey size"},
      {"sig 2419", kp->Pub, shortSig, Msg(1), "bad dilithium2 signature size"},
      {"sig 2421", kp->Pub, longSig, Msg(1), "bad dilithium2 signature size"},
      {"other message", kp->Pub, *sig, Msg(2), "invalid dilithium2 signature"},
  };
  for (const auto& c : cases) {
    auto r = d.Verify(c.pub, c.msg, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(Is(d.Verify(kp->Pub, Msg(2), *sig).error(), ErrInvalidDilithium2Sig));
}

TEST(Dilithium2Scheme, DeterministicKeysAndSignatures) {
  auto a = Dilithium2KeyGenDeterministic(Seed(7));
  auto b = Dilithium2KeyGenDeterministic(Seed(7, 40));  // only the first 32 bytes are read
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Priv.size(), 2528u);
  EXPECT_EQ(a->Pub.size(), 1312u);
  EXPECT_EQ(a->Priv, b->Priv);
  EXPECT_EQ(a->Pub, b->Pub);
  EXPECT_NE(Dilithium2KeyGenDeterministic(Seed(8))->Pub, a->Pub);
  EXPECT_FALSE(Dilithium2KeyGenDeterministic(Seed(7, 31)).has_value());

  // Equal inputs must give equal bytes, so no fresh randomness may enter a signature.
  auto s1 = Dilithium2Sign(a->Priv, Msg(5));
  auto s2 = Dilithium2Sign(a->Priv, Msg(5));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 2420u);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(*Dilithium2PubFromPriv(a->Priv), a->Pub);

  auto r = Dilithium2KeyGen();
  ASSERT_TRUE(r);
  EXPECT_NE(r->Pub, a->Pub);
  EXPECT_TRUE(Dilithium2().Verify(r->Pub, Msg(9), *Dilithium2Sign(r->Priv, Msg(9))).has_value());
}

TEST(Dilithium2Scheme, RefusesBadPrivateKeys) {
  auto kp = Dilithium2KeyGenDeterministic(Seed(3));
  ASSERT_TRUE(kp);
  Bytes shortPriv(kp->Priv.begin(), kp->Priv.end() - 1);
  EXPECT_TRUE(Is(Dilithium2PubFromPriv(shortPriv).error(), ErrBadDilithium2PrivKeySize));
  EXPECT_TRUE(Is(Dilithium2Sign(shortPriv, Msg(1)).error(), ErrBadDilithium2PrivKeySize));
  // The length stays 2528, so the size check passes and the content check must refuse the key.
  // Byte 100 is byte 4 of s1, which starts at 96; it holds bits 32 to 39, so the 3-bit
  // coefficients 11 and 12 become 7, above the largest legal value 4.
  Bytes corrupt = kp->Priv;
  corrupt[100] = 0xFF;  // packed s1 coefficients 7: no key of this scheme has them
  EXPECT_TRUE(Is(Dilithium2PubFromPriv(corrupt).error(), ErrBadDilithium2PrivKey));
  EXPECT_TRUE(Is(Dilithium2Sign(corrupt, Msg(1)).error(), ErrBadDilithium2PrivKey));
}

// Stands in for a key type the scheme does not know. Both optionals start empty, and a test fills
// one to choose the path taken.
struct ForeignKey : KeyObject {
  std::optional<Bytes> enc, raw;
  std::string TypeName() const override { return "*other.Key"; }
  std::optional<Bytes> OwnEncoding() const override { return enc; }
  std::optional<Bytes> RawBytes() const override { return raw; }
};

TEST(Dilithium2Scheme, MarshalKeyObjects) {
  auto kp = Dilithium2KeyGenDeterministic(Seed(4));
  ASSERT_TRUE(kp);
  EXPECT_EQ(*MarshalDilithiumPub(Dilithium2PublicKey(kp->Pub)), kp->Pub);
  EXPECT_EQ(*MarshalDilithiumPriv(Dilithium2PrivateKey(kp->Priv)), kp->Priv);

  ForeignKey encoded;
  encoded.enc = Bytes{1, 2, 3};  // its own encoding is returned as it is
  EXPECT_EQ(*MarshalDilithiumPub(encoded), (Bytes{1, 2, 3}));
  EXPECT_EQ(*MarshalDilithiumPriv(encoded), (Bytes{1, 2, 3}));

  // Raw bytes, unlike an own encoding, are checked for size against the role asked for: 1312 bytes
  // pass as a public key but not as a private one.
  ForeignKey raw;
  raw.raw = kp->Pub;
  EXPECT_EQ(*MarshalDilithiumPub(raw), kp->Pub);
  EXPECT_EQ(MarshalDilithiumPriv(raw).error().message(), "unexpected dilithium2 privkey size: 1312");
  raw.raw = Bytes(5);
  EXPECT_EQ(MarshalDilithiumPub(raw).error().message(), "unexpected dilithium2 pubkey size: 5");

  ForeignKey none;
  EXPECT_EQ(MarshalDilithiumPub(none).error().message(), "unsupported dilithium2 public key type: *other.Key");
  EXPECT_EQ(MarshalDilithiumPriv(none).error().message(), "unsupported dilithium2 private key type: *other.Key");
  // A private key object must fail by type here, so its bytes can't come out as a public key.
  EXPECT_EQ(MarshalDilithiumPub(Dilithium2PrivateKey(kp->Priv)).error().message(),
            "unsupported dilithium2 public key type: *crypto.Dilithium2PrivateKey");
}

}  // namespace
}  // namespace kwo::crypto

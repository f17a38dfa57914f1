/*
 * Checks the signed gateway announcements and gateway maps, the allow and deny lists, and the
 * relay labels. The announcement tests encode a message, decode it and compare the fields. They
 * then damage copies at fixed offsets and match the exact error text, so a change of layout moves
 * those offsets too. Maps go one step further: Gw signs them, and Verify or VerifyAt checks
 * signature, time skew and trusted keys. The list tests write small files to a temporary directory
 * and load them back.
 */
#include "relay/announce.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "base/hex.h"
#include "crypto/signature.h"
#include "relay/labels.h"
#include "support/tempdir.h"
#include "test_magic.h"

namespace kwo::relay {
namespace {

// The fixed seed gives the same key pair in every test. Map signs the entries exactly as passed,
// blanks included, so a decoded copy verifies only if gatewayMapHash trims and drops entries just
// as Encode does.
struct Gw {
  crypto::Dilithium2KeyPair kp;
  Gw() : kp(*crypto::Dilithium2KeyGenDeterministic(Bytes(32, 7))) {}
  GatewayMapAnnounce Map(std::vector<GatewayMapEntry> entries, uint64_t at) const {
    GatewayMapAnnounce m;
    m.Entries = std::move(entries);
    m.GwPub = kp.Pub;
    m.UnixSec = at;
    m.Sig = *crypto::Dilithium2Sign(kp.Priv, gatewayMapHash(kMagic, m.Entries, m.GwPub, at));
    return m;
  }
};

// Verify takes no clock argument, so maps checked through it need a stamp from the real time.
// VerifyAt is given its own.
uint64_t Now() { return uint64_t(::time(nullptr)); }

TEST(GatewayAnnounce, RoundTripAndUrlLimit) {
  GatewayAnnounce a{"  wss://gw.example:443/ws ", Bytes(1312, 1), 1234567, Bytes(2420, 2)};
  auto enc = a.Encode();
  ASSERT_TRUE(enc);
  // 16 bytes of fixed fields: 2 for the URL length and 14 for scheme, key length, signature length
  // and time. The 23 are the URL without its blanks.
  EXPECT_EQ(enc->size(), 16u + 23 + 1312 + 2420);
  Bytes withTail = *enc;
  // A decoder reading from a longer buffer must report where its message ended, so Used has to
  // leave this extra byte out.
  withTail.push_back(0xee);
  auto d = DecodeGatewayAnnounce(withTail);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Used, enc->size());
  EXPECT_EQ(d->Ann.URL, "wss://gw.example:443/ws");
  EXPECT_EQ(d->Ann.GwPub, a.GwPub);
  EXPECT_EQ(d->Ann.Sig, a.Sig);
  EXPECT_EQ(d->Ann.UnixSec, 1234567u);

  // 2048 bytes is the longest URL accepted, and one more is refused. A blank URL gets its own
  // error because it is trimmed to nothing first.
  a.URL = std::string(2048, 'u');
  EXPECT_TRUE(a.Encode());
  a.URL = std::string(2049, 'u');
  EXPECT_EQ(a.Encode().error().message(), "relay: bad pq announce lengths");
  a.URL = "  \t";
  EXPECT_EQ(a.Encode().error().message(), "relay: empty announce url");
  a.URL = "wss://x";
  a.Sig.clear();
  EXPECT_EQ(a.Encode().error().message(), "relay: bad pq announce lengths");
}

TEST(GatewayAnnounce, DecodeErrors) {
  // Encode accepts a 3-byte key and a 4-byte signature, which keeps the message at 2 + 7 + 14 + 3
  // + 4 = 30 bytes and the offsets below easy to follow.
  GatewayAnnounce a{"wss://x", Bytes(3, 1), 9, Bytes(4, 2)};
  Bytes enc = *a.Encode();
  struct Case {
    Bytes in;
    const char* want;
  };
  // The scheme follows the 2-byte URL length and the 7-byte URL, at offset 9. The key length comes
  // right after it, at 11.
  Bytes badScheme = enc;
  badScheme[2 + 7] = 0x03;
  Bytes zeroKey = enc;
  zeroKey[2 + 7 + 2] = 0;
  // URL and fixed fields end at 2 + 7 + 14 = 23, so 22 bytes is one short of them. Cutting the
  // last byte of the whole message leaves them intact but makes the stated lengths too long, hence
  // the different error.
  std::vector<Case> cases = {
      {{}, "relay: truncated pq gw announce"},
      {{7}, "relay: truncated pq gw announce"},
      {Bytes(enc.begin(), enc.begin() + 22), "relay: truncated pq gw announce"},
      {badScheme, "relay: unsupported gateway announce scheme"},
      {zeroKey, "relay: bad pq gw announce lengths"},
      {Bytes(enc.begin(), enc.end() - 1), "relay: bad pq gw announce lengths"},
  };
  for (const auto& c : cases) {
    auto d = DecodeGatewayAnnounce(c.in);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(GatewayMapAnnounce, KeptEntriesTrimmedAndSigned) {
  Gw gw;
  // Entry b has a blank host and is dropped, so the count written is 2, low byte first.
  auto m = gw.Map({{" a ", " h1.example ", 1}, {"b", "  ", 2}, {"c", "h3", 3}}, Now());
  auto enc = m.Encode();
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)[0], 2);
  EXPECT_EQ((*enc)[1], 0);
  auto d = DecodeGatewayMapAnnounce(*enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Used, enc->size());
  std::vector<GatewayMapEntry> want = {{"a", "h1.example", 1}, {"c", "h3", 3}};
  EXPECT_EQ(d->Map.Entries, want);
  // The digest covers the two kept entries only, so the decoded copy verifies.
  EXPECT_EQ(gatewayMapHash(kMagic, m.Entries, m.GwPub, m.UnixSec),
            gatewayMapHash(kMagic, want, m.GwPub, m.UnixSec));
  EXPECT_TRUE(d->Map.Verify(kMagic, {}, {}));
  // The network magic is part of the digest, so a map signed for one network fails on another.
  EXPECT_EQ(d->Map.Verify(kMagic + 1, {}, {}).error().message(), "relay: bad pq gw map sig");

  // One changed byte anywhere in the signed parts breaks the signature.
  for (size_t pos : {size_t(3), size_t(8), enc->size() - 2420 - 10}) {
    // The flipped bit leaves the layout readable: decoding must still succeed, and only the
    // signature check notices the change.
    Bytes bad = *enc;
    bad[pos] ^= 0x01;
    auto bd = DecodeGatewayMapAnnounce(bad);
    ASSERT_TRUE(bd) << pos;
    EXPECT_EQ(bd->Map.Verify(kMagic, {}, {}).error().message(), "relay: bad pq gw map sig") << pos;
  }

  GatewayMapAnnounce tooMany = m;
  tooMany.Entries.assign(1025, {"n", "h", 0});
  EXPECT_EQ(tooMany.Encode().error().message(), "relay: bad pq gw map lengths");
}

TEST(GatewayMapAnnounce, SkewAndTrustedKeys) {
  Gw gw;
  using std::chrono::seconds;
  const int64_t now = 1'800'000'000;
  // Passing no skew means 600 seconds either way, limits included. The fixed now makes the
  // one-second steps exact.
  auto at = [&](int64_t t) { return gw.Map({{"a", "h", 0}}, uint64_t(t)); };
  EXPECT_TRUE(at(now - 600).VerifyAt(kMagic, {}, {}, now));
  EXPECT_TRUE(at(now + 600).VerifyAt(kMagic, {}, {}, now));
  EXPECT_EQ(at(now - 601).VerifyAt(kMagic, {}, {}, now).error().message(), "relay: gw map time skew");
  EXPECT_EQ(at(now + 601).VerifyAt(kMagic, {}, {}, now).error().message(), "relay: gw map time skew");
  // A fraction of a second in the skew is dropped.
  EXPECT_EQ(at(now - 11).VerifyAt(kMagic, std::chrono::milliseconds(10'900), {}, now).error().message(),
            "relay: gw map time skew");
  // 10,900 ms counts as 10 seconds: an age of 10 passes and the 11 above does not.
  EXPECT_TRUE(at(now - 10).VerifyAt(kMagic, std::chrono::milliseconds(10'900), {}, now));
  EXPECT_EQ(gw.Map({{"a", "h", 0}}, Now() - 30).Verify(kMagic, seconds(10), {}).error().message(),
            "relay: gw map time skew");

  auto m = gw.Map({{"a", "h", 0}}, Now());
  auto other = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, 9));
  // An empty list of trusted keys accepts any signer. Once the list has a key, the signer must be
  // in it, at any position.
  EXPECT_EQ(m.Verify(kMagic, {}, {other.Pub}).error().message(), "relay: untrusted gw map key");
  EXPECT_TRUE(m.Verify(kMagic, {}, {other.Pub, gw.kp.Pub}));
  EXPECT_TRUE(m.Verify(kMagic, {}, {}));
}

TEST(GatewayMapAnnounce, DecodeErrors) {
  GatewayMapAnnounce m{{{"n", "h", 0}}, Bytes(3, 1), 5, Bytes(4, 2)};
  Bytes enc = *m.Encode();  // 2 + 5 entry + 14 trailer + 7
  Bytes bigCount = enc;
  bigCount[0] = 0x01;
  bigCount[1] = 0x04;  // 1025
  Bytes badScheme = enc;
  // The single entry takes offsets 2 to 6, so the scheme starts at 7, the key length at 9 and the
  // signature length at 11.
  badScheme[7] = 0x05;
  Bytes zeroSig = enc;
  zeroSig[7 + 4] = 0;
  struct Case {
    Bytes in;
    const char* want;
  };
  // A count of 1025 is refused as such, while 0x03ff, which is 1023, passes that check and fails
  // for lack of entry bytes. The trailer case keeps 13 of its 14 bytes.
  std::vector<Case> cases = {
      {{1}, "relay: truncated pq gw map"},
      {bigCount, "relay: bad pq gw map count"},
      {Bytes(enc.begin(), enc.begin() + 5), "relay: truncated pq gw map"},
      {Bytes{0xff, 0x03, 1, 2, 3}, "relay: truncated pq gw map"},
      {Bytes(enc.begin(), enc.begin() + 7 + 13), "relay: truncated pq gw map trailer"},
      {badScheme, "relay: unsupported gw map scheme"},
      {zeroSig, "relay: bad pq gw map lengths"},
      {Bytes(enc.begin(), enc.end() - 1), "relay: bad pq gw map lengths"},
  };
  for (const auto& c : cases) {
    auto d = DecodeGatewayMapAnnounce(c.in);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(ACL, FilesAndRules) {
  ::kwo::testing::TempDir dir;
  Hash32 a{}, b{}, c{};
  a[0] = 0xab;
  b[0] = 0xcd;
  c[31] = 0x01;
  std::string upper = HexEncode(b);
  for (auto& ch : upper) ch = char(std::toupper(ch));
  {
    std::ofstream f(dir / "allow");
    // Comments and empty lines are skipped, blanks and the carriage return are trimmed, and
    // upper-case digits are accepted. The 62-digit line is passed over without an error, so Allow
    // ends up with a and b.
    f << "# comment " << HexEncode(c) << "\n\n  " << HexEncode(a) << "  \r\n" << upper << "\n"
      << HexEncode(c).substr(0, 62) << "\n";
  }
  {
    std::ofstream f(dir / "deny");
    f << HexEncode(b) << "\n";
  }
  auto acl = LoadACL(dir / "allow", dir / "deny");
  ASSERT_TRUE(acl) << acl.error().message();
  EXPECT_EQ(acl->Allow.size(), 2u);
  EXPECT_TRUE(acl->Allowed(a));
  EXPECT_FALSE(acl->Allowed(b));  // upper-case in allow, but also denied
  EXPECT_FALSE(acl->Allowed(c));  // only in a comment and a 62-digit line

  // An empty path means no list. Without an allow list, whoever is not denied gets in.
  auto denyOnly = LoadACL("", dir / "deny");
  ASSERT_TRUE(denyOnly);
  EXPECT_TRUE(denyOnly->Allowed(a));
  EXPECT_TRUE(denyOnly->Allowed(c));
  EXPECT_FALSE(denyOnly->Allowed(b));

  // A path that is given must be readable: a missing file fails the load instead of counting as an
  // empty list.
  EXPECT_FALSE(LoadACL(dir / "missing", ""));
  EXPECT_FALSE(LoadACL(dir / "allow", dir / "missing"));
  {
    std::ofstream f(dir / "long");
    // One line over 65536 bytes fails the whole load, even with a good entry before it.
    f << HexEncode(a) << "\n" << std::string(65537, 'x') << "\n";
  }
  EXPECT_FALSE(LoadACL(dir / "long", ""));
  {
    std::ofstream f(dir / "edge");
    // At exactly 65536 bytes the line is merely ignored as no node ID. The entry after it has no
    // newline and must still count.
    f << std::string(65536, 'x') << "\n" << HexEncode(a);
  }
  auto edge = LoadACL(dir / "edge", "");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->Allow.size(), 1u);
}

TEST(RelayLabels, DistinctAndFixed) {
  // A set drops duplicates, so a size of 5 proves that no two labels are equal.
  std::set<std::string_view> all = {kLabelNodeID, kLabelE2EDigest, kLabelE2EKey, kLabelGatewayAnnounce,
                                    kLabelGatewayMap};
  EXPECT_EQ(all.size(), 5u);
}

}  // namespace
}  // namespace kwo::relay

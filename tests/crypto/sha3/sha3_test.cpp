/*
 * Checks the SHA-3 family against fixed digests, stored Keccak-256 vectors and OpenSSL as an
 * independent implementation. Message lengths and split points cluster around the sponge rates,
 * where buffering and padding change course. One-shot calls are tied to OpenSSL first, and the
 * incremental objects must then give the same bytes however the input and output are cut up.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "crypto/sha3/sha3.h"
#include "support/vectors.h"

namespace kwo::crypto::sha3 {
namespace {

Bytes OpenSSLDigest(const char* name, ByteSpan in, size_t outlen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  EXPECT_NE(md, nullptr) << name;
  Bytes out(outlen);
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  // Extendable-output functions yield outlen bytes. Fixed digests write their own size regardless,
  // so for them outlen must be at least that size, and the result is trimmed to n.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), outlen);
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    out.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Sha3, Fips202EmptyMessageExamples) {
  EXPECT_EQ(HexEncode(Sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(HexEncode(Sha3_512({})),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  uint8_t out[32];
  Shake128Hash({}, out, 32);
  EXPECT_EQ(HexEncode(ByteSpan(out)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256Hash({}, out, 32);
  EXPECT_EQ(HexEncode(ByteSpan(out)), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Every length around the rate boundaries, against the system's own OpenSSL.
TEST(Sha3, MatchesOpenSSLAcrossRateBoundaries) {
  Bytes msg(400);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7 + 3);
  // The rates are 72 for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for SHAKE128. At one
  // byte below the rate the first and last padding bits share a byte; at the rate itself the
  // padding needs a block of its own.
  for (size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 271, 272, 273, 399}) {
    ByteSpan m(msg.data(), len);
    EXPECT_EQ(HexEncode(Sha3_256(m)), HexEncode(OpenSSLDigest("SHA3-256", m, 32))) << len;
    EXPECT_EQ(HexEncode(Sha3_512(m)), HexEncode(OpenSSLDigest("SHA3-512", m, 64))) << len;
    // 500 bytes take three SHAKE128 blocks or four SHAKE256 blocks, so squeezing has to permute
    // between blocks.
    Bytes s128(500), s256(500);
    Shake128Hash(m, s128.data(), s128.size());
    Shake256Hash(m, s256.data(), s256.size());
    EXPECT_EQ(HexEncode(s128), HexEncode(OpenSSLDigest("SHAKE128", m, 500))) << len;
    EXPECT_EQ(HexEncode(s256), HexEncode(OpenSSLDigest("SHAKE256", m, 500))) << len;
  }
}

// Absorbing in pieces and squeezing in pieces or in blocks gives the one-shot output.
TEST(Sha3, IncrementalAbsorbAndSqueeze) {
  Bytes msg(300, 0x5a);
  Bytes want(168 * 3);
  Shake128Hash(msg, want.data(), want.size());
  Shake128 s;
  s.Absorb(msg.data(), 1);
  s.Absorb(msg.data() + 1, 200);
  s.Absorb(msg.data() + 201, 99);
  Bytes got(168 * 3);
  s.Squeeze(got.data(), 10);
  // 10 + 158 = 168 bytes finish the first block exactly, so the whole-block squeeze starts on a
  // block boundary.
  s.Squeeze(got.data() + 10, 158);
  s.SqueezeBlocks(got.data() + 168, 2);
  EXPECT_EQ(got, want);
}

// Three pieces split at points around the rate (a short first piece leaves a partly filled block
// that the next piece tops up before whole blocks are taken), against the one-shot digest.
TEST(Sha3, PiecewiseAbsorbAtSplitsAroundTheRate) {
  Bytes msg(700);
  // The i >> 5 term keeps the pattern from repeating every 256 bytes, so misplaced data changes
  // the digest.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 131 + (i >> 5) + 1);
  const size_t splits[] = {0, 1, 7, 32, 64, 135, 136, 137, 271, 272, 273, 400, 700};
  for (size_t a : splits) {
    for (size_t b : splits) {
      // Equal split points are kept, as they make the middle piece empty.
      if (b < a) continue;
      const Bytes want = OpenSSLDigest("SHAKE256", msg, 300);
      Shake256 s;
      s.Absorb(msg.data(), a);
      s.Absorb(msg.data() + a, b - a);
      s.Absorb(msg.data() + b, msg.size() - b);
      Bytes got(300);
      s.Squeeze(got.data(), got.size());
      EXPECT_EQ(HexEncode(got), HexEncode(want)) << a << " " << b;
    }
  }
}

TEST(Keccak256, PublishedVectors) {
  const auto doc = kwo::testing::LoadVectors("keccak256.json");
  // Without this an empty vector list would pass with nothing tested.
  ASSERT_TRUE(doc.contains("vectors") && !doc["vectors"].empty());
  for (const auto& v : doc["vectors"]) {
    Bytes msg = v.contains("msg_hex") ? *HexDecode(v["msg_hex"].get<std::string>())
                                      : ToBytes(v["msg_ascii"].get<std::string>());
    // Catches a wrongly decoded message before its digest is blamed.
    ASSERT_EQ(msg.size(), v["len_bytes"].get<size_t>());
    EXPECT_EQ(HexEncode(Keccak256(msg)), v["keccak256"].get<std::string>()) << v.dump();
  }
}

}  // namespace
}  // namespace kwo::crypto::sha3

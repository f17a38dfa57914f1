// Recomputes the genesis constants from their definition, independently of the generator.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/hex.h"
#include "kwosolvane/kwosolvane.h"
#include "params/genesis.h"
#include "params/params.h"

namespace kwo::params {
namespace {

void PutCompactSize(Bytes& out, uint64_t v) {
  ASSERT_LT(v, 253u);  // every length in the genesis block is a single byte
  out.push_back(uint8_t(v));
}

Hash32 DoubleSha256(ByteSpan in) {
  Hash32 a{}, b{};
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), a.data(), &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(EVP_Digest(a.data(), a.size(), b.data(), &n, EVP_sha256(), nullptr), 1);
  return b;
}

// hash <= target, both read as little-endian 256-bit numbers.
bool MeetsTarget(const Hash32& h, uint32_t bits) {
  Hash32 target{};
  const uint32_t exponent = bits >> 24, mantissa = bits & 0x7fffff;
  for (uint32_t i = 0; i < 3; ++i) target[exponent - 3 + i] = uint8_t(mantissa >> (8 * i));
  for (int i = 31; i >= 0; --i) {
    if (h[i] != target[i]) return h[i] < target[i];
  }
  return true;
}

TEST(Genesis, ConstantsFollowFromTheGenesisDefinition) {
  const std::string message = kwosolvane::Profile.Name + " genesis";
  Bytes tx;
  PutU32LE(tx, 1);  // version
  PutCompactSize(tx, 1);
  tx.insert(tx.end(), 32, 0x00);
  PutU32LE(tx, 0xffffffff);
  PutCompactSize(tx, message.size());
  Append(tx, AsBytes(message));
  PutU32LE(tx, 0xffffffff);
  PutCompactSize(tx, 1);
  PutU64LE(tx, 5'000'000'000ULL);
  PutCompactSize(tx, 1);
  tx.push_back(0x51);
  PutU32LE(tx, 0);  // lock time
  EXPECT_EQ(HexEncode(tx), kGenesisCoinbaseTxHex);

  // One transaction: the merkle root is its id.
  const Hash32 merkle = DoubleSha256(tx);
  EXPECT_EQ(HexEncode(merkle), kGenesisMerkleRootHex);

  Bytes header;
  PutU32LE(header, 1);
  header.insert(header.end(), 32, 0x00);
  Append(header, merkle);
  PutU32LE(header, 1736640000);
  PutU32LE(header, 0x1e0fffff);
  PutU32LE(header, 0);
  ASSERT_EQ(header.size(), 80u);

  // The nonce is the first one, counting from 0, whose header meets the genesis bits.
  uint32_t nonce = 0;
  Hash32 hash{};
  for (;; ++nonce) {
    for (int i = 0; i < 4; ++i) header[76 + i] = uint8_t(nonce >> (8 * i));
    hash = DoubleSha256(header);
    if (MeetsTarget(hash, 0x1e0fffff)) break;
    ASSERT_LT(nonce, kGenesisNonce) << "compiled nonce does not meet the genesis bits";
  }
  EXPECT_EQ(nonce, kGenesisNonce);
  EXPECT_EQ(HexEncode(hash), kGenesisHashHex);
}

TEST(Genesis, ActiveCarriesTheConstantsAndCheckpoint) {
  const ChainParams p = Active(std::string(Mainnet));
  EXPECT_EQ(p.GenesisTime, 1736640000u);
  EXPECT_EQ(p.GenesisBits, 0x1e0fffffu);
  EXPECT_EQ(p.GenesisNonce, kGenesisNonce);
  EXPECT_EQ(p.GenesisCoinbaseTxHex, kGenesisCoinbaseTxHex);
  EXPECT_EQ(p.GenesisMerkleRootHex, kGenesisMerkleRootHex);
  EXPECT_EQ(p.GenesisHashHex, kGenesisHashHex);
  ASSERT_TRUE(p.Checkpoints.has_value());
  ASSERT_EQ(p.Checkpoints->size(), 1u);
  EXPECT_EQ(HexEncode(p.Checkpoints->at(0)), kGenesisHashHex);
}

}  // namespace
}  // namespace kwo::params

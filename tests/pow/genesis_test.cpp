// The genesis block assembled from the network constants with this package's codecs.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "hash/hash.h"
#include "merkle/merkle.h"
#include "params/params.h"
#include "pow/pow.h"
#include "wire/tx.h"

namespace kwo::pow {
namespace {

TEST(Genesis, AssembledFromParamsHashesToTheCompiledHash) {
  params::ChainParams p = params::Active(std::string(params::Mainnet));

  Bytes raw = *HexDecode(p.GenesisCoinbaseTxHex);
  auto parsed = wire::ParseTxV1(raw);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The parser must use up all the bytes; trailing data in the constant would otherwise go
  // unnoticed.
  ASSERT_EQ(parsed->used, raw.size());
  const wire::TxV1& cb = parsed->value;
  EXPECT_TRUE(cb.IsCoinbase());
  EXPECT_FALSE(cb.HasWitness());
  EXPECT_EQ(cb.Version, 1);
  EXPECT_EQ(AsString(cb.TxIn[0].ScriptSig), "KWO R1 Solvane Halvern Xolun genesis");
  EXPECT_EQ(cb.TxIn[0].Sequence, 0xffffffffu);
  ASSERT_EQ(cb.TxOut.size(), 1u);
  EXPECT_EQ(cb.TxOut[0].Value, p.InitialSubsidy);
  EXPECT_EQ(cb.TxOut[0].ScriptPubKey, Bytes{0x51});
  EXPECT_EQ(cb.LockTime, 0u);
  // Writing the parsed transaction back must give the same bytes, which ties the ID computed below
  // to the constant itself.
  EXPECT_EQ(cb.Serialize(true), raw);

  std::vector<Hash32> ids{cb.TxID()};
  Hash32 root = merkle::Root(ids);
  EXPECT_EQ(hash::Hex32LE(root), p.GenesisMerkleRootHex);

  // The previous-block hash keeps its default, since genesis has no parent.
  wire::BlockV1 blk;
  blk.Header.Version = 1;
  blk.Header.MerkleRoot = root;
  blk.Header.Time = p.GenesisTime;
  blk.Header.Bits = p.GenesisBits;
  blk.Header.Nonce = p.GenesisNonce;
  blk.Txns = {cb};
  EXPECT_EQ(hash::Hex32LE(blk.Header.HashLE()), p.GenesisHashHex);
  ASSERT_TRUE(p.Checkpoints.has_value());
  // The checkpoint is compared directly with HashLE, so both must hold the hash in the same byte
  // order.
  EXPECT_EQ(p.Checkpoints->at(0), blk.Header.HashLE());
  EXPECT_TRUE(ValidateHeaderPoW(blk.Header, p).has_value());

  auto again = wire::ParseBlockV1(blk.Serialize());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, blk);

  // The next block on schedule keeps the genesis bits; the easiest allowed bits are the limit.
  auto next = ASERT(p.GenesisBits, p.GenesisTime, 0, p.GenesisTime + p.TargetSpacing, 1, p.TargetSpacing,
                    p.ASERTHalfLife, p.PowLimitBits);
  // One spacing has passed for one block, so the schedule is met exactly and the target does not
  // move.
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, p.GenesisBits);

  // A different nonce no longer meets the bits (with overwhelming likelihood for this target).
  HeaderV1 h = blk.Header;
  h.Nonce += 1;
  auto st = ValidateHeaderPoW(h, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "insufficient work");
  // The nonce is still the wrong one, so getting this message shows that the limit is checked
  // before the work.
  h.Bits = 0x2100ffff;
  EXPECT_EQ(ValidateHeaderPoW(h, p).error().message(), "target above pow limit");
  // The mantissa 0x8fffff has the compact format's sign bit set, which makes the target invalid
  // whatever the hash is.
  h.Bits = 0x1e8fffff;
  EXPECT_EQ(ValidateHeaderPoW(h, p).error().message(), "invalid target");
}

}  // namespace
}  // namespace kwo::pow

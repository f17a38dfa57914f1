/*
 * Builds a repeatable chain of encoded blocks: the same height and predecessor give the same
 * bytes. GylTestChain feeds each block to the next, whose header stores that block's hash, then
 * keeps the hex of hash, block and header. Spent hashes are filler bytes, not outputs of earlier
 * blocks.
 */
#include "product/support/gyl_test_chain.h"

#include <utility>
#include <vector>

#include "base/hex.h"

namespace kwo::product::testing {
namespace {

wire::TxIn nullInput() {
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xFFFFFFFFu;
  in.ScriptSig = {0x01, 0x02};
  return in;
}

wire::TxIn spendInput(uint8_t seed) {
  wire::TxIn in;
  in.PreviousOutPoint.Hash.fill(seed);
  in.PreviousOutPoint.Index = 1;
  return in;
}

wire::TxV1 txOf(std::vector<wire::TxIn> ins, size_t outs) {
  wire::TxV1 tx;
  tx.Version = 1;
  tx.TxIn = std::move(ins);
  for (size_t i = 0; i < outs; ++i) tx.TxOut.push_back({int64_t(1000 + i), {0x51}});
  return tx;
}

}  // namespace

wire::BlockV1 GylTestBlock(int64_t h, const wire::BlockV1* prev) {
  wire::BlockV1 b;
  b.Header.Version = 1;
  if (prev) b.Header.PrevHash = prev->Header.HashLE();
  // Height 2 gives 1,700,000,000 + 2 * 480 = 1,700,000,960.
  b.Header.Time = kGylTestGenesisTime + uint32_t(h) * 480;
  b.Header.Bits = 0x207fffff;
  b.Header.Nonce = uint32_t(h);
  wire::TxV1 reward = txOf({nullInput()}, 1);
  // The rewards are otherwise identical, so the height here keeps their bytes distinct from block
  // to block.
  reward.LockTime = uint32_t(h);
  b.Txns.push_back(reward);
  if (h == 1) b.Txns.push_back(txOf({nullInput(), spendInput(9)}, 2));
  if (h >= 2) {
    // The seed is one byte, so heights 256 apart repeat it. Block 5 spends filler hashes 5, 6, 7
    // and 3.
    b.Txns.push_back(txOf({spendInput(uint8_t(h))}, 2));
    wire::TxIn w = spendInput(uint8_t(h + 1));
    w.Witness = {{0xaa, 0xbb}};
    b.Txns.push_back(txOf({w}, 1));
    wire::TxIn e = spendInput(uint8_t(h + 2));
    e.WitnessExt = {0x01, 0x00};
    b.Txns.push_back(txOf({e, spendInput(3)}, 1));
  }
  return b;
}

SharedChain GylTestChain(int64_t tip) {
  SharedChain c;
  std::vector<wire::BlockV1> blocks;
  for (int64_t h = 0; h <= tip; ++h) {
    // The new block is complete before push_back can reallocate, so the pointer to the last one is
    // still valid while it is read.
    blocks.push_back(GylTestBlock(h, blocks.empty() ? nullptr : &blocks.back()));
    const wire::BlockV1& b = blocks.back();
    c.blocks.push_back({h, HexEncode(b.Header.HashLE()), HexEncode(b.Serialize()), HexEncode(b.Header.Serialize())});
  }
  c.estimateFee = {{"fee_per_kb", 2000}, {"fee_quote", {{"mempool_bytes", 512}, {"final_per_kb", 2400}, {"congestion_mult", 1.2}}}};
  return c;
}

}  // namespace kwo::product::testing

// Test chains that accept blocks through StoreBlock: easy-difficulty parameters with their own
// genesis block, a node (RocksDB in a temporary directory plus its Chain), a block miner and a dump
// of every stored key. Mainnet constants are only loosened here, in the test tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "support/chain_fixture.h"
#include "params/params.h"
#include "store/store.h"
#include "wire/tx.h"

namespace kwo::chain::testing {

inline constexpr uint32_t kEasyBits = 0x207fffff;   // about every second nonce solves it
inline constexpr uint32_t kHeavyBits = 0x1f7fffff;  // 256 times the work of an easy block

// Mainnet parameters with an easy proof-of-work limit, every privacy rule active from height 0, a
// chain id outside the release profile and a genesis block of their own (checkpoint at height 0).
// With asert false the bits of a block are not compared with any expectation.
params::ChainParams EasyParams(bool asert = true);

// The genesis block the parameters describe.
wire::BlockV1 GenesisBlock(const params::ChainParams& p);

// What Mine puts into a block: Spec(tag).Dt(...).Bits(...) and so on.
struct BlockSpec {
  uint64_t tag = 0;                       // makes coinbases (and so blocks) differ
  int64_t dt = 480;                       // header time after the parent's
  std::optional<uint32_t> bits;           // default: what the parameters expect
  std::optional<std::string> commitment;  // ring payload commitment for the coinbase script
  std::vector<wire::TxV1> extra;          // transactions after the coinbase

  BlockSpec& Dt(int64_t v) { dt = v; return *this; }
  BlockSpec& Bits(std::optional<uint32_t> v) { bits = v; return *this; }
  BlockSpec& Commit(std::string v) { commitment = std::move(v); return *this; }
  BlockSpec& Extra(std::vector<wire::TxV1> v) { extra = std::move(v); return *this; }
};
inline BlockSpec Spec(uint64_t tag) {
  BlockSpec s;
  s.tag = tag;
  return s;
}

// The coinbase a miner writes: "coinbase:<height>:<tag>:test", then ":ringpayload:<commitment>".
wire::TxV1 Coinbase(int64_t height, uint64_t tag, const std::optional<std::string>& commitment);
// Sets the merkle root (unless told not to) and finds a nonce that satisfies the header's bits.
void Solve(wire::BlockV1& b, bool setMerkle = true);
// A solved block on parent.
wire::BlockV1 Mine(const params::ChainParams& p, const BlockIndex& parent, const BlockSpec& spec = {});

// A transparent spend (never connectable on this chain).
wire::TxV1 TransparentSpend(uint8_t seed);

using KeyDump = std::map<std::string, Bytes>;

// One node: a RocksDB store in its own temporary directory and the Chain over it. The genesis
// block is stored on construction unless asked otherwise. A test is the chain's caller: it holds
// the engine lock, `WriterLock lock(n->engineMu);`, around its calls into the chain and the
// helpers below, which call the chain as part of the test's hold.
class Node {
 public:
  explicit Node(params::ChainParams p = EasyParams(), bool withGenesis = true);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Chain* operator->() { return chain.get(); }

  BlockIndex BI(const Hash32& h) REQUIRES_SHARED((*this)->engineMu);
  BlockIndex TipBI() REQUIRES_SHARED((*this)->engineMu);
  // StoreBlock that must succeed.
  Hash32 Store(const wire::BlockV1& b) REQUIRES((*this)->engineMu);
  // n blocks on parent (the tip by default), each stored; returns their hashes.
  std::vector<Hash32> Extend(int64_t n, uint64_t tag, std::optional<Hash32> parent = std::nullopt,
                             std::optional<uint32_t> bits = std::nullopt) REQUIRES((*this)->engineMu);
  // Every stored key under "b2:".
  KeyDump Dump();

  params::ChainParams params;
  TempDir dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<Chain> chain;
};

// Keys present in only one dump or with different values, for failure messages.
std::string DumpDiff(const KeyDump& a, const KeyDump& b);

// The refusal's text ("ok" when stored) and, when kind is given, its category.
inline std::string StoreErr(Node& n, const wire::BlockV1& b, RefusalKind* kind = nullptr)
    REQUIRES(n->engineMu) {
  auto r = n->StoreBlock(b);
  if (kind) *kind = r ? RefusalKind::Internal : KindOf(r.error());
  return r ? "ok" : r.error().message();
}

}  // namespace kwo::chain::testing

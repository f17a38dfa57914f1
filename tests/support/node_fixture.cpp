/*
 * Builds blocks with cheap proof of work and feeds them to a chain over a temporary store.
 * EasyParams mines a genesis block and records its pieces in the parameters; GenesisBlock rebuilds
 * the same block from them, and the Node constructor stores it unless told not to. From there
 * Extend repeats Mine, Store and BI, so each new block builds on the index entry of the one
 * before.
 */
#include "support/node_fixture.h"

#include <stdexcept>

#include "base/gofmt.h"
#include "base/hex.h"
#include "hash/hash.h"
#include "merkle/merkle.h"
#include "pow/pow.h"

namespace kwo::chain::testing {

namespace {

// Fatal gtest assertions need a function returning void, while Mine, BI and Store return values; a
// throw ends those too.
[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// Height and tag are in the script, so they change the transaction id and, through the merkle
// root, the block hash: tags 1 and 2 on one parent give two sibling blocks.
wire::TxV1 Coinbase(int64_t height, uint64_t tag, const std::optional<std::string>& commitment) {
  std::string script = Sprintf("coinbase:%d:%d:%s", height, tag, "test");
  if (commitment) script += ":ringpayload:" + *commitment;
  wire::TxV1 cb;
  cb.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xffffffff;
  in.ScriptSig = ToBytes(script);
  in.Sequence = 0xffffffff;
  cb.TxIn.push_back(std::move(in));
  cb.TxOut.push_back(wire::TxOut{0, Bytes{0x51}});
  return cb;
}

void Solve(wire::BlockV1& b, bool setMerkle) {
  // The root is part of the hashed header, so it is set before the nonce search. With setMerkle
  // false the caller's root stays, even a wrong one.
  if (setMerkle) {
    std::vector<Hash32> ids;
    for (const auto& tx : b.Txns) ids.push_back(tx.TxID());
    b.Header.MerkleRoot = merkle::Root(ids);
  }
  for (b.Header.Nonce = 0;; ++b.Header.Nonce) {
    if (pow::ValidateHeaderPoWLimit(b.Header, kEasyBits)) return;
    // Tested before the increment, because a 32-bit nonce would wrap to 0 and the loop would never
    // end.
    if (b.Header.Nonce == UINT32_MAX) Die("no nonce solves the header");
  }
}

params::ChainParams EasyParams(bool asert) {
  params::ChainParams p = params::Active(std::string(params::Mainnet));
  p.ChainID = "kwo-test-chain";
  p.PowLimitBits = kEasyBits;
  p.GenesisBits = kEasyBits;
  p.ASERTHalfLife = asert ? 2880 : 0;
  p.Deploy = params::Deployments{.KWO = 0, .Ring = 0, .XolunV3 = 0, .XolunNativeSunset = 0};

  wire::BlockV1 g;
  g.Header.Version = 1;
  g.Header.Time = p.GenesisTime;
  g.Header.Bits = kEasyBits;
  g.Txns.push_back(Coinbase(0, 0, std::nullopt));
  // The fields below are copied from the solved header. GenesisBlock must set the same header
  // values, or the recorded nonce and hash no longer match.
  Solve(g);
  p.GenesisNonce = g.Header.Nonce;
  p.GenesisCoinbaseTxHex = HexEncode(g.Txns[0].Serialize(true));
  p.GenesisMerkleRootHex = HexEncode(g.Header.MerkleRoot);
  p.GenesisHashHex = HexEncode(g.Header.HashLE());
  p.Checkpoints = params::CheckpointMap{{0, g.Header.HashLE()}};
  return p;
}

wire::BlockV1 GenesisBlock(const params::ChainParams& p) {
  auto raw = HexDecode(p.GenesisCoinbaseTxHex);
  if (!raw) Die("genesis coinbase hex");
  auto cb = wire::ParseTxV1(*raw);
  if (!cb) Die("genesis coinbase");
  wire::BlockV1 g;
  g.Header.Version = 1;
  g.Header.Time = p.GenesisTime;
  g.Header.Bits = p.GenesisBits;
  g.Header.Nonce = p.GenesisNonce;
  g.Txns.push_back(cb->value);
  g.Header.MerkleRoot = g.Txns[0].TxID();
  return g;
}

wire::BlockV1 Mine(const params::ChainParams& p, const BlockIndex& parent, const BlockSpec& spec) {
  const int64_t height = parent.Height + 1;
  wire::BlockV1 b;
  b.Header.Version = 1;
  b.Header.PrevHash = parent.Hash;
  // Signed 64-bit arithmetic lets dt be negative: parent time 1000 with dt -10 gives 990.
  b.Header.Time = uint32_t(int64_t(parent.Time) + spec.dt);
  if (spec.bits) {
    b.Header.Bits = *spec.bits;
  } else if (p.ASERTHalfLife != 0) {
    // The parent itself is the anchor, and the new header's time is an input, so Time must be set
    // first.
    auto bits = pow::ASERT(parent.Bits, parent.Time, parent.Height, b.Header.Time, height, p.TargetSpacing,
                           p.ASERTHalfLife, p.PowLimitBits);
    if (!bits) Die(bits.error().message());
    b.Header.Bits = *bits;
  } else {
    b.Header.Bits = parent.Bits;
  }
  b.Txns.push_back(Coinbase(height, spec.tag, spec.commitment));
  for (const auto& tx : spec.extra) b.Txns.push_back(tx);
  Solve(b);
  return b;
}

wire::TxV1 TransparentSpend(uint8_t seed) {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Hash.fill(seed);
  in.PreviousOutPoint.Index = 0;
  in.Sequence = 0xffffffff;
  tx.TxIn.push_back(std::move(in));
  tx.TxOut.push_back(wire::TxOut{1, Bytes{0x51}});
  return tx;
}

Node::Node(params::ChainParams p, bool withGenesis) : params(std::move(p)) {
  auto opened = store::OpenWithBackend(dir.path(), {.Backend = "rocksdb", .SyncMode = "fast"});
  if (!opened) Die(opened.error().message());
  db = std::make_unique<store::DB>(std::move(*opened));
  chain = NewChain(db.get(), &params);
  if (withGenesis) Store(GenesisBlock(params));
}

Node::~Node() {
  // The chain was given a raw pointer to the store, so it goes before the store closes.
  chain.reset();
  if (db) (void)db->Close();
}

BlockIndex Node::BI(const Hash32& h) {
  auto bi = chain->GetBI(h);
  if (!bi || !*bi) Die("no block index for " + HexEncode(h));
  return **bi;
}

BlockIndex Node::TipBI() {
  auto tip = chain->Tip();
  if (!tip || !*tip) Die("no tip");
  return **tip;
}

Hash32 Node::Store(const wire::BlockV1& b) {
  auto h = chain->StoreBlock(b);
  if (!h) Die("StoreBlock: " + h.error().message());
  return *h;
}

std::vector<Hash32> Node::Extend(int64_t n, uint64_t tag, std::optional<Hash32> parent, std::optional<uint32_t> bits) {
  std::vector<Hash32> out;
  BlockIndex at = parent ? BI(*parent) : TipBI();
  for (int64_t i = 0; i < n; ++i) {
    // Tag 2 yields coinbase tags 200000, 200001 and so on; calls with different tags stay distinct
    // up to 100,000 blocks each.
    const Hash32 h = Store(Mine(params, at, Spec(tag * 100'000 + uint64_t(i)).Bits(bits)));
    out.push_back(h);
    at = BI(h);
  }
  return out;
}

KeyDump Node::Dump() {
  KeyDump out;
  auto st = db->IterPrefix("b2:", [&](const std::string& k, const Bytes& v) {
    out.emplace(k, v);
    return true;
  });
  if (!st) Die(st.error().message());
  return out;
}

std::string DumpDiff(const KeyDump& a, const KeyDump& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      out += "only in first: " + HexEncode(AsBytes(k)) + "\n";
    } else if (it->second != v) {
      out += "differs: " + HexEncode(AsBytes(k)) + "\n";
    }
  }
  for (const auto& [k, v] : b) {
    // Shared keys were compared in the first pass. Equal dumps give an empty string.
    if (!a.contains(k)) out += "only in second: " + HexEncode(AsBytes(k)) + "\n";
  }
  return out;
}

}  // namespace kwo::chain::testing

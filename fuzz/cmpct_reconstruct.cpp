// Compact-block reconstruction: a "cmpctblock" and then a "blocktxn" from one peer, handled by a node's
// own message handlers, and the same ids and transactions rebuilt through the record helpers with
// some transactions already in a pool. What must hold for any input: a peer holds at most one
// pending record, the node's pending budget counts exactly what its records hold and is all given
// back when they go, every record names each id once, and a block rebuilt from a record holds each
// of its transactions once and no more bytes than they add up to.
//
// Input: a flags byte, a u16 LE length n, n bytes of the cmpctblock payload, the blocktxn payload.
// Flags: bit 0 points the blocktxn at the compact block's hash; bit 1 puts the ids of the blocktxn's
// transactions before the compact block's own ids; bits 2-4 count the blocktxn transactions that the
// pool of the record helpers holds.
#include <map>
#include <set>

#include "fuzz.h"
#include "chain/chain.h"
#include "p2p/cmpct.h"
#include "p2p/codec.h"
#include "p2p/node.h"
#include "wire/tx.h"

using namespace kwo;
using namespace kwo::p2p;

namespace {

// A peer connection that takes every write and never has anything to read.
class SinkConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrEOF); }
  Status Write(ByteSpan) override { return Ok(); }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "fuzz"; }
  std::string LocalAddr() const override { return "fuzz"; }
};

Node& TheNode() {
  static params::ChainParams params;
  static std::unique_ptr<Node> node = [] {
    auto n = NewNode(&params, nullptr, nullptr, "", "", {}, 0);
    n->SetAutoNATMapping(false);
    // Small enough that inputs reach the budget's refusal too.
    n->cmpctBudget = std::make_shared<ByteBudget>(uint64_t{1} << 20);
    return n;
  }();
  return *node;
}

uint64_t HeldByRecords(peerPolicy& policy) {
  NodeLock lock(policy.mu);
  FUZZ_CHECK(policy.cmpctPending.size() <= CmpctPendingMaxEntries);
  uint64_t held = 0;
  for (const auto& [hash, rec] : policy.cmpctPending) {
    FUZZ_CHECK(rec != nullptr);
    FUZZ_CHECK(std::set<Hash32>(rec->txids.begin(), rec->txids.end()).size() == rec->txids.size());
    FUZZ_CHECK(rec->txs.size() + rec->missing.size() == rec->txids.size());
    held += rec->hold.Bytes();
  }
  return held;
}

// The record helpers alone, with pooled transactions at hand: what a rebuilt block may hold.
void RebuildWithPool(const Header80& header, const std::vector<Hash32>& ids, const std::vector<wire::TxV1>& answer,
                     size_t pooled) {
  std::map<Hash32, wire::TxV1> pool;
  for (size_t i = 0; i < pooled && i < answer.size(); ++i) pool.emplace(answer[i].TxID(), answer[i]);
  auto budget = std::make_shared<ByteBudget>(uint64_t{1} << 22);
  {
    pendingCompactBlock p;
    p.header80 = header;
    p.txids = ids;
    p.hold = ByteHold(budget);
    const cmpctFill fill = fillFromPool(p, [&](const Hash32& id) -> std::optional<wire::TxV1> {
      auto it = pool.find(id);
      return it == pool.end() ? std::nullopt : std::optional<wire::TxV1>(it->second);
    });
    const bool repeats = std::set<Hash32>(ids.begin(), ids.end()).size() != ids.size();
    if (fill == cmpctFill::collision) FUZZ_CHECK(repeats);
    if (repeats) FUZZ_CHECK(fill == cmpctFill::collision || fill == cmpctFill::noRoom);
    if (fill == cmpctFill::collision || fill == cmpctFill::noRoom) return;
    std::vector<Bytes> raws;
    for (const wire::TxV1& tx : answer) raws.push_back(tx.Serialize(true));
    if (fill == cmpctFill::waiting) {
      if (!blockTxnFits(p, raws, 5'000'000)) return;
      for (size_t i = 0; i < answer.size(); ++i) {
        if (!fillMissing(p, answer[i].TxID(), answer[i], raws[i].size())) return;
      }
      if (!p.missing.empty()) return;
    }
    uint64_t distinct = 0;
    for (const auto& [id, tx] : p.txs) distinct += tx.SerializeSize(true);
    const Bytes block = assembleBlock(p);
    FUZZ_CHECK(block.size() <= header.size() + 9 + distinct);
    FUZZ_CHECK(p.txs.size() == ids.size());
  }
  FUZZ_CHECK(budget->InUse() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t n = std::min<size_t>(size - 3, size_t(data[1]) | size_t(data[2]) << 8);
  Bytes compact(data + 3, data + 3 + n);
  Bytes answer(data + 3 + n, data + size);

  // The transactions the answer carries, as the node will parse them.
  std::vector<wire::TxV1> txs;
  if (auto m = DecodeBlockTxn(answer)) {
    for (const Bytes& raw : m->Txs) {
      auto d = wire::ParseTxV1(raw);
      if (d && d->used == raw.size()) txs.push_back(d->value);
    }
  }
  auto cb = DecodeCmpctBlock(compact);
  if (cb && (flags & 2) != 0) {
    std::vector<Hash32> ids;
    for (const wire::TxV1& tx : txs) ids.push_back(tx.TxID());
    ids.insert(ids.end(), cb->TxIDs.begin(), cb->TxIDs.end());
    compact = EncodeCmpctBlock(cb->Header, ids);
    cb->TxIDs = std::move(ids);
  }
  std::optional<Hash32> hash;
  if (cb) {
    if (auto h = chain::ParseHeader80(cb->Header)) hash = h->HashLE();
  }
  if (hash && (flags & 1) != 0 && answer.size() >= 32) std::copy(hash->begin(), hash->end(), answer.begin());

  Node& node = TheNode();
  {
    peerConn pc;
    pc.remote = "fuzz";
    pc.conn = std::make_shared<SinkConn>();
    pc.policy = newPeerPolicy(node.Params);
    pc.gotVerack = true;
    (void)node.msgHandlers.at("cmpctblock")(pc, compact);
    FUZZ_CHECK(HeldByRecords(*pc.policy) == node.cmpctBudget->InUse());
    const bool goesOn = node.msgHandlers.at("blocktxn")(pc, answer);
    FUZZ_CHECK(HeldByRecords(*pc.policy) == node.cmpctBudget->InUse());
    if (goesOn && hash && (flags & 1) != 0 && DecodeBlockTxn(answer)) {
      // An answer to the record ends it, whatever it held (unless the peer is cut off, and the
      // record with it).
      NodeLock lock(pc.policy->mu);
      FUZZ_CHECK(!pc.policy->cmpctPending.contains(*hash));
    }
  }
  FUZZ_CHECK(node.cmpctBudget->InUse() == 0);

  if (cb) RebuildWithPool(cb->Header, cb->TxIDs, txs, (flags >> 2) & 7);
  return 0;
}

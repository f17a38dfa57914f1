// Compact reconstruction (rebuild of a 1,000-transaction block from its pending record, then its
// parse) and serving one getdata of 64 blocks that each carry a ring payload sidecar.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "net/conn.h"
#include "p2p/cmpct.h"
#include "p2p/node.h"
#include "support/node_fixture.h"

using namespace kwo;

namespace {

// Counts the bytes written to it and drops them, so a handler's sends cost no socket work. Writes
// succeed even after Close, which does nothing, so one object can serve a whole run; reads fail at
// once as closed.
class SinkConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrClosed); }
  Status Write(ByteSpan b) override {
    written += b.size();
    return Ok();
  }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "198.18.0.2:1"; }
  std::string LocalAddr() const override { return "198.18.0.1:1"; }
  size_t written = 0;
};

// The index goes into the first four bytes of the spent hash, low byte first (258 gives 2, 1, 0,
// 0), so each transaction spends a different outpoint and has its own id. The scripts are filler
// of fixed size.
wire::TxV1 Spend(uint32_t i) {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  for (int k = 0; k < 4; ++k) in.PreviousOutPoint.Hash[size_t(k)] = uint8_t(i >> (8 * k));
  in.ScriptSig = Bytes(72, 0x51);
  tx.TxIn.push_back(in);
  tx.TxOut.push_back(wire::TxOut{1'000, Bytes(25, 0x76)});
  return tx;
}

void BM_CompactAssembleAndParse1000(benchmark::State& state) {
  p2p::pendingCompactBlock p;
  p.header80.fill(7);
  for (uint32_t i = 0; i < 1'000; ++i) {
    wire::TxV1 tx = Spend(i);
    const Hash32 id = tx.TxID();
    // The id is taken before the transaction is moved away. The list of ids keeps the block order,
    // while the bodies are looked up by id.
    p.txids.push_back(id);
    p.txs.emplace(id, std::move(tx));
  }
  for (auto _ : state) {
    Bytes raw = p2p::assembleBlock(p);
    auto b = wire::ParseBlockV1(raw);
    // The count is checked as well as the parse, so a rebuilt block that lost transactions stops
    // the figure from being reported.
    if (!b || b->Txns.size() != 1'000) state.SkipWithError("rebuilt block does not parse");
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompactAssembleAndParse1000)->Unit(benchmark::kMicrosecond);

// The whole relay of one honest compact block through the node's handlers: "cmpctblock" with 1,000
// ids none of which the pool holds, the "getblocktxn" it sends, the "blocktxn" answer with the 1,000
// transactions (parsed, checked, charged), and the rebuilt block handed on (a node without a chain
// refuses to store it, after its parse).
void BM_CompactRelayThroughHandlers1000(benchmark::State& state) {
  params::ChainParams p;
  // Both limits are raised to 2^40 so that charging 1,000 transactions on every pass does not
  // drain the budget. They are set outside the node and stay raised for whatever runs later in
  // this process.
  p2p::VerifyBudgetMax = uint64_t{1} << 40;
  p2p::VerifyBudgetRefillPerS = uint64_t{1} << 40;
  auto node = p2p::NewNode(&p, nullptr, nullptr, "", "", {}, 0);
  node->SetAutoNATMapping(false);
  wire::BlockV1 b;
  b.Header.Version = 1;
  std::vector<Hash32> ids;
  std::vector<Bytes> raws;
  // The ids and the serialized bodies are collected in the same order, so entry i of the answer is
  // the transaction behind id i of the compact block.
  for (uint32_t i = 0; i < 1'000; ++i) {
    b.Txns.push_back(Spend(i));
    ids.push_back(b.Txns.back().TxID());
    raws.push_back(b.Txns.back().Serialize(true));
  }
  const p2p::Header80 header = b.Header.Serialize();
  // The hash comes from the same header that the compact message carries, so the answer names the
  // block that message announced.
  const Hash32 hash = b.Header.HashLE();
  const Bytes compact = p2p::EncodeCmpctBlock(header, ids);
  const Bytes answer = p2p::EncodeBlockTxn(hash, raws);
  auto& onCompact = node->msgHandlers.at("cmpctblock");
  auto& onAnswer = node->msgHandlers.at("blocktxn");
  auto conn = std::make_shared<SinkConn>();
  for (auto _ : state) {
    // A new peer and policy on each pass keep one pass's charges and per-peer state out of the
    // next; only the connection is shared.
    p2p::peerConn pc;
    pc.remote = "198.18.0.2:1";
    pc.conn = conn;
    pc.policy = p2p::newPeerPolicy(&p);
    // Marks the handshake as finished, since no version exchange is run here.
    pc.gotVerack = true;
    benchmark::DoNotOptimize(onCompact(pc, compact));
    // The order matters: the compact block leaves the pending record that this answer completes.
    benchmark::DoNotOptimize(onAnswer(pc, answer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompactRelayThroughHandlers1000)->Unit(benchmark::kMicrosecond);

// The seed goes into the lock time and the hash, so different seeds give different transactions.
// The three large buffers are filler of 1,200, 512 and 2,048 bytes, 3,760 together, which sets
// most of the sidecar's size.
wire::XolunNativeTxV1 SmallTx(uint32_t seed) {
  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.LockTime = seed;
  Hash32 h{};
  for (int k = 0; k < 4; ++k) h[size_t(k)] = uint8_t(seed >> (8 * k));
  tx.Vin = {{h, std::vector<uint64_t>(64, 1), h}};
  tx.Vout = {{h, h, Bytes(1'200, 2)}};
  tx.Fee = 10;
  tx.RangeProof = Bytes(512, 3);
  tx.XolunMembershipProofs = {Bytes(2'048, 4)};
  tx.KWOAuth = wire::KWOAuthData{258, {2}, {3}};
  return tx;
}

void BM_ServeGetData64WithSidecars(benchmark::State& state) {
  params::ChainParams p = chain::testing::EasyParams();
  // With these lists empty the node is given no outside host to contact during the run.
  p.Seeds.clear();
  p.DNSSeeds.clear();
  p.RelayGateways.clear();
  chain::testing::Node fx(p);
  std::vector<p2p::InvVector> invs;
  {
    // The engine lock is held while the chain is built and released at the end of this scope,
    // before the node exists and its handler is timed.
    chain::WriterLock lock(fx->engineMu);
    for (uint32_t i = 0; i < 64; ++i) {
      // Block i takes seeds 2i and 2i + 1, so block 3 holds 6 and 7, and no two of the 128
      // transactions share a seed.
      const std::vector<wire::XolunNativeTxV1> payload{SmallTx(2 * i), SmallTx(2 * i + 1)};
      auto spec = chain::testing::Spec(40 + i);
      // The commitment has to be in the spec before mining, and must be made from the same payload
      // that is stored under the block's hash below.
      spec.Commit(chain::ringPayloadCommitmentHex(payload));
      // Each block is mined on the current tip, so it must be stored before the next one is built.
      const Hash32 h = fx.Store(chain::testing::Mine(fx.params, fx.TipBI(), spec));
      if (!fx->StoreXolunNativeBlockPayload(h, payload)) state.SkipWithError("payload not stored");
      invs.push_back({p2p::kInvBlock, h});
    }
  }
  auto node = p2p::NewNode(&fx.params, fx.db.get(), fx.chain.get(), "", "", {}, 0);
  node->SetAutoNATMapping(false);
  auto conn = std::make_shared<SinkConn>();
  p2p::peerConn pc;
  pc.remote = "198.18.0.2:1";
  pc.conn = conn;
  pc.policy = p2p::newPeerPolicy(&fx.params);
  pc.gotVerack = true;
  (void)node->registerPeer(pc.remote, conn, true, "", pc.policy);
  const Bytes payload = p2p::EncodeInv(invs);
  auto& handler = node->msgHandlers.at("getdata");
  for (auto _ : state) benchmark::DoNotOptimize(handler(pc, payload));
  state.SetItemsProcessed(state.iterations() * 64);
  // The connection's counter already covers every pass, so it is not multiplied by the iterations.
  state.SetBytesProcessed(int64_t(conn->written));
  node->Stop();
}
// Rates use wall time, so time spent waiting or on other threads counts too.
BENCHMARK(BM_ServeGetData64WithSidecars)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

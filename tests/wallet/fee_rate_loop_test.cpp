// The loop between the wallet's automatic fee and the node's fee-rate samples, with real parts: a
// chain whose blocks carry real transfers, the node's "estimatefee" over loopback, the privacy
// pool's admission and the wallet's send fee loop. A transfer that pays the automatic fee for the
// quoted rate must, once its block is connected, leave a sample that quotes that same rate again:
// a fixed point, never a multiplier from block to block.
#include <gtest/gtest.h>

#include <vector>

#include "chain/engine_lock.h"
#include "dbkeys/dbkeys.h"
#include "mempool/mempool_v21.h"
#include "rpc/server.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"
#include "wallet/send.h"

namespace kwo::wallet {
namespace {

using chain::testing::Feed;
using chain::testing::MineWithPayload;
using chain::testing::Node;

uint64_t StoredRingSample(Node& n, int64_t height) {
  const auto v = n.db->Get(dbkeys::RingFeeRateHeight(height));
  EXPECT_TRUE(v && v->has_value()) << "no sample at height " << height;
  if (!v || !v->has_value() || (*v)->size() != 8) return 0;
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | (**v)[size_t(i)];
  return u;
}

TEST(FeeRateLoop, AutomaticFeeIsAFixedPointOfTheNodeSamples) {
  // From height 33 on the subsidy is 0, so a block's mint creates exactly the fees it carries.
  Node n{chain::testing::HalvingEveryBlock()};
  ASSERT_EQ(n.params.MinRelayFeeRate, 250u);
  chain::testing::RingWorld w;
  std::unique_ptr<mempool::MempoolV21> pool;
  {
    chain::WriterLock lock(n->engineMu);
    w.MintBlocks(n);
    pool = mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
  }
  auto srv = rpc::New("127.0.0.1:0", n.chain.get(), nullptr, pool.get(), n.db.get(), "");
  ASSERT_TRUE(srv->Start());
  auto client = rpcclient::Client::New("http://" + srv->ListenAddr() + "/", "", std::chrono::seconds(30));

  std::vector<uint64_t> fees;
  for (size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rpcclient::EstimateFeeResult quoted;
    ASSERT_TRUE(client->EstimateFee(Context::Background(), quoted));

    // The send's own fee loop, building real transfers of a fresh mint at each fee it tries.
    const auto& note = w.mints[round].note;
    quoteSteps s;
    s.Build = [&](uint64_t fee) {
      wire::XolunNativeTxV1 tx = w.Transfer(note, fee, false);
      return BuiltSend{tx.TxID(), tx, std::nullopt};
    };
    s.Estimate = [&](const wire::XolunNativeTxV1& tx) { return EstimateAutoFeeForTxDetailed(client.get(), &tx, 1.1); };
    s.Release = [](const Hash32&) {};
    auto got = sendFeeLoop(s, 0, 0, [](const AutoFeeDiagnostics&) { return Ok(); });
    ASSERT_TRUE(got) << got.error().message();
    const wire::XolunNativeTxV1& tx = *got->Built.Tx;
    ASSERT_EQ(tx.Fee, got->Fee);
    if (!fees.empty()) {
      ASSERT_LE(got->Fee, 2 * fees.back()) << "the automatic fee grew more than twofold in one block";
    }
    fees.push_back(got->Fee);

    // The pool charges the vweight the wallet priced and admits the fee.
    const int64_t height = [&] {
      chain::ReaderLock lock(n->engineMu);
      return n.TipBI().Height + 1;
    }();
    {
      chain::WriterLock lock(n->engineMu);
      ASSERT_TRUE(pool->AddTx(tx, height)) << "fee " << got->Fee;
      ASSERT_NE(pool->Pooled(tx.TxID()), nullptr);
      ASSERT_EQ(pool->Pooled(tx.TxID())->VWeight, got->VWeight);
    }

    // Mined: the block's mint creates the fee; the pool lets the transfer go.
    {
      chain::WriterLock lock(n->engineMu);
      Feed(n, MineWithPayload(n.params, n.TipBI(), 900 + round, {w.Mint(tx.Fee).tx, tx}));
      ASSERT_EQ(n.TipBI().Height, height);
      ASSERT_TRUE(pool->RemoveSpentOnChain());
      ASSERT_FALSE(pool->GetTx(tx.TxID()));
    }
    const uint64_t sample = StoredRingSample(n, height);
    EXPECT_GE(sample, uint64_t(quoted.Quote.FinalPerKB)) << "the transfer paid at least the quoted rate";
    if (round > 0) {
      EXPECT_EQ(sample, uint64_t(quoted.Quote.FinalPerKB))
          << "a transfer paying the quoted rate leaves a sample at that rate";
    }
  }
  // The first fee already lifts the pool's minimum by the safety margin; from then on it holds.
  for (uint64_t fee : fees) EXPECT_EQ(fee, fees.front());
  srv->Stop();
}

}  // namespace
}  // namespace kwo::wallet

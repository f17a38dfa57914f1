/*
 * Checks that AddTx on the transparent pool refuses whatever it is offered here, with a fixed
 * message and a kind that KindOf reads back from the error. Near-coinbase shapes get one message
 * and a real coinbase another. An entry written straight into TxMap then shows that the duplicate
 * check runs before the coinbase check.
 */
#include <gtest/gtest.h>

#include "mempool/transparent.h"
#include "params/params.h"

namespace kwo::mempool {
namespace {

wire::TxV1 Coinbase() {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xFFFFFFFF;
  in.ScriptSig = {0x01, 0x02};
  tx.TxIn.push_back(in);
  tx.TxOut.push_back({5000, {0x51}});
  return tx;
}

TEST(TransparentPool, RefusesEverything) {
  const auto p = params::Active(std::string(params::Mainnet));
  Mempool mp(&p, nullptr);
  const std::string nonCoinbase =
      "transparent non-coinbase tx rejected in PQ-only mempool; use Xolun-v3 native transaction path";

  // Each variant breaks one condition of the coinbase shape: a single input, the default previous
  // hash, index 0xFFFFFFFF. The default TxV1 has no input at all.
  auto twoInputs = Coinbase();
  twoInputs.TxIn.push_back(twoInputs.TxIn[0]);
  auto realSpend = Coinbase();
  realSpend.TxIn[0].PreviousOutPoint.Hash[0] = 1;
  auto indexZero = Coinbase();
  indexZero.TxIn[0].PreviousOutPoint.Index = 0;
  for (const auto& tx : {twoInputs, realSpend, indexZero, wire::TxV1{}}) {
    auto st = mp.AddTx(tx, 10);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), nonCoinbase);
    EXPECT_EQ(KindOf(st.error()), RefusalKind::ConsensusInvalid);
  }
  // The second pass must answer like the first: had the refused coinbase been stored, it would say
  // "already in mempool".
  for (int i = 0; i < 2; ++i) {
    auto st = mp.AddTx(Coinbase(), 10);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "coinbase not allowed in mempool");
    EXPECT_EQ(KindOf(st.error()), RefusalKind::ConsensusInvalid);
  }
  EXPECT_EQ(mp.GetTx(Coinbase().TxID()), std::nullopt);
  const MempoolStats s = mp.Stats();
  EXPECT_EQ(s.Txs, 0);
  EXPECT_EQ(s.Bytes, 0);
  EXPECT_EQ(s.Evicted, 0u);
  // Refusals by transaction type do not count as low-fee rejections.
  EXPECT_EQ(s.RejectedLowFee, 0u);

  // Were a coinbase ever in the map, offering it again would say so.
  mp.TxMap[Coinbase().TxID()] = Entry{Coinbase()};
  EXPECT_EQ(mp.AddTx(Coinbase(), 10).error().message(), "already in mempool");
  EXPECT_EQ(KindOf(mp.AddTx(Coinbase(), 10).error()), RefusalKind::ConflictPool);
  EXPECT_EQ(mp.GetTx(Coinbase().TxID()), Coinbase());
}

TEST(TransparentPool, MissingPool) {
  EXPECT_EQ(AddTx(nullptr, Coinbase(), 1).error().message(), "nil mempool");
  const MempoolStats s = Stats(nullptr);
  EXPECT_EQ(s.Txs, 0);
  EXPECT_EQ(s.Bytes, 0);
}

}  // namespace
}  // namespace kwo::mempool

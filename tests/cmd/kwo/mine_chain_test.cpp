// The block assembler on a real RocksDB chain with the stand-in lattice library: ring mints,
// pooled transfers, a block that loses the race, a pooled transfer the chain refuses, and the
// pool bookkeeping after a mined block.
#include <gtest/gtest.h>

#include <regex>

#include "addr/addr.h"
#include "chain/payload.h"
#include "cmd/kwo/main_net_keys.h"
#include "cmd/kwo/mine.h"
#include "consensus/consensus.h"
#include "kwopool/pool.h"
#include "mempool/mempool_v21.h"
#include "mempool/rules.h"
#include "support/ring_world.h"
#include "stealth/stealth.h"
#include "support/tempdir.h"
#include "xolunnative/xolunnative.h"

namespace kwo::cmd {
namespace {

using chain::ReaderLock;
using cmdtest::Main;
using chain::WriterLock;
using chain::testing::Node;

// In the pool tests this is what the mint must declare on top of the subsidy.
constexpr uint64_t kFee = 2'000'000;

// The ring address of a key, in the main network's form the mint builder reads.
std::string AddressOf(const Bytes& pk) { return addr::EncodeRingAddress(&Main(), addr::RingAddress{pk}).value(); }

// Takes the reader lock itself, as do Outputs and Head, so the tests call all three with no engine
// lock held.
wire::BlockV1 LoadBlock(Node& n, const Hash32& h) {
  ReaderLock lock(n->engineMu);
  return n->loadBlock(h).value();
}

uint64_t Outputs(Node& n) {
  ReaderLock lock(n->engineMu);
  return n->RingState->OutSet->GetOutCount().value();
}

Hash32 Head(Node& n) {
  ReaderLock lock(n->engineMu);
  return n->Head().value();
}

// The minted amount the artifact of a coinbase mint declares.
uint64_t Minted(const wire::XolunNativeTxV1& mint) {
  const auto meta = xolunnative::parseCoinbaseMintMetadata(mint.XolunSummary().value().ExtraPublicData);
  EXPECT_TRUE(meta.ok);
  return meta.Amount;
}

// Mines three blocks without a pool, so each payload holds the mint alone. The leading space
// before the address checks that the payout is trimmed. Each round reads the block back from the
// chain, so the checks cover what was stored and not just what was returned.
TEST(MineNextBlock, RingMintsCommitAndApply) {
  Node n{chain::testing::EasyParams()};
  chain::testing::RingWorld w;
  const std::string ring = AddressOf(w.miner.pk);
  // The word before ringpayload is the tag passed to mineNextBlock, and the last 64 characters are
  // a hash in hex.
  const std::regex script("^coinbase:\\d+:\\d+:test:ringpayload:[0-9a-f]{64}$");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const uint64_t before = Outputs(n);
    const MinedBlock mb = mineNextBlock(n.chain.get(), &n.params, nullptr, Bytes{0x51}, " " + ring, "test",
                                        MineOptions{2, Context::Background(), nullptr});
    ASSERT_TRUE(mb.ok()) << mb.err->message();
    EXPECT_EQ(mb.Height, i);
    EXPECT_TRUE(mb.BecameHead);
    EXPECT_EQ(Head(n), mb.Hash);
    const wire::BlockV1 b = LoadBlock(n, mb.Hash);
    EXPECT_EQ(b.Header.Nonce, mb.Nonce);
    ASSERT_EQ(b.Txns.size(), 1u);
    ASSERT_EQ(b.Txns[0].TxOut.size(), 1u);
    // The transparent output carries nothing because the ring mint pays the subsidy; a value here
    // would pay it twice.
    EXPECT_EQ(b.Txns[0].TxOut[0].Value, 0);
    EXPECT_EQ(b.Txns[0].TxOut[0].ScriptPubKey, Bytes{0x51});
    const std::string in(b.Txns[0].TxIn[0].ScriptSig.begin(), b.Txns[0].TxIn[0].ScriptSig.end());
    EXPECT_TRUE(std::regex_match(in, script)) << in;
    // This ties the two halves of the block together: the coinbase input must end with the
    // commitment to this very payload.
    EXPECT_EQ(in.substr(in.size() - 64), chain::ringPayloadCommitmentHex(mb.Payload));
    ASSERT_EQ(mb.Payload.size(), 1u);
    EXPECT_TRUE(xolunnative::IsCoinbaseMintTx(mb.Payload[0]));
    EXPECT_EQ(Minted(mb.Payload[0]), uint64_t(consensus::Subsidy(n.params, i)));
    EXPECT_EQ(Outputs(n), before + 1);
  }
}

// The opposite of the ring mint: with no payout address there is no payload and no commitment, and
// the subsidy sits in the transparent output.
TEST(MineNextBlock, ArchivedEmptyPayoutCarriesTheSubsidy) {
  Node n{chain::testing::EasyParams()};
  const MinedBlock mb = mineNextBlock(n.chain.get(), &n.params, nullptr, Bytes{0x51}, "", "m");
  ASSERT_TRUE(mb.ok()) << mb.err->message();
  EXPECT_TRUE(mb.Payload.empty());
  const wire::BlockV1 b = LoadBlock(n, mb.Hash);
  EXPECT_EQ(b.Txns[0].TxOut[0].Value, consensus::Subsidy(n.params, 1));
  const std::string in(b.Txns[0].TxIn[0].ScriptSig.begin(), b.Txns[0].TxIn[0].ScriptSig.end());
  EXPECT_EQ(in.find("ringpayload"), std::string::npos);
  EXPECT_TRUE(mb.BecameHead);
}

TEST(MineNextBlock, NoChainOrHead) {
  EXPECT_EQ(mineNextBlock(nullptr, &Main(), nullptr, Bytes{0x51}, "", "m").err->message(), "nil chain");
  // The second argument leaves the chain without a genesis block, so there is no head to build on.
  Node empty{chain::testing::EasyParams(), false};
  EXPECT_EQ(mineNextBlock(empty.chain.get(), &empty.params, nullptr, Bytes{0x51}, "", "m").err->message(),
            "chain db has no head (genesis not initialized)");
}

// 64 blocks of mints (so a transfer has its ring), a pool over the chain and a transfer in it.
class PooledWorld : public ::testing::Test {
 protected:
  // The inner block releases the writer lock before the function takes it again for the pool.
  void SetUp() override {
    {
      WriterLock lock(n->engineMu);
      w.MintBlocks(n);
    }
    // The reader gets a bare pointer into the node's ring state. The node is declared before the
    // pool and is therefore destroyed after it, an order to keep.
    pool = mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
    t = w.Transfer(w.mints[0].note, kFee, false);
    WriterLock lock(n->engineMu);
    // The chain stands at 64, so the transfer is admitted for block 65, the next one.
    ASSERT_TRUE(pool->AddTx(t, 65));
  }
  // The hook runs between the nonce search and the commit. It may take the writer lock itself, so
  // Mine has to be called with no engine lock held.
  MinedBlock Mine(std::function<void()> afterSearch = nullptr) {
    return mineNextBlock(n.chain.get(), &n.params, pool.get(), Bytes{0x51}, AddressOf(w.miner.pk), "test",
                         MineOptions{2, Context::Background(), std::move(afterSearch)});
  }
  bool Pooled(const Hash32& id) {
    ReaderLock lock(n->engineMu);
    return pool->GetTx(id).has_value();
  }

  Node n{chain::testing::EasyParams()};
  chain::testing::RingWorld w;
  std::unique_ptr<mempool::MempoolV21> pool;
  wire::XolunNativeTxV1 t;
};

TEST_F(PooledWorld, APooledTransferIsPaidToTheMintAndLeavesThePool) {
  const MinedBlock mb = Mine();
  ASSERT_TRUE(mb.ok()) << mb.err->message();
  EXPECT_TRUE(mb.BecameHead);
  ASSERT_EQ(mb.Payload.size(), 2u);
  // The fee is claimed through the mint: the subsidy of height 65 plus 2,000,000. The mint comes
  // first in the payload and the transfer after it.
  EXPECT_EQ(Minted(mb.Payload[0]), uint64_t(consensus::Subsidy(n.params, 65)) + kFee);
  EXPECT_EQ(mb.Payload[1].TxID(), t.TxID());
  EXPECT_FALSE(Pooled(t.TxID()));
  ReaderLock lock(n->engineMu);
  EXPECT_TRUE(chain::XolunNativeBlockPayloadApplied(n.db.get(), mb.Hash).value());
}

TEST_F(PooledWorld, ABlockThatLostTheRaceIsStoredButChangesNothing) {
  Hash32 rival{};
  const MinedBlock mb = Mine([&] {
    WriterLock lock(n->engineMu);
    // Two blocks on top of 64 bring the rival to height 66 while the mined block is still for 65,
    // so it arrives as the shorter branch.
    rival = n.Extend(2, 77).back();
  });
  ASSERT_TRUE(mb.ok()) << mb.err->message();
  EXPECT_FALSE(mb.BecameHead);
  EXPECT_EQ(Head(n), rival);
  EXPECT_TRUE(Pooled(t.TxID())) << "nothing leaves the pool for a block that is not the head";
  ReaderLock lock(n->engineMu);
  // The losing block and its payload are both kept in the database, but the payload is not marked
  // as applied to the ring state.
  EXPECT_TRUE(n->GetBI(mb.Hash).value().has_value());
  EXPECT_TRUE(chain::LoadXolunNativeBlockPayload(n.db.get(), mb.Hash).value().has_value());
  EXPECT_FALSE(chain::XolunNativeBlockPayloadApplied(n.db.get(), mb.Hash).value());
}

TEST_F(PooledWorld, APooledTransferTheChainRefusesIsDroppedBeforeTheSearch) {
  // Rewinding takes the newest mint outputs away: the pooled transfer's ring now names outputs
  // that do not exist, which the pool's selection does not look at.
  {
    WriterLock lock(n->engineMu);
    ASSERT_TRUE(n->RewindToHeight(60, false));
  }
  const MinedBlock mb = Mine();
  ASSERT_TRUE(mb.ok()) << mb.err->message();
  // Rewound to 60, the chain takes its next block at 61. Without the transfer the mint falls back
  // to the bare subsidy, with no fee added.
  EXPECT_EQ(mb.Height, 61);
  ASSERT_EQ(mb.Payload.size(), 1u) << "the template was built again without the transfer";
  EXPECT_EQ(Minted(mb.Payload[0]), uint64_t(consensus::Subsidy(n.params, 61)));
  EXPECT_FALSE(Pooled(t.TxID()));
  ReaderLock lock(n->engineMu);
  EXPECT_TRUE(chain::XolunNativeBlockPayloadApplied(n.db.get(), mb.Hash).value());
  // The refusal came before a block existed, so the block that was finally mined carries no
  // failure mark.
  EXPECT_FALSE(chain::XolunNativeBlockPayloadFailed(n.db.get(), mb.Hash).value());
}

TEST(MinePoolAccounting, OnlyAHeadBlockIsPaidOut) {
  kwo::testing::TempDir dir;
  const std::string path = dir.path() + "/pool.json";
  // A fixed seed gives the same payout address on every run.
  auto cfg = kwopool::DefaultConfig(AddressOf(stealth::MLKEM768KeypairFromSeed(Bytes(64, 9)).value().public_key));
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(kwopool::Save(path, *cfg));

  MinerConfig mc;
  mc.Params = &Main();
  mc.PoolConfig = path;
  mc.PoolPath = path;
  MinedBlock lost;
  lost.Height = 7;
  lost.BecameHead = false;
  ::testing::internal::CaptureStdout();
  reportMined(mc, lost);
  std::string out = ::testing::internal::GetCapturedStdout();
  // A block that is not the head writes no pool line and leaves the last payout height at 0.
  EXPECT_EQ(out.find("[Pool]"), std::string::npos) << out;
  EXPECT_EQ(kwopool::Load(path).value().LastPayoutHeight, 0u);

  // The copy differs in this one flag, so the new output and the new height can come from nothing
  // else.
  MinedBlock head = lost;
  head.BecameHead = true;
  ::testing::internal::CaptureStdout();
  reportMined(mc, head);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Pool] payout_accounting height=7 amount_atomic=5000000000 participants=1 mode=pplns "
                     "marker=KWO_POOL_PPLNS_WEIGHTED_ACCOUNTING_R1C4=1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Mine] mined height=7 "), std::string::npos);
  EXPECT_EQ(kwopool::Load(path).value().LastPayoutHeight, 7u);

  // A pool file that cannot be written: the failed save is reported.
  mc.PoolPath = dir.path() + "/missing-dir/pool.json";
  ::testing::internal::CaptureStdout();
  // The directory is missing, so there is no file to read and the expected line is the one for a
  // failed load.
  recordPoolPayout(mc.PoolPath, Main(), 8, {});
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Pool] load_failed path=" + mc.PoolPath), std::string::npos) << out;
}

}  // namespace
}  // namespace kwo::cmd

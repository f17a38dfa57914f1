/*
 * Runs the soft-fork deployment state machine over a 30-block chain and compares the state and
 * window counts reported at chosen tips, then checks the migration policy and the JSON form of a
 * status. A deployment test builds blocks whose versions signal or not, writes one deployment row
 * into the parameters and opens the chain before it asks anything. Queries name a tip height, so
 * one chain serves many points in time. The cache test deletes and restores canonical keys to tell
 * a remembered answer from a computed one.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "support/chain_fixture.h"

namespace kwo::chain {
namespace {

using params::DeploymentState;
using testing::ChainFixture;

constexpr uint8_t kBit = 1;

class DeploymentTest : public ChainFixture {
 protected:
  // 30 canonical blocks; height h signals when signals(h).
  template <class F>
  void Build(F signals) {
    // With kBit 1 a signalling block has version 3 and any other has version 1, so the blocks
    // differ in the deployment bit alone.
    hs_ = Extend(Hash32{}, 0, 30, 1, [&](int64_t h) { return int32_t(signals(h) ? (1 | (1 << kBit)) : 1); });
  }
  // Replaces the whole deployment table with one row; the defaults ask for 8 signals in a period
  // of 10.
  void SetRow(int64_t timeout, int64_t start = 0, uint8_t bit = kBit, int64_t period = 10, int64_t threshold = 8) {
    params_.SoftforkDeployments = {{"testdummy", bit, start, timeout, period, threshold}};
  }
  // Both layers of the lookup are dereferenced unchecked, so h must be a height that Build made, 0
  // to 29.
  BlockIndex TipAt(int64_t h) { return **chain_->GetBI(hs_[size_t(h)]); }
  DeploymentResult At(int64_t h) {
    auto r = chain_->GetDeploymentStateDashboard(TipAt(h), "testdummy");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : DeploymentResult{};
  }

  // Index equals height, because Build starts at height 0.
  std::vector<Hash32> hs_;
};

TEST_F(DeploymentTest, LockInAndActivation) {
  // 8 signals in the first period (heights 0..7), 3 in the second.
  Build([](int64_t h) { return h < 8 || (h >= 10 && h < 13); });
  // A timeout of 0 sets no limit: the row still becomes Active at height 20.
  SetRow(/*timeout=*/0);
  Open();
  struct Case {
    int64_t tip;
    DeploymentState want;
  } cases[] = {
      {0, DeploymentState::Started},  {9, DeploymentState::Started},   {10, DeploymentState::LockedIn},
      {19, DeploymentState::LockedIn}, {20, DeploymentState::Active}, {29, DeploymentState::Active},
  };
  // A period's state is settled by the period before it. Heights 0 to 9 hold 8 signals, which
  // meets the threshold, so tip 10 is LockedIn and tip 20 Active; the 3 signals of the second
  // period do not matter.
  for (const auto& tc : cases) EXPECT_EQ(At(tc.tip).State, tc.want) << tc.tip;

  // The window statistics cover the tip's period up to the tip only.
  const auto r = At(13);
  // The window is 10 to 19, but counting stops at tip 13: heights 10, 11 and 12 signal, giving 3.
  EXPECT_EQ(r.Stat, (DeploymentStats{"testdummy", kBit, DeploymentState::LockedIn, 10, 8, 10, 19, 3, 13}));
  EXPECT_EQ(At(11).Stat.Count, 2);
  // All 8 signals are counted at tip 9, yet the state stays Started until the next period begins.
  EXPECT_EQ(At(9).Stat, (DeploymentStats{"testdummy", kBit, DeploymentState::Started, 10, 8, 0, 9, 8, 9}));
}

TEST_F(DeploymentTest, Timeout) {
  Build([](int64_t h) { return h < 7; });  // 7 signals: not enough
  SetRow(/*timeout=*/10);
  Open();
  EXPECT_EQ(At(9).State, DeploymentState::Started);
  // The period that starts at 10 has reached the timeout without a lock-in, and Failed is final.
  EXPECT_EQ(At(10).State, DeploymentState::Failed);
  EXPECT_EQ(At(29).State, DeploymentState::Failed);
}

TEST_F(DeploymentTest, LockedInStaysAtTimeout) {
  Build([](int64_t h) { return h < 8; });
  SetRow(/*timeout=*/10);
  Open();
  // Meeting the threshold beats the timeout at height 10, but with the timeout reached the row
  // does not go on to Active at 20.
  for (int64_t tip : {10, 19, 20, 29}) EXPECT_EQ(At(tip).State, DeploymentState::LockedIn) << tip;
}

TEST_F(DeploymentTest, DefinedRows) {
  Build([](int64_t) { return true; });
  const DeploymentStats zero{"testdummy", 0, DeploymentState::Defined, 10, 8, 0, 0, 0, 0};
  struct Case {
    const char* name;
    int64_t start;
    uint8_t bit;
    int64_t period, threshold;
  } cases[] = {
      {"start after tip", 30, kBit, 10, 8},
      {"bit 29", 0, 29, 10, 8},
      {"threshold above period", 0, kBit, 10, 11},
      {"negative start", -1, kBit, 10, 8},
  };
  // Every block signals, so Defined can only come from the row itself: a start of 30 is past tip
  // 25, and 11 signals never fit in 10 blocks. Such rows report their own bit and threshold with
  // an all-zero window.
  for (const auto& tc : cases) {
    SetRow(0, tc.start, tc.bit, tc.period, tc.threshold);
    Open();
    const auto r = At(25);
    EXPECT_EQ(r.State, DeploymentState::Defined) << tc.name;
    DeploymentStats want = zero;
    want.Bit = tc.bit;
    want.Threshold = tc.threshold;
    EXPECT_EQ(r.Stat, want) << tc.name;
  }

  auto unknown = chain_->GetDeploymentStateDashboard(TipAt(5), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown deployment");
}

TEST_F(DeploymentTest, CachedPerTipHeightFailuresNot) {
  Build([](int64_t h) { return h < 8; });
  SetRow(0);
  Open();
  EXPECT_EQ(At(15).State, DeploymentState::LockedIn);

  // With a canonical key gone, a cached tip height still answers; another height fails and is
  // not cached.
  ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(3)));
  EXPECT_EQ(At(15).State, DeploymentState::LockedIn);
  auto fail = chain_->GetDeploymentStateDashboard(TipAt(16), "testdummy");
  ASSERT_FALSE(fail);
  // Tip 16 is not cached, so the walk runs again and meets the deleted key of height 3.
  EXPECT_EQ(fail.error().message(), "missing canonical hash");
  // The failure left the cache alone.
  EXPECT_EQ(At(15).State, DeploymentState::LockedIn);
  // Another tip height replaces the cached entries: height 15 is then computed again.
  ASSERT_TRUE(db_->Put(dbkeys::CanonHeight(3), hs_[3]));
  EXPECT_EQ(At(16).State, DeploymentState::LockedIn);
  ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(3)));
  EXPECT_FALSE(chain_->GetDeploymentStateDashboard(TipAt(15), "testdummy"));
  ASSERT_TRUE(db_->Put(dbkeys::CanonHeight(3), hs_[3]));

  // A raw block that cannot give a header is an error too.
  ASSERT_TRUE(db_->Put(dbkeys::BlockRawByHeight(22, hs_[22]), Bytes(10, 0)));
  auto bad = chain_->GetDeploymentStateDashboard(TipAt(22), "testdummy");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing block raw");
}

void ExpectPolicy(const MigrationPolicy& got, int64_t h, bool v3, bool v2) {
  EXPECT_EQ(got.Height, h);
  EXPECT_EQ(got.XolunV3Active, v3) << h;
  EXPECT_EQ(got.AllowXolunNativeV2, v2) << h;
}

TEST_F(ChainFixture, XolunMigrationPolicy) {
  params_.Deploy.XolunV3 = -1;
  params_.Deploy.XolunNativeSunset = 1000;
  Chain& c = Open();
  ExpectPolicy(c.XolunMigrationPolicy(0), 0, false, true);
  ExpectPolicy(c.XolunMigrationPolicy(999), 999, false, true);
  ExpectPolicy(c.XolunMigrationPolicy(1000), 1000, false, false);
  // The open chain sees this change without being reopened. Here 0 means active from genesis,
  // while -1 means the sunset never comes.
  params_.Deploy.XolunV3 = 0;
  params_.Deploy.XolunNativeSunset = -1;
  ExpectPolicy(c.XolunMigrationPolicy(5), 5, true, true);
  params_.Deploy = params::Active(std::string(params::Mainnet)).Deploy;  // the network: v3 from genesis, no v2
  ExpectPolicy(c.XolunMigrationPolicy(0), 0, true, false);
  ExpectPolicy(NewChain(db_.get(), nullptr)->XolunMigrationPolicy(7), 7, true, true);
}

TEST(DeploymentStatusRPC, JSON) {
  const DeploymentStats s{"testdummy", 1, DeploymentState::LockedIn, 10, 8, 10, 19, 3, 13};
  // Remaining is the window end less the last counted height, 19 - 13 = 6.
  EXPECT_EQ(json::Marshal(NewDeploymentStatusRPC(DeploymentState::LockedIn, s).ToJSON()),
            R"({"name":"testdummy","bit":1,"state":"LOCKED_IN","progress":"3/8","count":3,"threshold":8,)"
            R"("window_start":10,"window_end":19,"remaining":6})");
  DeploymentStats z{"x", 29, DeploymentState::Defined, 10, 0, 0, 0, 0, 0};
  z.CountEnd = 5;  // never below 0
  // A state outside the enum prints as UNKNOWN, and a threshold of 0 leaves progress empty.
  EXPECT_EQ(json::Marshal(NewDeploymentStatusRPC(DeploymentState(9), z).ToJSON()),
            R"({"name":"x","bit":29,"state":"UNKNOWN","progress":"","count":0,"threshold":0,)"
            R"("window_start":0,"window_end":0,"remaining":0})");
}

}  // namespace
}  // namespace kwo::chain

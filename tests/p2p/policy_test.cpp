// Message budgets, ban score and verification budgets of one peer, on a fake clock.
#include "p2p/policy.h"

#include <gtest/gtest.h>

#include "node_support.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class PolicyTest : public ::testing::Test {
 protected:
  BudgetScope budgets;
  ManualClock clock{T0()};
  params::ChainParams params;
  std::shared_ptr<peerPolicy> pp = newPeerPolicy(&params, clock);

  // Sends n messages of cmd at the current time; how many were admitted.
  int Burst(const char* cmd, int n, uint64_t len = 0) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += pp->allow(len, cmd) ? 1 : 0;
    return ok;
  }
};

TEST_F(PolicyTest, BurstsStopAtTheCommandBucket) {
  struct Case {
    const char* cmd;
    int sent;
    int admitted;
  } cases[] = {{"block", 9, 8}, {"blockxolunna", 9, 8}, {"getheaders", 41, 40}, {"headers", 21, 20},
               {"getaddr", 11, 10}, {"tx", 201, 200}, {"gettxproof", 61, 60}, {"version", 300, 300}};
  for (const auto& c : cases) {
    pp = newPeerPolicy(&params, clock);
    EXPECT_EQ(Burst(c.cmd, c.sent), c.admitted) << c.cmd;
  }
}

TEST_F(PolicyTest, TransactionBucketsFollowTheParameters) {
  params.PeerTxRateBurst = 5;
  params.PeerTxRateLimitPerS = 2;
  pp = newPeerPolicy(&params, clock);
  EXPECT_EQ(Burst("txxolunnativ", 6), 5);
  clock.Advance(seconds(1));
  EXPECT_EQ(Burst("txxolunnativ", 3), 2);
}

TEST_F(PolicyTest, FractionsOfATokenAreNotCarriedOver) {
  for (const char* cmd : {"getaddr", "addr", "block", "blockxolunna"}) {
    pp = newPeerPolicy(&params, clock);
    while (pp->allow(0, cmd)) {
    }
    // A message every 500 ms: each refill gains half a token, truncated to nothing.
    for (int i = 0; i < 10; ++i) {
      clock.Advance(milliseconds(500));
      EXPECT_FALSE(pp->allow(0, cmd)) << cmd << " at step " << i;
    }
    clock.Advance(milliseconds(1200));
    EXPECT_TRUE(pp->allow(0, cmd)) << cmd;
    EXPECT_FALSE(pp->allow(0, cmd)) << cmd;
  }
}

TEST_F(PolicyTest, InvIsCappedPerWindowWhateverTheBucketHolds) {
  int admitted = 0;
  // 50 per second keeps the bucket from ever running dry.
  for (int s = 0; s < 5; ++s) {
    admitted += Burst("inv", 50);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(admitted, 200);
  EXPECT_FALSE(pp->allow(0, "inv"));
  clock.Advance(seconds(30));  // bucket full again, window still open
  EXPECT_FALSE(pp->allow(0, "inv"));
  clock.Advance(seconds(25));  // 60 s after the window began
  EXPECT_TRUE(pp->allow(0, "inv"));
}

TEST_F(PolicyTest, GetdataIsCappedPerWindow) {
  int admitted = 0;
  for (int s = 0; s < 10; ++s) {
    admitted += Burst("getdata", 25);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(admitted, 200);
  EXPECT_FALSE(pp->allow(0, "getdata"));
}

TEST_F(PolicyTest, ByteBucketEmptiesOnAFullPayload) {
  EXPECT_TRUE(pp->allow(16'000'000, "block"));
  EXPECT_FALSE(pp->allow(1'000, "version"));
  clock.Advance(milliseconds(1));  // 2,000 bytes back
  EXPECT_TRUE(pp->allow(1'000, "version"));
}

TEST_F(PolicyTest, MessageBucketLimitsEveryCommand) {
  EXPECT_EQ(Burst("verack", 401), 400);
  EXPECT_FALSE(pp->allow(0, "cmpctblock"));
}

TEST_F(PolicyTest, AddBanRecordsTheTrigger) {
  {
    NodeLock lock(pp->mu);
    pp->lastCmd = "inv";
  }
  EXPECT_FALSE(pp->addBan(40));
  EXPECT_TRUE(pp->addBan(60));
  NodeLock lock(pp->mu);
  EXPECT_EQ(pp->banScore, 100);
  EXPECT_EQ(pp->lastBanTrigger, "cmd=inv points=60 score=100");
}

TEST_F(PolicyTest, VerifyAndRingBudgets) {
  VerifyBudgetMax = 10;
  VerifyBudgetRefillPerS = 4;
  RingBudgetMax = 10;
  RingBudgetRefillPerS = 4;
  using Consume = bool (peerPolicy::*)(uint32_t);
  for (Consume consume : {&peerPolicy::ConsumeVerifyBudget, &peerPolicy::ConsumeRingBudget}) {
    pp = newPeerPolicy(&params, clock);
    EXPECT_FALSE((*pp.*consume)(11));  // above the whole budget: never
    EXPECT_TRUE((*pp.*consume)(0));    // 0 counts as 1: 9 left
    EXPECT_TRUE((*pp.*consume)(9));
    EXPECT_FALSE((*pp.*consume)(1));
    clock.Advance(milliseconds(600));  // 2.4 tokens, truncated to 2
    EXPECT_TRUE((*pp.*consume)(2));
    EXPECT_FALSE((*pp.*consume)(1));
    clock.Advance(seconds(100));  // lowered to the maximum
    EXPECT_FALSE((*pp.*consume)(11));
    EXPECT_TRUE((*pp.*consume)(10));
  }
}

TEST_F(PolicyTest, NewPolicyStartsFromTheCurrentBudgets) {
  VerifyBudgetMax = 123;
  RingBudgetMax = 45;
  pp = newPeerPolicy(&params, clock);
  NodeLock lock(pp->mu);
  EXPECT_EQ(pp->verifyTokens, 123u);
  EXPECT_EQ(pp->ringTokens, 45u);
  EXPECT_EQ(pp->banScore, 0);
}

TEST(PolicyLocks, PolicyLockMarksTheThread) {
  ManualClock clock{T0()};
  auto pp = newPeerPolicy(nullptr, clock);
  EXPECT_EQ(chain::NodeLocksHeld(), 0);
  {
    NodeLock lock(pp->mu);
    EXPECT_EQ(chain::NodeLocksHeld(), 1);
  }
  EXPECT_EQ(chain::NodeLocksHeld(), 0);
}

}  // namespace

namespace {

Hash32 Numbered(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(n >> (8 * i));
  return h;
}

// The requested-block marks: one block and one sidecar per request, bounded in number and age;
// the outstanding getheaders, bounded in number.
TEST_F(PolicyTest, RequestedBlocksAreBoundedAndAnsweredOnce) {
  std::vector<Hash32> asked;
  for (uint32_t i = 0; i <= kMaxRequestedBlocks; ++i) asked.push_back(Numbered(i));
  clock.Advance(std::chrono::seconds(1));
  pp->noteRequested({asked[0]});  // the oldest mark
  clock.Advance(std::chrono::seconds(1));
  pp->noteRequested(std::vector<Hash32>(asked.begin() + 1, asked.end()));
  EXPECT_FALSE(pp->takeRequested(asked[0], false));  // gave way to the 4,097th
  EXPECT_TRUE(pp->takeRequested(asked[1], false));
  EXPECT_FALSE(pp->takeRequested(asked[1], false));  // a repeat is unsolicited
  EXPECT_TRUE(pp->takeRequested(asked[1], true));
  EXPECT_FALSE(pp->takeRequested(asked[1], true));
  EXPECT_TRUE(pp->takeRequested(asked[2], true));  // a sidecar without its block ends the mark too
  EXPECT_FALSE(pp->takeRequested(asked[2], false));
  clock.Advance(kRequestedBlockTTL);
  EXPECT_FALSE(pp->takeRequested(asked[3], false));
  {
    NodeLock lock(pp->mu);
    EXPECT_LE(pp->requestedBlocks.size(), kMaxRequestedBlocks);
  }
  // Each getheaders sent is answered by one headers message; at most kMaxHeadersAsked count.
  EXPECT_FALSE(pp->takeHeadersRequested());
  for (int64_t i = 0; i < kMaxHeadersAsked + 2; ++i) pp->noteHeadersRequested();
  for (int64_t i = 0; i < kMaxHeadersAsked; ++i) EXPECT_TRUE(pp->takeHeadersRequested()) << i;
  EXPECT_FALSE(pp->takeHeadersRequested());
}

}  // namespace

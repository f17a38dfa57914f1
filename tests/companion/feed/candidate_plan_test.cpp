// Candidate planning over the shared chain's records (wallet A owns all 64): the refusals before
// any child starts, the in-process build of a request that names its output, and the order in
// which the planned candidates reach their children (the stand-in child refuses indexes it has no
// behaviour for, so every planned candidate is tried).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "companion/candidate_isolation.h"
#include "companion/feed/feed_support.h"
#include "companion/feed_scan.h"
#include "support/tempdir.h"

namespace kwo::companion {
namespace {

using product::testing::CaptureSharedChain;
using product::testing::SharedChain;
using testing::ChainRecords;

const std::string kFake = KWO_FAKE_BUILD_CHILD;

class RunLog {
 public:
  RunLog() { ::setenv("FAKE_CHILD_LOG", (tmp_ / "runs.log").c_str(), 1); }
  ~RunLog() { ::unsetenv("FAKE_CHILD_LOG"); }
  // Reads pairs of index and process id and keeps the index, in file order. A log that was never
  // created opens as a failed stream and gives an empty vector, which is how the tests below see
  // that no child ran.
  std::vector<uint64_t> gidxs() const {
    std::ifstream in(tmp_ / "runs.log");
    std::vector<uint64_t> out;
    uint64_t g, pid;
    while (in >> g >> pid) out.push_back(g);
    return out;
  }

 private:
  kwo::testing::TempDir tmp_;
};

clientTransferRequest transferOf(const SharedChain& c, uint64_t amount) {
  clientTransferRequest r;
  r.mnemonic = c.walletA.Mnemonic;
  r.from_address = c.walletA.Address;  // "address" blank: taken from here
  r.to_address = c.walletB.Address;
  r.outputs = ChainRecords(c);
  r.total_outs = r.outputs.size();
  r.tip_height = uint64_t(c.tipHeight());
  r.amount = amount;
  return r;
}

// A failed scan comes back as an empty vector rather than an error, so callers must check the size
// before they use the result.
std::vector<OwnedOutput> walletAOutputs(const SharedChain& c) {
  clientScanRequest s;
  s.mnemonic = c.walletA.Mnemonic;
  s.outputs = ChainRecords(c);
  auto scan = scanClientOutputs(s);
  return scan ? clientProofSpendableOutputs(scan->owned) : std::vector<OwnedOutput>{};
}

TEST(CandidatePlanChain, RefusalsBeforeAnyChild) {
  const SharedChain& c = CaptureSharedChain();
  const auto outs = walletAOutputs(c);
  ASSERT_EQ(outs.size(), 64u);
  uint64_t largest = 0, total = 0;
  for (const auto& o : outs) {
    largest = std::max(largest, o.Amount);
    total += o.Amount;
  }
  // Keeps the two balance cases below apart. With largest 10 and total 30, asking for 11 is within
  // the balance but beyond any one output, while 31 is beyond the balance itself. Without this
  // margin, largest + 1 could meet the other refusal.
  ASSERT_GT(total, 2 * largest);

  struct Case {
    std::string name;
    clientTransferRequest req;
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"no amount", transferOf(c, 0), "amount required"});
  auto memo = transferOf(c, 5);
  // One byte over the limit of 240.
  memo.memo = std::string(241, 'm');
  cases.push_back({"long memo", memo, "memo exceeds 240 bytes"});
  auto few = transferOf(c, 5);
  // The records still number 64; lowering the stated total alone must bring the refusal, so the
  // count is taken from total_outs and not from the list.
  few.total_outs = 7;
  cases.push_back({"few outputs", few,
                   "not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have 7"});
  auto excluded = transferOf(c, 5);
  // The wallet's 64 distinct indexes, one repeat and one foreign index make 66 entries but 65
  // distinct values, the number expected in the message.
  for (const auto& o : outs) excluded.excluded_gidxs.push_back(o.GIDX);
  excluded.excluded_gidxs.push_back(outs[0].GIDX);  // repeated: counted once
  excluded.excluded_gidxs.push_back(999999);        // not the wallet's: counted too
  cases.push_back({"all excluded", excluded,
                   "kwoR1Ccc all proof-spendable outputs are excluded after key-image conflict retries: "
                   "excluded_gidxs=65; refresh wallet scan after confirmed spend"});
  cases.push_back({"no single output covers it", transferOf(c, largest + 1),
                   "insufficient single proof-spendable output: need="});
  cases.push_back({"balance short", transferOf(c, total + 1), "insufficient local balance: need="});
  auto capped = transferOf(c, 5);
  // The amount is the same small one used in the other cases, so the cap of 1 is what stops the
  // build, once a fee has been worked out.
  capped.max_auto_fee = 1;
  cases.push_back({"fee cap", capped, "dynamic fee "});
  // A fresh log for each case keeps a run in one from showing up in the next. Messages are
  // compared by prefix because some go on with figures that depend on the chain.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunLog log;
    auto got = buildClientTransferWithCandidateCrashIsolation(k.req, kFake);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(k.prefix)) << got.error().message();
    EXPECT_TRUE(log.gidxs().empty());
  }
}

TEST(CandidatePlanChain, PlannedCandidatesReachTheirChildrenInOrder) {
  const SharedChain& c = CaptureSharedChain();
  auto outs = walletAOutputs(c);
  ASSERT_EQ(outs.size(), 64u);
  RunLog log;
  auto got = buildClientTransferWithCandidateCrashIsolation(transferOf(c, 5), kFake);
  std::vector<uint64_t> want;
  for (const auto& o : clientPlanCandidates(outs)) want.push_back(o.GIDX);
  EXPECT_EQ(log.gidxs(), want);
  // The plan is a short list and not the whole wallet: 4 of the 64 spendable outputs. The size
  // check also stops two empty lists from passing as equal.
  ASSERT_EQ(want.size(), 4u);
  ASSERT_FALSE(got.has_value());
}

TEST(CandidatePlanChain, NamedOutputBuildsInThisProcess) {
  const SharedChain& c = CaptureSharedChain();
  const auto outs = walletAOutputs(c);
  ASSERT_FALSE(outs.empty());
  RunLog log;
  auto req = transferOf(c, 1000);
  req.selected_gidx = outs.back().GIDX;
  auto got = buildClientTransferWithCandidateCrashIsolation(req, kFake);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(log.gidxs().empty());
  EXPECT_EQ(got->selectedGIDX, outs.back().GIDX);
  EXPECT_EQ(got->txid.size(), 64u);
  EXPECT_FALSE(got->rawTxHex.empty());
}

}  // namespace
}  // namespace kwo::companion

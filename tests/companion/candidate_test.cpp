// Candidate crash isolation: the plan's order and the loop over real candidate child processes (the
// stand-in child acts by the last two digits of the candidate's global index: 00 success, 01 error,
// 04 SIGSEGV with nothing printed, 06 verifier refusal, 07 status 0 without raw_tx_hex, 08 a fault
// under our own fatal handler, 09 a reported time-out, 10 an ordinary refusal).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "companion/build_diag.h"
#include "companion/candidate_isolation.h"
#include "support/tempdir.h"

namespace kwo::companion {
namespace {

// Checks candidate planning as a plain function on chosen outputs, then runs plans through
// clientRunCandidatePlan with a real executable, whose path the build supplies, as the child. The
// children append their index to a log named by an environment variable, so a RunLog has to exist
// before the run and is read after it. The returned transfer or error text is compared with fixed
// values, and the log proves separately which candidates were started and where the run stopped.
const std::string kFakeChild = KWO_FAKE_BUILD_CHILD;

class RunLog {
 public:
  // The variable is process-wide and inherited by the children, so only one RunLog may be alive at
  // a time. tmp_ is constructed before this body runs, and the destructor body unsets the variable
  // before tmp_ is destroyed.
  RunLog() { ::setenv("FAKE_CHILD_LOG", (tmp_ / "runs.log").c_str(), 1); }
  ~RunLog() { ::unsetenv("FAKE_CHILD_LOG"); }
  // The global indexes the children were started for, in order.
  std::vector<uint64_t> gidxs() const {
    // If no child ran, the file doesn't exist, the stream fails at once and the list is empty.
    std::ifstream in(tmp_ / "runs.log");
    std::vector<uint64_t> out;
    // The pid is read only to step over it to the next record.
    uint64_t g, pid;
    while (in >> g >> pid) out.push_back(g);
    return out;
  }

 private:
  kwo::testing::TempDir tmp_;
};

// The fields have distinct values, so a mix-up shows in the error text. The archived figure there
// is derived: 6500 - 5000 = 1500.
const clientCandidateCounts kCounts{.candidates = 6,
                                    .proofSpendable = 7,
                                    .decrypted = 9,
                                    .canonical = 40,
                                    .quotedFee = 777,
                                    .transferable = 5000,
                                    .totalDecrypted = 6500};

clientTransferRequest baseRequest() {
  clientTransferRequest r;
  // A recognisable phrase, so the error cases can search the message for it and catch a leaked
  // mnemonic.
  r.mnemonic = "zebra-secret-word-never-logged";
  r.amount = 10;
  return r;
}

TEST(CandidatePlan, OrderIsHeightThenIndexThenAmountAndAtMostFour) {
  auto out = [](uint64_t gidx, uint64_t height, uint64_t amount) {
    wallet::store::OwnedOutput o;
    o.GIDX = gidx;
    o.Height = height;
    o.Amount = amount;
    return o;
  };
  // Height, index and amount all sort descending. Height 12 gives 7, then index 3 twice with
  // amount 9 before 5, then height 11 gives 9. The outputs at heights 10 and 9 fall past the cap
  // of four. A repeated index isn't merged.
  const auto plan = clientPlanCandidates(
      {out(1, 10, 5), out(7, 12, 5), out(3, 12, 5), out(9, 11, 5), out(3, 12, 9), out(2, 9, 5)});
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& o : plan) got.emplace_back(o.GIDX, o.Amount);
  const std::vector<std::pair<uint64_t, uint64_t>> want{{7, 5}, {3, 9}, {3, 5}, {9, 5}};
  EXPECT_EQ(got, want);
}

TEST(CandidateRun, OutcomesTable) {
  struct Case {
    std::string name;
    std::vector<uint64_t> plan;
    // Shorter than plan when an outcome ends the run early. In {110, 109, 200} the refusal at 110
    // lets the run go on, the time-out at 109 ends it, and 200, which would have succeeded, must
    // not start.
    std::vector<uint64_t> tried;
    std::string want;  // the success's txid, or a part of the error text
    // Further parts of the same message, for text that follows something variable such as the rip
    // address.
    std::vector<std::string> alsoIn;
  } cases[] = {
      {"crash, crash, success", {104, 204, 300}, {104, 204, 300}, "t300", {}},
      {"four crashes fail fast",
       {104, 204, 308, 404},
       {104, 204, 308, 404},
       "kwoR1Cr1s native transfer prover crashed on the single production candidate: fail_fast=true attempted=4 cap=4 "
       "production_cap=4 candidates=6 proof_spendable=7 decrypted=9 canonical_ring_outputs=40 crashes=4 rejects=0 "
       "verifier_rejects=0 production_timeouts=0 last=candidate_gidx=404 production native_prover_crashed: signal: "
       "segmentation fault last_verifier_diag=; transfer_balance_split: transferable=5000 total_decrypted=6500 "
       "archived_or_noncanonical=1500; no_broadcast=true; marker=KWO_R1C19S_TRANSFER_FASTFAIL_NO_WATCHDOG=1",
       {}},
      {"two crashes only",
       {104, 208},
       {104, 208},
       "local build_transfer did not produce raw_tx_hex: attempted=2 candidates=6 proof_spendable=7 "
       "canonical_ring_outputs=40 crashes=2 rejects=0 verifier_rejects=0 last=candidate_gidx=208 production "
       "native_prover_crashed: fatal error: SIGSEGV | rip 0x",
       {"root_cause=local_build_no_raw_tx_hex no_broadcast=true marker=KWO_R1C21E_KEY_IMAGE_AUTO_RETRY_PROGRESS=1"}},
      {"verifier rejection stops at once",
       {106, 200},
       {106},
       "local verifier rejected selected candidate: selected_gidx=106 attempted=1 candidates=6 proof_spendable=7 "
       "canonical_ring_outputs=40 last=candidate_gidx=106 verifier_rejected: xolun verify_transfer_tx failed: rc=-2; "
       "verifier_diag{error_class=xolun_verify_transfer_tx_failed selected_gidx=106 ring_unique_commitments=9}; "
       "no_broadcast=true root_cause=local_xolun_verifier_reject no_broadcast=true",
       {}},
      {"a reported time-out stops with the time-out text",
       {110, 109, 200},
       {110, 109},
       "kwoR1Cr1s native transfer prover exceeded single-candidate fail-fast timeout; attempted=2 cap=4 "
       "diagnostic_cap=0 production_cap=4 candidates=6 proof_spendable=7 decrypted=9 canonical_ring_outputs=40 "
       "crashes=0 rejects=1 verifier_rejects=0 diagnostic_timeouts=0 production_timeouts=1 last=candidate_gidx=109 "
       "production timed out after 0s last_verifier_diag=verifier_diag{error_class=candidate_build_error};",
       {}},
      {"status 0 without raw_tx_hex names the child's keys",
       {107},
       {107},
       "last=candidate_gidx=107 rejected: child returned no raw_tx_hex and no error; likely redacted candidate IPC "
       "success before R1C20D; child_keys=alpha,candidate_mode,candidate_timeout_seconds,"
       "candidate_watchdog_disabled_marker,status,zeta; marker=KWO_R1C20D_BUILD_TRANSFER_EMPTY_LAST_DIAG=1 "
       "root_cause",
       {"crashes=0 rejects=1"}},
      {"an error object is a rejection",
       {101},
       {101},
       "crashes=0 rejects=1 verifier_rejects=0 last=candidate_gidx=101 rejected: x root_cause",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log directory for each case, so runs of earlier cases don't show up in gidxs().
    RunLog log;
    auto got = clientRunCandidatePlan(baseRequest(), c.plan, kCounts, kFakeChild);
    EXPECT_EQ(log.gidxs(), c.tried);
    // The first letter picks the branch: a success txid is "t" plus the index, so the expected
    // error text of a failing case must not begin with "t".
    if (c.want.starts_with("t")) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->txid, c.want);
      EXPECT_EQ(got->rawTxHex, "00ab");
      EXPECT_EQ(got->fee, 1234u);
      EXPECT_EQ(got->selectedGIDX, 300u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().message();
    // A substring match, so a case can leave out the parts of the message it doesn't pin.
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    for (const auto& part : c.alsoIn) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    EXPECT_EQ(msg.find("zebra-secret"), std::string::npos);
  }
}

TEST(CandidateRun, SixCandidatesAllRefusedReportFourAttempted) {
  RunLog log;
  std::vector<uint64_t> plan;
  for (const auto& o : clientPlanCandidates([] {
         std::vector<wallet::store::OwnedOutput> v(6);
         for (size_t i = 0; i < v.size(); ++i) {
           // Gives 101, 201, up to 601. With equal heights the higher index goes first, so the
           // plan is 601, 501, 401, 301, and 201 and 101 are cut.
           v[i].GIDX = 101 + 100 * i;  // every one answers an error object
           v[i].Height = 5;
         }
         return v;
       }()))
    plan.push_back(o.GIDX);
  auto got = clientRunCandidatePlan(baseRequest(), plan, kCounts, kFakeChild);
  EXPECT_EQ(log.gidxs(), (std::vector<uint64_t>{601, 501, 401, 301}));
  ASSERT_FALSE(got.has_value());
  // The 6 comes from kCounts, not from the plan, which holds four entries by now.
  EXPECT_NE(got.error().message().find("attempted=4 candidates=6"), std::string::npos) << got.error().message();
  EXPECT_NE(got.error().message().find("rejects=4"), std::string::npos);
}

}  // namespace
}  // namespace kwo::companion

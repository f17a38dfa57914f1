/*
 * Offers transactions to the pool through AddTx and checks the exact error text, error identity
 * and refusal kind, and what the pool holds afterwards. The main test walks a table: a row
 * prepares a fresh pool and returns the transaction to offer, and the loop compares the answer
 * with the pool's maps, its rejection memory and the captured log. The later tests take single
 * rules to their boundary values, follow a remembered reason until it is dropped, and call the
 * cost functions directly. The pool reads the fixture's parameters, rules and chain while it
 * judges, so a change between two offers changes the next verdict.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/hex.h"
#include "chainstate/chainstate.h"
#include "kwosolvane/kwosolvane.h"
#include "log/log.h"
#include "support/pool_fixture.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::mempool {
namespace {

using namespace testpool;

// Captures the pool's log lines for the duration of a test.
struct LogCapture {
  std::vector<std::string> lines;
  // The sink holds a pointer to this object, so a capture must stay where it was built. Two
  // captures must not overlap either, because the first one destroyed takes the sink away from the
  // other.
  LogCapture() {
    log::SetSinkForTest([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { log::SetSinkForTest(nullptr); }
};

// One input over a three-member ring and one output. The cost test counts on exactly these
// numbers, and the unknown-version row reuses the same body with another version number.
wire::XolunNativeTxV1 ArchivedV2() {
  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.Vin.push_back({H(0x22), {1, 2, 3}, H(0x23)});
  tx.Vout.push_back({H(0x24), H(0x25), Bytes{1, 2}});
  tx.Fee = 10;
  return tx;
}

// With this chain id the two kwo_r1 size stages refuse. Under the fixture's own id they stay out
// of the way: WeightBoundaries admits encodings of 200,000 and 4,000,000 bytes.
const std::string kR1ChainID = kwosolvane::Profile.ChainID;

struct AdmissionRow {
  std::string name;
  // Runs before the loop takes its baseline counts, so a transaction that setup itself admits is
  // part of the expected state and not a change caused by the refused offer.
  std::function<wire::XolunNativeTxV1(Pool&)> setup;  // prepares the pool, returns the offer
  int64_t height;
  std::string stage;  // empty: not remembered
  std::string err;    // the cause's text; the returned text is "stage: err" when remembered
  RefusalKind kind;   // what a caller deciding about the sender reads
  // Null means that the row compares text and kind without testing for an error identity.
  const ErrorId* is = nullptr;
};

// The rows follow one offer deeper and deeper into admission. To reach its stage a row must pass
// the earlier ones, so most rows change a single thing in an otherwise acceptable pool or
// transaction. A new row has to keep that property, or an earlier stage will answer in its place.
TEST(Admission, EveryStageRefusesWithItsLabel) {
  const std::vector<AdmissionRow> rows = {
      {"nil chain state",
       [](Pool& p) {
         p->CS = nullptr;
         return RealV3(1, kFee);
       },
       5, "", "nil xolunnative chainstate", RefusalKind::Internal},
      {"v3 before its height",
       [](Pool& p) {
         // Offered at 99, one block below the activation height of 100.
         p.params.Deploy.XolunV3 = 100;
         return RealV3(1, kFee);
       },
       99, "", "xolun v3 not active", RefusalKind::Policy},
      {"v3 height negative",
       [](Pool& p) {
         // A negative height means the version does not become active at all; a height of
         // 1,000,000 is still refused.
         p.params.Deploy.XolunV3 = -1;
         return RealV3(1, kFee);
       },
       1'000'000, "", "xolun v3 not active", RefusalKind::Policy},
      {"v2 before the ring height",
       [](Pool& p) {
         // The ring height gates version 2: at 49, one below it, the transaction is inactive and
         // no reason is remembered.
         p.params.Deploy.Ring = 50;
         return ArchivedV2();
       },
       49, "", "xolunnative not active", RefusalKind::Policy},
      {"v2 without verifier set",
       [](Pool& p) {
         // With the sunset switched off, version 2 is not turned away by the migration rule, so it
         // is the null Backend that causes this refusal. The precheck row below keeps the backend
         // and gets one stage further.
         p.params.Deploy.XolunNativeSunset = -1;
         p->Backend = nullptr;
         return ArchivedV2();
       },
       5, "", "xolun-native archived verifier interface is disabled", RefusalKind::Internal, &xolunnative::ErrBackendNotSupported},
      {"dup_mempool",
       [](Pool& p) {
         auto tx = RealV3(1, kFee);
         // This first offer runs while the log is already being captured. The loop later demands
         // exactly one line, so a successful admission must log nothing.
         EXPECT_TRUE(p->AddTx(tx, 5));
         return tx;
       },
       5, "dup_mempool", "already in mempool", RefusalKind::ConflictPool, &ErrAlreadyInMempool},
      {"privacy_migration (v2 after sunset)", [](Pool&) { return ArchivedV2(); }, 5, "privacy_migration",
       "archived xolunnative v2 transfer sunset: height=5", RefusalKind::ConsensusInvalid, &xolunconsensus::ErrXolunNativeSunset},
      {"privacy_migration (unknown version)",
       [](Pool&) {
         auto tx = ArchivedV2();
         // Only the version number differs from the archived transaction. Version 7 passes the
         // unlabelled activation checks and is stopped where known versions are told apart.
         tx.Version = 7;
         return tx;
       },
       5, "privacy_migration", "unknown privacy transaction version: version=7 height=5", RefusalKind::ConsensusInvalid, &xolunconsensus::ErrUnknownPrivacyTxVersion},
      {"precheck (v2 still allowed)",
       [](Pool& p) {
         // Switching the sunset off does not let version 2 in; it moves the refusal from
         // privacy_migration to precheck.
         p.params.Deploy.XolunNativeSunset = -1;
         return ArchivedV2();
       },
       5, "precheck", "deprecated privacy transaction version disabled; xolun-native v3 is required", RefusalKind::ConsensusInvalid, &xolunnative::ErrDeprecatedTxVersion},
      {"xolun_precheck",
       [](Pool&) {
         auto tx = RealV3(1, kFee);
         // The artifact was built for a fee of 2,000,000. Raising the field afterwards to
         // 2,000,001 leaves the two in disagreement, which is what the expected text reports.
         tx.Fee = kFee + 1;
         return tx;
       },
       5, "xolun_precheck", "xolun fee mismatch: tx=2000001 artifact=2000000", RefusalKind::ConsensusInvalid},
      {"weight",
       [](Pool& p) {
         // The synthetic offers in these tests are made with fakePrecheck set, which carries them
         // past xolun_precheck to the size, cost and policy stages. The weight of 4,000,001 is one
         // above the cap.
         p.rules->fakePrecheck = true;
         return SyntheticV3(4'000'001, 10'000'000, {H(1)});
       },
       5, "weight", "tx too large (weight=4000001 max=4000000 marker=KWO_XOLUN_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1)", RefusalKind::Malformed},
      {"kwo_r1_raw_tx_size",
       [](Pool& p) {
         // The artifact of 102,400 bytes is itself allowed, but its encoding is 21 bytes longer,
         // and 102,421 falls outside the raw window. The expected text comes from the same
         // function called with that size, so the row does not repeat its wording.
         p.params.ChainID = kR1ChainID;
         return RealV3(1, kFee, 102'400);  // artifact at the window's top, encoding above it
       },
       5, "kwo_r1_raw_tx_size", kwosolvane::EnforceRawTxBytes(102'421).error().message(), RefusalKind::Malformed},
      {"kwo_r1_artifact_size",
       [](Pool& p) {
         // Here the raw size passes and the artifact fails: 40,970 encoded bytes leave an artifact
         // of 40,951. The row proves that the two windows are checked separately.
         p.params.ChainID = kR1ChainID;
         p.rules->fakePrecheck = true;
         return SyntheticV3(40'970, 5000, {H(1)});  // encoding inside the window, artifact 40,951
       },
       5, "kwo_r1_artifact_size", kwosolvane::EnforceArtifactBytes(40'951).error().message(), RefusalKind::Malformed},
      {"key_image_mempool_conflict",
       [](Pool& p) {
         // The other fee gives the second transaction its own txid, so the duplicate check lets it
         // through and the shared linking tag has to catch it.
         EXPECT_TRUE(p->AddTx(RealV3(1, kFee), 5));
         return RealV3(1, kFee + 1000);  // same linking tag, another transaction
       },
       5, "key_image_mempool_conflict", "duplicate xolun nullifier/linking tag", RefusalKind::ConflictPool, &chainstate::ErrDuplicateKeyImage},
      {"key_image_chain_lookup",
       [](Pool& p) {
         // A failed look-up is labelled and remembered like other refusals, but its kind is
         // Internal, so the sender is not blamed for a broken store.
         p.chain->keyImageErr = Error("key-image store unavailable");
         return RealV3(1, kFee);
       },
       5, "key_image_chain_lookup", "key-image store unavailable", RefusalKind::Internal},
      {"key_image_chain_conflict",
       [](Pool& p) {
         auto tx = RealV3(1, kFee);
         // The tag is spent on chain while the pool is empty. Text and error identity match the
         // pool conflict; the stage and the kind tell the two apart.
         p.chain->spent.insert(tx.Vin[0].KeyImage);
         return tx;
       },
       5, "key_image_chain_conflict", "duplicate xolun nullifier/linking tag", RefusalKind::ConflictChain, &chainstate::ErrDuplicateKeyImage},
      {"cost",
       [](Pool& p) {
         p.rules->fakePrecheck = true;
         // A cost of zero is treated as malformed and not as a free transaction.
         p.rules->fixedCost = 0;
         return SyntheticV3(1000, 5000, {H(1)});
       },
       5, "cost", "bad xolun cost", RefusalKind::Malformed, &ErrBadXolunCost},
      {"policy_cost",
       [](Pool& p) {
         p.rules->fakePrecheck = true;
         // At 200 weight units per cost this would also break the virtual weight limit
         // (1,000,000,200 + 1000), so the row also fixes that the cost limit is judged first.
         p.rules->fixedCost = 5'000'001;
         return SyntheticV3(1000, 5000, {H(1)});
       },
       5, "policy_cost", "tx cost too high", RefusalKind::Policy},
      {"vweight",
       [](Pool& p) {
         // A zero factor is refused as a policy error; otherwise the cost would drop out of the
         // virtual weight.
         p->Policy.CostToWeight = 0;
         return RealV3(1, kFee);
       },
       5, "vweight", "CostToWeight=0", RefusalKind::Policy},
      {"policy_vweight",
       [](Pool& p) {
         p.rules->fakePrecheck = true;
         // 374,995 x 200 = 74,999,000, and 1001 encoded bytes bring it to 75,000,001, one above
         // the limit. The large fee keeps the fee floor from being the cause.
         p.rules->fixedCost = 374'995;
         return SyntheticV3(1001, 50'000'000, {H(1)});  // 75,000,001
       },
       5, "policy_vweight", "tx vweight too high", RefusalKind::Policy},
      {"policy_feerate (zero fee)", [](Pool&) { return RealV3(1, 0); }, 5, "policy_feerate",
       "insufficient effective feerate", RefusalKind::Policy},
      {"reconstruct_xolun_compact_ref", [](Pool&) { return RealV20(1, kFee); }, 5, "reconstruct_xolun_compact_ref",
       "compact-ref missing ring gidx=1000", RefusalKind::ConsensusInvalid},
      {"verify_xolun_ring_members",
       [](Pool& p) {
         // No commitment is listed in the chain's member set, so the check stops at the first one
         // it asks for: input 0, member 0.
         p.chain->allMembersExist = false;
         return RealV3(1, kFee);
       },
       5, "verify_xolun_ring_members", "xolun ring member commitment missing from output set: input=0 member=0", RefusalKind::ConsensusInvalid, &xolunconsensus::ErrXolunRingMemberMissing},
      {"verify_xolun_artifact",
       [](Pool& p) {
         // In the table this is the one row that reaches the proof, and the call counter at the
         // end of the loop expects exactly one call for it.
         p.rules->artifactErr = Error("xolun verifier rejected artifact: status=2 valid=false message=\"bad proof\"");
         return RealV3(1, kFee);
       },
       5, "verify_xolun_artifact", "xolun verifier rejected artifact: status=2 valid=false message=\"bad proof\"", RefusalKind::ConsensusInvalid},
      {"verify_xolun_ring_members (member look-up fails)",
       [](Pool& p) {
         // Same stage as the missing member above, but the store failed to answer. The kind must
         // be Internal, since nothing is known about the transaction's validity.
         p.chain->memberErr = Error("output store unavailable");
         return RealV3(1, kFee);
       },
       5, "verify_xolun_ring_members", "output store unavailable", RefusalKind::Internal},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built before the pool, so it also hears the setup's offers and outlives the pool.
    LogCapture logs;
    Pool p;
    const wire::XolunNativeTxV1 tx = row.setup(p);
    const Hash32 txid = tx.TxID();
    // Taken after setup, because some rows already have a pooled transaction by now.
    const size_t pooledBefore = p.peer().TxMap().size();
    const auto keyImagesBefore = p.peer().KeyImageSpend();
    const uint64_t bytesBefore = p->Info().Bytes;
    const int artifactCallsBefore = p.rules->artifactCalls;

    auto st = p->AddTx(tx, row.height);
    ASSERT_FALSE(st);
    const bool remembered = !row.stage.empty();
    const std::string want = remembered ? row.stage + ": " + row.err : row.err;
    EXPECT_EQ(st.error().message(), want);
    if (row.is) {
      // The identity must survive the stage prefix, so that callers can ask for a known error
      // without comparing text.
      EXPECT_TRUE(Is(st.error(), *row.is));
    }
    EXPECT_EQ(KindOf(st.error()), row.kind);

    // A refusal changes nothing but the remembered reason.
    EXPECT_EQ(p.peer().TxMap().size(), pooledBefore);
    // Compares the whole map, so a refused offer that took over a pooled transaction's tag would
    // show even if the count stayed the same.
    EXPECT_EQ(p.peer().KeyImageSpend(), keyImagesBefore);
    EXPECT_EQ(p->Info().Bytes, bytesBefore);
    if (remembered) {
      EXPECT_EQ(p->RejectReason(txid), want);
      ASSERT_EQ(logs.lines.size(), 1u);
      // Just the end of the line is compared, which leaves open what the logger writes in front.
      // The log carries stage and cause as separate fields, not the joined text.
      EXPECT_TRUE(logs.lines[0].ends_with(Sprintf("[XolunNative][MempoolReject] txid=%s stage=%s err=%s\n",
                                                  HexEncode(txid), row.stage, row.err)))
          << logs.lines[0];
    } else {
      EXPECT_EQ(p->RejectReason(txid), std::nullopt);
      EXPECT_EQ(p.peer().Rejects().size(), 0u);
      EXPECT_TRUE(logs.lines.empty());
    }
    // The proof is only asked for after every cheap check has passed.
    EXPECT_EQ(p.rules->artifactCalls - artifactCallsBefore, row.stage == "verify_xolun_artifact" ? 1 : 0);
  }
}

TEST(Admission, AdmitsAndReportsAnEntry) {
  Pool p;
  const auto tx = RealV3(1, kFee);
  ASSERT_TRUE(p->AddTx(tx, 5));
  const Hash32 txid = tx.TxID();
  const uint64_t raw = tx.SerializeFull().size();
  const uint64_t cost = xolunconsensus::Cost(tx);
  ASSERT_EQ(p.peer().TxMap().size(), 1u);
  // A reference into the pool's map. It stays usable here because nothing after it removes the
  // entry.
  const EntryV21& e = p.peer().TxMap().at(txid);
  EXPECT_EQ(e.WTxID, tx.WTxID());
  EXPECT_EQ(e.Weight, tx.Weight());
  // For the v3 family the consensus cost is entered as both Range and Total; the other parts stay
  // zero.
  EXPECT_EQ(e.Cost, (TxCost{.Range = cost, .Total = cost}));
  // The cost is weighted by the policy's factor of 200 and the encoded size is added once.
  EXPECT_EQ(e.VWeight, cost * 200 + raw);
  EXPECT_EQ(p->Info().Bytes, raw);
  EXPECT_EQ(p->Info().Weight, raw);
  EXPECT_EQ(p->Info().VWeight, e.VWeight);
  EXPECT_EQ(p.peer().KeyImageSpend().at(tx.Vin[0].KeyImage), txid);
  EXPECT_EQ(p->GetTx(txid), tx);
  EXPECT_EQ(p->TxIDs(), std::vector<std::string>{HexEncode(txid)});
  EXPECT_EQ(p->TxIDBytes(), std::vector<Hash32>{txid});

  auto entry = p->Entry(txid);
  ASSERT_TRUE(entry);
  // The full string is compared, with keys in alphabetical order, so an added, renamed or
  // reordered field fails the test.
  EXPECT_EQ(json::Marshal(*entry),
            Sprintf("{\"fee\":%d,\"inputs\":1,\"location\":\"mempool_v21\","
                    "\"marker\":\"KWO_MEMPOOL_AND_MINER_DIAGNOSTICS_R1S=1\",\"outputs\":2,\"raw_tx_bytes\":%d,"
                    "\"txid\":\"%s\",\"vweight\":%d,\"weight\":%d}",
                    kFee, raw, HexEncode(txid), e.VWeight, raw));
  EXPECT_EQ(p->Entry(H(9)), std::nullopt);
  // The free function accepts a missing pool and answers as it does for an unknown txid.
  EXPECT_EQ(Entry(nullptr, txid), std::nullopt);
  EXPECT_EQ(p->GetTx(H(9)), std::nullopt);

  const StatsV21 s = p->Stats();
  EXPECT_EQ(s.Txs, 1);
  EXPECT_EQ(s.Bytes, raw);
  EXPECT_EQ(s.Evicted, 0u);
}

TEST(Admission, CompactReferenceIsRebuiltAndItsMembersChecked) {
  LogCapture logs;
  Pool p;
  wire::testfx::MapResolver res;
  PutRingMembers(res);
  p.chain->outs = res.outs;
  // Makes the chain answer from its members set, so the 64 commitments inserted below, for outputs
  // 1000 to 1063, are the ones that exist.
  p.chain->allMembersExist = false;
  for (uint32_t j = 0; j < 64; ++j) {
    p.chain->members.insert(wire::HashXolunCommitment(wire::testfx::Commitment(1000 + j)));
  }
  const auto tx = RealV20(1, kFee);
  // The streamed text is evaluated only when the assertion fails, so the second AddTx does not run
  // after a success.
  ASSERT_TRUE(p->AddTx(tx, 5)) << p->AddTx(tx, 5).error().message();
  EXPECT_EQ(p.peer().TxMap().at(tx.TxID()).Cost.Total, xolunconsensus::Cost(tx));

  // One member gone from the output set: the rebuilt ring is what gets checked.
  Pool q;
  q.chain->outs = res.outs;
  q.chain->allMembersExist = false;
  q.chain->members = p.chain->members;
  // The output can still be resolved from outs, so rebuilding succeeds and the membership check
  // has to notice the gap. Output 1005 sits at position 5 of a ring that starts at 1000.
  q.chain->members.erase(wire::HashXolunCommitment(wire::testfx::Commitment(1005)));
  auto st = q->AddTx(tx, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "verify_xolun_ring_members: xolun ring member commitment missing from output set: input=0 member=5");
}

TEST(Admission, VersionTwoIsNeverPooled) {
  LogCapture logs;
  // At height 10 a sunset of 0 has passed, one of 100 has not, and -1 is switched off. The first
  // is refused by the migration rule and the other two by precheck; the pool stays empty in all
  // three cases.
  for (int64_t sunset : {int64_t(-1), int64_t(0), int64_t(100)}) {
    Pool p;
    p.params.Deploy.Ring = 10;
    p.params.Deploy.XolunNativeSunset = sunset;
    EXPECT_EQ(p->AddTx(ArchivedV2(), 9).error().message(), "xolunnative not active");
    auto st = p->AddTx(ArchivedV2(), 10);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(sunset == 0 ? "privacy_migration: " : "precheck: "))
        << st.error().message();
    EXPECT_TRUE(p->TxIDBytes().empty());
  }
}

TEST(Admission, WithoutParametersEveryVersionIsActiveAndNoFeeFloorApplies) {
  LogCapture logs;
  Pool p;
  // Without parameters there are no activation heights, no sunset and no minimum rate. That is why
  // a zero fee at height -5 is admitted below, and why version 2 falls through to precheck.
  p->Params = nullptr;
  EXPECT_TRUE(p->AddTx(RealV3(1, 0), -5));
  auto st = p->AddTx(ArchivedV2(), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "precheck: deprecated privacy transaction version disabled; xolun-native v3 is required");
}

TEST(Admission, WeightBoundaries) {
  LogCapture logs;
  Pool p;  // MaxTxWeight 150,000: the v3 family's cap is raised to 4,000,000
  // Pins the fixture's value, since an offer of 200,000 proves the raised cap only while the
  // configured one is lower.
  ASSERT_EQ(p.params.MaxTxWeight, 150'000u);
  p.rules->fakePrecheck = true;
  EXPECT_TRUE(p->AddTx(SyntheticV3(200'000, 10'000'000, {H(1)}), 5));
  // Exactly at the cap. At cost 1000 the virtual weight is 4,200,000 and the fee floor 1,050,000,
  // so the fee of 10,000,000 plays no part in the result.
  EXPECT_TRUE(p->AddTx(SyntheticV3(4'000'000, 10'000'000, {H(2)}), 5));
  auto st = p->AddTx(SyntheticV3(4'000'001, 10'000'000, {H(3)}), 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("weight: tx too large (weight=4000001 max=4000000 "));

  // A cap above the floor is used as it stands.
  p.params.MaxTxWeight = 4'000'002;
  // Tag H(3) can be offered again because the refused attempt above did not claim it.
  EXPECT_TRUE(p->AddTx(SyntheticV3(4'000'001, 10'000'000, {H(3)}), 5));
}

TEST(Admission, VirtualWeightBoundary) {
  LogCapture logs;
  Pool p;
  p.rules->fakePrecheck = true;
  p.rules->fixedCost = 374'995;  // x 200 = 74,999,000
  // 74,999,000 + 1000 is exactly 75,000,000 and still allowed. The floor at 250 per thousand is
  // 18,750,000, which the fee of 20,000,000 covers.
  const auto at = SyntheticV3(1000, 20'000'000, {H(1)});
  ASSERT_TRUE(p->AddTx(at, 5));
  EXPECT_EQ(p.peer().TxMap().at(at.TxID()).VWeight, 75'000'000u);
  auto st = p->AddTx(SyntheticV3(1001, 20'000'000, {H(2)}), 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "policy_vweight: tx vweight too high");

  // The block selection must agree with admission about the limit; otherwise an entry could be
  // pooled and then be skipped for its size.
  auto sel = p->SelectForBlockV21WithDiagnostics(4'000'000, 1'000'000'000);
  ASSERT_EQ(sel.Txs.size(), 1u);
  EXPECT_TRUE(sel.Diagnostics[0].IncludedInCandidateBlock);
}

TEST(Admission, FeeRateFloorUsesIntegerRate) {
  LogCapture logs;
  Pool p;
  p.rules->fakePrecheck = true;
  // The rate is truncated before it is compared: 50,249 x 1000 / 201,000 gives 249, below the
  // floor of 250, while 50,250 gives exactly 250.
  p.rules->fixedCost = 1000;  // vw = 200,000 + 1000
  // 250 x 201,000 / 1000 = 50,250 is the smallest fee at the floor.
  EXPECT_FALSE(p->AddTx(SyntheticV3(1000, 50'249, {H(1)}), 5));
  EXPECT_TRUE(p->AddTx(SyntheticV3(1000, 50'250, {H(2)}), 5));
  p.params.MinRelayFeeRate = 0;
  EXPECT_TRUE(p->AddTx(SyntheticV3(1000, 0, {H(3)}), 5));
}

TEST(RejectMemory, ReasonsAreForgottenWhenJudgedAnewRemovedOrCrowdedOut) {
  LogCapture logs;
  Pool p;
  // Refused at the fee floor, then offered again under a lower floor: judged anew, admitted, and
  // its old reason is gone.
  const auto cheap = RealV3(1, 0);
  ASSERT_FALSE(p->AddTx(cheap, 5));
  EXPECT_EQ(p->RejectReason(cheap.TxID()), "policy_feerate: insufficient effective feerate");
  EXPECT_EQ(p->Info().Rejected, 1);
  // A remembered reason does not block a new offer. The same transaction is judged again under the
  // lowered floor, and its admission erases the old reason.
  p.params.MinRelayFeeRate = 0;
  ASSERT_TRUE(p->AddTx(cheap, 5));
  EXPECT_EQ(p->RejectReason(cheap.TxID()), std::nullopt);

  // A pooled transaction offered again keeps its entry and has a reason while it stays pooled;
  // removal forgets the reason.
  ASSERT_FALSE(p->AddTx(cheap, 5));
  EXPECT_EQ(p->RejectReason(cheap.TxID()), "dup_mempool: already in mempool");
  EXPECT_TRUE(p->GetTx(cheap.TxID()));
  p->RemoveTx(cheap.TxID());
  EXPECT_EQ(p->RejectReason(cheap.TxID()), std::nullopt);
  EXPECT_EQ(p->Info().Rejected, 0);

  // The memory is bounded: the reason set longest ago goes first; setting one again renews it.
  p.peer().Rejects().SetCapacity(3);
  p.params.MinRelayFeeRate = 250;
  std::vector<wire::XolunNativeTxV1> txs;
  for (uint32_t i = 0; i < 4; ++i) txs.push_back(RealV3(10 + i, 0));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->AddTx(txs[i], 5));
  // The order of age was 0, 1, 2. Refusing 0 again moves it to the end (1, 2, 0), so the next new
  // reason drops 1 and leaves 2, 0, 3.
  ASSERT_FALSE(p->AddTx(txs[0], 5));  // renews 0
  ASSERT_FALSE(p->AddTx(txs[3], 5));  // crowds out 1
  EXPECT_EQ(p.peer().Rejects().size(), 3u);
  EXPECT_TRUE(p->RejectReason(txs[0].TxID()));
  EXPECT_FALSE(p->RejectReason(txs[1].TxID()));
  EXPECT_TRUE(p->RejectReason(txs[2].TxID()));
  EXPECT_TRUE(p->RejectReason(txs[3].TxID()));
  EXPECT_EQ(p.peer().Rejects().capacity(), 3u);
  EXPECT_EQ(RejectMemory().capacity(), kMaxRememberedRejects);
}

TEST(Admission, KeyImageFreedByRemovalCanBeSpentAgain) {
  LogCapture logs;
  Pool p;
  const auto first = RealV3(1, kFee);
  // The same seed gives the same key image, and the other fee gives another txid. The two cannot
  // be pooled together, but either can follow the other's removal.
  const auto second = RealV3(1, kFee + 2000);
  ASSERT_TRUE(p->AddTx(first, 5));
  auto st = p->AddTx(second, 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), chainstate::ErrDuplicateKeyImage));
  p->RemoveTx(first.TxID());
  EXPECT_TRUE(p.peer().KeyImageSpend().empty());
  EXPECT_TRUE(p->AddTx(second, 5));
  EXPECT_EQ(p.peer().KeyImageSpend().at(second.Vin[0].KeyImage), second.TxID());
}

TEST(ComputeTxCost, VersionsAndVerifierSets) {
  // v3 family: the consensus cost as Range and Total.
  const auto tx = RealV3(1, kFee);
  // The v3 family needs no verifier set, so a null one is accepted here, unlike for the archived
  // versions below.
  auto c = ComputeTxCost(tx, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (TxCost{.Range = xolunconsensus::Cost(tx), .Total = xolunconsensus::Cost(tx)}));
  auto broken = tx;
  // With the proof cut to 100 bytes no cost can be derived. The text has no stage prefix, because
  // admission adds the label and not this function.
  broken.RangeProof.resize(100);
  EXPECT_EQ(ComputeTxCost(broken, nullptr).error().message(), "bad xolun cost");

  // Archived versions: the stub costs (max(n,1) per ring, max(n,1) range, max(in+out,1) balance).
  auto v2 = ArchivedV2();  // one input with a 3-member ring, one output
  // An input with an empty ring still counts as one member.
  v2.Vin.push_back({H(0x30), {}, {}});
  EXPECT_FALSE(ComputeTxCost(v2, nullptr));
  EXPECT_TRUE(Is(ComputeTxCost(v2, nullptr).error(), xolunnative::ErrBackendNotSupported));
  xolunnative::stubBackend stub;
  auto a = ComputeTxCost(v2, &stub);
  ASSERT_TRUE(a);
  // Membership is 3 + 1, range 1 for the single output, balance 2 + 1 for inputs and outputs; with
  // 3 for Resolve the total is 11.
  EXPECT_EQ(*a, (TxCost{.XolunMembershipProof = 3 + 1, .Range = 1, .Balance = 3, .Resolve = 3, .Total = 11}));

  // A verifier set that exists but lacks two of its verifiers must give the same error as no set
  // at all, not a null dereference.
  struct Partial : xolunnative::Backend {
    xolunnative::stubBalance b;
    const xolunnative::BalanceVerifier* Balance() const override { return &b; }
    const xolunnative::RangeProofVerifier* RangeProof() const override { return nullptr; }
    const xolunnative::XolunMembershipProofVerifier* XolunMembershipProof() const override { return nullptr; }
  } partial;
  EXPECT_TRUE(Is(ComputeTxCost(v2, &partial).error(), xolunnative::ErrBackendNotSupported));
}

TEST(ComputeTxCost, VirtualWeightAndRate) {
  // 3 x 200 + 7 = 607.
  EXPECT_EQ(VirtualWeight(7, TxCost{.Total = 3}, PolicyV21{.CostToWeight = 200}), 607u);
  EXPECT_EQ(VirtualWeight(7, TxCost{.Total = 3}, PolicyV21{}).error().message(), "CostToWeight=0");
  // The product does not fit 64 bits and is held at the maximum. A wrapped value would make a huge
  // cost look cheap.
  EXPECT_EQ(VirtualWeight(1, TxCost{.Total = UINT64_MAX}, PolicyV21{.CostToWeight = 2}), UINT64_MAX);
  // A virtual weight of zero gives rate 0 in place of a division by zero.
  EXPECT_EQ(EffectiveFeeRate(5, 0), 0u);
  EXPECT_EQ(EffectiveFeeRate(1, 3), 333u);
  // The fee is multiplied by 1000 before the division, which needs more than 64 bits. Dividing by
  // 1000 again must return the fee unchanged.
  EXPECT_EQ(EffectiveFeeRate(UINT64_MAX, 1000), UINT64_MAX);
  EXPECT_EQ(EffectiveFeeRate(UINT64_MAX, 1001), uint64_t((unsigned __int128)UINT64_MAX * 1000 / 1001));
}

}  // namespace
}  // namespace kwo::mempool

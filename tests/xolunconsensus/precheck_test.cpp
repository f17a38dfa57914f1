// Precheck, ring-member check, cost and migration policy.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "base/gofmt.h"
#include "support/xolunconsensus_fixture.h"
#include "wire/xolun/compact_ref.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::xolunconsensus {
namespace {

using testfx::Build;
using testfx::Transfer;
using testfx::TxV3;

// One 64-member ring, two outputs, fee 1500: about 63 KB, inside the artifact byte window.
const wire::XolunNativeTxV1& BaseTx() {
  // Built once and shared by the tests, so it is const; a test that edits it must work on a copy.
  static const wire::XolunNativeTxV1 tx = TxV3(Build(Transfer()));
  return tx;
}

std::string Text(const Status& st) { return st ? std::string("ok") : st.error().message(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// The summary is read from the artifact, so these figures match what Transfer() put there and not
// the cached header fields alone.
TEST(Precheck, AcceptsTransferAndReturnsItsSummary) {
  auto s = PrecheckTxV3(BaseTx(), DefaultConsensusLimits());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->InputCount, 1u);
  EXPECT_EQ(s->OutputCount, 2u);
  EXPECT_EQ(s->Fee, 1500u);
}

TEST(Precheck, LimitsTable) {
  const auto d = DefaultConsensusLimits();
  EXPECT_EQ(d, (ConsensusLimits{16, 16, 64, 64, 8388608}));
  // The limits are listed as inputs, outputs, ring size, minimum ring size and artifact bytes. The
  // base transaction has one input, two outputs and a ring of 64. A row such as {16, 1, 32, 32, 0}
  // would refuse it twice over, so "ok" there can only mean that the defaults took over. A
  // negative count is not treated as zero: one input is already more than -1.
  struct Case {
    const char* name;
    ConsensusLimits lim;
    std::string want;
  };
  const Case cases[] = {
      // Any zero count replaces the limits whole, ring sizes included.
      {"zero max inputs", {0, 16, 32, 32, 8388608}, "ok"},
      {"zero max outputs", {16, 0, 32, 32, 8388608}, "ok"},
      {"zero artifact size", {16, 1, 32, 32, 0}, "ok"},
      {"both ring sizes zero", {16, 1, 0, 0, 8388608}, "ok"},
      {"ring size applies when set", {16, 16, 32, 64, 8388608}, "bad xolun ring size"},
      {"minimum ring size applies when ring size is 0", {16, 16, 0, 32, 8388608}, "bad xolun ring size"},
      {"minimum ring size 64", {16, 16, 0, 64, 8388608}, "ok"},
      {"negative max inputs", {-1, 16, 64, 64, 8388608}, "too many xolun inputs"},
      {"one output allowed", {16, 1, 64, 64, 8388608}, "too many xolun outputs"},
      {"artifact above the limit", {16, 16, 64, 64, 60000}, "xolun artifact too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(PrecheckTxV3(BaseTx(), c.lim)), c.want) << c.name;
}

TEST(Precheck, TransactionTable) {
  // Each edit makes one change to a fresh copy of a valid transaction, so the expected text
  // belongs to that change alone. The cached inputs and outputs must agree with the artifact,
  // except for ECDHInfo, which is not compared.
  struct Case {
    const char* name;
    std::function<void(wire::XolunNativeTxV1&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"version 2", [](auto& tx) { tx.Version = 2; }, "not a xolun v3 transaction"},
      {"no artifact", [](auto& tx) { tx.RangeProof.clear(); }, "missing xolun artifact"},
      {"artifact below the byte window", [](auto& tx) { tx.RangeProof.resize(40959); },
       "kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=40959 min=40960 max=102400 "
       "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1"},
      {"artifact does not read", [](auto& tx) { tx.RangeProof.back() ^= 0xFF; }, "?reader"},
      {"header fee differs", [](auto& tx) { tx.Fee = 1499; }, "xolun fee mismatch: tx=1499 artifact=1500"},
      {"input dropped", [](auto& tx) { tx.Vin.clear(); }, "xolun tx cached fields mismatch"},
      {"output added", [](auto& tx) { tx.Vout.push_back(tx.Vout[0]); }, "xolun tx cached fields mismatch"},
      {"key image differs", [](auto& tx) { tx.Vin[0].KeyImage[5] ^= 1; }, "xolun nullifier cache mismatch"},
      {"outputs swapped", [](auto& tx) { std::swap(tx.Vout[0], tx.Vout[1]); }, "xolun output cache mismatch"},
      {"commitment differs", [](auto& tx) { tx.Vout[1].Commitment[0] ^= 1; }, "xolun output cache mismatch"},
      {"one-time key differs", [](auto& tx) { tx.Vout[0].OneTimePub[31] ^= 1; }, "xolun output cache mismatch"},
      {"only ECDHInfo differs", [](auto& tx) { tx.Vout[0].ECDHInfo = {1, 2, 3}; }, "ok"},
  };
  for (const auto& c : cases) {
    // auto drops the reference and the const, so this is a copy and the shared transaction stays
    // as it was for the next row.
    auto tx = BaseTx();
    c.edit(tx);
    const std::string got = Text(PrecheckTxV3(tx, DefaultConsensusLimits()));
    // "?reader" is a marker for rows that must fail with a text this test does not fix.
    if (std::string(c.want) == "?reader") {
      // The reader's own error passes unchanged; its text is the reader's business.
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  auto tx = BaseTx();
  tx.Version = 7;
  // Compares the error's identity as well, since callers can branch on that without parsing text.
  EXPECT_TRUE(Is(PrecheckTxV3(tx, DefaultConsensusLimits()).error(), ErrNotXolunV3));
}

TEST(Precheck, HeaderFeeFiveArtifactFeeSix) {
  auto tx = TxV3(Build(Transfer(1, 2, 6)));
  tx.Fee = 5;
  EXPECT_EQ(Text(PrecheckTxV3(tx, DefaultConsensusLimits())), "xolun fee mismatch: tx=5 artifact=6");
}

TEST(Precheck, NeedsAnInput) {
  // A mint-shaped artifact (no inputs) padded into the byte window.
  auto tx = TxV3(testfx::BuildWithSize(Transfer(0, 1, 0), 41000));
  // The size 41000 lies above the window's floor of 40960; a smaller artifact would be refused for
  // its size and never reach the input count.
  EXPECT_EQ(Text(PrecheckTxV3(tx, DefaultConsensusLimits())), "xolun tx needs at least one input and one output");
}

// A compact reference as a peer sends it: a one-ring transfer padded to 100,000 bytes so that its
// stripped artifact also lies in the byte window, the ring named by global indexes 0..63.
wire::XolunNativeTxV1 CompactRefTx() {
  // The full transaction is serialized as version 20 and parsed again, because only the parsed
  // form has what a receiver sees: RangeProof then holds the stripped artifact and CompactRef is
  // set. The ring has 64 members, so it needs 64 references.
  wire::XolunNativeTxV1 tx = TxV3(testfx::BuildWithSize(Transfer(), 100'000));
  tx.Version = 20;
  for (uint64_t j = 0; j < 64; ++j) tx.Vin[0].RingRefsGIDX.push_back(j);
  auto d = wire::ParseXolunNativeTxV1(tx.SerializeFull());
  // Throws because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  if (!d) throw std::runtime_error(d.error().message());
  return d->Tx;
}

// A relay that re-encodes the stripped artifact of someone else's compact reference (skipped or
// repeated fields, a longer length prefix) gets a transaction that decodes, names the same spend
// and rebuilds the same full artifact, under a new id; the precheck admits only the canonical bytes.
TEST(Precheck, CompactReferenceNeedsItsCanonicalStrippedArtifact) {
  const wire::XolunNativeTxV1 honest = CompactRefTx();
  auto s = PrecheckTxV3(honest, DefaultConsensusLimits());
  ASSERT_TRUE(s) << s.error().message();
  // Rebuilding the artifact from its summary gives back the same bytes. This is the property that
  // the altered copies below lose, so it has to hold for the honest one first.
  ASSERT_EQ(wire::BuildXolunArtifactCanonicalR1C20(*s, {}), honest.RangeProof);

  const Bytes& stripped = honest.RangeProof;
  ASSERT_EQ(stripped[0], 0x0a);  // the header comes first, its length in one byte
  // A length below 0x80 takes one varint byte, which the rewrite below relies on.
  ASSERT_LT(stripped[1], 0x80);
  Bytes longPrefix = stripped;
  // Setting the high bit says that another byte follows, and the inserted 0x00 adds nothing to the
  // value. A length of 0x22 becomes 0xa2 0x00, and both read as 34.
  longPrefix[1] |= 0x80;
  longPrefix.insert(longPrefix.begin() + 2, 0x00);
  const auto with = [&](const Bytes& tail) {
    Bytes b = stripped;
    Append(b, tail);
    return b;
  };
  struct Case {
    const char* name;
    Bytes artifact;
  };
  // Every row changes the bytes but not the content the reader extracts: an unknown or empty
  // field, a header equal to the first one, or the same length written longer.
  const Case cases[] = {
      {"unknown field appended", with(testfx::Field(99, Bytes{1}))},
      {"empty extra public data appended", with(testfx::Field(40, {}))},
      {"header repeated at the end", with(testfx::Field(1, s->HeaderRaw))},
      {"header length in two bytes", longPrefix},
  };
  for (const auto& c : cases) {
    wire::XolunNativeTxV1 relayed = honest;
    // The artifact is held in two places in a decoded compact reference, so both are replaced to
    // keep them in agreement.
    relayed.RangeProof = c.artifact;
    relayed.CompactRef->StrippedArtifact = c.artifact;
    auto d = wire::ParseXolunNativeTxV1(relayed.SerializeFull());
    // Decoding has to succeed, otherwise the refusal below would not show that the precheck is
    // what stops these bytes.
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_NE(d->Tx.TxID(), honest.TxID()) << c.name;
    EXPECT_EQ(d->Tx.Vin[0].KeyImage, honest.Vin[0].KeyImage) << c.name;
    auto r = PrecheckTxV3(d->Tx, DefaultConsensusLimits());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrCompactRefNonCanonicalArtifact)) << c.name;
    EXPECT_EQ(r.error().message(), "compact-ref stripped artifact is not in canonical encoding") << c.name;
  }
}

// A resolver over a set of known member hashes that records what it was asked.
class SetResolver : public CommitmentResolver {
 public:
  // Hashes listed here are reported as absent; every other hash counts as known.
  std::set<Hash32> missing;
  std::optional<Error> failAt;  // returned on the call numbered failAtCall
  // Calls are counted from 1, so the default -1 never matches.
  int failAtCall = -1;
  std::vector<Hash32> asked;
  Result<bool> HasOutputCommitmentHash(const Hash32& h) override {
    // Recorded before the answer is chosen, so a failing or missing lookup is counted in asked
    // too.
    asked.push_back(h);
    if (failAt && int(asked.size()) == failAtCall) return Fail(*failAt);
    return !missing.contains(h);
  }
};

TEST(RingMembers, AllPresentAsksEveryMemberInOrder) {
  auto s = PrecheckTxV3(BaseTx(), DefaultConsensusLimits()).value();
  SetResolver r;
  EXPECT_TRUE(VerifyRingMembersExist(s, &r));
  // There is a single ring, so the full list of questions must equal it, in ring order and without
  // repeats.
  EXPECT_EQ(r.asked, s.InputRings[0]);
}

TEST(RingMembers, FirstMissingMemberEndsTheCheck) {
  auto s = PrecheckTxV3(BaseTx(), DefaultConsensusLimits()).value();
  SetResolver r;
  // Two members are missing, but members are asked in order, so the check ends at member 1 after
  // two lookups and member 5 is never reached.
  r.missing = {s.InputRings[0][1], s.InputRings[0][5]};
  auto st = VerifyRingMembersExist(s, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xolun ring member commitment missing from output set: input=0 member=1");
  EXPECT_TRUE(Is(st.error(), ErrXolunRingMemberMissing));
  EXPECT_EQ(r.asked.size(), 2u);
}

TEST(RingMembers, ResolverErrorPassesUnchanged) {
  auto s = PrecheckTxV3(BaseTx(), DefaultConsensusLimits()).value();
  static const ErrorId ErrDisk{"disk on fire"};
  SetResolver r;
  r.failAt = Error(ErrDisk);
  r.failAtCall = 3;
  auto st = VerifyRingMembersExist(s, &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDisk));
  // A failed lookup must not look like a missing member: the first says nothing about the
  // transaction, the second makes it invalid.
  EXPECT_FALSE(Is(st.error(), ErrXolunRingMemberMissing));
  EXPECT_EQ(r.asked.size(), 3u);
}

TEST(RingMembers, NullResolverRefusedEvenWithoutRings) {
  // With no rings the resolver would never be called, so the refusal has to come from a check made
  // before the loop.
  EXPECT_EQ(Text(VerifyRingMembersExist(wire::XolunArtifactSummary{}, nullptr)), "nil xolun commitment resolver");
}

TEST(Cost, Figures) {
  // 64000 / 256 + 1 * 64 * 100 + 2 * 1000 + 20000 = 250 + 6400 + 2000 + 20000. (A ring of 911-byte
  // commitments and two outputs already take more than 60000 bytes.)
  auto tx = TxV3(testfx::BuildWithSize(Transfer(1, 2, 0), 64000));
  // The figures below hold only for this exact size, so the padding is confirmed first.
  ASSERT_EQ(tx.RangeProof.size(), 64000u);
  EXPECT_EQ(Cost(tx), 28650u);
  auto longer = TxV3(testfx::BuildWithSize(Transfer(1, 2, 0), 64255));
  // 64255 / 256 is 250 with 255 left over, the same quotient as for 64000; 64256 would be the
  // first size to cost one more.
  EXPECT_EQ(Cost(longer), 28650u);  // integer division

  auto mint = TxV3(Build(Transfer(0, 1, 0)));
  // Without inputs the ring term disappears, leaving size, one output and the fixed part.
  EXPECT_EQ(Cost(mint), mint.RangeProof.size() / 256 + 1000 + 20000);

  auto broken = tx;
  // Cutting the artifact to 100 bytes makes it unreadable, and Cost answers 0 instead of reporting
  // an error. A caller cannot take 0 as a cheap transaction.
  broken.RangeProof.resize(100);
  EXPECT_EQ(Cost(broken), 0u);
  auto generic = tx;
  generic.Version = 2;
  EXPECT_EQ(Cost(generic), 0u);
}

TEST(MigrationPolicy, Table) {
  struct Case {
    int32_t version;
    bool coinbase;
    MigrationPolicy pol;
    std::string want;
    // Null in the rows that expect success, where there is no error to identify.
    const ErrorId* id;
  };
  // The two policies use different heights so that the messages show the height was taken from the
  // policy passed in.
  const MigrationPolicy none{.Height = 120, .XolunV3Active = false, .AllowXolunNativeV2 = false};
  const MigrationPolicy all{.Height = 7, .XolunV3Active = true, .AllowXolunNativeV2 = true};
  // With everything active, versions 2, 3 and 20 pass and others are unknown, negative ones
  // included. Version 2 and the pair 3 and 20 depend on separate switches. The last two rows show
  // that a coinbase skips the policy, even for a version it does not know.
  const Case cases[] = {
      {2, false, all, "ok", nullptr},
      {3, false, all, "ok", nullptr},
      {20, false, all, "ok", nullptr},
      {2, false, none, "archived xolunnative v2 transfer sunset: height=120", &ErrXolunNativeSunset},
      {3, false, none, "xolun v3 transfer not active: height=120", &ErrXolunV3NotActive},
      {20, false, none, "xolun v3 transfer not active: height=120", &ErrXolunV3NotActive},
      {7, false, all, "unknown privacy transaction version: version=7 height=7", &ErrUnknownPrivacyTxVersion},
      {-1, false, all, "unknown privacy transaction version: version=-1 height=7", &ErrUnknownPrivacyTxVersion},
      {7, true, none, "ok", nullptr},
      {3, true, none, "ok", nullptr},
  };
  for (const auto& c : cases) {
    // Only the version is set, so the decision cannot depend on inputs, outputs or an artifact.
    wire::XolunNativeTxV1 tx;
    tx.Version = c.version;
    auto st = EnforceMigrationPolicy(tx, c.pol, c.coinbase);
    EXPECT_EQ(Text(st), c.want) << c.version << " coinbase=" << c.coinbase;
    if (c.id) {
      EXPECT_TRUE(Is(st.error(), *c.id)) << c.version;
    }
  }
}

}  // namespace
}  // namespace kwo::xolunconsensus

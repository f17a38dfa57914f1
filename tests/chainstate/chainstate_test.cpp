/*
 * Checks how privacy blocks are connected to and disconnected from the chain state: numbering of
 * outputs, key images, undo records and the order of the verification rules. Most tests dump the
 * store, run an operation and compare dumps, so that a refused block must leave nothing behind and
 * a disconnect must restore what was there. Verified connects run against a rules stub that logs
 * its calls and refuses on request, then against the consensus rules themselves. The last test
 * pins the byte layout of the undo record that disconnecting depends on.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/gofmt.h"
#include "blocks.h"
#include "chainstate/chainstate.h"
#include "dbkeys/dbkeys.h"
#include "fixture.h"
#include "wire/varint.h"
#include "xolunnative/xolunnative.h"

namespace kwo::chainstate {
namespace {

using namespace testing;

// The stub has error identities of its own, so the tests can show with Is that the cause survives
// the text the chain state wraps around it.
inline const ErrorId ErrStubDeprecated{"deprecated privacy transaction version disabled; xolun-native v3 is required"};
inline const ErrorId ErrStubMissing{"xolun ring member commitment missing from output set"};
inline const ErrorId ErrStubRefused{"stub refused"};

// Rules that record what they are asked and refuse where told. A transaction is named by its
// LockTime; the ring members of a summary come from `rings`.
class StubRules : public TxRules {
 public:
  Status EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const MigrationPolicy& pol,
                                bool isCoinbase) const override {
    // Logged before the refusal is decided, so a refused call shows in the list too.
    calls.push_back(Sprintf("migration %d coinbase=%v", tx.LockTime, isCoinbase));
    policyHeight = pol.Height;
    return Refuse("migration", tx);
  }
  Status VerifyCoinbaseMint(const wire::XolunNativeTxV1& tx, uint64_t m) const override {
    calls.push_back(Sprintf("coinbase %d", tx.LockTime));
    minted = m;
    return Refuse("coinbase", tx);
  }
  Status RequireV3TxVersion(const wire::XolunNativeTxV1& tx) const override {
    // Versions 3 and 20 pass. This check leaves no entry in calls, so the expected lists below do
    // not mention it.
    if (tx.Version == 3 || tx.Version == 20) return Ok();
    return Fail(ErrStubDeprecated);
  }
  Result<wire::XolunArtifactSummary> Precheck(const wire::XolunNativeTxV1& tx,
                                              const ConsensusLimits& lim) const override {
    calls.push_back(Sprintf("precheck %d", tx.LockTime));
    limits = lim;
    KWO_TRY(Refuse("precheck", tx));
    wire::XolunArtifactSummary s;
    // A transaction without an entry keeps an empty ring list, and the member check then has
    // nothing to look up.
    if (auto it = rings.find(tx.LockTime); it != rings.end()) s.InputRings = it->second;
    return s;
  }
  Status VerifyRingMembersExist(const wire::XolunArtifactSummary& s, CommitmentResolver* r) const override {
    for (size_t i = 0; i < s.InputRings.size(); ++i) {
      for (size_t j = 0; j < s.InputRings[i].size(); ++j) {
        // Asks the resolver it is handed, so the lookup runs against the real commitment index.
        // The first missing member ends the search and is named by its input and member positions,
        // both counted from 0.
        bool found = KWO_TRY(r->HasOutputCommitmentHash(s.InputRings[i][j]));
        if (!found) return Fail(Errorf("%w: input=%d member=%d", Error(ErrStubMissing), i, j));
      }
    }
    return Ok();
  }
  Status VerifyArtifact(const wire::XolunArtifactSummary&, ByteSpan artifact) const override {
    // No transaction is passed in here, so the log shows the artifact bytes in hex, and a refusal
    // can be set for all artifacts but not for a single LockTime.
    calls.push_back(Sprintf("artifact %x", artifact));
    if (refuse.contains("artifact")) return Fail(Error(ErrStubRefused, "stub refused artifact"));
    return Ok();
  }

  std::set<std::string> refuse;  // "<op>" or "<op> <locktime>"
  std::map<uint32_t, std::vector<std::vector<Hash32>>> rings;
  mutable std::vector<std::string> calls;
  // The members below keep the latest value passed in; a later call overwrites them. They are
  // mutable because the interface's methods are const.
  mutable ConsensusLimits limits;
  mutable uint64_t minted = 0;
  mutable int64_t policyHeight = 0;

 private:
  Status Refuse(const char* op, const wire::XolunNativeTxV1& tx) const {
    // The bare name of an operation refuses it for all transactions. With "migration 2" in the
    // set, LockTime 1 passes and LockTime 2 is refused.
    if (refuse.contains(op) || refuse.contains(Sprintf("%s %d", op, tx.LockTime))) {
      return Fail(Error(ErrStubRefused, Sprintf("stub refused %s", op)));
    }
    return Ok();
  }
};

// A mint here is a version 3 transaction without key images. The chain state treats it as one only
// at position 0 of a block.
wire::XolunNativeTxV1 Mint(uint32_t id, std::vector<wire::TxOutXolunNative> outs) { return Tx(3, id, {}, std::move(outs)); }

class ChainStateTest : public DBTest {
 protected:
  void SetUp() override {
    // The base class has to set up first, because the chain state is built on its db_.
    DBTest::SetUp();
    cs_ = NewXolunNativeChainState(&db_);
  }

  Status Verified(const std::vector<wire::XolunNativeTxV1>& txs, ConsensusLimits lim = DefaultConsensusLimits()) {
    // Height, block hash, minted amount and policy are fixed, so a test that uses this helper
    // varies only the transactions, the limits and what the stub refuses.
    return cs_->ConnectBlockVerifiedWithRules(7, Fill(0xB7), txs, rules_, lim, 5000, {7, true, false});
  }

  // Connects a block of `n` plain outputs numbered from `first` (ids from `first` too).
  void ConnectOutputs(const Hash32& block, uint64_t first, uint64_t n) {
    std::vector<wire::TxOutXolunNative> outs;
    for (uint64_t i = 0; i < n; ++i) outs.push_back(PlainOut(first + i));
    // The offset of 100,000 keeps these ids away from the small LockTimes the tests give their own
    // transactions. A failed assertion leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(cs_->ConnectBlock(1, block, {Mint(uint32_t(first + 100000), outs)}));
  }

  std::unique_ptr<XolunNativeChainState> cs_;
  StubRules rules_;
};

TEST_F(ChainStateTest, ConnectNumbersOutputsAndDisconnectRestores) {
  // Ten outputs beforehand make the block under test start at global index 10, so an index that
  // was counted from the start of the block would be noticed.
  ConnectOutputs(Fill(0xA0), 0, 10);
  const Dump before = Snapshot();

  auto mint = Mint(1, {PlainOut(50), PlainOut(51)});
  auto transfer = Tx(3, 2, {Fill(0x11), Fill(0x12)}, {PlainOut(52), TwoHashOut(53)});
  ASSERT_TRUE(cs_->ConnectBlock(42, Fill(0xB1), {mint, transfer}));

  EXPECT_EQ(*cs_->OutSet->GetOutCount(), 14u);
  // Global indexes run on through the block in transaction order, while the position stored with
  // an output starts again at 0 for the transfer. The last field is the spent flag.
  const std::pair<uint64_t, OutMeta> want[] = {
      {10, {42, mint.TxID(), 0, false}},
      {11, {42, mint.TxID(), 1, false}},
      {12, {42, transfer.TxID(), 0, false}},
      {13, {42, transfer.TxID(), 1, false}},
  };
  for (const auto& [g, meta] : want) {
    auto got = *cs_->OutSet->GetOutput(g);
    ASSERT_TRUE(got) << g;
    EXPECT_EQ(got->Meta, meta) << g;
  }
  EXPECT_EQ(*cs_->GetOutputByGidx(13), TwoHashOut(53));
  EXPECT_TRUE(*cs_->KISet->Has(Fill(0x11)));
  // The value under a key image is the height in four little-endian bytes followed by the id of
  // the transaction that spent it.
  Bytes kiValue{42, 0, 0, 0};
  Append(kiValue, transfer.TxID());
  EXPECT_EQ(**db_.Get(dbkeys::KeyImage(Fill(0x12))), kiValue);
  // An output with a raw commitment has to be found under both of its hashes, since a ring may
  // refer to it by either.
  for (const Hash32& h : wire::XolunOutputCommitmentHashesR1P(TwoHashOut(53))) EXPECT_TRUE(*cs_->HasOutputCommitmentHash(h));

  auto undo = DecodeUndoV21(**db_.Get(dbkeys::UndoV21(Fill(0xB1))));
  ASSERT_TRUE(undo);
  // The undo record holds the output count before the block (10), the indexes it created, its key
  // images in order and no spent deltas.
  EXPECT_EQ(*undo, (UndoV21{10, {10, 11, 12, 13}, {Fill(0x11), Fill(0x12)}, {}}));

  ASSERT_TRUE(cs_->DisconnectBlock(Fill(0xB1)));
  // Comparing whole dumps also proves that the key images, the commitment entries and the undo
  // record itself are gone.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ChainStateTest, GlobalIndexesReusedAfterDisconnect) {
  ConnectOutputs(Fill(0xA0), 0, 3);
  ConnectOutputs(Fill(0xB0), 3, 2);
  ASSERT_TRUE(cs_->DisconnectBlock(Fill(0xB0)));
  EXPECT_EQ(*cs_->OutSet->GetOutCount(), 3u);
  // An index beyond the count gives an empty result, not an error.
  EXPECT_FALSE(*cs_->GetOutputByGidx(3));
  ConnectOutputs(Fill(0xC0), 20, 4);
  EXPECT_EQ(*cs_->OutSet->GetOutCount(), 7u);
  // The four new outputs take over indexes 3 to 6. Index 3 must now return output 20, with nothing
  // left of output 3 that stood there before.
  for (uint64_t g = 3; g < 7; ++g) EXPECT_EQ(*cs_->GetOutputByGidx(g), PlainOut(20 + g - 3)) << g;
  EXPECT_EQ(DecodeUndoV21(**db_.Get(dbkeys::UndoV21(Fill(0xC0))))->CreatedOutIdx, (std::vector<uint64_t>{3, 4, 5, 6}));
  // Disconnecting the other block's outputs is refused once its record is gone.
  EXPECT_EQ(cs_->DisconnectBlock(Fill(0xB0)).error().message(), "missing xolun-native undo");
}

TEST_F(ChainStateTest, ConnectIsIdempotent) {
  auto block = std::vector{Mint(1, {PlainOut(1)}), Tx(3, 2, {Fill(0x11)}, {PlainOut(2)})};
  ASSERT_TRUE(cs_->ConnectBlock(5, Fill(0xB1), block));
  const Dump after = Snapshot();
  // The write counter catches a second connect that stores identical values again, which a
  // comparison of dumps could not show.
  const int writes = counter_->writes;
  ASSERT_TRUE(cs_->ConnectBlock(5, Fill(0xB1), block));
  // Even a different body under a connected hash is not applied again.
  ASSERT_TRUE(cs_->ConnectBlock(5, Fill(0xB1), {Mint(9, {PlainOut(9)})}));
  EXPECT_EQ(counter_->writes, writes);
  EXPECT_EQ(Snapshot(), after);
}

TEST_F(ChainStateTest, KeyImageRefusals) {
  ASSERT_TRUE(cs_->ConnectBlock(1, Fill(0xA0), {Tx(3, 1, {Fill(0x11)}, {PlainOut(1)})}));
  const Dump before = Snapshot();
  struct Case {
    const char* name;
    std::vector<wire::XolunNativeTxV1> txs;
    std::string want;
  };
  // In the cases with two transactions the first is valid by itself and the second brings the
  // refusal, so anything written before the whole block was checked would show up in the dump.
  const Case cases[] = {
      {"same key image twice in one block",
       {Tx(3, 2, {Fill(0x21)}, {PlainOut(2)}), Tx(3, 3, {Fill(0x22), Fill(0x21)}, {PlainOut(3)})},
       "duplicate xolun nullifier/linking tag"},
      {"same key image twice in one transaction", {Tx(3, 2, {Fill(0x21), Fill(0x21)}, {PlainOut(2)})},
       "duplicate xolun nullifier/linking tag"},
      {"key image spent by an earlier block", {Tx(3, 2, {Fill(0x21)}, {}), Tx(3, 3, {Fill(0x11)}, {})},
       "duplicate xolun nullifier/linking tag"},
      {"zero key image", {Tx(3, 2, {Fill(0x21)}, {}), Tx(3, 3, {Fill(0x22), Hash32{}}, {})},
       "empty xolun nullifier: tx=1 input=1"},
  };
  for (const auto& c : cases) {
    auto st = cs_->ConnectBlock(2, Fill(0xB0), c.txs);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  auto dup = cs_->ConnectBlock(2, Fill(0xB0), cases[0].txs);
  // Callers can tell the refusals apart by identity, so the error ids are checked besides the
  // texts.
  EXPECT_TRUE(Is(dup.error(), ErrDuplicateKeyImage));
  EXPECT_TRUE(Is(cs_->ConnectBlock(2, Fill(0xB0), cases[3].txs).error(), ErrEmptyNullifier));
}

TEST_F(ChainStateTest, DisconnectFaults) {
  EXPECT_TRUE(Is(cs_->DisconnectBlock(Fill(0xB0)).error(), ErrMissingUndoV21));
  // The version byte is right, but three bytes are fewer than the fixed head needs, so decoding
  // fails before any output is touched.
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xB0)), Bytes{0x21, 0, 0}));
  EXPECT_EQ(cs_->DisconnectBlock(Fill(0xB0)).error().message(), "short undo");

  ConnectOutputs(Fill(0xA0), 0, 2);
  // A hand-written record: the first delta names output 1, which exists, the second names 99,
  // which does not. The failure therefore comes after a delta that could have been applied.
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xB0)), EncodeUndoV21({2, {}, {}, {{1, true}, {99, false}}})));
  auto st = cs_->DisconnectBlock(Fill(0xB0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing spent delta output: gidx=99");
  EXPECT_TRUE(Is(st.error(), ErrMissingSpentDeltaOutput));
  // Had the first delta been written before the second was looked up, this flag would now be true.
  EXPECT_FALSE((*cs_->OutSet->GetOutput(1))->Meta.Spent) << "nothing written";

  // Deltas put back the flags they list.
  ASSERT_TRUE(db_.Put(dbkeys::UndoV21(Fill(0xB0)), EncodeUndoV21({2, {}, {}, {{1, true}}})));
  ASSERT_TRUE(cs_->DisconnectBlock(Fill(0xB0)));
  // No connect had marked this output spent. The flag comes from the delta alone, so it is
  // restored as recorded and not simply cleared.
  EXPECT_TRUE((*cs_->OutSet->GetOutput(1))->Meta.Spent);
  // A successful disconnect removes its undo record, so the same block cannot be disconnected
  // twice.
  EXPECT_FALSE(*db_.Get(dbkeys::UndoV21(Fill(0xB0))));
}

TEST_F(ChainStateTest, MissingPieces) {
  // A default-made state has neither database nor sets. Its methods have to answer with an error
  // instead of following a null pointer.
  XolunNativeChainState empty;
  EXPECT_EQ(empty.ConnectBlock(1, Fill(1), {}).error().message(), "nil xolun-native chainstate");
  EXPECT_EQ(empty.DisconnectBlock(Fill(1)).error().message(), "nil xolun-native chainstate");
  EXPECT_EQ(empty.ConnectBlockVerifiedWithRules(1, Fill(1), {}, rules_, {}, 0, {}).error().message(),
            "nil xolun-native chainstate");
  EXPECT_EQ(empty.GetOutputByGidx(0).error().message(), "missing xolun output set");
  EXPECT_EQ(empty.HasOutputCommitmentHash(Fill(1)).error().message(), "missing xolun output set");
  EXPECT_EQ(empty.ensureCommitmentIndex().error().message(), "missing xolun output set");
  // A state with its sets but no database.
  auto noDB = NewXolunNativeChainState(&db_);
  noDB->DB = nullptr;
  EXPECT_EQ(noDB->ConnectBlock(1, Fill(1), {}).error().message(), "nil xolun-native chainstate");
  noDB = NewXolunNativeChainState(&db_);
  // Dropping one set is enough: database and output set are still there, yet the state is refused
  // as a whole.
  noDB->KISet.reset();
  EXPECT_EQ(noDB->DisconnectBlock(Fill(1)).error().message(), "nil xolun-native chainstate");
}

TEST_F(ChainStateTest, VerifiedConnectWrapsEachFailure) {
  ConnectOutputs(Fill(0xA0), 0, 3);
  // Building the index writes to the store. It has to happen before the dump, or a refused connect
  // that built it first could look like a block that left something behind.
  ASSERT_TRUE(cs_->ensureCommitmentIndex());
  const Dump before = Snapshot();
  const Hash32 present = PlainOut(1).Commitment;
  const Hash32 absent = PlainOut(77).Commitment;

  auto v20 = Tx(20, 2, {Fill(0x21)}, {PlainOut(60)});  // no compact-reference payload
  struct Case {
    const char* name;
    std::vector<wire::XolunNativeTxV1> txs;
    std::set<std::string> refuse;
    std::string want;
    const ErrorId* cause;
  };
  // The text names the failing stage and the position in the block. A transaction without inputs
  // at position 1 goes to the precheck and not to the mint check, and one with inputs at position
  // 0 is likewise treated as a transfer.
  const Case cases[] = {
      {"migration", {Mint(1, {PlainOut(50)}), Tx(3, 2, {Fill(0x21)}, {})}, {"migration 2"},
       "xolun migration tx[1]: stub refused migration", &ErrStubRefused},
      {"coinbase mint", {Mint(1, {PlainOut(50)})}, {"coinbase"}, "xolun coinbase tx[0]: stub refused coinbase",
       &ErrStubRefused},
      {"version 2 at position 1", {Mint(1, {PlainOut(50)}), Tx(2, 2, {Fill(0x21)}, {})}, {},
       "deprecated privacy transaction version disabled; xolun-native v3 is required: tx[1] version=2",
       &ErrStubDeprecated},
      {"version 3 at position 1 without inputs is no mint", {Mint(1, {PlainOut(50)}), Mint(2, {PlainOut(51)})},
       {"precheck 2"}, "xolun precheck tx[1]: stub refused precheck", &ErrStubRefused},
      {"ring member missing", {Mint(1, {PlainOut(50)}), Tx(3, 9, {Fill(0x21)}, {})}, {},
       "xolun ring members tx[1]: xolun ring member commitment missing from output set: input=0 member=1",
       &ErrStubMissing},
      {"artifact", {Tx(3, 2, {Fill(0x21)}, {PlainOut(60)})}, {"artifact"}, "xolun artifact tx[0]: stub refused artifact",
       &ErrStubRefused},
  };
  // Belongs to the transaction with LockTime 9. Member 0 is found and member 1 is not, so the
  // error must say member=1; a check of the first member alone would let this ring pass.
  rules_.rings[9] = {{present, absent, present}};
  for (const auto& c : cases) {
    // Replaces the whole set, so no refusal carries over from the case before.
    rules_.refuse = c.refuse;
    auto st = Verified(c.txs);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.cause)) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }

  rules_.refuse.clear();
  auto st = Verified({v20});
  ASSERT_FALSE(st);
  // Version 20 passes the version rule and fails when its references are resolved. Only the chain
  // state's own prefix is compared here, and the check below makes sure that the underlying cause
  // is kept.
  EXPECT_TRUE(st.error().message().starts_with("xolun compact-ref reconstruct tx[0]: ")) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ChainStateTest, VerifiedConnectOrderAndArguments) {
  ConnectOutputs(Fill(0xA0), 0, 3);
  const auto raw = wire::XolunOutputCommitmentHashesR1P(TwoHashOut(2));
  // This output is stored with two hashes. The ring set up below uses the second of them, so the
  // connect succeeds only if that hash is indexed as well.
  ASSERT_TRUE(cs_->ConnectBlock(1, Fill(0xA2), {Mint(500, {TwoHashOut(2)})}));

  // A first transaction of version 3 with inputs is checked as a transfer, not as a mint.
  auto first = Tx(3, 1, {Fill(0x21)}, {PlainOut(60)});
  first.RangeProof = Bytes{0xAB};
  auto second = Tx(3, 2, {Fill(0x22)}, {PlainOut(61)});
  second.RangeProof = Bytes{0xCD};
  rules_.rings[1] = {{PlainOut(0).Commitment, raw[1]}};
  ConsensusLimits lim{0, 4, 0, 0, 0};
  ASSERT_TRUE(Verified({first, second}, lim));
  // One transaction goes through all its stages before the next one starts. The artifact handed to
  // the rules is the transaction's RangeProof, here the single bytes ab and cd.
  EXPECT_EQ(rules_.calls, (std::vector<std::string>{"migration 1 coinbase=false", "precheck 1", "artifact ab",
                                                     "migration 2 coinbase=false", "precheck 2", "artifact cd"}));
  EXPECT_EQ(rules_.limits, DefaultConsensusLimits()) << "MaxInputs 0 selects the defaults, MaxOutputs included";
  EXPECT_EQ(rules_.policyHeight, 7);
  EXPECT_TRUE(*cs_->KISet->Has(Fill(0x22)));
  // The test never asks for the index itself; the marker shows that connecting has built it.
  EXPECT_EQ(**db_.Get(dbkeys::OutCommitmentIndexBuilt()), Bytes{1});

  rules_.calls.clear();
  ConsensusLimits own{2, 4, 0, 32, 100};
  ASSERT_TRUE(cs_->ConnectBlockVerifiedWithRules(8, Fill(0xB8), {Mint(3, {PlainOut(62)}), Tx(3, 4, {Fill(0x23)}, {})},
                                                 rules_, own, 777, {8, true, false}));
  // The mint at position 0 gets the coinbase check in place of precheck and artifact. The transfer
  // has no RangeProof, so its log entry ends after the space.
  EXPECT_EQ(rules_.calls, (std::vector<std::string>{"migration 3 coinbase=true", "coinbase 3",
                                                     "migration 4 coinbase=false", "precheck 4", "artifact "}));
  // With MaxInputs set to 2 the caller's limits arrive unchanged, including the fields left at
  // zero.
  EXPECT_EQ(rules_.limits, own);
  EXPECT_EQ(rules_.minted, 777u);
}

// The consensus core's own rules behind the verified connection: failures that need no proof.
TEST_F(ChainStateTest, VerifiedConnectWithConsensusRules) {
  const xolunnative::stubBackend be;
  // Done before the dump for the same reason as above: the refused blocks must be the only
  // possible source of a difference.
  ASSERT_TRUE(cs_->ensureCommitmentIndex());
  const Dump before = Snapshot();
  const auto v2 = Tx(2, 2, {Fill(0x22)}, {});
  const auto transfer = Tx(3, 1, {Fill(0x21)}, {});  // no artifact
  struct Case {
    const char* name;
    std::vector<wire::XolunNativeTxV1> txs;
    MigrationPolicy policy;
    std::string want;  // the whole message, or its start when it ends in ": "
    const ErrorId* cause;
  };
  // The first case shows that a policy which admits the archived version does not get it past the
  // version rule. The sunset case reports height 9, taken from the policy and not from the block
  // height 7. In the fourth case tx[0] fails before the archived transaction behind it is looked
  // at.
  const Case cases[] = {
      {"archived version admitted by the policy", {v2, v2}, {7, true, true},
       "deprecated privacy transaction version disabled; xolun-native v3 is required: tx[0] version=2",
       &xolunnative::ErrDeprecatedTxVersion},
      {"archived version after its sunset", {v2}, {9, true, false},
       "xolun migration tx[0]: archived xolunnative v2 transfer sunset: height=9", &xolunconsensus::ErrXolunNativeSunset},
      {"transfers not yet active", {transfer}, {7, false, true},
       "xolun migration tx[0]: xolun v3 transfer not active: height=7", &xolunconsensus::ErrXolunV3NotActive},
      {"transfer without artifact", {transfer, v2}, {7, true, false}, "xolun precheck tx[0]: missing xolun artifact",
       nullptr},
      {"mint without artifact", {Tx(3, 1, {}, {PlainOut(1)})}, {7, true, false}, "xolun coinbase tx[0]: ", nullptr},
  };
  for (const auto& c : cases) {
    auto st = cs_->ConnectBlockVerifiedWithPolicy(7, Fill(0xB7), c.txs, &be, {}, 0, c.policy);
    ASSERT_FALSE(st) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
    if (c.cause != nullptr) {
      EXPECT_TRUE(Is(st.error(), *c.cause)) << c.name;
    }
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
}

TEST(UndoV21Test, Codec) {
  // The count has eight different bytes, so a swapped byte order cannot go unnoticed, and the
  // largest 64-bit index shows that no bits are lost.
  UndoV21 u{0x0102030405060708, {1, 0xffffffffffffffff}, {Fill(0xAA)}, {{5, true}, {6, false}}};
  Bytes enc = EncodeUndoV21(u);
  // One version byte, 8 for the count, then three lists that each have a one-byte length here: 2 *
  // 8 for the indexes, 32 for the key image and 2 * 9 for the deltas, 78 bytes in all.
  ASSERT_EQ(enc.size(), 1u + 8 + 1 + 16 + 1 + 32 + 1 + 18);
  EXPECT_EQ(enc[0], 0x21);
  // The output count is stored with its highest byte first, unlike the little-endian height in the
  // key image value.
  EXPECT_EQ(enc[1], 0x01);
  EXPECT_EQ(*DecodeUndoV21(enc), u);
  EXPECT_EQ(*DecodeUndoV21(EncodeUndoV21({})), UndoV21{});
  Bytes flag2 = enc;
  // A delta takes nine bytes, the index and then the flag. The last delta fills the final nine, so
  // the byte just before them is the flag of the first.
  flag2[flag2.size() - 10] = 2;  // PrevSpent of the first delta
  // A flag byte of 2 is accepted but reads as false, so true has to be stored as exactly 1.
  EXPECT_FALSE(DecodeUndoV21(flag2)->SpentOutDelta[0].PrevSpent);

  // Supplies a valid version byte and a zero count, so a case fails in the lists it appends and
  // not in the fixed head.
  auto head = [](std::initializer_list<Bytes> parts) {
    Bytes b{0x21, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto& p : parts) Append(b, p);
    return b;
  };
  const Bytes v0 = wire::WriteVarInt(0);
  Bytes trailing = enc;
  trailing.push_back(0);
  Bytes bad = enc;
  bad[0] = 0x20;
  struct Case {
    const char* name;
    Bytes b;
    std::string want;
  };
  // Lists are limited to 1,048,576 entries. One more is refused by the count alone, while the
  // limit itself passes and then fails for want of data. The cut cases are one byte short: 15 of
  // 16, 31 of 32 and 8 of 9. The bytes fd 01 00 spell the number 1 in a longer form than needed.
  const Case cases[] = {
      {"8 bytes", Bytes(8, 0x21), "short undo"},
      {"bad version", bad, "bad undo version"},
      {"no created count", head({}), "short varint"},
      {"non-canonical count", head({{0xfd, 1, 0}}), "non-canonical varint"},
      {"created count 1,048,577", head({wire::WriteVarInt(1'048'577)}), "undo too large"},
      {"created count 1,048,576 without entries", head({wire::WriteVarInt(1'048'576)}), "short undo created"},
      {"created cut", head({wire::WriteVarInt(2), Bytes(15, 0)}), "short undo created"},
      {"key images too many", head({v0, wire::WriteVarInt(1'048'577)}), "undo too large"},
      {"key images cut", head({v0, wire::WriteVarInt(1), Bytes(31, 0)}), "short undo ki"},
      {"deltas too many", head({v0, v0, wire::WriteVarInt(1'048'577)}), "undo too large"},
      {"deltas cut", head({v0, v0, wire::WriteVarInt(1), Bytes(8, 0)}), "short undo spent"},
      {"trailing byte", trailing, "trailing undo bytes"},
  };
  for (const auto& c : cases) {
    auto r = DecodeUndoV21(c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kwo::chainstate

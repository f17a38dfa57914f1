// The local chain view over the shared chain's records: canonical records, decoys, the resolver,
// commitment re-binding, the ephemeral store and a builder's ring over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "companion/feed/feed_support.h"
#include "companion/feed_scan.h"
#include "companion/local_chain.h"
#include "wallet/txbuilder/coinselect.h"

namespace kwo::companion {
namespace {

using product::testing::CaptureSharedChain;
using product::testing::SharedChain;
using testing::ChainRecords;

// Tests how the companion reads feed records: which ones count as ring members, which copy of an
// index the resolver returns, how stored commitments are rebound to the wire, and how the
// ephemeral store lists outputs. ChainRecords returns a fresh vector, so a test can cut, insert or
// duplicate records without touching the shared capture. ownedByA runs the real scan with wallet
// A's words; a failed scan is reported and gives an empty vector, which the callers' size
// assertions then stop on. The last test joins the pieces: scan, proof filter, store, chain view
// and the builder's ring.
std::vector<OwnedOutput> ownedByA(const SharedChain& c) {
  clientScanRequest r;
  r.mnemonic = c.walletA.Mnemonic;
  r.outputs = ChainRecords(c);
  auto s = scanClientOutputs(r);
  EXPECT_TRUE(s);
  return s ? s->owned : std::vector<OwnedOutput>{};
}

bool hasGidx(const std::vector<DecoyRef>& refs, uint64_t g) {
  return std::any_of(refs.begin(), refs.end(), [g](const DecoyRef& d) { return d.GIDX == g; });
}

TEST(LocalChain, ChainRecordsAreCanonicalDecoys) {
  const SharedChain& c = CaptureSharedChain();
  const auto recs = ChainRecords(c);
  // The counts in the tests below (63, 65, a draw of 63) all start from these 64 records.
  ASSERT_EQ(recs.size(), 64u);
  EXPECT_EQ(clientCanonicalRingOutputCount(recs), 64);
  const auto refs = clientCanonicalRingDecoyRefs(recs);
  ASSERT_EQ(refs.size(), 64u);
  // The refs keep the order of the records, so they can be compared position by position.
  for (size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(refs[i].GIDX, recs[i].gidx);
    EXPECT_EQ(refs[i].Height, recs[i].height);
  }
  EXPECT_EQ(clientWireRawCommitmentByGIDXR1N(recs).size(), 64u);
}

TEST(LocalChain, NonCanonicalFirstRecordHidesItsIndexButTheResolverKeepsTheLast) {
  const SharedChain& c = CaptureSharedChain();
  auto recs = ChainRecords(c);
  clientOutputRecord cut = recs[5];
  cut.ecdh_info.resize(40);  // converts, but the note does not parse
  ASSERT_FALSE(clientOutputRecordCanonicalRingCommitment(cut));
  // The cut copy goes in front, so every original moves up by one and the intact record of this
  // index is now recs[6]. Of the 65 records, neither the cut copy nor the intact one behind it
  // counts, which leaves 63.
  recs.insert(recs.begin(), cut);
  EXPECT_EQ(clientCanonicalRingOutputCount(recs), 63);
  const auto refs = clientCanonicalRingDecoyRefs(recs);
  EXPECT_EQ(refs.size(), 63u);
  EXPECT_FALSE(hasGidx(refs, recs[6].gidx));
  // The map of raw commitments and the resolver take the later record of the index.
  EXPECT_TRUE(clientWireRawCommitmentByGIDXR1N(recs).contains(cut.gidx));
  clientLocalChain chain(recs);
  auto out = chain.GetOutputByGidx(cut.gidx);
  ASSERT_TRUE(out && out->has_value());
  // Two hex characters make one byte. The cut copy would give 40 characters here, so a match with
  // recs[6] shows that the later record was returned.
  EXPECT_EQ((*out)->ECDHInfo.size() * 2, recs[6].ecdh_info.size());
  // An unknown index is no error: the call succeeds and the optional inside it is empty.
  auto none = chain.GetOutputByGidx(1'000'000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(LocalChain, SharedWireCommitmentIsOneDecoyAndExclusionDropsItsTwin) {
  const SharedChain& c = CaptureSharedChain();
  auto recs = ChainRecords(c);
  clientOutputRecord twin = recs[7];
  twin.gidx = 1000;
  recs.push_back(twin);
  // The count goes by record and takes the twin, 65, while the refs take one per wire commitment,
  // 64. The earlier record keeps the place, so index 1000 is absent.
  EXPECT_EQ(clientCanonicalRingOutputCount(recs), 65);
  const auto refs = clientCanonicalRingDecoyRefs(recs);
  EXPECT_EQ(refs.size(), 64u);
  EXPECT_FALSE(hasGidx(refs, 1000));

  clientLocalChain chain(recs);
  const std::vector<uint64_t> exclude = {1000};
  // Excluding 1000 also removes recs[7], which shares its commitment, so 63 of the 64 refs remain.
  // A draw of 63 takes them all, and the failing draw of 64 below shows that the twin is really
  // out of the pool, not just missed by the draw.
  auto drawn = chain.SelectDecoys(63, exclude);
  ASSERT_TRUE(drawn) << drawn.error().message();
  EXPECT_EQ(drawn->size(), 63u);
  EXPECT_FALSE(hasGidx(*drawn, recs[7].gidx));
  auto tooMany = chain.SelectDecoys(64, exclude);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "insufficient decoys");
  // A count of zero or less succeeds with an empty list.
  for (int n : {0, -3}) {
    auto empty = chain.SelectDecoys(n, exclude);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST(LocalChain, RebindCountsReboundAndMismatchedOutputs) {
  const SharedChain& c = CaptureSharedChain();
  const auto recs = ChainRecords(c);
  std::vector<OwnedOutput> owned = ownedByA(c);
  ASSERT_GE(owned.size(), 4u);
  // One output for each of the four cases set up below.
  owned.resize(4);
  const Bytes wire0 = owned[0].XolunRawCommitment;
  owned[0].XolunRawCommitment[3] ^= 0x40;  // stale stored commitment, witness fine: rebound
  // owned[1] already holds the wire commitment: nothing to do
  owned[2].XolunSameWitnessSeed[0] ^= 0x01;  // witness derives another commitment ...
  owned[2].XolunRawCommitment[3] ^= 0x40;    // ... and the stored one differs: mismatch
  const Bytes stale2 = owned[2].XolunRawCommitment;
  owned[3].XolunSameWitnessSeed[0] ^= 0x01;  // wrong witness, stored equals wire: neither

  const clientRebindResult r = clientRebindSpendTimeWireCommitmentsR1N(owned, recs);
  ASSERT_EQ(r.outputs.size(), 4u);
  EXPECT_EQ(r.rebound, 1);
  EXPECT_EQ(r.mismatched, 1);
  // Only the rebound output gets the wire value back. The mismatched one keeps its stale
  // commitment, so a caller has to look at the count to notice it.
  EXPECT_EQ(r.outputs[0].XolunRawCommitment, wire0);
  EXPECT_EQ(r.outputs[2].XolunRawCommitment, stale2);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.outputs[i].GIDX, owned[i].GIDX);

  // With no records there is no wire commitment to compare with: both counts stay zero and the
  // stored value remains.
  const clientRebindResult none = clientRebindSpendTimeWireCommitmentsR1N(owned, {});
  EXPECT_EQ(none.rebound + none.mismatched, 0);
  EXPECT_EQ(none.outputs[0].XolunRawCommitment, owned[0].XolunRawCommitment);
}

TEST(EphemeralStore, FreezeAndClearKeepInsertionOrder) {
  clientEphemeralWalletStore st;
  // The indices are out of order on purpose, so a store that sorted its list would fail.
  for (uint64_t g : {9, 2, 5}) {
    OwnedOutput o;
    o.GIDX = g;
    st.Insert(o);
  }
  auto gidxs = [&st] {
    std::vector<uint64_t> v;
    const auto list = st.ListSpendable();
    for (const auto& o : *list) v.push_back(o.GIDX);
    return v;
  };
  EXPECT_EQ(gidxs(), (std::vector<uint64_t>{9, 2, 5}));
  ASSERT_TRUE(st.MarkFrozen(2));
  EXPECT_EQ(gidxs(), (std::vector<uint64_t>{9, 5}));
  ASSERT_TRUE(st.ClearFrozenByGIDX(2));
  // The released output returns to its old place in the middle, not to the end.
  EXPECT_EQ(gidxs(), (std::vector<uint64_t>{9, 2, 5}));
  ASSERT_TRUE(st.MarkFrozen(9) && st.MarkFrozen(5));
  EXPECT_EQ(gidxs(), (std::vector<uint64_t>{2}));
  // Without an index the call releases every frozen output at once.
  ASSERT_TRUE(st.ClearFrozen());
  EXPECT_EQ(gidxs(), (std::vector<uint64_t>{9, 2, 5}));

  auto missing = st.MarkFrozen(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ephemeral wallet cannot freeze missing output: gidx=7");

  OwnedOutput again;
  again.GIDX = 2;
  again.Amount = 77;
  st.Insert(again);  // listed twice, the last copy kept
  const auto list = *st.ListSpendable();
  // The list is now 9, 2, 5, 2, and both entries of index 2 show the new amount.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].Amount, 77u);
  EXPECT_EQ(list[3].Amount, 77u);
}

TEST(EphemeralStore, SortedExclusions) {
  const std::set<uint64_t> some = {5, 3, 40}, empty;
  EXPECT_EQ(clientSortedExcludedGIDXs(&some), (std::vector<uint64_t>{3, 5, 40}));
  EXPECT_TRUE(clientSortedExcludedGIDXs(&empty).empty());
  // A null set means no exclusions, the same as an empty one.
  EXPECT_TRUE(clientSortedExcludedGIDXs(nullptr).empty());
}

TEST(LocalChain, BuilderRingOfSixtyFourOverTheFeed) {
  const SharedChain& c = CaptureSharedChain();
  const auto recs = ChainRecords(c);
  const std::vector<OwnedOutput> spendable = clientProofSpendableOutputs(ownedByA(c));
  ASSERT_EQ(spendable.size(), 64u);
  clientLocalChain chain(recs);
  clientEphemeralWalletStore store;
  for (const auto& o : spendable) store.Insert(o);

  wallet::txbuilder::TxBuilder b;
  // The builder holds plain pointers, so the store and the chain must outlive the fetchRings call.
  // One chain object both draws the decoys and resolves them.
  b.Store = &store;
  b.Selector = &chain;
  b.Resolver = &chain;
  wallet::txbuilder::TxSession s;
  s.Inputs.push_back({spendable[10], {}, std::nullopt});
  ASSERT_TRUE(store.MarkFrozen(spendable[10].GIDX));
  auto st = wallet::txbuilder::fetchRings(b, s);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(s.Inputs[0].Ring.has_value());
  const auto& members = s.Inputs[0].Ring->Members;
  ASSERT_EQ(members.size(), 64u);
  // 64 distinct members from a feed of 64 outputs: the ring uses the whole feed, with the real
  // output in it once.
  EXPECT_EQ(std::set<uint64_t>(members.begin(), members.end()).size(), 64u);
  // RealIndex is a position within Members, not a global index.
  EXPECT_EQ(members[s.Inputs[0].Ring->RealIndex], spendable[10].GIDX);
  EXPECT_EQ(store.ListSpendable()->size(), 63u);
}

}  // namespace
}  // namespace kwo::companion

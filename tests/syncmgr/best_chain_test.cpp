#include "syncmgr/best_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kwo::syncmgr {
namespace {

// The header at height h of branch b (branches share nothing above the stored blocks).
Hash32 B(char b, int64_t h) {
  Hash32 out{};
  out[0] = uint8_t(b);
  for (int i = 0; i < 4; ++i) out[size_t(1 + i)] = uint8_t(h >> (8 * i));
  out[31] = 0x3c;
  return out;
}

std::vector<Wanted> HeaderRun(char b, int64_t from, int64_t to) {
  std::vector<Wanted> out;
  for (int64_t h = from; h <= to; ++h) out.push_back({B(b, h), h});
  return out;
}

// One run offered: who proved it (inbound: a peer never asked for blocks), its branch and
// heights, its work (one unit a block) against the node's tip work, and what it should change.
struct Step {
  std::string peer;
  char branch;
  int64_t from, to;
  uint64_t tipWork;
  bool replaced;  // fetched blocks left
  size_t blocks;  // blocks of the run fetched afterwards (all fetched blocks when replaced)
  bool inbound = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, int64_t>> agreed;  // peer -> AgreedHeight at the end
  std::pair<char, int64_t> onChain, offChain;
};

// Each run with more work than the node's tip that a peer it asks has proven is fetched, side by
// side with the others, whoever proved it and in whatever order the runs come; a peer is agreed
// with only as far as its own headers are fetched, so a height it proved on another branch counts
// for nothing.
TEST(BestChain, EveryRunAboveTheTipIsFetchedAndPeersAgreeByHash) {
  const std::vector<Case> cases = {
      {"a lighter fork after the chain",
       {{"h", 'A', 1, 300, 0, false, 300}, {"f", 'F', 11, 160, 0, false, 150}},
       {{"h", 300}, {"f", 160}},
       {'F', 150},
       {'B', 150}},
      {"a lighter fork before the chain",
       {{"f", 'F', 11, 160, 0, false, 150}, {"h", 'A', 1, 300, 0, false, 300}},
       {{"h", 300}, {"f", 160}},
       {'A', 12},
       {'B', 12}},
      {"a run with no more work than the tip",
       {{"f", 'F', 11, 160, 200, false, 0}},
       {{"f", -1}},
       {'Z', 1},
       {'F', 20}},
      {"the next page of the chain",
       {{"a", 'A', 1, 2'000, 0, false, 2'000}, {"b", 'A', 1, 2'000, 0, false, 2'000}, {"a", 'A', 1'001, 3'000, 1'000, false, 2'000}},
       {{"a", 3'000}, {"b", 2'000}},
       {'A', 2'500},
       {'B', 1}},
      {"an inbound peer's run is in view only",
       {{"i", 'B', 1, 300, 0, false, 0, true}, {"h", 'A', 1, 100, 0, false, 100}},
       {{"i", -1}, {"h", 100}},
       {'A', 100},
       {'B', 1}},
      {"an outbound peer proving an inbound peer's run has it fetched",
       {{"i", 'A', 1, 300, 0, false, 0, true}, {"h", 'A', 1, 300, 0, false, 300}},
       {{"i", 300}, {"h", 300}},
       {'A', 300},
       {'B', 1}},
      {"equal runs are both fetched",
       {{"a", 'A', 1, 100, 0, false, 100}, {"b", 'B', 1, 100, 0, false, 100}},
       {{"a", 100}, {"b", 100}},
       {'B', 100},
       {'C', 100}},
      {"a chain fetched already leaves once the tip has its work",
       {{"a", 'A', 1, 100, 0, false, 100}, {"b", 'B', 1, 101, 100, true, 101}},
       {{"a", -1}, {"b", 101}},
       {'B', 101},
       {'A', 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BestChain best;
    for (const Step& s : c.steps) {
      const BestChain::Offer o = best.OfferRun(s.peer, !s.inbound, HeaderRun(s.branch, s.from, s.to),
                                               hash::U256(uint64_t(s.to)), hash::U256(s.tipWork));
      EXPECT_EQ(o.replaced, s.replaced) << s.peer << " " << s.branch;
      EXPECT_EQ(o.blocks.size(), s.blocks) << s.peer << " " << s.branch;
    }
    for (const auto& [peer, h] : c.agreed) EXPECT_EQ(best.AgreedHeight(peer), h) << peer;
    EXPECT_TRUE(best.OnChain(B(c.onChain.first, c.onChain.second)) || c.onChain.first == 'Z');
    EXPECT_FALSE(best.OnChain(B(c.offChain.first, c.offChain.second)));
  }
}

// What is fetched when honest peer h proves chain A (300 blocks) and peer f a heavier branch F
// (heights 11 to 400): each event, and which of the two is fetched after it.
struct Turn {
  const char* name;
  std::function<void(BestChain&)> event;
  bool replaced;
  bool a, f;  // A, F fetched
};

TEST(BestChain, ARunIsFetchedOnlyWhileItsPeerIsThereAndTheNodeCanTakeIt) {
  const auto offerF = [](std::string peer, bool tooDeep = false) {
    return [peer, tooDeep](BestChain& b) {
      (void)b.OfferRun(peer, true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10), tooDeep);
    };
  };
  const auto nothing = [](BestChain&) {};
  // The tip moved on: F's branch point now lies past the reorg limit.
  const auto fTooDeep = [](BestChain& b) {
    for (const auto& [peer, run] : b.FetchedRuns()) {
      if (run.front().hash == B('F', 11)) b.MarkTooDeep(peer, run.back().hash);
    }
  };
  const std::vector<std::vector<Turn>> stories = {
      {{"f leaves", [](BestChain& b) { b.Forget("f"); }, true, true, false},
       {"and comes back", offerF("f"), false, true, true}},
      {{"the tip moves past the limit below F", fTooDeep, true, true, false},
       {"looked at again", nothing, false, true, false},
       {"f proves F again, past the limit", offerF("f", true), false, true, false}},
      {{"a block of F is refused", [](BestChain& b) { b.MarkFailed(B('F', 50)); }, true, true, false},
       {"f proves F again", offerF("f"), false, true, false},
       {"another peer proves F", offerF("g"), false, true, false},
       {"h leaves: nothing left to fetch", [](BestChain& b) { b.Forget("h"); }, true, false, false}},
  };
  for (const auto& story : stories) {
    BestChain best;
    (void)best.OfferRun("h", true, HeaderRun('A', 1, 300), hash::U256(300), hash::U256(10));
    ASSERT_EQ(best.OfferRun("f", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10)).blocks.size(), 390u);
    for (const Turn& t : story) {
      SCOPED_TRACE(t.name);
      t.event(best);
      const BestChain::Offer o = best.Refresh(hash::U256(10));
      EXPECT_EQ(o.replaced, t.replaced);
      if (o.replaced) {
        EXPECT_EQ(o.blocks.size(), (t.a ? 300u : 0u) + (t.f ? 390u : 0u));
      }
      EXPECT_EQ(best.OnChain(B('A', 200)), t.a);
      EXPECT_EQ(best.OnChain(B('F', 200)), t.f);
    }
  }
  // Whoever proves it, a run holding a refused block is refused from that block up; below it, it
  // is a chain like any other.
  BestChain best;
  best.MarkFailed(B('F', 50));
  EXPECT_TRUE(best.OfferRun("g", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10)).blocks.empty());
  EXPECT_TRUE(best.Failed(B('F', 400)));
  EXPECT_FALSE(best.Failed(B('F', 49)));
  EXPECT_EQ(best.OfferRun("g", true, HeaderRun('F', 11, 49), hash::U256(49), hash::U256(10)).blocks.size(), 39u);
  EXPECT_TRUE(best.OnChain(B('F', 49)));
  // A run that branches deeper than the node reorganises is never fetched, whatever its work.
  BestChain deep;
  (void)deep.OfferRun("h", true, HeaderRun('A', 1, 300), hash::U256(300), hash::U256(10));
  EXPECT_TRUE(deep.OfferRun("f", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10), true).blocks.empty());
  EXPECT_TRUE(deep.OnChain(B('A', 300)));
  EXPECT_FALSE(deep.OnChain(B('F', 300)));
  EXPECT_FALSE(deep.Refresh(hash::U256(10)).replaced);  // nothing changed: nothing to do
}

// Two peers each prove a heavier branch than the chain the honest peer serves, and each in turn
// proves a little more than the other, so that the heaviest changes sides at every turn. Neither
// branch, nor the turns, ever takes the honest chain's blocks out of what is fetched. Before, the
// one heaviest run was the only chain fetched, and each turn ended the other's requests.
TEST(BestChain, ProversTakingTurnsInTheLeadHoldNothingBack) {
  BestChain best;
  const BestChain::Offer first = best.OfferRun("h", true, HeaderRun('A', 1, 300), hash::U256(300), hash::U256(10));
  EXPECT_EQ(first.blocks.size(), 300u);
  for (int64_t turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    const bool fTurn = turn % 2 == 0;
    const int64_t top = 400 + 2 * turn;
    const BestChain::Offer o = best.OfferRun(fTurn ? "f" : "g", true, HeaderRun(fTurn ? 'F' : 'G', 11, top),
                                             hash::U256(uint64_t(top)), hash::U256(10));
    EXPECT_FALSE(o.replaced && o.blocks.size() < 300u);
    EXPECT_TRUE(best.OnChain(B('A', 200)));
    EXPECT_TRUE(best.OnChain(B('A', 300)));
    EXPECT_EQ(best.AgreedHeight("h"), 300);
    EXPECT_FALSE(best.Refresh(hash::U256(10)).replaced);
  }
}

// A refused block stays refused, with every run that holds it, whatever peers send after: runs of
// new proven headers on the refused branch, more of them than the bound on remembered refusals
// (in one run or in many), leave the mark where it is, and the branch offered again is not
// fetched. Before, the headers built on the refused block filled the same bounded list and pushed
// the refused block out, and the branch was fetched again.
TEST(BestChain, NoNumberOfNewHeadersLiftsARefusedMark) {
  struct Case {
    const char* name;
    int64_t runs, perRun;
  };
  for (const Case& c : {Case{"one long run", 1, int64_t(kFailedKept) + 600}, Case{"many runs", 18, 1'000}}) {
    SCOPED_TRACE(c.name);
    BestChain best;
    (void)best.OfferRun("h", true, HeaderRun('A', 1, 300), hash::U256(300), hash::U256(10));
    best.MarkFailed(B('F', 50));
    (void)best.Refresh(hash::U256(10));
    for (int64_t r = 1; r <= c.runs; ++r) {
      const int64_t top = 50 + r * c.perRun;
      (void)best.OfferRun("f", true, HeaderRun('F', 11, top), hash::U256(uint64_t(top)), hash::U256(10));
    }
    EXPECT_TRUE(best.Failed(B('F', 50)));
    const BestChain::Offer again = best.OfferRun("g", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10));
    EXPECT_FALSE(best.OnChain(B('F', 200)));
    EXPECT_FALSE(best.OnChain(B('F', 60)));
    EXPECT_EQ(std::count_if(again.blocks.begin(), again.blocks.end(), [](const Wanted& w) { return w.hash == B('F', 60); }), 0);
    EXPECT_TRUE(best.OnChain(B('A', 200)));
  }
}

// What a peer proved is kept within its bound, and a peer that left is forgotten.
TEST(BestChain, ProofsAreBounded) {
  BestChain best;
  (void)best.OfferRun("a", true, HeaderRun('A', 1, 100), hash::U256(100), hash::U256(0));
  (void)best.OfferRun("a", true, HeaderRun('X', 1, int64_t(kProofKept)), hash::U256(1), hash::U256(0));  // pushes out A
  (void)best.OfferRun("b", true, HeaderRun('A', 1, 50), hash::U256(50), hash::U256(0));
  EXPECT_EQ(best.AgreedHeight("a"), -1);
  EXPECT_EQ(best.AgreedHeight("b"), 50);
  best.Forget("b");
  EXPECT_EQ(best.AgreedHeight("b"), -1);
  for (size_t i = 0; i < kMaxProofPeers + 10; ++i) {
    (void)best.OfferRun("p" + std::to_string(i), true, HeaderRun('A', 1, 2), hash::U256(2), hash::U256(0));
  }
  EXPECT_EQ(best.AgreedHeight("p0"), -1);  // the longest unheard gave way
  EXPECT_EQ(best.AgreedHeight("p" + std::to_string(kMaxProofPeers + 9)), 2);
}

// A header a peer proves again counts as proven now: the headers just above the tip, which a peer
// proves again at every poll while newer ones come, stay proven and can be asked of it. Before,
// they went in the order they were first proven, and blocks still wanted were asked of nobody.
TEST(BestChain, AHeaderProvenAgainIsKeptAsNew) {
  BestChain best;
  (void)best.OfferRun("h", true, HeaderRun('A', 1, 50), hash::U256(50), hash::U256(0));
  (void)best.OfferRun("c", true, HeaderRun('A', 1, 50), hash::U256(50), hash::U256(0));
  (void)best.OfferRun("c", true, HeaderRun('X', 1, int64_t(kProofKept) - 100), hash::U256(1), hash::U256(0));
  (void)best.OfferRun("c", true, HeaderRun('A', 1, 50), hash::U256(50), hash::U256(0));  // the next poll
  (void)best.OfferRun("c", true, HeaderRun('Y', 1, 200), hash::U256(1), hash::U256(0));
  EXPECT_TRUE(best.Proved("c", B('A', 1)));
  EXPECT_EQ(best.AgreedHeight("c"), 50);
  EXPECT_FALSE(best.Proved("c", B('X', 1)));  // the oldest proofs went
  EXPECT_TRUE(best.Proved("c", B('Y', 200)));
}

}  // namespace
}  // namespace kwo::syncmgr

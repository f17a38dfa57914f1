#include "syncmgr/best_chain.h"

#include <gtest/gtest.h>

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
  bool replaced;
  size_t blocks;  // blocks of the run on the goal afterwards
  bool inbound = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, int64_t>> agreed;  // peer -> AgreedHeight at the end
  std::pair<char, int64_t> onChain, offChain;
};

// Only the run with the most work above the node's tip that a peer it asks has proven is fetched,
// whoever proved it and in whatever order the runs come; a peer is agreed with only as far as its
// own headers lie on that chain, so a height it proved on another branch counts for nothing.
TEST(BestChain, TheRunWithTheMostWorkIsWantedAndPeersAgreeByHash) {
  const std::vector<Case> cases = {
      {"a low-work fork after the chain",
       {{"h", 'A', 1, 300, 0, true, 300}, {"f", 'F', 11, 160, 0, false, 0}},
       {{"h", 300}, {"f", -1}},
       {'A', 150},
       {'F', 150}},
      {"a low-work fork before the chain",
       {{"f", 'F', 11, 160, 0, true, 150}, {"h", 'A', 1, 300, 0, true, 300}},
       {{"h", 300}, {"f", -1}},
       {'A', 12},
       {'F', 12}},
      {"a run with no more work than the tip",
       {{"f", 'F', 11, 160, 200, false, 0}},
       {{"f", -1}},
       {'Z', 1},
       {'F', 20}},
      {"the next page of the chain",
       {{"a", 'A', 1, 2'000, 0, true, 2'000}, {"b", 'A', 1, 2'000, 0, false, 2'000}, {"a", 'A', 1'001, 3'000, 1'000, true, 2'000}},
       {{"a", 3'000}, {"b", 2'000}},
       {'A', 2'500},
       {'B', 1}},
      {"an inbound peer's run is in view only",
       {{"i", 'B', 1, 300, 0, false, 0, true}, {"h", 'A', 1, 100, 0, true, 100}},
       {{"i", -1}, {"h", 100}},
       {'A', 100},
       {'B', 1}},
      {"an outbound peer proving an inbound peer's run makes it the goal",
       {{"i", 'A', 1, 300, 0, false, 0, true}, {"h", 'A', 1, 300, 0, true, 300}},
       {{"i", 300}, {"h", 300}},
       {'A', 300},
       {'B', 1}},
      {"of equal runs the first stays",
       {{"a", 'A', 1, 100, 0, true, 100}, {"b", 'B', 1, 100, 0, false, 0}},
       {{"a", 100}, {"b", -1}},
       {'A', 100},
       {'B', 100}},
      {"a chain fetched already gives way to any run above the tip",
       {{"a", 'A', 1, 100, 0, true, 100}, {"b", 'B', 1, 101, 100, true, 101}},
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

// The goal when honest peer h proves chain A (300 blocks) and peer f a heavier branch F (heights
// 11 to 400) that must not hold the download: what happens to f, and the goal after it.
struct Turn {
  const char* name;
  std::function<void(BestChain&)> event;
  bool replaced;
  char goal;  // 'A', 'F', or 0 for none
};

TEST(BestChain, AHeavierChainNobodyServesOrTheNodeRefusesIsNotTheGoal) {
  const auto offerF = [](std::string peer, bool tooDeep = false) {
    return [peer, tooDeep](BestChain& b) {
      (void)b.OfferRun(peer, true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10), tooDeep);
    };
  };
  const std::vector<std::vector<Turn>> stories = {
      {{"f leaves", [](BestChain& b) { b.Forget("f"); }, true, 'A'},
       {"and comes back", offerF("f"), false, 'F'}},
      {{"f is silent", [](BestChain& b) { b.MarkSilent("f"); }, true, 'A'},
       {"f serves again", [](BestChain& b) { b.MarkServing("f"); }, true, 'F'},
       {"h leaves, f silent: the only chain left is still fetched",
        [](BestChain& b) {
          b.Forget("h");
          b.MarkSilent("f");
        },
        false, 'F'}},
      {{"a block of F is refused", [](BestChain& b) { b.MarkFailed(B('F', 50)); }, true, 'A'},
       {"f proves F again", offerF("f"), false, 'A'},
       {"another peer proves F", offerF("g"), false, 'A'},
       {"h leaves: nothing left to fetch", [](BestChain& b) { b.Forget("h"); }, true, 0}},
  };
  for (const auto& story : stories) {
    BestChain best;
    (void)best.OfferRun("h", true, HeaderRun('A', 1, 300), hash::U256(300), hash::U256(10));
    ASSERT_TRUE(best.OfferRun("f", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10)).replaced);
    for (const Turn& t : story) {
      SCOPED_TRACE(t.name);
      t.event(best);
      const BestChain::Offer o = best.Refresh(hash::U256(10));
      EXPECT_EQ(o.replaced, t.replaced);
      if (o.replaced) {
        EXPECT_EQ(o.blocks.size(), t.goal == 'A' ? 300u : t.goal == 'F' ? 390u : 0u);
      }
      EXPECT_EQ(best.OnChain(B('A', 200)), t.goal == 'A');
      EXPECT_EQ(best.OnChain(B('F', 200)), t.goal == 'F');
    }
  }
  // Whoever proves it, a run holding a refused block is refused from that block up; below it, it
  // is a chain like any other.
  BestChain best;
  best.MarkFailed(B('F', 50));
  EXPECT_FALSE(best.OfferRun("g", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10)).replaced);
  EXPECT_TRUE(best.Failed(B('F', 400)));
  EXPECT_FALSE(best.Failed(B('F', 49)));
  EXPECT_TRUE(best.OfferRun("g", true, HeaderRun('F', 11, 49), hash::U256(49), hash::U256(10)).replaced);
  // A run that branches deeper than the node reorganises is never the goal, whatever its work.
  BestChain deep;
  (void)deep.OfferRun("h", true, HeaderRun('A', 1, 300), hash::U256(300), hash::U256(10));
  EXPECT_FALSE(deep.OfferRun("f", true, HeaderRun('F', 11, 400), hash::U256(400), hash::U256(10), true).replaced);
  EXPECT_TRUE(deep.OnChain(B('A', 300)));
  EXPECT_FALSE(deep.Refresh(hash::U256(10)).replaced);  // nothing changed: nothing to do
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

}  // namespace
}  // namespace kwo::syncmgr

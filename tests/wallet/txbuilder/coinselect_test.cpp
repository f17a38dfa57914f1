/*
 * Checks how a transfer chooses its inputs, adds change and surrounds each input with decoys. Most
 * tests fill a MemStore, describe the payment as a session and run selectCoins, which writes the
 * chosen inputs into the session and freezes them in the store. The scoring, picking and search
 * functions underneath are also called directly with small tables of amounts. Change and rings
 * come later in the flow, so their tests place inputs in the session by hand. What is needed is
 * the sum of the outputs plus the fee.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "wallet/txbuilder/coinselect.h"

namespace kwo::wallet::txbuilder {
namespace {

using decoy::DecoyRef;
using decoy::RandFunc;

// In-memory store with a switchable failure of MarkFrozen and ListSpendable.
class MemStore : public store::WalletStore {
 public:
  // Ordered by index, so the lists built from it come out in ascending GIDX whatever order outputs
  // were added in.
  std::map<uint64_t, OwnedOutput> outs;
  std::optional<uint64_t> failFreezeAt;
  bool failList = false;

  void Add(const OwnedOutput& o) { outs[o.GIDX] = o; }
  // Looks at the frozen flag alone; a spent output would show up here but not in ListFrozen.
  std::vector<uint64_t> Frozen() const {
    std::vector<uint64_t> f;
    for (auto& [g, o] : outs) {
      if (o.IsFrozen) f.push_back(g);
    }
    return f;
  }

  Result<OwnedOutput> GetByGIDX(uint64_t gidx) override {
    auto it = outs.find(gidx);
    if (it == outs.end()) return Fail(Error("not found"));
    return it->second;
  }
  Result<std::vector<OwnedOutput>> ListFrozen() override { return list(true); }
  Result<std::vector<OwnedOutput>> ListSpendable() override {
    if (failList) return Fail(Error("database is locked"));
    return list(false);
  }
  Status MarkFrozen(uint64_t gidx) override {
    // An empty optional equals no index, so nothing fails until a test sets one.
    if (failFreezeAt == gidx) return Fail(Error("disk I/O error"));
    // Indexing the map creates a missing entry. Tests that pass in selected outputs rely on this,
    // since those were not added to the store first.
    outs[gidx].IsFrozen = true;
    return Ok();
  }

 private:
  std::vector<OwnedOutput> list(bool frozen) {
    std::vector<OwnedOutput> r;
    for (auto& [g, o] : outs) {
      // A spent output appears in neither the frozen nor the spendable list.
      if (!o.IsSpent && o.IsFrozen == frozen) r.push_back(o);
    }
    return r;
  }
};

OwnedOutput Out(uint64_t gidx, uint64_t amount) {
  OwnedOutput o;
  o.GIDX = gidx;
  o.Amount = amount;
  return o;
}

// Fills the fields that strict selection looks at with lengths it accepts. Tests then spoil one
// field at a time, or pass another commitment length.
OwnedOutput V3(uint64_t gidx, uint64_t amount, size_t rawCommitment = 1819) {
  OwnedOutput o = Out(gidx, amount);
  o.XolunV3 = true;
  o.XolunRawCommitment.assign(rawCommitment, 1);
  o.XolunSpendSecret.assign(2064, 2);
  o.XolunSameWitnessSeed.assign(32, 3);
  o.XolunMaskingSeed.assign(32, 4);
  return o;
}

std::vector<uint64_t> Gidx(const std::vector<OwnedOutput>& outs) {
  std::vector<uint64_t> g;
  for (const OwnedOutput& o : outs) g.push_back(o.GIDX);
  return g;
}
std::vector<uint64_t> InputGidx(const TxSession& s) {
  std::vector<uint64_t> g;
  for (const ResolvedInput& in : s.Inputs) g.push_back(in.Output.GIDX);
  return g;
}

TxBuilder WithStore(store::WalletStore* st) {
  TxBuilder b;
  // Only the pointer is kept, so the store has to outlive the builder.
  b.Store = st;
  return b;
}
TxBuilder WithSelector(decoy::Selector* sel) {
  TxBuilder b;
  b.Selector = sel;
  return b;
}

Recipient Pay(uint64_t amount) {
  Recipient r;
  r.Amount = amount;
  return r;
}

TxSession Session(std::vector<uint64_t> amounts, uint64_t fee = 0) {
  TxSession s;
  for (uint64_t a : amounts) s.Outputs.push_back(Pay(a));
  s.Fee = fee;
  return s;
}

// A scripted random source: answers `pick` and records the bounds asked for.
struct Picker {
  uint64_t pick = 0;
  // Shared, because the function returned by fn() holds its own copy of the pointer and may be
  // copied further; the bounds it records still reach the test.
  std::shared_ptr<std::vector<uint64_t>> asked = std::make_shared<std::vector<uint64_t>>();
  RandFunc fn() const {
    // pick is copied when fn() is called, so a later change to the Picker doesn't affect a
    // function already handed out.
    return [p = pick, a = asked](uint64_t n) -> Result<uint64_t> {
      a->push_back(n);
      return p;
    };
  }
};

// Strict mode in these tests means both flags together: v3 outputs are wanted and falling back to
// other ones is ruled out.
SendRequest StrictRequest() {
  SendRequest req;
  req.PreferXolunV3 = true;
  req.DisableXolunNativeFallback = true;
  return req;
}

TEST(V3Spendable, Filter) {
  OwnedOutput notV3 = V3(1, 5);
  notV3.XolunV3 = false;
  OwnedOutput shortSecret = V3(2, 5);
  shortSecret.XolunSpendSecret.pop_back();
  OwnedOutput longSeed = V3(3, 5);
  longSeed.XolunSameWitnessSeed.push_back(0);
  OwnedOutput noMaskSeed = V3(4, 5);
  noMaskSeed.XolunMaskingSeed.clear();
  // The rejected outputs miss by little: commitments of 1818 and 910 bytes, a secret one byte
  // short, a seed one byte long, an empty masking seed and a cleared flag.
  std::vector<OwnedOutput> all{V3(10, 5, 1819), notV3, V3(11, 5, 911), shortSecret, V3(12, 5, 1818),
                               longSeed,        V3(13, 5, 910), noMaskSeed, V3(14, 5, 1819)};
  // Both the full 1819-byte and the packed 911-byte raw commitment are spendable; order is kept.
  EXPECT_EQ(Gidx(filterXolunV3Spendable(all)), (std::vector<uint64_t>{10, 11, 14}));
}

// The score is the change, plus 2,000,000,000 when the change is above zero but below that amount,
// plus 100,000,000 for each input after the first. Change 1 costs 2,000,000,001, while change
// 2,000,000,000 costs just itself. A sum below the need scores the maximum, and a total that would
// overflow stops there too.
TEST(WasteScore, Table) {
  struct Case {
    uint64_t sum, need;
    size_t inputs;
    uint64_t score;
  } cases[] = {
      {100, 100, 1, 0},
      {101, 100, 1, 2'000'000'001},
      {100 + 1'999'999'999, 100, 1, 3'999'999'999},
      {100 + 2'000'000'000, 100, 1, 2'000'000'000},
      {100, 100, 3, 200'000'000},
      {99, 100, 1, UINT64_MAX},
      {UINT64_MAX, 0, 5, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectionWasteScore(c.sum, c.need, c.inputs), c.score) << c.sum << " " << c.need << " " << c.inputs;
  }
}

TEST(CryptoRandIndex, Range) {
  for (int n : {0, -1}) {
    auto r = cryptoRandIndex(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty random index range");
  }
  // A range of one leaves 0 as the sole answer, so this can be checked despite the random source.
  EXPECT_EQ(*cryptoRandIndex(1), 0);
}

TEST(StrictSelection, SingleCoveringOutput) {
  MemStore st;
  for (auto o : {V3(1, 5), V3(2, 10), V3(3, 3)}) st.Add(o);
  TxBuilder b = WithStore(&st);

  // A need of 8 is covered by output 2 alone, as the others hold 5 and 3.
  TxSession s = Session({8});
  ASSERT_TRUE(selectCoins(b, s, StrictRequest()));
  EXPECT_EQ(InputGidx(s), std::vector<uint64_t>{2});
  EXPECT_EQ(st.Frozen(), std::vector<uint64_t>{2});
  // The stored proof material has to travel with the input into the session.
  EXPECT_EQ(s.Inputs[0].Output.XolunSpendSecret.size(), 2064u);

  // The three together would cover 11, but strict mode spends exactly one output.
  MemStore st2;
  for (auto o : {V3(1, 5), V3(2, 10), V3(3, 3)}) st2.Add(o);
  TxBuilder b2 = WithStore(&st2);
  // The need is 10 + 1 = 11: more than the largest output of 10, less than the total of 18. That
  // gap is what the longer message explains.
  TxSession s2 = Session({10}, 1);
  auto r = selectCoins(b2, s2, StrictRequest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInsufficientFunds));
  EXPECT_EQ(r.error().message(),
            "insufficient funds: need=11 have=18 (largest spendable output 10; a transfer spends exactly one output)")
      << "the error says what the wallet has";
  // A failed strict choice leaves nothing behind, neither a frozen output nor an input in the
  // session.
  EXPECT_TRUE(st2.Frozen().empty());
  EXPECT_TRUE(s2.Inputs.empty());
  // Above what the wallet holds in all: the total, without the one-output remark.
  TxSession s4 = Session({20}, 1);
  EXPECT_EQ(selectCoins(b2, s4, StrictRequest()).error().message(), "insufficient funds: need=21 have=18");

  // Outputs that are not v3-spendable are not candidates at all.
  MemStore st3;
  // Its amount would cover 8 easily, so the error shows that the filter runs before amounts are
  // compared.
  st3.Add(Out(1, 100));
  TxBuilder b3 = WithStore(&st3);
  TxSession s3 = Session({8});
  EXPECT_EQ(selectCoins(b3, s3, StrictRequest()).error().message(), "no spendable outputs");
}

TEST(StrictSelection, WasteOrderAndTopEight) {
  const uint64_t need = 1'000;
  // Changes 1, 2,000,000,000 and 0: the order is change 0, then 2,000,000,000, then 1.
  std::vector<OwnedOutput> outs{V3(5, need + 1), V3(6, need + 2'000'000'000), V3(7, need), V3(8, need - 1)};
  for (uint64_t pick : {0, 1, 2}) {
    Picker p{pick};
    auto got = pickSingleSpendableOutput(outs, need, p.fn());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].GIDX, (std::vector<uint64_t>{7, 6, 5})[pick]);
    EXPECT_EQ(*p.asked, std::vector<uint64_t>{3});
  }

  // Eleven covering outputs: only the eight best (least change, ties by GIDX) can be drawn.
  std::vector<OwnedOutput> many;
  // Indexes fall as g rises, so the input order runs against the GIDX order and ties can't come
  // out right by accident.
  for (uint64_t g = 1; g <= 11; ++g) many.push_back(V3(100 - g, need + 2'000'000'000 + (g - 1) / 2));
  Picker last{7};
  auto got = pickSingleSpendableOutput(many, need, last.fn());
  EXPECT_EQ(*last.asked, std::vector<uint64_t>{8});
  ASSERT_EQ(got.size(), 1u);
  // Changes by g: 0,0 | 1,1 | 2,2 | 3,3 | 4,4 | 5: the eighth best is g=7 (GIDX 93).
  EXPECT_EQ(got[0].GIDX, 93u);

  // A failing source takes the best candidate.
  auto fallback =
      pickSingleSpendableOutput(outs, need, [](uint64_t) -> Result<uint64_t> { return Fail(Error("no entropy")); });
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].GIDX, 7u);

  // The largest output exceeds the need by 2,000,000,000 only, so nothing covers this amount and
  // the answer is empty.
  EXPECT_TRUE(pickSingleSpendableOutput(outs, need + 3'000'000'000).empty());
}

TEST(SelectedOutputs, StrictAndNonStrict) {
  MemStore st;
  TxBuilder b = WithStore(&st);

  SendRequest req = StrictRequest();
  // Output 1 is not v3-spendable and is filtered out first; the one that remains meets the rule of
  // exactly one input.
  req.SelectedOutputs = {Out(1, 50), V3(2, 40)};
  TxSession s = Session({30});
  ASSERT_TRUE(selectCoins(b, s, req));
  EXPECT_EQ(InputGidx(s), std::vector<uint64_t>{2});
  EXPECT_EQ(st.Frozen(), std::vector<uint64_t>{2});

  // Either output would cover 30, but with a given selection strict mode refuses to choose between
  // them.
  req.SelectedOutputs = {V3(3, 50), V3(4, 40)};
  TxSession s2 = Session({30});
  auto r = selectCoins(b, s2, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrXolunV3RequiresOneInput));
  EXPECT_EQ(r.error().message(), "xolun v3 native transfer currently requires exactly one real input: selected=2");

  req.SelectedOutputs = {Out(5, 50)};
  EXPECT_EQ(selectCoins(b, s2, req).error().message(),
            "xolun v3 native transfer currently requires exactly one real input: selected=0");

  // Non-strict takes them all as given, freezes them, then reports a short total.
  SendRequest loose;
  // Given as 7 before 6 to show that the caller's order is kept and not sorted.
  loose.SelectedOutputs = {Out(7, 10), Out(6, 15)};
  TxSession s3 = Session({30});
  auto short_ = selectCoins(b, s3, loose);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(), "insufficient funds: need=30 have=25");
  EXPECT_EQ(InputGidx(s3), (std::vector<uint64_t>{7, 6}));
  // Outputs 6 and 7 stay frozen although the payment failed. Outputs 3 and 4 are absent because
  // their request was refused before freezing, and 2 remains from the first call.
  EXPECT_EQ(st.Frozen(), (std::vector<uint64_t>{2, 6, 7}));
}

TEST(Selection, StoreFailures) {
  TxBuilder none;
  TxSession s = Session({1});
  EXPECT_EQ(selectCoins(none, s, {}).error().message(), "nil wallet store");

  MemStore empty;
  TxBuilder b = WithStore(&empty);
  EXPECT_EQ(selectCoins(b, s, {}).error().message(), "no spendable outputs");

  empty.failList = true;
  EXPECT_EQ(selectCoins(b, s, {}).error().message(), "database is locked");

  // A freezing failure stops at once; what was frozen before stays frozen.
  MemStore st;
  for (uint64_t g = 1; g <= 4; ++g) st.Add(Out(g, 10));
  st.failFreezeAt = 2;
  TxBuilder b2 = WithStore(&st);
  // A need of 35 takes all four outputs of 10. They are frozen in index order: 1 succeeds, 2
  // fails, and 3 and 4 are not reached.
  TxSession s2 = Session({35});
  auto r = selectCoins(b2, s2, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk I/O error");
  EXPECT_EQ(st.Frozen(), std::vector<uint64_t>{1});

  // A frozen output is not offered again to the next build.
  MemStore one;
  one.Add(Out(9, 100));
  TxBuilder b3 = WithStore(&one);
  TxSession first = Session({50});
  // The first build freezes output 9 whole. The second finds nothing, although 100 would have paid
  // for both.
  ASSERT_TRUE(selectCoins(b3, first, {}));
  TxSession second = Session({50});
  EXPECT_EQ(selectCoins(b3, second, {}).error().message(), "no spendable outputs");

  // The sum wraps around to 0 in 64 bits. No output is spendable by now either, so getting the
  // overflow error shows that the amounts are added up before the store's outputs are considered.
  TxSession huge = Session({UINT64_MAX, 1});
  EXPECT_TRUE(Is(selectCoins(b3, huge, {}).error(), ErrAmountOverflow));
}

// A single covering output is tried first, then the best-scoring small combination, then larger
// sets and finally a greedy pick. For a need of 11 from 7, 5, 3 and 1, the pair 7+5 leaves change
// 1 and scores 2,100,000,001; the triple 7+3+1 is exact and scores 200,000,000 for its two extra
// inputs, so it wins.
TEST(MultiPicker, Steps) {
  struct Case {
    const char* name;
    std::vector<OwnedOutput> outs;
    uint64_t need;
    std::vector<uint64_t> want;
  } cases[] = {
      {"smallest covering single, ties by GIDX", {Out(4, 3), Out(3, 12), Out(2, 10), Out(1, 15), Out(5, 10)}, 10, {2}},
      {"exact pair tie broken by the larger first amount", {Out(1, 6), Out(2, 5), Out(3, 4), Out(4, 3)}, 9, {1, 4}},
      {"exact triple beats a pair with change 1", {Out(1, 7), Out(2, 5), Out(3, 3), Out(4, 1)}, 11, {1, 3, 4}},
      {"change of 2,000,000,000 beats change of 1",
       {Out(1, 6'000'000'000), Out(2, 4'000'000'001), Out(3, 6'000'000'000)},
       10'000'000'000,
       {1, 3}},
      {"six of the largest when five cannot cover", {}, 55, {1, 2, 3, 4, 5, 6}},
      {"greedy takes the largest until covered", {}, 65, {1, 2, 3, 4, 5, 6, 7}},
      {"greedy may stay short", {Out(1, 10), Out(2, 20)}, 100, {2, 1}},
      {"nothing to pick", {}, 0, {}},
  };
  // Fills the cases at positions 4 and 5, so reordering the table means changing these numbers.
  // Thirty outputs of 10 need six to reach 55 and seven to reach 65.
  for (uint64_t g = 1; g <= 30; ++g) {
    cases[4].outs.push_back(Out(g, 10));
    cases[5].outs.push_back(Out(g, 10));
  }
  for (const Case& c : cases) {
    // The picker may return less than the need, as with 20 + 10 against 100, so its caller has to
    // compare the total.
    EXPECT_EQ(Gidx(pickSpendableOutputs(c.outs, c.need)), c.want) << c.name;
  }
}

TEST(CombinationSearch, ScoredVersusBounded) {
  std::vector<OwnedOutput> desc{Out(1, 10), Out(2, 10), Out(3, 10), Out(4, 3), Out(5, 3), Out(6, 3), Out(7, 3)};
  // Scored: the exact four beats 10+3 with change 1, despite three extra inputs.
  EXPECT_EQ(Gidx(findScoredBestCombination(desc, 12, 2, 4, 48)), (std::vector<uint64_t>{4, 5, 6, 7}));
  // Bounded: the smallest count wins, lowest total within it, first by the lexicographic rule.
  EXPECT_EQ(Gidx(findBoundedBestCombination(desc, 12, 2, 4, 24)), (std::vector<uint64_t>{1, 4}));

  // The candidate limit hides everything past it.
  std::vector<OwnedOutput> three{Out(1, 10), Out(2, 9), Out(3, 1)};
  // The last argument is the candidate limit. With all three in view 10+1 meets 11 exactly; with
  // two, output 3 is out of sight and 10+9 is what is left.
  EXPECT_EQ(Gidx(findScoredBestCombination(three, 11, 1, 2, 3)), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(Gidx(findScoredBestCombination(three, 11, 1, 2, 2)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Gidx(findBoundedBestCombination(three, 11, 2, 2, 2)), (std::vector<uint64_t>{1, 2}));

  // Preconditions.
  EXPECT_TRUE(findScoredBestCombination({}, 1, 1, 2, 48).empty());
  EXPECT_TRUE(findScoredBestCombination(three, 1, 0, 2, 48).empty());
  EXPECT_TRUE(findBoundedBestCombination(three, 1, 3, 2, 24).empty());
  EXPECT_TRUE(findBoundedBestCombination(three, 100, 1, 3, 24).empty());
}

// Amounts are compared position by position before any index: {10, 5} beats {9, 6} even though
// both total 15. Equal sets are not better than each other, which keeps the relation strict.
TEST(CombinationSearch, LexicographicRule) {
  struct Case {
    std::vector<OwnedOutput> a, b;
    bool better;
  } cases[] = {
      {{Out(9, 10), Out(1, 5)}, {Out(2, 9), Out(3, 6)}, true},    // larger first amount
      {{Out(5, 10), Out(1, 5)}, {Out(2, 10), Out(3, 5)}, false},  // same amounts, lower GIDX first
      {{Out(2, 10), Out(1, 5)}, {Out(2, 10), Out(3, 5)}, true},   // first differing GIDX
      {{Out(2, 10)}, {Out(2, 10), Out(3, 5)}, true},               // prefix wins
      {{Out(2, 10), Out(3, 5)}, {Out(2, 10), Out(3, 5)}, false},   // equal: not better
  };
  for (const Case& c : cases) EXPECT_EQ(lexicographicallyBetter(c.a, c.b), c.better);
}

TEST(ChangeOutput, PaddingAndChange) {
  std::vector<std::tuple<std::string, uint64_t, uint32_t>> calls;
  SendRequest req;
  req.ChangeAddress = "kwo1change";
  req.RecipientBuilder = [&calls](const std::string& addr, uint64_t amount, uint32_t index) -> Result<Recipient> {
    calls.emplace_back(addr, amount, index);
    return Pay(amount);
  };
  // Puts inputs straight into a copy of the session, numbered from 1, so these tests skip
  // selection and the store.
  auto withInputs = [](TxSession s, std::vector<uint64_t> amounts) {
    uint64_t g = 1;
    for (uint64_t a : amounts) s.Inputs.push_back({.Output = Out(g++, a), .Decoys = {}, .Ring = {}});
    return s;
  };
  TxBuilder b;

  // Exact single-recipient payment: a zero-amount padding output as output 1.
  TxSession exact = withInputs(Session({90}, 10), {100});
  ASSERT_TRUE(addChangeOutput(b, exact, req));
  ASSERT_EQ(exact.Outputs.size(), 2u);
  EXPECT_EQ(calls.back(), std::make_tuple(std::string("kwo1change"), uint64_t(0), uint32_t(1)));

  // Exact with two recipients: nothing added, and no builder needed.
  SendRequest noBuilder;
  noBuilder.ChangeAddress = "kwo1change";
  TxSession two = withInputs(Session({60, 30}, 10), {40, 60});
  // noBuilder lacks a recipient builder, so success shows that none is asked for when no output
  // has to be added.
  ASSERT_TRUE(addChangeOutput(b, two, noBuilder));
  EXPECT_EQ(two.Outputs.size(), 2u);

  // Change: inputs minus need, at the next output index.
  TxSession change = withInputs(Session({60, 30}, 10), {80, 70});
  ASSERT_TRUE(addChangeOutput(b, change, req));
  EXPECT_EQ(calls.back(), std::make_tuple(std::string("kwo1change"), uint64_t(50), uint32_t(2)));
  EXPECT_EQ(change.Outputs.back().Amount, 50u);

  // Missing builder or address only matters when an output is needed.
  const char* missing = "change/padding output required but builder/address missing";
  // 150 against 100 forces a change output of 50, so the missing parts now matter.
  TxSession c2 = withInputs(Session({60, 30}, 10), {150});
  EXPECT_EQ(addChangeOutput(b, c2, noBuilder).error().message(), missing);
  SendRequest noAddress = req;
  noAddress.ChangeAddress.clear();
  EXPECT_EQ(addChangeOutput(b, c2, noAddress).error().message(), missing);

  SendRequest failing = req;
  failing.RecipientBuilder = [](const std::string&, uint64_t, uint32_t) -> Result<Recipient> {
    return Fail(Error("bad ring address"));
  };
  EXPECT_EQ(addChangeOutput(b, c2, failing).error().message(), "bad ring address");

  // One unit short of 100. The shortage has to be caught before subtracting, since 99 - 100 in
  // unsigned numbers would become an enormous change amount.
  TxSession shortOf = withInputs(Session({60, 30}, 10), {99});
  auto r = addChangeOutput(b, shortOf, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInsufficientFunds));
  EXPECT_EQ(r.error().message(), "insufficient funds: need=100 have=99");
}

// A selector that hands back a fixed answer.
class CannedSelector : public decoy::Selector {
 public:
  Result<std::vector<DecoyRef>> answer;
  // One entry per call. The span is only a view, so its contents are copied to outlast the call.
  std::vector<std::vector<uint64_t>> excludes;
  Result<std::vector<DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) override {
    // A ring has 64 members and the real output is one of them, which leaves 63 decoys.
    EXPECT_EQ(count, 63);
    excludes.emplace_back(exclude.begin(), exclude.end());
    return answer;
  }
};

TEST(FetchRings, RingsPerInput) {
  TxBuilder none;
  TxSession s;
  s.Inputs.push_back({.Output = Out(5, 10), .Decoys = {}, .Ring = {}});
  EXPECT_EQ(fetchRings(none, s).error().message(), "nil decoy selector");

  std::vector<DecoyRef> pool;
  // The pool holds indexes 0 to 119 and so includes both real outputs, 5 and 77; only a working
  // exclusion keeps them out of their own decoys.
  for (uint64_t g = 0; g < 120; ++g) pool.push_back({.GIDX = g, .TxID = {}, .Height = 0});
  decoy::StaticSelector sel(pool);
  TxBuilder b = WithSelector(&sel);
  s.Inputs.push_back({.Output = Out(77, 10), .Decoys = {}, .Ring = {}});
  ASSERT_TRUE(fetchRings(b, s));
  for (const ResolvedInput& in : s.Inputs) {
    ASSERT_EQ(in.Decoys.size(), 63u);
    for (const DecoyRef& d : in.Decoys) EXPECT_NE(d.GIDX, in.Output.GIDX);
    ASSERT_TRUE(in.Ring);
    EXPECT_EQ(in.Ring->Members.size(), 64u);
    // RealIndex has to point at the real output's place among the members, wherever it ended up.
    EXPECT_EQ(in.Ring->Members[size_t(in.Ring->RealIndex)], in.Output.GIDX);
  }

  CannedSelector canned;
  // Indexes 10 to 71 are 62 decoys, one too few. fetchRings has to check the count itself and not
  // rely on the selector.
  canned.answer = std::vector<DecoyRef>(pool.begin() + 10, pool.begin() + 72);  // 62
  TxBuilder b2 = WithSelector(&canned);
  EXPECT_EQ(fetchRings(b2, s).error().message(), "invalid decoy count for mandatory ring size");
  // The session also holds input 77, yet the first call excludes just 5: each request names its
  // own input.
  EXPECT_EQ(canned.excludes.front(), std::vector<uint64_t>{5});

  // An error from the selector has to come through with its identity intact, not turned into the
  // count error above.
  canned.answer = Fail(decoy::ErrInsufficientDecoys);
  EXPECT_TRUE(Is(fetchRings(b2, s).error(), decoy::ErrInsufficientDecoys));
}

}  // namespace
}  // namespace kwo::wallet::txbuilder

/*
 * Picks the outputs a transfer spends, then completes the transaction around them. A strict
 * request spends one output drawn from a shortlist; otherwise a series of searches runs, each used
 * only when the one before found nothing. selectCoins must come first, because addChangeOutput
 * sums the inputs it stored in the session and fetchRings gives each of them decoys and a ring.
 * The searches work on pointers into the caller's list and add amounts in 128 bits, so a sum of
 * 64-bit amounts does not wrap.
 */
#include "wallet/txbuilder/coinselect.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "base/gofmt.h"
#include "wallet/ringbuilder/ringbuilder.h"

namespace kwo::wallet::txbuilder {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kSmallChangePenalty = 2'000'000'000;
constexpr uint64_t kExtraInputPenalty = 100'000'000;
constexpr int kSingleCandidateLimit = 8;

constexpr size_t kV3SpendSecretBytes = 2064;
constexpr size_t kV3SeedBytes = 32;
constexpr size_t kV3RawCommitmentBytes = 1819;
// The lattice library's membership commitment is one packed polynomial; a 64-member ring of
// 1819-byte commitments would not fit the artifact window, so both sizes are spendable.
constexpr size_t kV3PackedRawCommitmentBytes = 911;

// Saturates where a plain cast would wrap: a total of 2^64 + 5 becomes the largest 64-bit value,
// not 5, which would pass for a shortfall.
uint64_t clamp64(u128 v) { return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(v); }

// Amount descending, ties by lower GIDX: the order both combination searches expect.
bool descOrder(const OwnedOutput& a, const OwnedOutput& b) {
  if (a.Amount != b.Amount) return a.Amount > b.Amount;
  return a.GIDX < b.GIDX;
}
// Ties go to the lower GIDX here too, so this is not the exact reverse of descOrder when amounts
// repeat.
bool ascOrder(const OwnedOutput& a, const OwnedOutput& b) {
  if (a.Amount != b.Amount) return a.Amount < b.Amount;
  return a.GIDX < b.GIDX;
}

using Refs = std::vector<const OwnedOutput*>;

// The tie-break rule over two combinations given by element accessors: at the first position
// where they differ, the larger Amount wins, else the lower GIDX; a proper prefix wins.
template <class GetA, class GetB>
bool lexRule(size_t na, GetA a, size_t nb, GetB b) {
  for (size_t k = 0; k < std::min(na, nb); ++k) {
    const OwnedOutput& x = a(k);
    const OwnedOutput& y = b(k);
    if (x.Amount != y.Amount) return x.Amount > y.Amount;
    if (x.GIDX != y.GIDX) return x.GIDX < y.GIDX;
  }
  // Two identical combinations give false in both directions, so the first one found is kept.
  return na < nb;
}

// The pointers refer to the caller's records, so the span must stay alive and unmoved until copies
// has produced the owning result.
Refs refsOf(std::span<const OwnedOutput> outs) {
  Refs r;
  r.reserve(outs.size());
  for (const OwnedOutput& o : outs) r.push_back(&o);
  return r;
}

std::vector<OwnedOutput> copies(const Refs& refs) {
  std::vector<OwnedOutput> out;
  out.reserve(refs.size());
  for (const OwnedOutput* o : refs) out.push_back(*o);
  return out;
}

// Shared machinery of the two combination searches: the candidates (the first min(limit, n)
// of the descending list) and their prefix sums, which bound what c more outputs can add.
// The searches work on pointers so a large wallet's records are never copied wholesale.
struct Combos {
  Refs c;
  std::vector<u128> prefix;  // prefix[i] = sum of the first i amounts
  u128 need;

  Combos(const Refs& desc, uint64_t need_, int limit) : need(need_) {
    // A negative limit counts as 0 and leaves no candidates, so the searches then find nothing.
    size_t m = std::min(desc.size(), size_t(std::max(limit, 0)));
    c.assign(desc.begin(), desc.begin() + ptrdiff_t(m));
    prefix.assign(m + 1, 0);
    // Amounts 9, 5, 2 give prefix sums 0, 9, 14, 16. The bound for two more outputs from position
    // 1 is then 16 - 9 = 7, which is 5 + 2.
    for (size_t i = 0; i < m; ++i) prefix[i + 1] = prefix[i] + c[i]->Amount;
  }
  // The largest total that `left` more outputs starting at position p can reach.
  u128 bound(size_t p, size_t left) const { return prefix[std::min(p + left, c.size())] - prefix[p]; }

  bool betterIdx(const std::vector<size_t>& a, const std::vector<size_t>& b) const {
    return lexRule(
        a.size(), [&](size_t k) -> const OwnedOutput& { return *c[a[k]]; }, b.size(),
        [&](size_t k) -> const OwnedOutput& { return *c[b[k]]; });
  }

  Refs take(const std::vector<size_t>& idx) const {
    Refs out;
    out.reserve(idx.size());
    for (size_t i : idx) out.push_back(c[i]);
    return out;
  }
};

// A minimum of 1 matters when need is 0: a count of 0 would let the empty selection pass as
// covering it.
bool validCounts(const Refs& desc, int minCount, int maxCount) {
  return !desc.empty() && minCount >= 1 && maxCount >= minCount;
}

// Enumerates the combinations of each count as rising index lists and keeps one winner across all
// counts. A larger count can therefore win if its waste is low enough to outweigh the extra-input
// charge.
Refs scoredBest(const Refs& desc, uint64_t need, int minCount, int maxCount, int limit) {
  if (!validCounts(desc, minCount, maxCount)) return {};
  Combos cs(desc, need, limit);
  const size_t m = cs.c.size();

  bool found = false;
  uint64_t bestScore = 0;
  u128 bestTotal = 0;
  std::vector<size_t> best, cur;

  auto consider = [&](u128 sum) {
    // The score decides first, then the smaller total, then the element order. With need
    // 10,000,000,000, one input of 13,100,000,000 and two inputs totalling 13,000,000,000 both
    // score 3,100,000,000, and the pair wins by its smaller total. cur holds a complete
    // combination whenever this runs, so its size is the input count.
    uint64_t score = selectionWasteScore(clamp64(sum), need, cur.size());
    if (found) {
      if (score != bestScore) {
        if (score > bestScore) return;
      } else if (sum != bestTotal) {
        if (sum > bestTotal) return;
      } else if (!cs.betterIdx(cur, best)) {
        return;
      }
    }
    found = true;
    bestScore = score;
    bestTotal = sum;
    best = cur;
  };
  auto dfs = [&](auto& self, size_t p, size_t left, u128 sum) -> void {
    if (left == 0) {
      if (sum >= cs.need) consider(sum);
      return;
    }
    // The condition leaves room for all `left` picks, so the recursion never runs out of
    // candidates halfway through a combination.
    for (size_t i = p; i + left <= m; ++i) {
      // Amounts descend, so once this start cannot reach need no later start can.
      if (sum + cs.bound(i, left) < cs.need) break;
      cur.push_back(i);
      self(self, i + 1, left - 1, sum + cs.c[i]->Amount);
      cur.pop_back();
    }
  };
  for (int count = minCount; count <= maxCount && size_t(count) <= m; ++count) dfs(dfs, 0, size_t(count), 0);
  return found ? cs.take(best) : Refs{};
}

Refs boundedBest(const Refs& desc, uint64_t need, int minCount, int maxCount, int limit) {
  if (!validCounts(desc, minCount, maxCount)) return {};
  Combos cs(desc, need, limit);
  const size_t m = cs.c.size();

  // Each count is searched completely before the next, and the first with a hit ends the search,
  // so fewer inputs beat a closer total. For amounts 6, 5, 4, 3, need 10 and a minimum of 3, the
  // result is 5 + 4 + 3 = 12.
  for (int count = minCount; count <= maxCount && size_t(count) <= m; ++count) {
    bool found = false;
    u128 bestTotal = 0;
    std::vector<size_t> best, cur;
    auto dfs = [&](auto& self, size_t p, size_t left, u128 sum) -> void {
      // Index order visits lexicographically better combinations first, so a later one with
      // the same total never wins and its branch can stop too.
      if (found && sum >= bestTotal) return;
      if (left == 0) {
        if (sum >= cs.need) {
          // No comparison is needed here: the check at the top of dfs lets through only the first
          // hit or a total strictly below the best.
          found = true;
          bestTotal = sum;
          best = cur;
        }
        return;
      }
      for (size_t i = p; i + left <= m; ++i) {
        if (sum + cs.bound(i, left) < cs.need) break;
        cur.push_back(i);
        self(self, i + 1, left - 1, sum + cs.c[i]->Amount);
        cur.pop_back();
      }
    };
    dfs(dfs, 0, size_t(count), 0);
    if (found) return cs.take(best);
  }
  return {};
}

}  // namespace

// Meant for the state before change is added. Once the change output is in s.Outputs, the result
// equals the input total.
Result<uint64_t> sessionNeed(const TxSession& s) {
  uint64_t need = s.Fee;
  for (const Recipient& r : s.Outputs) {
    auto sum = CheckedAdd(need, r.Amount);
    if (!sum) return Fail(ErrAmountOverflow);
    need = *sum;
  }
  return need;
}

// Looks at the flag and exact lengths only, not at contents. An output whose secret or seeds are
// missing has length 0 there and is refused.
bool xolunV3ProofSpendable(const OwnedOutput& o) {
  size_t rc = o.XolunRawCommitment.size();
  return o.XolunV3 && (rc == kV3RawCommitmentBytes || rc == kV3PackedRawCommitmentBytes) &&
         o.XolunSpendSecret.size() == kV3SpendSecretBytes && o.XolunSameWitnessSeed.size() == kV3SeedBytes &&
         o.XolunMaskingSeed.size() == kV3SeedBytes;
}

std::vector<OwnedOutput> filterXolunV3Spendable(std::span<const OwnedOutput> outs) {
  std::vector<OwnedOutput> out;
  for (const OwnedOutput& o : outs) {
    if (xolunV3ProofSpendable(o)) out.push_back(o);
  }
  return out;
}

uint64_t selectionWasteScore(uint64_t sum, uint64_t need, size_t inputs) {
  if (sum < need) return std::numeric_limits<uint64_t>::max();
  // With need 5,000,000,000, two inputs totalling 5,000,000,001 score 1 + 2,000,000,000 +
  // 100,000,000 = 2,100,000,001. A single input of 7,000,000,000 scores 2,000,000,000 and is
  // preferred. The sum is kept in 128 bits because the penalties could push a 64-bit waste past
  // its range.
  u128 waste = sum - need;
  if (waste >= 1 && waste < kSmallChangePenalty) waste += kSmallChangePenalty;
  if (inputs > 1) waste += u128(inputs - 1) * kExtraInputPenalty;
  return clamp64(waste);
}

Result<int> cryptoRandIndex(int n, const decoy::RandFunc& rnd) {
  if (n <= 0) return Fail(Error("empty random index range"));
  uint64_t v = KWO_TRY(decoy::DrawBelow(rnd, uint64_t(n)));
  // The value is below n, which is itself an int, so the narrowing loses nothing.
  return int(v);
}

std::vector<OwnedOutput> pickSingleSpendableOutput(std::span<const OwnedOutput> outs, uint64_t need,
                                                   const decoy::RandFunc& rnd) {
  std::vector<const OwnedOutput*> cands;
  for (const OwnedOutput& o : outs) {
    if (o.Amount >= need) cands.push_back(&o);
  }
  if (cands.empty()) return {};
  // Equal scores fall back to GIDX, so the shortlist does not depend on the order in which the
  // store listed the outputs.
  std::sort(cands.begin(), cands.end(), [need](const OwnedOutput* a, const OwnedOutput* b) {
    uint64_t sa = selectionWasteScore(a->Amount, need, 1), sb = selectionWasteScore(b->Amount, need, 1);
    if (sa != sb) return sa < sb;
    return a->GIDX < b->GIDX;
  });
  // cands is not empty here, so k lies between 1 and 8 and the draw always has a valid range.
  int k = int(std::min<size_t>(kSingleCandidateLimit, cands.size()));
  auto idx = cryptoRandIndex(k, rnd);
  return {*cands[idx ? size_t(*idx) : 0]};
}

// The descending order is a precondition that is not checked. The search stops a branch as soon as
// its bound falls short, which in an unsorted list could skip a covering combination.
std::vector<OwnedOutput> findScoredBestCombination(std::span<const OwnedOutput> desc, uint64_t need, int minCount,
                                                   int maxCount, int limit) {
  return copies(scoredBest(refsOf(desc), need, minCount, maxCount, limit));
}

std::vector<OwnedOutput> findBoundedBestCombination(std::span<const OwnedOutput> desc, uint64_t need, int minCount,
                                                    int maxCount, int limit) {
  return copies(boundedBest(refsOf(desc), need, minCount, maxCount, limit));
}

bool lexicographicallyBetter(std::span<const OwnedOutput> a, std::span<const OwnedOutput> b) {
  return lexRule(
      a.size(), [&](size_t k) -> const OwnedOutput& { return a[k]; }, b.size(),
      [&](size_t k) -> const OwnedOutput& { return b[k]; });
}

std::vector<OwnedOutput> pickSpendableOutputs(std::span<const OwnedOutput> outs, uint64_t need) {
  if (outs.empty()) return {};

  // The smallest covering output wins outright, without a waste score, so it is taken even when it
  // leaves a small change. A need of 0 also ends here, since any amount covers it.
  const OwnedOutput* single = nullptr;
  for (const OwnedOutput& o : outs) {
    if (o.Amount < need) continue;
    if (!single || o.Amount < single->Amount || (o.Amount == single->Amount && o.GIDX < single->GIDX)) single = &o;
  }
  if (single) return {*single};

  Refs desc = refsOf(outs);
  std::sort(desc.begin(), desc.end(), [](const OwnedOutput* a, const OwnedOutput* b) { return descOrder(*a, *b); });
  // No single output covers the need from here on, so a result has two to five inputs, taken from
  // the 48 largest outputs.
  if (Refs r = scoredBest(desc, need, 1, 5, 48); !r.empty()) return copies(r);

  {
    Refs asc = refsOf(outs);
    std::sort(asc.begin(), asc.end(), [](const OwnedOutput* a, const OwnedOutput* b) { return ascOrder(*a, *b); });
    // outs is not empty, so size() - 1 cannot wrap. With a single output lo equals hi and the loop
    // is skipped.
    size_t lo = 0, hi = asc.size() - 1;
    bool found = false;
    size_t bestLo = 0, bestHi = 0;
    u128 bestSum = 0;
    // If the smallest remaining output falls short even with the largest remaining partner, it is
    // in no covering pair and lo moves up. If the pair covers, any later lo would only raise the
    // total for this hi, so hi moves down.
    while (lo < hi) {
      u128 sum = u128(asc[lo]->Amount) + asc[hi]->Amount;
      if (sum < need) {
        ++lo;
        continue;
      }
      if (!found || sum < bestSum || (sum == bestSum && asc[hi]->GIDX < asc[bestHi]->GIDX)) {
        found = true;
        bestSum = sum;
        bestLo = lo;
        bestHi = hi;
      }
      --hi;
    }
    if (found) return {*asc[bestLo], *asc[bestHi]};
  }

  // By now the five largest outputs together fall short, so a cover found here has six inputs.
  if (Refs r = boundedBest(desc, need, 3, 6, 24); !r.empty()) return copies(r);

  // Takes outputs from the largest down until they cover the need, however many that takes. The
  // result may fall short when the whole wallet does; selectCoins checks the total again.
  Refs greedy;
  u128 total = 0;
  for (const OwnedOutput* o : desc) {
    if (total >= need) break;
    greedy.push_back(o);
    total += o->Amount;
  }
  return copies(greedy);
}

namespace {

// Nothing chosen from the spendable list: the error says what the wallet has, and when the total
// would cover the need but a transfer may spend only one output, the largest one.
Error noOutputCovers(std::span<const OwnedOutput> list, uint64_t need, bool singleInput) {
  u128 total = 0;
  uint64_t largest = 0;
  for (const OwnedOutput& o : list) {
    total += o.Amount;
    largest = std::max(largest, o.Amount);
  }
  // Strict mode with outputs 6 and 7 and need 10 has 13 in total, so a plain shortage message
  // would be misleading. The longer text names 7 as the most one transfer can use.
  if (singleInput && total >= need) {
    return Errorf("%w: need=%d have=%d (largest spendable output %d; a transfer spends exactly one output)",
                  Error(ErrInsufficientFunds), need, clamp64(total), largest);
  }
  return Errorf("%w: need=%d have=%d", Error(ErrInsufficientFunds), need, clamp64(total));
}

}  // namespace

Status selectCoins(TxBuilder& b, TxSession& s, const SendRequest& req) {
  if (!b.Store) return Fail(Error("nil wallet store"));
  const bool strict = req.PreferXolunV3 && req.DisableXolunNativeFallback;
  const uint64_t need = KWO_TRY(sessionNeed(s));

  std::vector<OwnedOutput> chosen;
  std::vector<OwnedOutput> list;
  if (!req.SelectedOutputs.empty()) {
    // The count is taken after filtering: three selected outputs of which one is usable for v3
    // pass, while two usable ones fail.
    if (strict) {
      chosen = filterXolunV3Spendable(req.SelectedOutputs);
      if (chosen.size() != 1) return Fail(Errorf("%w: selected=%d", Error(ErrXolunV3RequiresOneInput), chosen.size()));
    } else {
      chosen = req.SelectedOutputs;
    }
  } else {
    list = KWO_TRY(b.Store->ListSpendable());
    if (strict) std::erase_if(list, [](const OwnedOutput& o) { return !xolunV3ProofSpendable(o); });
    if (list.empty()) return Fail(Error("no spendable outputs"));
    chosen = strict ? pickSingleSpendableOutput(list, need, b.Rand) : pickSpendableOutputs(list, need);
  }
  // Only the strict pick can arrive here empty. The other policy returns at least one output from
  // a non-empty list, and its shortfall is caught by the total check below.
  if (chosen.empty()) return Fail(noOutputCovers(list, need, strict));

  u128 total = 0;
  for (const OwnedOutput& o : chosen) {
    // Recorded in the session before it is frozen, so when a later step fails, s.Inputs still
    // names each output this call has frozen.
    s.Inputs.push_back(ResolvedInput{.Output = o, .Decoys = {}, .Ring = std::nullopt});
    KWO_TRY(b.Store->MarkFrozen(o.GIDX));
    total += o.Amount;
  }
  if (total < need) return Fail(Errorf("%w: need=%d have=%d", Error(ErrInsufficientFunds), need, clamp64(total)));
  return Ok();
}

Status addChangeOutput(TxBuilder& /*b*/, TxSession& s, const SendRequest& req) {
  uint64_t inputTotal = 0;
  for (const ResolvedInput& in : s.Inputs) {
    auto sum = CheckedAdd(inputTotal, in.Output.Amount);
    if (!sum) return Fail(ErrAmountOverflow);
    inputTotal = *sum;
  }
  const uint64_t need = KWO_TRY(sessionNeed(s));
  // Also keeps inputTotal - need below from wrapping to a huge change amount.
  if (inputTotal < need) return Fail(Errorf("%w: need=%d have=%d", Error(ErrInsufficientFunds), need, inputTotal));
  // With inputs of 100 and fee 2, outputs 60 and 38 need nothing more. One output of 98 gets a
  // zero-amount second output, and one output of 90 gets a change of 8.
  if (inputTotal == need && s.Outputs.size() >= 2) return Ok();

  if (req.ChangeAddress.empty() || !req.RecipientBuilder) {
    return Fail(Error("change/padding output required but builder/address missing"));
  }
  // The current size is the index the new output will occupy, so it must be read before the push.
  Recipient r = KWO_TRY(req.RecipientBuilder(req.ChangeAddress, inputTotal - need, uint32_t(s.Outputs.size())));
  s.Outputs.push_back(std::move(r));
  return Ok();
}

Status fetchRings(TxBuilder& b, TxSession& s) {
  if (!b.Selector) return Fail(Error("nil decoy selector"));
  for (ResolvedInput& in : s.Inputs) {
    // Keeps the output being spent out of its own decoys, since BuildRing receives it separately.
    const uint64_t exclude[] = {in.Output.GIDX};
    std::vector<decoy::DecoyRef> refs =
        KWO_TRY(b.Selector->SelectDecoys(int(ringbuilder::kDecoysPerRing), exclude));
    // The indices are copied out first because refs is moved into the input just below and must
    // not be read afterwards.
    std::vector<uint64_t> gidxs;
    gidxs.reserve(refs.size());
    for (const decoy::DecoyRef& r : refs) gidxs.push_back(r.GIDX);
    in.Decoys = std::move(refs);
    in.Ring = KWO_TRY(ringbuilder::BuildRing(in.Output.GIDX, gidxs, b.Rand));
  }
  return Ok();
}

}  // namespace kwo::wallet::txbuilder

/*
 * Picks ring decoys from a fixed pool by repeated random draws. Each pick is dropped if its index
 * is excluded or already taken, then put to the age filter, until enough are accepted or the tries
 * run out. All randomness passes through DrawBelow, so a scripted source controls picks, filter
 * and shuffle alike.
 */
#include "wallet/decoy/decoy.h"

#include <algorithm>
#include <unordered_set>

#include "base/rand.h"

namespace kwo::wallet::decoy {

Result<uint64_t> CryptoRandUint64(uint64_t n) {
  if (n == 0) return Fail(ErrEmptyRandomRange);
  return RandomBelow(n);
}

Result<uint64_t> DrawBelow(const RandFunc& rnd, uint64_t n) {
  if (!rnd) return CryptoRandUint64(n);
  uint64_t v = KWO_TRY(rnd(n));
  if (v >= n) return Fail(ErrRandomOutOfRange);
  return v;
}

namespace {

template <class T>
Status shuffle(std::vector<T>& list, const RandFunc& rnd) {
  // Lists of zero or one element draw nothing; three elements draw for positions 2 and 1.
  for (size_t i = list.size(); i-- > 1;) {
    uint64_t j = KWO_TRY(DrawBelow(rnd, uint64_t(i) + 1));
    std::swap(list[i], list[size_t(j)]);
  }
  return Ok();
}

}  // namespace

Status CryptoShuffleUint64(std::vector<uint64_t>& list, const RandFunc& rnd) { return shuffle(list, rnd); }

Status cryptoShuffleRefs(std::vector<DecoyRef>& list, const RandFunc& rnd) { return shuffle(list, rnd); }

Result<bool> AcceptsHeightByAgeMixture(uint64_t height, uint64_t tipHeight, const RandFunc& rnd) {
  if (tipHeight == 0 || height > tipHeight) return true;
  uint64_t r = KWO_TRY(DrawBelow(rnd, 100));
  // One draw picks the rule: 0 to 19 any age, 20 to 89 recent, 90 to 99 old. At tip 1000 recent
  // means an age up to 528 and old means 250 or more.
  if (r < 20) return true;
  uint64_t age = tipHeight - height;
  if (r < 90) {
    // Widened so a tip near the top of the range cannot wrap.
    unsigned __int128 maxAge = (unsigned __int128)tipHeight * 20 / 50 + 128;
    return (unsigned __int128)age <= maxAge;
  }
  uint64_t minAge = tipHeight / 4;
  if (minAge < 128) minAge = 0;
  return age >= minAge;
}

Result<std::vector<DecoyRef>> StaticSelector::SelectDecoys(int count, std::span<const uint64_t> exclude) {
  if (count <= 0) return std::vector<DecoyRef>{};
  const size_t want = size_t(count);
  // Fewer references than asked for can never succeed; say so without spending draws.
  if (want > Pool.size()) return Fail(ErrInsufficientDecoys);

  std::unordered_set<uint64_t> excluded(exclude.begin(), exclude.end());
  std::unordered_set<uint64_t> accepted;
  uint64_t tip = 0;
  // The tip is the greatest height in the pool, so ages are measured against the pool's newest
  // output.
  for (const DecoyRef& ref : Pool) tip = std::max(tip, ref.Height);

  // Bounds the loop when exclusions or ages reject most picks: 10 wanted from 2000 gives max(5120,
  // 8000) = 8000 tries.
  uint64_t tries = std::max(uint64_t(want) * 512, uint64_t(Pool.size()) * 4);
  std::vector<DecoyRef> out;
  out.reserve(want);
  while (tries > 0 && out.size() < want) {
    --tries;
    uint64_t idx = KWO_TRY(DrawBelow(rnd_, Pool.size()));
    const DecoyRef& ref = Pool[size_t(idx)];
    // Compared by GIDX, not pool position, so a reference listed twice is still used once.
    if (excluded.contains(ref.GIDX) || accepted.contains(ref.GIDX)) continue;
    bool ok = KWO_TRY(AcceptsHeightByAgeMixture(ref.Height, tip, rnd_));
    if (!ok) continue;
    accepted.insert(ref.GIDX);
    out.push_back(ref);
  }
  if (out.size() < want) return Fail(ErrInsufficientDecoys);
  KWO_TRY(cryptoShuffleRefs(out, rnd_));
  return out;
}

}  // namespace kwo::wallet::decoy

// Which amounts a preparation aims at and which outputs it combines for one of them.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/checked.h"
#include "wallet/preparation.h"

namespace kwo::wallet {
namespace {

constexpr uint64_t kCoin = 100'000'000;
// Round amounts (in coins) worth offering as targets whenever the target reaches them.
constexpr uint64_t kRoundTargetsCoins[] = {25, 50, 100, 150, 200, 250, 300, 500, 750, 1000, 1500, 2000};

// Largest first; equal amounts by global index, so the order never depends on the input order.
std::vector<store::OwnedOutput> sortedLargestFirst(const std::vector<store::OwnedOutput>& outs) {
  std::vector<store::OwnedOutput> s = outs;
  std::stable_sort(s.begin(), s.end(), [](const store::OwnedOutput& a, const store::OwnedOutput& b) {
    if (a.Amount != b.Amount) return a.Amount > b.Amount;
    return a.GIDX < b.GIDX;
  });
  return s;
}

// ceil(x) as an amount. The target arithmetic stays in double precision on purpose: the targets
// decide which outputs a wallet combines, so they must not drift between builds
// (ceil(25e9 * 1.35) is 33,750,000,001, not the exact 33,750,000,000).
uint64_t ceilAmount(double x) { return x <= 0 ? 0 : uint64_t(std::ceil(x)); }

// The search for the fewest positions (then the smallest sum) whose amounts reach need.
class CombinationSearch {
 public:
  CombinationSearch(const std::vector<store::OwnedOutput>& list, uint64_t need) : list_(list), need_(need) {
    suffix_.assign(list.size() + 1, 0);
    for (size_t i = list.size(); i-- > 0;) suffix_[i] = SaturatingAdd(suffix_[i + 1], list[i].Amount);
  }

  void Run(int picks) { search(0, picks, 0); }
  bool HasRecord() const { return hasRecord_; }
  const std::vector<size_t>& Record() const { return record_; }

 private:
  void search(size_t start, int remain, uint64_t sum) {
    if (sum >= need_) {
      if (!hasRecord_ || picked_.size() < record_.size() || (picked_.size() == record_.size() && sum < recordSum_)) {
        hasRecord_ = true;
        record_ = picked_;
        recordSum_ = sum;
      }
      return;
    }
    if (remain <= 0) return;
    if (start >= list_.size() || (hasRecord_ && picked_.size() >= record_.size())) return;
    // Even every output from here on cannot reach the need.
    if (SaturatingAdd(sum, suffix_[start]) < need_) return;
    for (size_t i = start; i < list_.size() && list_.size() - (i + 1) >= size_t(remain - 1); ++i) {
      picked_.push_back(i);
      search(i + 1, remain - 1, SaturatingAdd(sum, list_[i].Amount));
      picked_.pop_back();
    }
  }

  const std::vector<store::OwnedOutput>& list_;
  const uint64_t need_;
  std::vector<uint64_t> suffix_;
  std::vector<size_t> picked_;
  bool hasRecord_ = false;
  std::vector<size_t> record_;
  uint64_t recordSum_ = 0;
};

}  // namespace

std::vector<uint64_t> preparationCandidateTargets(const std::vector<store::OwnedOutput>& spendable,
                                                  uint64_t targetAmount, int maxInputs) {
  if (targetAmount == 0) return {};
  maxInputs = std::max(maxInputs, 2);
  int desired = std::min(maxInputs, 4);
  if (targetAmount > 150'000'000'000ULL && maxInputs >= 5) desired = 5;
  if (targetAmount < 30'000'000'000ULL && desired > 3) desired = 3;

  uint64_t base = ceilAmount(double(targetAmount) / double(desired));
  if (base == 0) base = targetAmount;

  // How much the outputs that reach the base on their own already cover.
  int used = 0;
  uint64_t covered = 0;
  for (const auto& o : sortedLargestFirst(spendable)) {
    if (used >= desired || covered >= targetAmount) break;
    if (o.Amount >= base) {
      ++used;
      covered = SaturatingAdd(covered, o.Amount);
    }
  }
  const uint64_t remaining = covered >= targetAmount ? 0 : targetAmount - covered;
  uint64_t stage = base;
  if (covered < targetAmount) {
    stage = ceilAmount(double(remaining) / double(std::max(desired - used, 1)));
    stage = std::max(stage, base / 2);
  }

  std::vector<uint64_t> raw = {stage, base, ceilAmount(double(stage) * 1.2), ceilAmount(double(base) * 1.35)};
  if (stage < remaining) raw.push_back(remaining);
  for (double f : {0.75, 0.5, 0.33, 0.25}) raw.push_back(ceilAmount(double(base) * f));
  for (uint64_t c : kRoundTargetsCoins) {
    if (targetAmount >= c * kCoin) raw.push_back(c * kCoin);
  }

  std::vector<uint64_t> out;
  std::unordered_set<uint64_t> seen;
  for (uint64_t v : raw) {
    if (v != 0 && seen.insert(v).second) out.push_back(v);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::vector<store::OwnedOutput> chooseTargetedPreparationOutputs(const std::vector<store::OwnedOutput>& outputs,
                                                                 uint64_t need, int maxInputs, int selectionSkip) {
  if (outputs.empty() || maxInputs <= 1) return {};
  std::vector<store::OwnedOutput> list = sortedLargestFirst(outputs);
  if (list.size() > kPreparationSearchWindow) list.resize(kPreparationSearchWindow);
  if (selectionSkip > 0) {
    size_t skip = size_t(selectionSkip);
    if (skip >= list.size()) skip %= list.size();
    std::rotate(list.begin(), list.begin() + std::ptrdiff_t(skip), list.end());
  }

  CombinationSearch search(list, need);
  for (int k = 2; k <= maxInputs && !search.HasRecord(); ++k) search.Run(k);

  std::vector<store::OwnedOutput> chosen;
  if (search.HasRecord()) {
    for (size_t i : search.Record()) chosen.push_back(list[i]);
    return sortedLargestFirst(chosen);
  }
  // No combination reaches the need: gather what the cap allows, in list order.
  uint64_t sum = 0;
  for (const auto& o : list) {
    if (sum >= need || chosen.size() >= size_t(maxInputs)) break;
    chosen.push_back(o);
    sum = SaturatingAdd(sum, o.Amount);
  }
  if (chosen.size() < 2) return {};
  return chosen;
}

}  // namespace kwo::wallet

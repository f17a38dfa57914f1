/*
 * Derives both money values from the chain parameters alone, answering 0 for unusable ones instead
 * of failing.
 */
#include "consensus/consensus.h"

#include "base/checked.h"

namespace kwo::consensus {

namespace {
constexpr int64_t kDefaultMaxMoney = 2'100'000'000'000'000;
}

int64_t MaxMoney(const params::ChainParams* p) {
  if (p == nullptr || p->InitialSubsidy < 0) return 0;
  if (p->HalvingInterval > 0) {
    auto twice = CheckedMul<int64_t>(2, p->InitialSubsidy);
    if (!twice) return 0;
    auto total = CheckedMul<int64_t>(*twice, p->HalvingInterval);
    if (!total || *total < 0) return 0;
    return *total;
  }
  return kDefaultMaxMoney;
}

int64_t Subsidy(const params::ChainParams* p, int64_t height) {
  if (p == nullptr || height < 0 || p->InitialSubsidy < 0) return 0;
  if (p->HalvingInterval > 0) {
    const int64_t halvings = height / p->HalvingInterval;
    // Shifting a 64-bit value by 64 or more is undefined, so this precedes the shift; with
    // interval 100, height 250 shifts by 2.
    if (halvings >= 64) return 0;
    return p->InitialSubsidy >> halvings;
  }
  return p->InitialSubsidy;
}

}  // namespace kwo::consensus

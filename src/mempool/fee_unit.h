// The one fee-rate unit of the node and its wallets: base units of fee per 4,096 units of virtual
// weight (vweight). A privacy transaction's vweight is what the privacy pool charges it
// (VirtualWeight: verification cost x CostToWeight + serialised bytes); a transparent
// transaction's is its weight. The stored fee-rate samples of connected blocks, the
// "estimatefee" quote built from them (its minimum relay rate included) and the wallets that turn
// a quoted rate into a fee all speak this unit, so a transfer that pays a quoted rate leaves, once
// mined, a sample at that same rate. (Samples once divided the fee by serialised bytes alone while
// wallets applied the rate per vweight, which for a ring transfer is some 450 times its size: every
// block carrying an automatic-fee transfer multiplied the next automatic fee by that much.)
#pragma once

#include <algorithm>
#include <cstdint>

namespace kwo::mempool {

inline constexpr uint64_t kFeeRateUnitVWeight = 4096;

// The rate at which fees were paid for vweight, rounded down: fees x 1024 / max(ceil(vweight / 4), 1),
// the product saturating.
inline uint64_t FeeRatePerUnit(uint64_t fees, uint64_t vweight) {
  const uint64_t quarters = std::max<uint64_t>(vweight / 4 + (vweight % 4 != 0), 1);
  const unsigned __int128 scaled = static_cast<unsigned __int128>(fees) * 1024;
  const unsigned __int128 rate = scaled / quarters;
  return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

// The largest minimum relay rate (base units per 1,000 vweight) a node's reply may name: at it,
// 1,000 vweight, far less than any transaction, would already cost all the money that can ever
// exist (2.1e15 base units). A reply naming more is a fault, not a fee rate, and is refused.
inline constexpr uint64_t kMaxMinRelayFeeRate = 2'100'000'000'000'000;

// The chain parameters' minimum relay rate (base units per 1,000 vweight, the pool's admission
// rule) in the unit, truncated: 250 gives 1,024. A rate too large for the unit's signed range
// saturates at its maximum, so a floor never turns into no floor.
inline int64_t MinRelayPerUnit(uint64_t minRelayFeeRate) {
  const unsigned __int128 perUnit = static_cast<unsigned __int128>(minRelayFeeRate) * kFeeRateUnitVWeight / 1000;
  return perUnit > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(perUnit);
}

}  // namespace kwo::mempool

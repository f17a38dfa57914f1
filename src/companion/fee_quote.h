// Fee quotes of companion transfers, computed without a node: a fee from the transfer's shape, a
// relay floor from an estimated virtual weight and the network's minimum relay fee rate, and the
// exact relay fee of a transaction once it is built. Every figure is an unsigned 64-bit integer;
// a product or sum that would not fit saturates at the largest value instead of wrapping, so an
// absurd memo length pushes the weight over every cap rather than back under it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mempool/mempool_v21.h"
#include "wallet/store/store.h"
#include "wire/xolun/native_tx.h"

namespace kwo::companion {

inline const ErrorId ErrNilTx{"nil tx"};
inline const ErrorId ErrPolicyVWeight{"policy_vweight: tx vweight too high"};

// The fee parts of the shape fee, in base units.
inline constexpr uint64_t kFeeBase = 4096;
inline constexpr uint64_t kFeePerInput = 1024;
inline constexpr uint64_t kFeePerOutput = 512;
inline constexpr uint64_t kFeePerMemoByte = 8;
// Virtual-weight caps: above the hard one a node refuses the transaction; the soft one only warns.
inline constexpr uint64_t kPolicyMaxVWeight = 75'000'000;
inline constexpr uint64_t kPolicySoftVWeight = 8'000'000;
// Consensus cost to weight, as the node's pool counts it.
inline constexpr uint64_t kCostToWeight = 200;
inline constexpr size_t kMemoMaxBytes = 240;

struct clientFeeQuote {
  uint64_t Fee = 0;
  uint64_t Need = 0;
  uint64_t ShapeFee = 0;
  uint64_t RelayFloorFee = 0;
  uint64_t MinRelayFeeRate = 0;
  std::string RelaySafety = "1.10";
  int64_t InputCount = 0;
  int64_t OutputCount = 0;
  int64_t MemoBytes = 0;
  uint64_t BaseWeight = 800;
  uint64_t RingCost = 0;
  uint64_t OutputCost = 0;
  uint64_t MemoCost = 0;
  uint64_t VWeight = 0;
  uint64_t PolicyMax = kPolicyMaxVWeight;
  uint64_t PolicySoft = kPolicySoftVWeight;
  bool CappedByMaxAuto = false;
};

// The minimum relay fee rate (base units per 1000 weight units) of the network's parameters,
// 1000 when they set none. Read once per process.
uint64_t clientMinRelayFeeRate();

// The relay floor of a virtual weight at a rate: ceil(ceil(weight x rate / 1000) x 110 / 100),
// 0 for a zero product.
uint64_t clientRelayFloorFee(uint64_t vweight, uint64_t rate);

// The quote of a shape; negative counts are taken as 0. Need and CappedByMaxAuto are left unset.
clientFeeQuote clientFeeQuoteForShape(int64_t inputs, int64_t outputs, int64_t memoBytes);

// One input (none when the list is empty), two outputs and the memo's length; Need = amount + Fee,
// capped when maxAutoFee is not 0 and the fee exceeds it.
clientFeeQuote clientSingleInputFeeQuote(std::span<const wallet::store::OwnedOutput> spendable, uint64_t amount,
                                         uint64_t maxAutoFee, std::string_view memo);

// The relay fee a node requires of a built transaction. On error Fee is 0; the weight error still
// carries the weight and the cost.
struct clientRelayFee {
  uint64_t Fee = 0;
  uint64_t VWeight = 0;
  mempool::TxCost Cost;
};
struct clientRelayFeeResult {
  clientRelayFee value;
  Status status;
};
clientRelayFeeResult clientRequiredRelayFeeForTx(const wire::XolunNativeTxV1* tx);
// The rule itself, from the cost and the full serialisation's length (counted up to 4294967295):
// weight = 200 x cost total + length; above 75000000 the weight error, else the relay floor.
clientRelayFeeResult clientRelayFeeForCost(const mempool::TxCost& cost, uint64_t serializedLength);

}  // namespace kwo::companion

// The merchant engine's fee policy: the merchant's recent fee statistics, the relay floor fee, the
// sanity fallback for the node's fee suggestions, and the readers that take figures back out of
// the wallet's error texts. Shared by the transfer quote, the transfer build and the automatic
// preparation. No state: the regular expressions are built once and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "product/store/transfer.h"
#include "rpcclient/client.h"

namespace kwo::product::service {

inline const ErrorId ErrParseU64{"invalid unsigned number"};

// The fee statistics map ("sample_size", "min_fee", "median_fee", "max_fee") of fees in any order;
// none without a fee.
std::optional<json::Value> feeStatsFromFees(std::vector<uint64_t> fees);
// The statistics of the fees above 0 of transfers "confirmed", "pending" or "sending" (the state
// word exactly); none without such a transfer.
std::optional<json::Value> feeStatsForMerchant(const std::vector<store::Transfer>& transfers);

// The fee rate above which an empty pool's estimate is a spike: max(50 x min relay per kB (4096
// when below 1), 204800).
uint64_t feeSpikeFloorRate(const rpcclient::EstimateFeeResult& est);
// Whether the estimate shows an empty pool with a final or p75 rate above the spike floor.
bool emptyMempoolFeeSpike(const rpcclient::EstimateFeeResult& est);

// ceil(rate x vweight / 4096 x safety) with rate the min relay per kB (4096 when not above 0) and
// safety 1.1 when not above 0; saturating, NaN as 0.
uint64_t saneRelayFloorFee(const rpcclient::EstimateFeeResult& est, uint64_t vweight, double safety);

struct SaneAutoFee {
  uint64_t Fee = 0;
  uint64_t FallbackFee = 0;
  std::string Warning;
  bool Applied = false;
};
// Lowers a raw suggestion that is 20 x above the recent median or comes from an empty-pool spike
// to the relay floor (or twice the median when larger); never raises it.
SaneAutoFee saneSuggestedAutoFee(const rpcclient::EstimateFeeResult& est, uint64_t raw, uint64_t vweight,
                                 double safety, const json::Value* stats);

// Readers of the wallet's error texts: the first match anywhere; a figure beyond 64 bits (or an
// input count beyond int) is no match.
struct NeedHave {
  uint64_t Need = 0, Have = 0;
  bool Found = false;
};
NeedHave parseNeedHave(std::string_view text);
struct AutoFeeExceeded {
  uint64_t Fee = 0, Cap = 0;
  bool Found = false;
};
AutoFeeExceeded parseAutoFeeExceeded(std::string_view text);
struct PolicyVWeight {
  uint64_t VWeight = 0, Max = 0;
  int Inputs = 0;
  bool Found = false;
};
PolicyVWeight parsePolicyVWeight(std::string_view text);
// One unsigned decimal number (ASCII digits) after trimming; empty text, other characters or a
// number beyond 64 bits are errors.
Result<uint64_t> parseU64(std::string_view text);

// A base-unit count as coins: eight decimals, trailing zeros and point dropped, then " KWO".
std::string somValueString(uint64_t baseUnits);
// A duration in seconds for messages: rounded to whole seconds, written as 1m5s (0s when not above
// 0).
std::string durationText(double seconds);

// A double as an unsigned count: NaN and below 0 give 0, 2^64 and above the largest count.
uint64_t saturatingCount(double v);
// a x b without wrapping (the largest count on overflow).
uint64_t saturatingMul(uint64_t a, uint64_t b);

// The node estimate map of a quote ("estimatefee_raw").
json::Value estimateFeeRawJSON(const rpcclient::EstimateFeeResult& est);

}  // namespace kwo::product::service

// Money rules of the chain: the block subsidy by height and the largest value one output may carry.
#pragma once

#include <cstdint>

#include "params/params.h"

namespace kwo::consensus {

// The largest output value: 2 * InitialSubsidy * HalvingInterval when the subsidy halves, else
// 2,100,000,000,000,000. Missing parameters, a negative subsidy and a product that is negative or
// does not fit in 64 bits all give 0 (no output value is then acceptable but 0).
int64_t MaxMoney(const params::ChainParams* p);
inline int64_t MaxMoney(const params::ChainParams& p) { return MaxMoney(&p); }

// The block subsidy at height: InitialSubsidy halved once per HalvingInterval blocks (0 from the
// 64th halving on), never halved when HalvingInterval <= 0. A negative height or subsidy, or
// missing parameters, give 0.
int64_t Subsidy(const params::ChainParams* p, int64_t height);
inline int64_t Subsidy(const params::ChainParams& p, int64_t height) { return Subsidy(&p, height); }

}  // namespace kwo::consensus

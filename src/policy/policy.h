// Verification-cost estimates of transparent transactions, from their witness-extension records
// alone: the pools and the peer network charge these against their budgets before any signature
// is verified.
#pragma once

#include <cstdint>

#include "params/params.h"
#include "wire/tx.h"

namespace kwo::policy {

struct VerifyCosts {
  uint32_t Total = 0;  // every input's cost
  uint32_t Ring = 0;   // the part of Total that ring records account for
  bool Malformed = false;
};

// Runs only the cheap record checks. A missing transaction costs nothing; a missing parameter
// record counts every feature as active and every limit as 0. Sums and products are uint32 and
// wrap. Records that cannot pass the cheap check, or a type-513 record, end the estimate with the
// totals summed so far and Malformed set.
VerifyCosts EstimateVerifyCosts(const wire::TxV1* tx, int64_t height, const params::ChainParams* p);

}  // namespace kwo::policy

// Block templates: the privacy pool turned into the privacy transactions of the next block, within
// a block-weight budget and a verification-cost budget, with the totals of that list. The miner
// passes the budgets that remain after its own coinbase mint and puts the selection after it.
//
// Locking: only reads the pool; the caller holds the engine lock at least shared for the whole call
// so that the selection and the cost look-ups see one state of the pool.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "mempool/mempool_v21.h"
#include "wire/xolun/native_tx.h"

namespace kwo::mining {

struct TemplateV21 {
  std::vector<wire::XolunNativeTxV1> Txns;  // in selection order
  uint64_t TotalFees = 0;
  uint32_t TotalWeight = 0;
  uint64_t TotalCost = 0;
  std::vector<mempool::InclusionDiagnosticV21> InclusionDiagnostics;  // one per pooled transaction
};

// "nil mempool" without a pool.
Result<TemplateV21> BuildTemplateV21(const mempool::MempoolV21* pool, uint32_t maxWeight, uint64_t maxCost);

}  // namespace kwo::mining

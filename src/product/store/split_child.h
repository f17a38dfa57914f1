// One child of a split payment (a row of transfer_split_children) as the engine reads it and as
// answers show it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "product/store/values.h"

namespace kwo::product::store {

struct SplitPaymentChild {
  std::string ID;
  std::string TransferGroupID;
  std::string ParentTransferID;
  std::string ChildTransferID;
  std::string ChildTxID;
  std::string LastError;
  int64_t SequenceNo = 0;
  uint64_t Amount = 0;
  uint64_t Fee = 0;
  std::string State;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Members in field order; the child transfer id, child txid and last error are left out when
// empty and the fee when 0; both times are always written.
json::Value SplitPaymentChildJSON(const SplitPaymentChild& c);

}  // namespace kwo::product::store

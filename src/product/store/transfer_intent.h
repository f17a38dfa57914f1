// The pre-approval of a transfer that a client builds and signs itself (one row of
// transfer_intents), its JSON form and the pooled receive address handed to the provisioning path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "product/store/values.h"

namespace kwo::product::store {

struct TransferIntent {
  std::string ID;
  std::string MerchantID;
  std::string WalletID;
  std::string ToAddress;
  uint64_t Amount = 0;
  std::string Memo;  // "memo" omitted when empty; column memo_text
  uint64_t FeeCap = 0;
  std::string Nonce;
  std::string IntentHash;
  std::string State;  // "approved" or "used"
  Time ExpiresAt{};
  Time UsedAt{};  // unset until used
  Time CreatedAt{};
  Time UpdatedAt{};
};

json::Value TransferIntentJSON(const TransferIntent& t);

// One receive address derived for the merchant's pool, with the index it was derived at.
struct PoolAddress {
  std::string Address;
  int64_t DerivedIndex = 0;
};

// The outcome of crediting a scanner report: the intent's credited sum comes back also with an
// address mismatch, so the caller can report where the intent stands.
struct CreditOutcome {
  uint64_t Sum = 0;
  std::optional<Error> Err;
  bool ok() const { return !Err.has_value(); }
};

}  // namespace kwo::product::store

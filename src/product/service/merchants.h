// The answers of merchant registration and wallet provisioning, and their JSON forms. Secrets
// appear here once (the new API key, a wallet's export) and are never stored by the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "product/store/records.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {

inline const ErrorId ErrMerchantNameRequired{"merchant name required"};

struct MerchantBootstrap {
  store::Merchant Merchant;
  store::APIKey APIKey;  // with the whole key in Plaintext
  std::optional<store::WalletRecord> Wallet;                // never set by registration
  std::optional<wallet::RingWalletConfig> WalletExport;     // never set by registration
  std::string Note;
};

struct WalletProvisionResult {
  store::WalletRecord Wallet;
  std::string Mode;
  // The wallet's key material where the mode made it; its database path is always empty.
  std::optional<wallet::RingWalletConfig> WalletExport;
  std::string Note;
  std::vector<std::string> Warnings;
  std::string UnlockState;
};

// "address" always; the key members and the mnemonic left out when empty; "db_path" always.
json::Value WalletExportJSON(const wallet::RingWalletConfig& c);
// "merchant", "api_key", then "wallet", "wallet_export" and "note" when set.
json::Value MerchantBootstrapJSON(const MerchantBootstrap& b);
// "wallet", "mode", "wallet_export" when set, "note", "warnings" when any, "unlock_state".
json::Value WalletProvisionResultJSON(const WalletProvisionResult& r);

// The six status values that announce a change ("balance", "spendable_outputs",
// "checkpoint_height", "checkpoint_gidx", "pending_outgoing", "frozen_outputs") joined by "|", a
// missing one as "<nil>"; empty for no status.
std::string walletFingerprint(const json::Value* status);

}  // namespace kwo::product::service

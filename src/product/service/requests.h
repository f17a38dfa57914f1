// The request records of merchant registration, wallet records and payment intents, decoded from
// a request body by the merchant API's handlers. Decoding is lenient where clients differ (unknown
// members ignored, missing or null members empty) and strict on types: a member of the wrong type
// is "bad json", as is a body that is not one JSON object (null reads as the empty record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::product::service {

struct RegisterMerchantRequest {
  std::string Name{};         // "name"
  std::string WalletLabel{};  // "wallet_label": accepted and ignored, registration creates no wallet
};

struct CreateWalletRequest {
  std::string Label{};              // "label"
  std::string Address{};            // "address"
  std::string Kind{};               // "kind"
  std::string Mode{};               // "mode"
  std::string Mnemonic{};           // "mnemonic"
  std::string KWOPriv{};            // "kwo_priv_hex": accepted and ignored, key import is refused
  bool UnlockForBalance = false;  // "unlock_for_balance"
  // "wallet_auth_verifier", "wallet_auth_pub": optional; when given, the values the wallet's
  // address authorisations are checked against.
  std::string WalletAuthVerifier{};
  std::string WalletAuthPub{};
};

struct CreatePaymentIntentRequest {
  std::string WalletID{};  // "wallet_id"
  uint64_t Amount = 0;   // "amount"
  std::string Currency{};  // "currency"
  std::string OrderRef{};  // "order_ref"
  // "metadata": the member's JSON text exactly as sent (any JSON value), empty when missing.
  std::string Metadata{};
  int64_t ExpiresInSec = 0;      // "expires_in_sec"
  bool DedicatedWallet = false;  // "dedicated_wallet"
};

Result<RegisterMerchantRequest> DecodeRegisterMerchantRequest(std::string_view body);
Result<CreateWalletRequest> DecodeCreateWalletRequest(std::string_view body);
Result<CreatePaymentIntentRequest> DecodeCreatePaymentIntentRequest(std::string_view body);

}  // namespace kwo::product::service

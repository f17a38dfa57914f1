// The in-memory records of wallet address authorisation: a challenge waiting for its answer and
// a token issued for an answered one. Both live only in the service's maps (under its mutex) and
// are lost when it stops.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "product/store/values.h"

namespace kwo::product::service {

inline constexpr std::chrono::seconds kWalletAuthChallengeLifetime{120};
inline constexpr std::chrono::seconds kWalletAuthTokenLifetime{900};
// How long past its expiry an entry may stay before a later issue sweeps it away.
inline constexpr std::chrono::seconds kWalletAuthChallengeSweepGrace{30};
inline constexpr std::chrono::seconds kWalletAuthTokenSweepGrace{60};

inline constexpr std::string_view kWalletAuthMode = "vault-derived-read-only";

inline const ErrorId ErrWalletAuthHex{
    "wallet_auth_pub, wallet_auth_verifier and signature must be 32-byte hex strings"};

// The value trimmed and lower-cased: the form in which verifiers, public values and MACs are kept
// and compared.
std::string normalizeWalletAuthHex(std::string_view v);
// Whether a normalised value is exactly 64 hexadecimal digits.
bool isWalletAuthHex(std::string_view normalized);

struct walletAuthChallenge {
  std::string MerchantID;
  std::string WalletID;
  std::string Address;  // the wallet record's stored address
  std::string Nonce;
  store::Time IssuedAt{};
  store::Time ExpiresAt{};
  std::vector<std::string> Scopes;
};

struct walletAuthToken {
  std::string MerchantID;
  std::string WalletID;
  std::string Address;
  std::string WalletAuthPub;  // lower-case hex
  std::string ChallengeID;
  store::Time IssuedAt{};
  store::Time ExpiresAt{};
  std::vector<std::string> Scopes;
  std::string AuthorizationMode;
};

}  // namespace kwo::product::service

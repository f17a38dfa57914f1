// Wallet authorisation: the hex form of its values and the maps of the service. Each method is one piece of map work under the
// service mutex; no store or node call is made while it is held.
#include "product/service/service.h"

#include <utility>

#include "base/strings.h"

namespace kwo::product::service {

std::string normalizeWalletAuthHex(std::string_view v) { return ToLowerASCII(TrimSpace(v)); }

bool isWalletAuthHex(std::string_view normalized) {
  if (normalized.size() != 64) return false;
  for (char c : normalized)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void Service::storeWalletAuthChallenge(const std::string& id, walletAuthChallenge c, store::Time now) {
  MutexLock lock(mu_);
  walletAuthChallenges_[id] = std::move(c);
  std::erase_if(walletAuthChallenges_,
                [&](const auto& kv) { return kv.second.ExpiresAt + kWalletAuthChallengeSweepGrace < now; });
}

std::optional<walletAuthChallenge> Service::findWalletAuthChallenge(const std::string& id, store::Time now) {
  MutexLock lock(mu_);
  auto it = walletAuthChallenges_.find(id);
  if (it == walletAuthChallenges_.end()) return std::nullopt;
  if (it->second.ExpiresAt < now) {
    walletAuthChallenges_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool Service::issueWalletAuthToken(const std::string& tokenID, walletAuthToken t, store::Time now) {
  MutexLock lock(mu_);
  // The challenge's presence is the claim: whoever removes it issues the one token it yields.
  if (walletAuthChallenges_.erase(t.ChallengeID) == 0) return false;
  walletAuthTokens_[tokenID] = std::move(t);
  std::erase_if(walletAuthTokens_,
                [&](const auto& kv) { return kv.second.ExpiresAt + kWalletAuthTokenSweepGrace < now; });
  return true;
}

std::optional<walletAuthToken> Service::validWalletAuthToken(std::string_view merchantID, const std::string& tokenID,
                                                             store::Time now) {
  const std::string id(TrimSpace(tokenID));
  MutexLock lock(mu_);
  auto it = walletAuthTokens_.find(id);
  if (it == walletAuthTokens_.end()) return std::nullopt;
  if (it->second.MerchantID != merchantID || now > it->second.ExpiresAt) {
    walletAuthTokens_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

}  // namespace kwo::product::service

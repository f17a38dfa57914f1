// The wallet-authorisation values of one wallet record: the verifier and the public value the
// console derived from the wallet's words when it registered the wallet. The service checks an
// address authorisation against these and never against values the authorising request brings.
#pragma once

#include <string>

#include "product/store/values.h"

namespace kwo::product::store {

struct WalletAuthKey {
  std::string WalletID;
  std::string MerchantID;
  std::string Verifier;  // 64 lower-case hex digits
  std::string Pub;       // 64 lower-case hex digits
  Time CreatedAt{};
};

}  // namespace kwo::product::store

// The ring wallet of a mnemonic on the companion's network: what the vault, the scans and the
// multi-chain derivation all mean by "the wallet of these words".
#pragma once

#include <string_view>

#include "base/error.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {

// The network name is trimmed and looked up with params::Active; the words are split at white
// space and joined with single blanks (their case is kept) before RingWalletConfigFromMnemonic,
// whose errors pass through unchanged. Nothing is written.
Result<wallet::RingWalletConfig> deriveClientConfig(std::string_view network, std::string_view mnemonic);

}  // namespace kwo::companion

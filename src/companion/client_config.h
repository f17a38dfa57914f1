// The ring wallet of a mnemonic posted to the companion, for a network named by the request or by
// the companion's own option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {

// The words of a text split at white space (ASCII and Unicode white space alike), in order.
std::vector<std::string> mnemonicWords(std::string_view text);
// The words joined with single blanks.
std::string joinWords(const std::vector<std::string>& words);

// Trims the network name, takes its chain parameters (this build knows one network, so any name
// gives mainnet's), re-joins the mnemonic's words with single blanks and derives the wallet. The
// wallet's own errors pass through unchanged.
Result<wallet::RingWalletConfig> deriveClientConfig(std::string_view network, std::string_view mnemonic);

}  // namespace kwo::companion

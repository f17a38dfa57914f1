#include "companion/client_config.h"

#include <string>

#include "base/strings.h"
#include "params/params.h"

namespace kwo::companion {

Result<wallet::RingWalletConfig> deriveClientConfig(std::string_view network, std::string_view mnemonic) {
  const params::ChainParams p = params::Active(std::string(TrimSpace(network)));
  std::string words;
  for (std::string_view w : SplitFields(mnemonic)) {
    if (!words.empty()) words.push_back(' ');
    words.append(w);
  }
  auto cfg = wallet::RingWalletConfigFromMnemonic(&p, words);
  SecureWipe(words.data(), words.size());
  return cfg;
}

}  // namespace kwo::companion

/*
 * Turns a network name and a loosely spaced mnemonic into a ring wallet configuration, joining the
 * words with single spaces before the derivation.
 */
#include "companion/client_config.h"

#include "base/strings.h"
#include "params/params.h"

namespace kwo::companion {

std::vector<std::string> mnemonicWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : SplitFields(text)) words.emplace_back(w);
  return words;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

Result<wallet::RingWalletConfig> deriveClientConfig(std::string_view network, std::string_view mnemonic) {
  const params::ChainParams p = params::Active(std::string(TrimSpace(network)));
  std::vector<std::string> words = mnemonicWords(mnemonic);
  std::string joined = joinWords(words);
  auto cfg = wallet::RingWalletConfigFromMnemonic(&p, joined);
  // Wiped only after the derivation has read it. The caller's own mnemonic text is a view here and
  // stays untouched.
  SecureWipe(joined.data(), joined.size());
  for (std::string& w : words) SecureWipe(w.data(), w.size());
  return cfg;
}

}  // namespace kwo::companion

#include "companion/client_config.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "params/params.h"

namespace kwo::companion {
namespace {

bool isSpaceRune(int32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::vector<std::string> mnemonicWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (isSpaceRune(d.rune)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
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
  return wallet::RingWalletConfigFromMnemonic(&p, joinWords(mnemonicWords(mnemonic)));
}

}  // namespace kwo::companion

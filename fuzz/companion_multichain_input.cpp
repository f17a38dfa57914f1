// The multi-chain derivation's input rules on any text, split at line feeds into a chain name, a
// mnemonic and a BIP32 path: no crash, normalised names hold no case, blank, "-" or "_", and every
// refusal is one of the rules' own texts.
#include <string>

#include "base/gofmt.h"
#include "companion/multichain_derive.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::Text(data, size);
  auto next = [&rest] {
    const size_t nl = rest.find('\n');
    std::string_view part = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return part;
  };
  const std::string_view chain = next(), mnemonic = next(), path = rest;

  const std::string name = companion::normalizeMultiChainNameR1C2E(chain);
  FUZZ_CHECK(name.find_first_of("-_ ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  FUZZ_CHECK(companion::normalizeMultiChainNameR1C2E(name) == name);

  auto words = companion::normalizeMnemonicWordsR1C2E(mnemonic);
  if (words) {
    FUZZ_CHECK(words->count == 12 || words->count == 24);
    auto again = companion::normalizeMnemonicWordsR1C2E(words->words);
    FUZZ_CHECK(again && again->words == words->words);
  } else {
    const std::string& msg = words.error().message();
    FUZZ_CHECK(msg.starts_with("expected a 12-word or 24-word mnemonic, got ") && msg.ends_with(" words"));
  }

  auto indexes = companion::parseBIP32PathR1C2E(path);
  if (!indexes) {
    const std::string& msg = indexes.error().message();
    FUZZ_CHECK(msg == "path must start with m" || msg == "path index too large" ||
               msg.starts_with("bad path segment \""));
  }
  return 0;
}

// Mnemonic decoding on any text: an accepted mnemonic names 32 bytes whose canonical words decode
// back to the same bytes.
#include "fuzz.h"
#include "wallet/mnemonic.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entropy = wallet::MnemonicToEntropy(fuzz::Text(data, size));
  if (!entropy) {
    FUZZ_CHECK(!entropy.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(entropy->size() == 32);
  auto words = wallet::entropyToMnemonic(*entropy);
  FUZZ_CHECK(words);
  auto back = wallet::MnemonicToEntropy(*words);
  FUZZ_CHECK(back && *back == *entropy);
  return 0;
}

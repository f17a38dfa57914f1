// The wallet-file decoder and the record's ML-KEM public key on arbitrary bytes. A decoded record
// written back and decoded again is the same record; a public key, when accepted, is 1184 bytes.
#include <string>

#include "fuzz.h"
#include "wallet/ringwallet.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = wallet::DecodeRingWalletJSON(fuzz::Text(data, size));
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  const std::string text = wallet::EncodeRingWalletJSON(*cfg);
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  auto again = wallet::DecodeRingWalletJSON(text);
  FUZZ_CHECK(again && *again == *cfg);
  auto pub = wallet::walletMLKEMPubBytes(&*cfg);
  if (pub) FUZZ_CHECK(pub->size() == 1184);
  return 0;
}

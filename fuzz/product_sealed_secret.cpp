// Stored 2FA and webhook secrets read back from the merchant database, and the configured data
// encryption key: openTwoFASecret of any text under a fixed key, normalizeDataEncryptionKey of
// any text. What opens must seal and open again to the same secret; a value without the seal
// prefix comes back trimmed and unchanged.
#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "product/store/labels.h"
#include "product/store/sealed_secret.h"

using namespace kwo;
namespace store = kwo::product::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  store::DataKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x42 + i);

  auto opened = store::openTwoFASecret(key, text);
  const std::string_view trimmed = TrimSpace(text);
  if (!trimmed.starts_with(store::kTwoFASealPrefix)) {
    FUZZ_CHECK(opened && *opened == trimmed);
  } else if (opened && !TrimSpace(*opened).empty() && !TrimSpace(*opened).starts_with(store::kTwoFASealPrefix)) {
    auto again = store::sealTwoFASecret(key, *opened);
    FUZZ_CHECK(again);
    auto back = store::openTwoFASecret(key, *again);
    FUZZ_CHECK(back && *back == TrimSpace(*opened));
  }

  (void)store::normalizeDataEncryptionKey(text);
  return 0;
}

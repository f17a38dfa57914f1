/*
 * Delegates secret comparison and wiping to OpenSSL; only a length mismatch returns early.
 */
#include "base/bytes.h"

#include <openssl/crypto.h>

namespace kwo {

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureWipe(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}

}  // namespace kwo

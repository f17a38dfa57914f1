#include "hash/sha1.h"

#include <openssl/evp.h>

#include <cassert>

namespace kwo::hash {

Sha1Digest Sha1(ByteSpan data) {
  Sha1Digest out{};
  unsigned int n = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; there is no sensible recovery.
  int ok = EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  assert(ok == 1 && n == out.size());
  (void)ok;
  return out;
}

}  // namespace kwo::hash

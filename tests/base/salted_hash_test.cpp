#include "base/salted_hash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

namespace kwo {
namespace {

// OpenSSL's SipHash-2-4 with an 8-byte tag, as the reference for every length around the 8-byte
// block boundaries.
uint64_t OpenSSLSipHash(const std::array<uint8_t, 16>& key, const std::vector<uint8_t>& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  uint8_t out[8];
  size_t outl = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(SaltedHash, SipHashMatchesThePaperAndOpenSSL) {
  std::array<uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<uint8_t> msg;
  for (int i = 0; i < 15; ++i) msg.push_back(uint8_t(i));
  EXPECT_EQ(SipHash24(k0, k1, msg), 0xa129ca6149be45e5ULL);  // the worked example of the design paper

  for (size_t n = 0; n <= 40; ++n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = uint8_t(i * 31 + 7);
    EXPECT_EQ(SipHash24(k0, k1, m), OpenSSLSipHash(key, m)) << "length " << n;
  }
}

// Keys that agree in their first 8 bytes (what a grinding peer would send) hash apart.
TEST(SaltedHash, KeysSharingAPrefixSpread) {
  SaltedHasher h;
  std::array<uint8_t, 32> a{}, b{};
  b[31] = 1;
  EXPECT_NE(h(a), h(b));
  EXPECT_EQ(h(a), h(a));
  EXPECT_EQ(h(std::string("abc")), h(std::string_view("abc")));
  EXPECT_NE(ProcessHashKey()[0] | ProcessHashKey()[1], 0u);
}

}  // namespace
}  // namespace kwo

/*
 * Builds ids, secrets and API keys from one helper that fills a fixed-size buffer with random
 * bytes, hex-encodes it to twice as many digits and wipes it; the callers differ only in byte
 * count and leading text.
 */
#include "product/store/ids.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/rand.h"
#include "product/store/labels.h"

namespace kwo::product::store {
namespace {

template <size_t N>
std::string randomHex() {
  std::array<uint8_t, N> b{};
  RandomFill(b);
  std::string out = HexEncode(ByteSpan(b));
  SecureWipe(b.data(), b.size());  // a secret's bytes do not linger on the stack
  return out;
}

}  // namespace

std::string newID(std::string_view prefix) {
  std::string out(prefix);
  out += '_';
  out += randomHex<12>();
  return out;
}

std::string newSecret() { return randomHex<24>(); }

std::string newAPIKey() {
  std::string out(kAPIKeyMarker);
  out += randomHex<24>();
  return out;
}

}  // namespace kwo::product::store

/*
 * Turns a base32 secret and a counter into a six-digit one-time code using HMAC-SHA1. hotp
 * normalises the secret's case, has base32Decode produce the raw key, then truncates the MAC to
 * decimal digits. Decoding failures travel back to the caller through Result, and no state is kept
 * between calls.
 */
#include "crypto/otp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

#include "base/strings.h"

namespace kwo::crypto {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths; a mismatch returns early, so only the contents are compared
  // in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base32Encode(std::span<const uint8_t> b) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t byte : b) {
    // Used bits are never cleared: they shift out at the top, and the & 31 below hides them.
    buf = (buf << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Pads the last group with zero bits: 0xFF gives 31 ('7'), then 111 becomes 11100 = 28, so "74".
  if (bits > 0) out.push_back(kBase32Alphabet[(buf << (5 - bits)) & 31]);
  return out;
}

Result<std::string> base32Decode(std::string_view s) {
  // Unpadded: the lengths that a whole number of bytes can leave are 0, 2, 4, 5 and 7 mod 8.
  const size_t rem = s.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return Fail(ErrBadBase32);
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : s) {
    // Lowercase letters and '=' are not found here, hence the uppercasing in hotp.
    const auto pos = kBase32Alphabet.find(c);
    if (pos == std::string_view::npos) return Fail(ErrBadBase32);
    buf = (buf << 5) | uint32_t(pos);
    bits += 5;
    if (bits >= 8) {
      out.push_back(char((buf >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Leftover bits must be zero, so each secret has one spelling.
  if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) return Fail(ErrBadBase32);
  return out;
}

Result<std::string> hotp(std::string_view secret, uint64_t counter) {
  std::string upper(TrimSpace(secret));
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  auto key = base32Decode(upper);
  if (!key) return Fail(key.error());
  std::array<uint8_t, 8> msg{};
  // Fills the message big-endian, so counter 1 ends in byte 0x01.
  for (int i = 7; i >= 0; --i) {
    msg[size_t(i)] = uint8_t(counter & 0xff);
    counter >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), key->data(), int(key->size()), msg.data(), msg.size(), mac.data(), &macLen) == nullptr ||
      macLen != 20)
    return Fail(Error("hmac-sha1 failed"));
  // The offset is at most 15, so off + 3 stays within the 20 MAC bytes.
  const size_t off = mac[19] & 0x0f;
  const uint32_t bin = (uint32_t(mac[off] & 0x7f) << 24) | (uint32_t(mac[off + 1]) << 16) |
                       (uint32_t(mac[off + 2]) << 8) | uint32_t(mac[off + 3]);
  char buf[8];
  // Keeps leading zeros: 5000042 becomes "000042".
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return std::string(buf);
}

}  // namespace kwo::crypto

#include "product/store/sealed_secret.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"

namespace kwo::product::store {
namespace {

const std::string kHexKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string kTOTP = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";  // 32 characters

DataKey KeyOf(std::string_view text) {
  auto k = normalizeDataEncryptionKey(text);
  EXPECT_TRUE(k) << text;
  return k ? *k : DataKey{};
}

TEST(DataEncryptionKey, Forms) {
  DataKey hex = KeyOf(kHexKey);
  auto bytes = HexDecode(kHexKey);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(hex.begin(), hex.end()), *bytes);
  // The same bytes as padded standard Base64, with blanks around.
  DataKey b64 = KeyOf("  " + Base64Encode(*bytes) + "\n");
  EXPECT_EQ(b64, hex);
  auto sealed = sealTwoFASecret(hex, kTOTP);
  ASSERT_TRUE(sealed);
  auto opened = openTwoFASecret(b64, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, kTOTP);

  // A 40-character passphrase is hashed once with SHA-256.
  const std::string pass(40, 'p');
  DataKey hashed = KeyOf(pass);
  EXPECT_EQ(HexEncode(hashed), "51dd12fa6e0ae1acbdcb28ec5150f196af5a8a5c43b33b535f2da6636aa21555");
  EXPECT_NE(hashed, hex);

  auto shortKey = normalizeDataEncryptionKey(std::string(31, 'x'));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(),
            "data encryption key must be at least 32 bytes, 64 hex chars, or base64-encoded 32 bytes");
  auto blank = normalizeDataEncryptionKey("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty data encryption key");
}

TEST(SealedSecret, SealAndOpen) {
  DataKey key = KeyOf(kHexKey);
  auto a = sealTwoFASecret(key, kTOTP);
  auto b = sealTwoFASecret(key, " " + kTOTP + " ");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("kwo2fa:v1:"));
  EXPECT_EQ(a->size(), 10u + 80u);  // 12 nonce + 32 ciphertext + 16 tag = 60 bytes, 80 symbols
  EXPECT_EQ(a->find_first_of("+/="), std::string::npos);
  EXPECT_NE(*a, *b);  // a fresh nonce per seal
  // A sealed value is not sealed again.
  auto again = sealTwoFASecret(key, *a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(*openTwoFASecret(key, *a), kTOTP);
  EXPECT_EQ(*openTwoFASecret(key, *b), kTOTP);
  EXPECT_EQ(*sealTwoFASecret(key, "  "), "");
  EXPECT_EQ(*openTwoFASecret(key, " "), "");
  // Plain values from an earlier configuration read unchanged, with or without a key.
  EXPECT_EQ(*openTwoFASecret(key, kTOTP), kTOTP);
  EXPECT_EQ(*openTwoFASecret(std::nullopt, kTOTP), kTOTP);
  EXPECT_EQ(*openTwoFASecret(std::nullopt, "kwo2fa:v"), "kwo2fa:v");
}

// A value sealed by an independent AES-256-GCM implementation (key bytes 0x42, 0x43, ..., nonce
// 00..0b, the purpose label as additional data) opens: the layout and the label are fixed.
TEST(SealedSecret, KnownAnswer) {
  DataKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x42 + i);
  const std::string stored = "kwo2fa:v1:AAECAwQFBgcICQoLgR74ECTSrHWi1mA2bkUSOlVTVTT0pGiJK6lccJkvcUOXzmUkNuuugkXfR3UZdBBT";
  auto opened = openTwoFASecret(key, stored);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, kTOTP);
}

TEST(SealedSecret, Failures) {
  DataKey key = KeyOf(kHexKey);
  DataKey other = KeyOf(std::string(40, 'q'));
  auto sealed = sealTwoFASecret(key, kTOTP);
  ASSERT_TRUE(sealed);

  auto noKey = sealTwoFASecret(std::nullopt, kTOTP);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "data encryption key required to store a 2FA secret");

  struct Case {
    std::optional<DataKey> key;
    std::string stored;
    std::string message;
  } cases[] = {
      {std::nullopt, *sealed, "encrypted 2FA secret present but no data encryption key configured"},
      {other, *sealed, "open encrypted 2FA secret: cipher: message authentication failed"},
      {key, "kwo2fa:v1:" + std::string(12, 'A'), "encrypted 2FA secret payload too short"},
      {key, "kwo2fa:v1:" + std::string(13, 'A'), "decode encrypted 2FA secret: illegal base64 data at input byte 12"},
      {key, "kwo2fa:v1:" + std::string(16, 'A'), "open encrypted 2FA secret: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = openTwoFASecret(c.key, c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().message(), c.message) << c.stored;
  }
  // A changed symbol in the ciphertext fails authentication.
  std::string tampered = *sealed;
  tampered[40] = tampered[40] == 'A' ? 'B' : 'A';
  auto r = openTwoFASecret(key, tampered);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open encrypted 2FA secret: "));
}

}  // namespace
}  // namespace kwo::product::store

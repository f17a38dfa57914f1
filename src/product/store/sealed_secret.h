// The data encryption key and the sealing of 2FA secrets at rest (AES-256-GCM, a fresh nonce per
// seal, the purpose label as additional data). The Store keeps the key and offers these as
// methods; the free functions take the key explicitly so they can be used (and fuzzed) alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::product::store {

using DataKey = std::array<uint8_t, 32>;

inline const ErrorId ErrDataKeyEmpty{"empty data encryption key"};
inline const ErrorId ErrDataKeyTooShort{
    "data encryption key must be at least 32 bytes, 64 hex chars, or base64-encoded 32 bytes"};
inline const ErrorId ErrDataKeyRequired{"data encryption key required to store a 2FA secret"};
inline const ErrorId ErrDataKeyMissingForOpen{"encrypted 2FA secret present but no data encryption key configured"};
inline const ErrorId ErrSealedSecretTooShort{"encrypted 2FA secret payload too short"};

// 64 hex digits, or padded standard Base64 of exactly 32 bytes, or else the SHA-256 of a text of
// at least 32 bytes (one unsalted hash: operators should give 64 hex digits). Trimmed first.
Result<DataKey> normalizeDataEncryptionKey(std::string_view secret);

// Empty (after trimming) stays empty; a value already sealed is returned unchanged.
Result<std::string> sealTwoFASecret(const std::optional<DataKey>& key, std::string_view secret);
// A value without the seal prefix is a secret stored in plain and is returned unchanged.
Result<std::string> openTwoFASecret(const std::optional<DataKey>& key, std::string_view stored);

}  // namespace kwo::product::store

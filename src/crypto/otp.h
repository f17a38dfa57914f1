// One-time passwords: RFC 4648 base32 (upper-case standard alphabet, no padding) and the RFC 4226
// HOTP code over HMAC-SHA1. The merchant console's logins and the wallet companion's TOTP
// enrolment both build on these, so there is one code body in the tree. Pure: no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::crypto {

inline const ErrorId ErrBadBase32{"illegal base32 data"};

// Unpadded upper-case base32 of the bytes.
std::string base32Encode(std::span<const uint8_t> b);
// Unpadded upper-case base32 to bytes; a length no whole number of bytes leaves, a character
// outside the alphabet or non-zero leftover bits fail.
Result<std::string> base32Decode(std::string_view s);

// One RFC 4226 code of the trimmed, upper-cased base32 secret: six digits.
Result<std::string> hotp(std::string_view secret, uint64_t counter);

// a == b in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kwo::crypto

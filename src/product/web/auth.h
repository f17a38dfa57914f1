// The stateless building blocks of console and API security: the role table and the permission
// test, the password hash, TOTP and recovery codes, the digest under which every bearer secret is
// stored, and the patterns compiled once at start. Nothing here touches the store; every function
// may run in any number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crypto/otp.h"
#include "product/store/accounts.h"

namespace kwo::product::web {

inline const ErrorId ErrPasswordTooShort{"password must be at least 10 characters"};
using crypto::ErrBadBase32;

inline constexpr int kPasswordIterations = 260000;
inline constexpr size_t kMinPasswordBytes = 10;
inline constexpr int64_t kTOTPStepSeconds = 30;

// Trimmed and lower-cased: the login identity.
std::string normalizeEmail(std::string_view v);
// Lower-case hex SHA-256 of the trimmed value: how session tokens, e-mail tokens and recovery
// codes are stored (the same digest as API keys).
std::string hashSecret(std::string_view v);

struct PasswordHash {
  std::string hashHex;
  std::string saltHex;
};
// A fresh 16-byte salt when saltHex is blank, else the given one (returned as given).
Result<PasswordHash> derivePasswordHash(std::string_view password, std::string_view saltHex);
// Constant-time comparison of the derived hash with the stored one; any derivation failure is no
// match.
bool verifyPassword(std::string_view password, std::string_view wantHash, std::string_view saltHex);
// Costs one derivation and never matches: a login for a missing or locked user takes as long as
// one with a wrong password, so timing does not tell which addresses have accounts.
void burnPasswordCheck(std::string_view password);

// n random bytes as unpadded upper-case base32.
Result<std::string> randomBase32(size_t n);
// A new TOTP secret: 20 random bytes, 32 characters.
Result<std::string> generateTOTPSecret();
using crypto::base32Decode;
using crypto::base32Encode;

// One RFC 4226 code of the trimmed, upper-cased base32 secret: six digits.
using crypto::hotp;
// The 30-second step of a time.
int64_t totpStep(std::chrono::system_clock::time_point now);
// The step (T-1, T or T+1 around now) whose code equals the trimmed code, compared in constant
// time; none for a blank code or secret.
std::optional<int64_t> matchTOTPStep(std::string_view secret, std::string_view code,
                                     std::chrono::system_clock::time_point now);
// Stateless: a code stays valid for its whole window. Logins add the replay guard on top.
bool validateTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point now);

// "%04d-%04d" from two uniform draws below 10000.
std::string cryptoRecoveryCode();
// n codes (8 when n <= 0), sorted ascending as text.
std::vector<std::string> generateRecoveryCodes(int n);
// hashSecret of the trimmed code without any "-".
std::string hashRecoveryCode(std::string_view code);

// The role's own list: "owner" is {"*"}; an unknown role has none.
const std::vector<std::string>& rolePermissions(std::string_view role);
// The user's own entries: a JSON array of texts, else none.
std::vector<std::string> decodePermissions(std::string_view raw);
bool hasPermission(const store::User* user, std::string_view perm);

// The patterns other parts of the service read node error texts and file names with.
struct Patterns {
  std::regex needHave;
  std::regex autoFeeExceeded;
  std::regex policyVWeight;
  std::regex workspaceFileSafe;
};
// Compiled on the first call; every later call gets the first result, success or error. The
// service does not start when it fails.
Result<const Patterns*> compiledPatterns();

}  // namespace kwo::product::web

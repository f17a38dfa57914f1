/*
 * Derives and checks the credentials of the console: passwords, time-based codes, recovery codes
 * and permissions. Making and checking share one path, so the two cannot drift apart:
 * verifyPassword repeats derivePasswordHash with the stored salt, and the recovery code digest
 * goes through hashSecret. Time is passed in by the caller, which makes the code matching
 * repeatable for a given instant. The only lasting state is the role table and the compiled
 * patterns, both built on first use and then just read.
 */
#include "product/web/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/once.h"
#include "base/rand.h"
#include "base/strings.h"
#include "product/store/api_key_rules.h"
#include "product/store/workspace_export.h"

namespace kwo::product::web {

namespace {

using crypto::constantTimeEqual;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string normalizeEmail(std::string_view v) { return ToLowerASCII(TrimSpace(v)); }

std::string hashSecret(std::string_view v) { return store::hashAPIKey(v); }

Result<PasswordHash> derivePasswordHash(std::string_view password, std::string_view saltHex) {
  // Trimming comes before the length test, so outer blanks neither count towards the minimum nor
  // change the hash. The minimum is in bytes: five two-byte UTF-8 letters pass.
  password = TrimSpace(password);
  if (password.size() < kMinPasswordBytes) return Fail(ErrPasswordTooShort);
  PasswordHash out;
  Bytes salt;
  if (!TrimSpace(saltHex).empty()) {
    auto decoded = HexDecode(TrimSpace(saltHex));
    if (!decoded) return Fail(decoded.error());
    salt = std::move(*decoded);
    out.saltHex = std::string(saltHex);
  } else {
    auto fresh = store::randomBytes(16);
    if (!fresh) return Fail(fresh.error());
    salt = std::move(*fresh);
    out.saltHex = HexEncode(salt);
  }
  out.hashHex = HexEncode(store::pbkdf2SHA256(bytesOf(password), salt, kPasswordIterations, 32));
  return out;
}

// A blank saltHex makes the derivation draw a fresh random salt, so a stored record without its
// salt does not match even the right password, save by chance.
bool verifyPassword(std::string_view password, std::string_view wantHash, std::string_view saltHex) {
  auto got = derivePasswordHash(password, saltHex);
  if (!got) return false;
  return constantTimeEqual(got->hashHex, TrimSpace(wantHash));
}

void burnPasswordCheck(std::string_view password) {
  // A fixed salt and a hash no derivation yields; a short password still pays the full cost.
  static constexpr std::string_view kSalt = "6b776f2d6c6f67696e2d64756d6d7921";
  // The derivation trims the trailing blanks off again; it is the run of x put in front that lifts
  // even an empty password over the minimum, so the length refusal cannot return before the costly
  // PBKDF2 step.
  const std::string padded = std::string(TrimSpace(password)) + std::string(kMinPasswordBytes, ' ');
  (void)verifyPassword(std::string(kMinPasswordBytes, 'x') + padded, std::string(64, '0'), kSalt);
}

Result<std::string> randomBase32(size_t n) {
  auto b = store::randomBytes(n);
  if (!b) return Fail(b.error());
  return base32Encode(*b);
}

Result<std::string> generateTOTPSecret() { return randomBase32(20); }

int64_t totpStep(std::chrono::system_clock::time_point now) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Plain division rounds towards zero, which would put -1 and 1 second in the same step. The
  // shifted form rounds down: -1 gives -30 / 30 = -1, and -31 gives -60 / 30 = -2.
  return secs >= 0 ? secs / kTOTPStepSeconds : (secs - (kTOTPStepSeconds - 1)) / kTOTPStepSeconds;
}

std::optional<int64_t> matchTOTPStep(std::string_view secret, std::string_view code,
                                     std::chrono::system_clock::time_point now) {
  code = TrimSpace(code);
  if (code.empty() || TrimSpace(secret).empty()) return std::nullopt;
  const int64_t t = totpStep(now);
  // One step either side allows for clock drift and typing time. At 95 seconds t is 3, so codes of
  // steps 2 to 4 pass, covering seconds 60 to 149.
  for (int64_t step : {t - 1, t, t + 1}) {
    // The counter is unsigned; a negative step would wrap to a huge value in the cast below.
    if (step < 0) continue;
    auto want = hotp(secret, uint64_t(step));
    if (!want) continue;
    if (constantTimeEqual(*want, code)) return step;
  }
  return std::nullopt;
}

bool validateTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point now) {
  return matchTOTPStep(secret, code, now).has_value();
}

std::string cryptoRecoveryCode() {
  char buf[16];
  // Zero padding keeps the shape fixed: draws of 7 and 42 give "0007-0042", nine characters plus
  // the terminator, which fits the buffer.
  std::snprintf(buf, sizeof buf, "%04u-%04u", unsigned(RandomBelow(10000)), unsigned(RandomBelow(10000)));
  return buf;
}

std::vector<std::string> generateRecoveryCodes(int n) {
  if (n <= 0) n = 8;
  std::vector<std::string> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(cryptoRecoveryCode());
  std::sort(out.begin(), out.end());
  return out;
}

std::string hashRecoveryCode(std::string_view code) {
  std::string bare;
  // Dropping the dashes lets a user type "1234-5678" or "12345678" and reach the same stored
  // digest.
  for (char c : TrimSpace(code))
    if (c != '-') bare.push_back(c);
  return hashSecret(bare);
}

const std::vector<std::string>& rolePermissions(std::string_view role) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kRoles = {
      {"owner", {"*"}},
      {"admin",
       {"wallet.read", "wallet.write", "transfer.read", "transfer.quote", "transfer.approve", "transfer.write",
        "intent.write", "webhook.read", "webhook.write", "beneficiary.write", "security.read", "user.manage",
        "apikey.manage", "audit.read"}},
      {"operator",
       {"wallet.read", "transfer.read", "transfer.quote", "transfer.approve", "transfer.write", "intent.write",
        "webhook.read", "webhook.write", "beneficiary.write", "audit.read"}},
      {"finance",
       {"wallet.read", "transfer.read", "transfer.quote", "transfer.approve", "transfer.write", "intent.write",
        "audit.read"}},
      {"security", {"wallet.read", "security.read", "security.write", "user.manage", "apikey.manage", "audit.read"}},
      {"viewer", {"wallet.read", "audit.read"}},
  };
  // The result is a reference, so the empty list for an unknown role must outlive the call just as
  // the table does.
  static const std::vector<std::string> kNone;
  auto it = kRoles.find(role);
  return it == kRoles.end() ? kNone : it->second;
}

std::vector<std::string> decodePermissions(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty()) return {};
  auto v = json::ReadBoundedOrDiscarded<nlohmann::json>(raw);
  if (v.is_discarded() || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v) {
    // One entry that is not a text voids the whole list, so a malformed record grants nothing
    // rather than a part.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

bool entryGrants(std::string_view entry, std::string_view perm) {
  if (entry == "*" || entry == perm) return true;
  // Just the star is cut off and the dot stays in the prefix: "wallet.*" covers "wallet.read" but
  // not "wallets.read".
  return entry.size() >= 2 && entry.ends_with(".*") && perm.starts_with(entry.substr(0, entry.size() - 1));
}

}  // namespace

// The two lists are joined: a user's own entries can add to what the role grants but cannot take
// anything away.
bool hasPermission(const store::User* user, std::string_view perm) {
  if (user == nullptr) return false;
  for (const auto& e : rolePermissions(user->Role))
    if (entryGrants(e, perm)) return true;
  for (const auto& e : decodePermissions(user->PermissionsJSON))
    if (entryGrants(e, perm)) return true;
  return false;
}

// The pointer refers to a static object, so callers may keep it, and must not delete it.
Result<const Patterns*> compiledPatterns() {
  static OnceStatus once;
  static Patterns patterns;
  auto st = once.Get([]() -> Status {
    try {
      patterns.needHave = std::regex(R"(need=(\d+)\s+have=(\d+))");
      patterns.autoFeeExceeded = std::regex(R"(auto fee (\d+) exceeds max-auto-fee (\d+))");
      patterns.policyVWeight = std::regex(R"(vweight=(\d+)\s+max=(\d+)\s+inputs=(\d+))");
      patterns.workspaceFileSafe = std::regex(R"([^a-zA-Z0-9._-]+)");
    } catch (const std::regex_error& e) {
      return Fail(Error(std::string("compile pattern: ") + e.what()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return &patterns;
}

}  // namespace kwo::product::web

// The console's account records (users, login sessions, e-mail tokens, the merchant's security
// policy, beneficiaries, the audit log and security events) and their JSON forms. Every time is
// written, the unset one as the zero time; the keys marked below are left out when empty.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "product/store/values.h"

namespace kwo::product::store {

// The password hash, its salt and the 2FA secret are never fields: they travel beside the record,
// so a User can be written into an answer as it is.
struct User {
  std::string ID;
  std::string MerchantID;
  std::string Email;  // stored trimmed and lower-cased
  std::string DisplayName;
  std::string Role;
  std::string PermissionsJSON;  // "permissions_json" omitted when empty
  std::string State;
  Time EmailVerifiedAt{};
  bool TwoFAEnabled = false;
  Time LastLoginAt{};
  Time PasswordChangedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A user read back with the secrets that stay out of the record; the 2FA secret opened.
struct UserWithSecrets {
  User user;
  std::string passwordHash;
  std::string passwordSalt;
  std::string twoFASecret;
};

// Only the token's hash is stored, never the token.
struct UserSession {
  std::string ID;
  std::string UserID;
  std::string MerchantID;
  std::string State;
  std::string IPAddress;    // omitted when empty
  std::string UserAgent;    // omitted when empty
  std::string DeviceLabel;  // omitted when empty
  Time CreatedAt{};
  Time LastSeenAt{};
  Time ExpiresAt{};
  Time StepUpAt{};
};

struct EmailToken {
  std::string ID;
  std::string UserID;
  std::string MerchantID;
  std::string Kind;
  std::string Email;
  std::string State;
  Time ExpiresAt{};
  Time UsedAt{};
  Time CreatedAt{};
  std::string Plaintext;  // in memory right after issue only; omitted when empty
};

struct MerchantPolicy {
  std::string MerchantID;
  bool RequireBeneficiaryAllowlist = false;
  int64_t BeneficiaryActivationDelaySec = 86400;
  int64_t HighRiskReauthSec = 900;
  std::string AllowedOrigins;  // omitted when empty
  std::string AllowedHosts;    // omitted when empty
  std::string BrandName;       // omitted when empty
  std::string BrandTagline;    // omitted when empty
  std::string SupportEmail;    // omitted when empty
  std::string LogoURL;         // omitted when empty
  Time SettingsLockedUntil{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Beneficiary {
  std::string ID;
  std::string MerchantID;
  std::string Address;
  std::string Label;
  std::string Note;  // omitted when empty
  std::string State;
  Time ActivationAt{};
  std::string CreatedBy;  // column created_by_user_id; omitted when empty
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct AuditLog {
  std::string ID;
  std::string MerchantID;
  std::string UserID;     // omitted when empty
  std::string SessionID;  // omitted when empty
  std::string Category;
  std::string Action;
  std::string TargetType;  // omitted when empty
  std::string TargetID;    // omitted when empty
  std::string Status;
  std::string IPAddress;    // omitted when empty
  std::string UserAgent;    // omitted when empty
  std::string DetailsJSON;  // omitted when empty
  Time CreatedAt{};
};

struct SecurityEvent {
  std::string ID;
  std::string MerchantID;
  std::string UserID;  // omitted when empty
  std::string Severity;
  std::string Type;
  std::string Message;
  std::string DetailsJSON;  // omitted when empty
  std::string State;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Account tables store booleans as 1 and 0 and read back exactly 1 as true: a stray value (2,
// -1) must not switch on 2FA or the allow-list. The transfer tables read "not 0" instead.
inline bool accountFlag(int64_t stored) { return stored == 1; }

json::Value UserJSON(const User& u);
json::Value UserSessionJSON(const UserSession& s);
json::Value EmailTokenJSON(const EmailToken& t);
json::Value MerchantPolicyJSON(const MerchantPolicy& p);
json::Value BeneficiaryJSON(const Beneficiary& b);
json::Value AuditLogJSON(const AuditLog& a);
json::Value SecurityEventJSON(const SecurityEvent& e);

}  // namespace kwo::product::store

// Small pieces the security settings handlers share: reading a request body as one JSON object,
// the fixed answers, record lists as answer values, and the query escaping of the authenticator
// link. Internal to the web front.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"
#include "product/store/public_value.h"
#include "product/store/records.h"
#include "product/store/store.h"

namespace kwo::product::web {

inline const ErrorId ErrUnknownRole{"unknown role"};
inline const ErrorId ErrInsufficientPermission{"insufficient permission"};

// The longest settings lock a policy update can set: 7 days. A lock no one can lift must not be
// longer than an operator can wait out.
inline constexpr int64_t kMaxSettingsLockMinutes = 10080;
// How long an old API key keeps working after its rotation.
inline constexpr std::chrono::hours kAPIKeyRotationGrace{24};
// How many audit rows and security events one listing answers.
inline constexpr int64_t kSecurityListLimit = 200;

// A new active-to-be API key of the merchant: a fresh plaintext, its id and 12-character prefix,
// created and updated now. Nothing is stored.
store::APIKey newKey(std::string_view merchantID, std::string label, store::Time now);
// The policy of a key the console just created: the scopes given (read-only wallet access when
// blank) and the allowed addresses given. A failed write is dropped: the key's checks refuse a key
// without a policy, so nothing is opened by it.
void storeNewKeyPolicy(store::Store& st, std::string_view keyID, std::string_view scopesCSV,
                       std::string_view allowedIPsCSV, store::Time now);

// The request's body as an object; a null body value stands for an empty object. Anything that is
// not an object (no body at all included) fails with "bad json".
Result<nlohmann::json> readBodyObject(http::Request& r);

// Whether the object carries key with a value other than null.
bool memberPresent(const nlohmann::json& obj, std::string_view key);

store::PublicValue textValue(std::string_view s);
store::PublicValue flagValue(bool b);
// {"ok": true}
store::PublicValue okValue();

// Each element as a record of its finished JSON.
template <typename T, typename F>
store::PublicValue recordList(const std::vector<T>& rows, F toJSON) {
  store::PublicValue::List out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(store::PublicValue::Record(toJSON(row)));
  return store::PublicValue::Of(std::move(out));
}

// As a query component is escaped: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte is "%" and two upper-case hex digits.
std::string queryEscape(std::string_view s);

// The authenticator link of a TOTP secret.
std::string otpauthURL(std::string_view issuer, std::string_view email, std::string_view secret);

}  // namespace kwo::product::web

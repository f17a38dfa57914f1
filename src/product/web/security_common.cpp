/*
 * Turns request bodies into JSON objects and builds the small answer values and escaped text the
 * security handlers use. A body passes through the decoder and then a type check, so later member
 * lookups can count on an object. The link builder sends its issuer and email through the query
 * escaper. No state is kept between calls.
 */
#include "product/web/security_common.h"

#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/web/public_values.h"

namespace kwo::product::web {

Result<nlohmann::json> readBodyObject(http::Request& r) {
  auto body = r.ReadBody();
  if (!body) return Fail(service::ErrBadJSON);
  nlohmann::json v = KWO_TRY(service::DecodeRequestBody(*body));
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Fail(service::ErrBadJSON);
  return v;
}

bool memberPresent(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

store::PublicValue textValue(std::string_view s) { return text(s); }

store::PublicValue flagValue(bool b) { return store::PublicValue::Scalar(json::Value(b)); }

store::PublicValue okValue() {
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  return store::PublicValue::Of(std::move(m));
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits pick the first digit and the low four the second: "@" is 0x40 and
      // becomes "%40".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string otpauthURL(std::string_view issuer, std::string_view email, std::string_view secret) {
  const std::string is = queryEscape(issuer);
  // The secret goes in unescaped, so it must already consist of characters a query allows.
  return "otpauth://totp/" + is + ":" + queryEscape(email) + "?secret=" + std::string(secret) + "&issuer=" + is;
}

}  // namespace kwo::product::web

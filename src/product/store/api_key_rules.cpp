/*
 * Hashes API keys, checks a key's scope and IP lists, and tells from the environment whether the
 * process runs in production. Both list checks walk their entries through AnyEntry but treat a
 * blank list in opposite ways: no scopes grant nothing, while no IP entries admit every address.
 */
#include "product/store/api_key_rules.h"

#include <openssl/sha.h>

#include <array>
#include <cstdlib>

#include "base/hex.h"
#include "base/strings.h"

namespace kwo::product::store {
namespace {

// Calls f(entry) for every trimmed comma-separated entry until f returns true.
template <class F>
bool AnyEntry(std::string_view csv, F&& f) {
  while (true) {
    size_t comma = csv.find(',');
    if (f(TrimSpace(csv.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    csv.remove_prefix(comma + 1);
  }
}

bool Grants(std::string_view entry, std::string_view required) {
  if (entry.empty()) return false;
  if (entry == "*" || entry == required) return true;
  if (entry == "transfer.read" && required == "transfer.quote") return true;
  if (entry == "transfer.write" && (required == "transfer.quote" || required == "transfer.read")) return true;
  if (entry == "webhook.write" && required == "webhook.read") return true;
  // Only the star is cut off and the dot stays: "transfer.*" becomes "transfer.", which covers
  // "transfer.read" but not "transfers.read".
  if (entry.ends_with(".*")) return required.starts_with(entry.substr(0, entry.size() - 1));
  return false;
}

}  // namespace

std::string hashAPIKey(std::string_view key) {
  // Blanks around a pasted key must not change its hash.
  key = TrimSpace(key);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  return HexEncode(d);
}

bool scopeAllowed(std::string_view csv, std::string_view required) {
  required = TrimSpace(required);
  if (required.empty()) return true;
  if (TrimSpace(csv).empty()) return false;
  return AnyEntry(csv, [&](std::string_view e) { return Grants(e, required); });
}

bool ipAllowed(std::string_view csv, std::string_view ip) {
  if (TrimSpace(csv).empty()) return true;
  ip = TrimSpace(ip);
  if (ip.empty()) return false;
  return AnyEntry(csv, [&](std::string_view e) { return e == ip; });
}

bool isProductionRuntime() {
  for (const char* name : {"KWO_ENV", "KWO_MODE", "APP_ENV", "DEPLOY_ENV"}) {
    const char* v = std::getenv(name);
    // An unset or non-production variable does not end the search: KWO_ENV=dev with APP_ENV=prod
    // still yields true.
    if (v == nullptr) continue;
    std::string s = ToLowerASCII(TrimSpace(v));
    if (s == "production" || s == "prod" || s == "mainnet-prod" || s == "commercial-prod") return true;
  }
  return false;
}

}  // namespace kwo::product::store

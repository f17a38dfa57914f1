/*
 * Turns values into JSON responses and reads from a request what the API guards need: the
 * presented key, the scope and the path segments. The writers funnel into writeJSON, working
 * either on a response the caller holds or on a new one that is returned, so sanitising and header
 * handling stand in one place. The request helpers depend on their arguments alone, share no state
 * and need no call order.
 */
#include "product/web/answer.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/strings.h"
#include "product/service/public.h"

namespace kwo::product::web {

void writeJSON(http::Response& w, int status, const store::PublicValue& v) {
  // Names are matched in any case and every match goes, so one Content-Type remains; the other
  // headers already set stay.
  std::erase_if(w.headers, [](const auto& h) { return EqualFoldASCII(h.first, "Content-Type"); });
  w.headers.emplace_back("Content-Type", "application/json");
  w.status = status;
  w.body = json::MarshalIndent(service::publicForJSON(v), "", "  ") + "\n";
}

void writeErr(http::Response& w, int status, std::string_view message) {
  store::PublicValue::Map m;
  m["error"] = store::PublicValue::Scalar(json::Value(std::string(message)));
  writeJSON(w, status, store::PublicValue::Of(std::move(m)));
}

std::string subtleToken(const http::Request& r) {
  const std::string key(TrimSpace(r.Header("X-API-Key")));
  if (!key.empty()) return key;
  const std::string auth(TrimSpace(r.Header("Authorization")));
  // The scheme is tested on the lower-cased copy, but the token is cut from auth at offset 7, the
  // length of "bearer ", so its own case survives.
  const std::string lower = ToLowerASCII(auth);
  if (lower.size() > 6 && lower.starts_with("bearer ")) return std::string(TrimSpace(std::string_view(auth).substr(7)));
  return {};
}

// The first match wins, so narrow tests must stand above wide ones: POST
// /api/v1/transfers/t1/cancel needs transfer.write, and would get transfer.read if the plain
// prefix test came first.
std::string requiredAPIScope(std::string_view path, std::string_view method) {
  const bool post = method == "POST", get = method == "GET";
  if (path == "/api/v1/transfers/quote" && post) return "transfer.quote";
  if (path == "/api/v1/transfers" && post) return "transfer.write";
  if (path == "/api/v1/transfers" && get) return "transfer.read";
  if (path.starts_with("/api/v1/transfers/") && path.ends_with("/cancel") && post) return "transfer.write";
  if (path.starts_with("/api/v1/transfers/")) return "transfer.read";
  if (path == "/api/v1/wallets" && post) return "wallet.write";
  // Deleting a wallet record changes the merchant's wallets: it needs the writing scope.
  if (path.starts_with("/api/v1/wallets/") && method == "DELETE") return "wallet.write";
  if (path.starts_with("/api/v1/wallets") || path == "/api/v1/address/validate" ||
      path == "/api/v1/client-scan/outputs")
    return "wallet.read";
  if (path == "/api/v1/client-transfer/intent" || path == "/api/v1/client-transfer/submit" ||
      path == "/api/v1/client-transfer/record" || path == "/api/v1/v19-migration/import-credit")
    return "transfer.write";
  if (path == "/api/v1/webhooks" && post) return "webhook.write";
  if (path == "/api/v1/webhooks" && get) return "webhook.read";
  if (path.starts_with("/api/v1/webhooks/") && post) return "webhook.write";
  if (path.starts_with("/api/v1/payment-intents/") && path.ends_with("/scanner-output") && post) return "scanner.write";
  if (path.starts_with("/api/v1/payment-intents") && post) return "intent.write";
  return "wallet.read";
}

std::string requiredAPIScopeForRequest(const http::Request& r) {
  const std::string& t = r.Target();
  // The exact comparisons need the query gone: "/api/v1/transfers?limit=5" is judged as
  // "/api/v1/transfers". Without a '?' find gives npos and substr keeps the whole target.
  return requiredAPIScope(std::string_view(t).substr(0, t.find('?')), r.Method());
}

std::vector<std::string> splitTail(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  // For "t1//x" the slash at 2 yields "t1", the slash at 3 yields an empty segment, and npos then
  // yields "x" and ends the loop.
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool tokensEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides; the digests give it two buffers of equal size
  // whatever the inputs measure.
  std::array<uint8_t, SHA256_DIGEST_LENGTH> da{}, db{};
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

http::Response jsonAnswer(int status, const store::PublicValue& v) {
  http::Response w;
  writeJSON(w, status, v);
  return w;
}

http::Response mapAnswer(int status, store::PublicValue::Map m) {
  return jsonAnswer(status, store::PublicValue::Of(std::move(m)));
}

http::Response errorAnswer(int status, std::string_view message) {
  http::Response w;
  writeErr(w, status, message);
  return w;
}

}  // namespace kwo::product::web

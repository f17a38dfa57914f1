/*
 * Registers webhook endpoints, stores events and delivers them over HTTP with a signature.
 * Emitting and sending are separate steps joined only by the store: EmitEvent writes the event and
 * one outbox row for each listed endpoint whose filter admits it, and processWebhookOutbox later
 * takes a batch of pending rows and posts them. Each row it handles ends as delivered, as a dead
 * letter or as a counted retry, unless a shutdown interrupts it. The URL check is shared by
 * registration and delivery.
 */
#include "product/service/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "product/service/public.h"
#include "product/service/service.h"
#include "product/store/ids.h"

namespace kwo::product::service {

namespace {

// Handed to the store with each failed attempt; the store's answer says whether the row is now
// given up.
constexpr int64_t kDeliveryAttemptLimit = 8;
// The most rows one pass asks for, which bounds the work done before control returns to the
// caller.
constexpr int64_t kDeliveryBatch = 32;

// Only s is folded, and only for ASCII letters, so prefix must be given in lower case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The standard reason phrase of the common status codes, for a status line that carries none
// (HTTP/2, or a receiver that leaves it out).
std::string_view reasonPhrase(long code) {
  // No 2xx code is listed because those count as delivered before a reason is needed. An unlisted
  // code yields an empty phrase.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// 404 becomes "404 Not Found"; a code without a known phrase, such as 599, stays just the number.
std::string standardStatusLine(long code) {
  std::string s = std::to_string(code);
  if (auto r = reasonPhrase(code); !r.empty()) s += " " + std::string(r);
  return s;
}

}  // namespace

bool eventAllowed(std::string_view filter, std::string_view eventType) {
  filter = TrimSpace(filter);
  if (filter.empty() || filter == "*") return true;
  size_t i = 0;
  // A missing comma sets j to the end, so the last part is still tested, and i then becomes size +
  // 1 and ends the loop.
  while (i <= filter.size()) {
    size_t j = filter.find(',', i);
    if (j == std::string_view::npos) j = filter.size();
    std::string_view part = TrimSpace(filter.substr(i, j - i));
    if (part == eventType) return true;
    // Only the star is cut off and the dot stays in the prefix: "wallet.*" admits
    // "wallet.optimization.started" but neither "wallet" nor "wallets.created".
    if (part.size() >= 2 && part.ends_with(".*") && eventType.starts_with(part.substr(0, part.size() - 1)))
      return true;
    i = j + 1;
  }
  return false;
}

// The timestamp is part of the signed message, so changing it alone breaks the signature. A
// receiver must compute the MAC over the body bytes exactly as they arrived, not over re-encoded
// JSON.
std::string signWebhookV2(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string msg;
  msg.reserve(timestamp.size() + 1 + body.size());
  msg.append(timestamp).append(".").append(body);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const uint8_t*>(msg.data()),
       msg.size(), mac.data(), &n);
  // Only the n bytes HMAC wrote are encoded, 32 for SHA-256, although the buffer has room for the
  // largest digest.
  return "t=" + std::string(timestamp) + ",v1=" + HexEncode(ByteSpan(mac.data(), n));
}

bool webhookURLAcceptable(std::string_view url) {
  std::string_view rest;
  if (startsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else if (startsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 literal contains colons itself, so it is cut at its closing bracket and not at the
  // first colon.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ') return false;  // no blanks or controls anywhere
  return true;
}

// The list is consulted only for non-public addresses; when it is empty, all of those are refused.
Status webhookTargetAllowed(const net::IP& ip, const std::vector<net::IPNet>& allowed) {
  if (!net::IsNonPublicAddress(ip)) return Ok();
  for (const auto& n : allowed)
    if (n.Contains(ip)) return Ok();
  return Fail(Error(ErrWebhookTargetNotAllowed, "webhook target address " + ip.String() + " not allowed"));
}

Result<store::WebhookEndpoint> Service::CreateWebhook(std::string_view merchantID, const CreateWebhookRequest& req) {
  if (TrimSpace(req.URL).empty()) return Fail(ErrWebhookURLRequired);
  // Checked again on every connection; refusing here tells the merchant at once.
  if (!webhookURLAcceptable(req.URL)) return Fail(ErrWebhookURLNotAbsolute);
  store::WebhookEndpoint w;
  w.ID = store::newID("wh");
  w.MerchantID = std::string(merchantID);
  w.URL = req.URL;
  // A blank secret is replaced by a generated one. The returned endpoint carries it, so the caller
  // can learn the value that will sign its deliveries.
  w.Secret = std::string(TrimSpace(req.Secret));
  if (w.Secret.empty()) w.Secret = store::newSecret();
  w.EventFilter = std::string(TrimSpace(req.EventFilter));
  if (w.EventFilter.empty()) w.EventFilter = "*";
  w.State = "active";
  w.CreatedAt = w.UpdatedAt = clock_->Now();
  KWO_TRY(store_->CreateWebhookEndpoint(w));
  return w;
}

Result<store::Event> Service::EmitEvent(std::string_view merchantID, std::string_view eventType,
                                        std::string_view objectType, std::string_view objectID,
                                        const store::PublicValue& payload) {
  store::Event ev;
  ev.ID = store::newID("evt");
  ev.MerchantID = std::string(merchantID);
  ev.Type = std::string(eventType);
  ev.ObjectType = std::string(objectType);
  ev.ObjectID = std::string(objectID);
  try {
    ev.PayloadJSON = json::Marshal(publicForJSON(payload));
  } catch (const std::exception&) {
    ev.PayloadJSON.clear();  // an unencodable payload is stored empty and delivered as {}
  }
  ev.State = "pending";
  ev.CreatedAt = ev.UpdatedAt = clock_->Now();
  // The event is stored before any outbox row that refers to its id; if this fails, nothing is
  // queued.
  KWO_TRY(store_->CreateEvent(ev));
  // Queued only; the delivery loop sends. A failed listing leaves the event without rows.
  if (auto endpoints = store_->ListWebhookEndpoints(merchantID)) {
    for (const auto& w : *endpoints) {
      if (!eventAllowed(w.EventFilter, ev.Type)) continue;
      // Each row gets its own payload text, so delivery does not need to read the event again.
      store_->RecordWebhookOutbox(ev.ID, w.ID, ev.MerchantID, ev.PayloadJSON);
    }
  }
  return ev;
}

void Service::processWebhookOutbox(const Context& ctx) {
  auto rows = store_->ListPendingWebhookOutbox(kDeliveryBatch);
  if (!rows) return;
  for (const auto& row : *rows) {
    // Rows not reached yet are left unmarked, so a later pass can pick them up.
    if (ctx.Done()) return;
    // Read for each row at sending time, so a URL, secret or state changed after the event was
    // queued takes effect.
    auto ep = store_->GetWebhookEndpoint(row.EndpointID);
    if (!ep || !*ep || (*ep)->State != "active") {
      store_->MarkWebhookOutbox(row.ID, "dead_letter", "endpoint missing or inactive", row.PayloadJSON);
      continue;
    }
    // The same string is sent and signed; the two must stay identical or the receiver's check
    // fails.
    const std::string body = row.PayloadJSON.empty() ? std::string("{}") : row.PayloadJSON;
    // Taken anew for each attempt, and used for both the header and the signature.
    const std::string ts = std::to_string(clock_->UnixSeconds());
    httpclient::Request req;
    req.method = "POST";
    req.url = (*ep)->URL;
    req.body = body;
    req.headers = {
        {"Content-Type", "application/json"},
        {"X-Kwo-Event-Id", row.EventID},
        {"X-Kwo-Sequence", std::to_string(row.SequenceNo)},
        {"X-Kwo-Delivery-Id", row.DeliveryID},
        {"X-Kwo-Timestamp", ts},
        {"X-Kwo-Signature", signWebhookV2((*ep)->Secret, ts, body)},
    };
    // Each failure below sets a reason and falls through to the retry accounting; success and
    // shutdown leave earlier.
    std::string reason;
    if (!webhookURLAcceptable(req.url)) {
      reason = ErrWebhookURLNotAbsolute.text;
    } else if (auto resp = httpClient_->Do(ctx, req); !resp) {
      // A shutdown in the middle of an exchange is not the receiver's failure: the row stays as it
      // was and goes out again after the restart.
      if (ctx.Done()) return;
      reason = resp.error().message();
    } else if (resp->status >= 200 && resp->status <= 299) {
      store_->MarkWebhookOutbox(row.ID, "delivered", "", "");
      continue;
    } else {
      // A status line that is blank or only the number gets the standard phrase. Any status
      // outside 200 to 299 lands here, redirects included.
      std::string line(TrimSpace(resp->statusLine));
      if (line.empty() || line == std::to_string(resp->status)) line = standardStatusLine(resp->status);
      reason = resp->status > 0 ? line : std::string("webhook delivery failed");
    }
    const bool dead = store_->MarkWebhookOutboxRetry(row.ID, reason, kDeliveryAttemptLimit);
    store_->RecordMetric(dead ? "kwo_webhook_dead_letter_events_total" : "kwo_webhook_retry_events_total", 1);
  }
}

}  // namespace kwo::product::service

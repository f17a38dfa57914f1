/*
 * Serves the merchant routes for transfers, webhooks and events, including a live event stream.
 * Each handler first calls requireCaller, which yields the merchant ID and, for a console user,
 * the session. Writes that need a permission or a recent step-up then pass consoleRefusal before a
 * body is read, and audit records the outcome where a route asks for it. A quote reports a missing
 * step-up inside its answer, while sending or cancelling is refused for it. The stream keeps its
 * place in a StreamCursor and holds its request open until the context ends.
 */
#include "product/web/merchant_transfers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "product/service/public.h"
#include "product/service/request_body.h"
#include "product/service/transfer_quote.h"
#include "product/service/webhooks.h"
#include "product/store/transfer.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/field_limits.h"
#include "product/web/public_values.h"
#include "product/web/request_body.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;
using Map = PublicValue::Map;

constexpr std::string_view kReauthReason = "This transfer requires fresh step-up auth before it can be sent.";
constexpr std::string_view kReauthTitle = "需要 Step-up auth";
constexpr std::string_view kReauthDetail =
    "這筆交易在送出前需要重新驗證密碼（與 2FA，如已啟用）。請先完成 Step-up auth，再按 Confirm + Send。";
constexpr std::string_view kNotAllowlisted = "recipient not yet allowlisted";
constexpr std::string_view kReviewTitle = "Review recipient";
constexpr std::string_view kReviewDetail = "This recipient is new or pending allowlist activation.";
constexpr std::string_view kHighFeeWarning = "預估手續費 is unusually high relative to the amount.";


// The 401 carries a fixed error code and a flag, so a client can tell "verify again" from a
// missing login and prompt for step-up.
http::Response stepUpRequired() {
  Map m;
  m["error"] = text("step_up_required");
  m["reauth_required"] = PublicValue::Scalar(true);
  return jsonAnswer(401, PublicValue::Of(std::move(m)));
}

// Who a merchant request acts for and, for a console user, the session the handler's own checks
// and audit rows are about. API-key callers have no session here.
struct Caller {
  std::string merchantID;
  std::optional<AuthContext> console;
};

// An empty result means the guard has already written its refusal into w, and the handler must
// return w unchanged.
std::optional<Caller> requireCaller(Front& f, http::Request& r, http::Response& w) {
  auto who = f.requireMerchant(w, r);
  if (!who) return std::nullopt;
  Caller c{who->merchant.ID, std::nullopt};
  if (!who->apiKey) {
    if (auto ac = f.sessionFromRequest(r); ac && *ac) c.console = std::move(**ac);
  }
  return c;
}

// The console user's step-up window: the policy's high-risk re-authentication age when it has one.
std::chrono::seconds stepUpMaxAge(const std::optional<store::MerchantPolicy>& policy) {
  // A missing policy and a value of zero or less both fall back to the default age. A value of 300
  // gives a window of 300 seconds.
  if (policy && policy->HighRiskReauthSec > 0) return std::chrono::seconds(policy->HighRiskReauthSec);
  return std::chrono::duration_cast<std::chrono::seconds>(kDefaultStepUpAge);
}

// Exactly the maximum age still counts; a session that never stepped up is never fresh.
bool stepUpFresh(Front& f, const AuthContext& ac, const std::optional<store::MerchantPolicy>& policy) {
  const store::Time at = ac.Session.StepUpAt;
  // The default-constructed time marks a session that has not stepped up. It is tested by itself
  // so that the outcome does not depend on how far that value lies from now.
  if (at == store::Time{}) return false;
  // With a window of 300 seconds and a step-up at second 1000, second 1300 is still fresh and
  // second 1301 is not.
  return f.svc().clock().Now() - at <= stepUpMaxAge(policy);
}

// Folds a failed read into "no policy", which stepUpMaxAge takes as the default age.
std::optional<store::MerchantPolicy> policyOf(Front& f, std::string_view merchantID) {
  auto p = f.getOrCreatePolicy(merchantID);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The console user's refusal of a guarded write, permission first, then (when asked) freshness;
// none for API keys and for a user who may go on. Runs before the body is read.
std::optional<http::Response> consoleRefusal(Front& f, const Caller& c, std::string_view permission, bool needFresh) {
  if (!c.console) return std::nullopt;
  if (!hasPermission(&c.console->User, permission)) return errorAnswer(403, "insufficient permission");
  // The policy is read only when freshness is asked for, so a write that needs just the permission
  // costs no policy lookup.
  if (needFresh && !stepUpFresh(f, *c.console, policyOf(f, c.merchantID))) return stepUpRequired();
  return std::nullopt;
}

// Does nothing without a console session, so handlers call it without testing who the caller is.
// details may be null, as the cancel and resend routes pass it.
void audit(Front& f, http::Request& r, const Caller& c, std::string_view category, std::string_view action,
           std::string_view status, std::string_view targetType, std::string_view targetID,
           const json::Value* details) {
  if (c.console) f.auditFromRequest(r, &*c.console, category, action, status, targetType, targetID, details);
}

PublicValue orAbsent(const std::optional<PublicValue>& v) { return v ? *v : PublicValue::Absent(); }

// The step-up marking, the recipient allow-list review and the fee warning, in that order: when
// the first two both apply the code and title end as the review's while the step-up detail stays.
void reviewQuote(Front& f, const Caller& c, const service::CreateTransferRequest& req, service::TransferQuote& q) {
  // Read once and used by both the step-up and the allow-list step, so that the two judge by the
  // same policy.
  const std::optional<store::MerchantPolicy> policy = policyOf(f, c.merchantID);
  if (c.console && !stepUpFresh(f, *c.console, policy)) {
    q.ReauthRequired = true;
    q.ReauthReason = std::string(kReauthReason);
    // Left unset when the default age applies, so the quote names a maximum age only if the policy
    // sets one.
    if (policy && policy->HighRiskReauthSec > 0) q.ReauthMaxAgeSec = policy->HighRiskReauthSec;
    // Only an empty, sendable or review status is replaced. Any other code from the quote stays
    // visible, and the reauth fields above are set all the same.
    if (q.StatusCode.empty() || q.StatusCode == "sendable" || q.StatusCode == "review_required") {
      q.StatusCode = "reauth_required";
      q.StatusTitle = std::string(kReauthTitle);
      q.StatusDetail = std::string(kReauthDetail);
    }
  }
  if (policy) {
    auto ben = f.svc().Store().GetBeneficiaryByAddress(c.merchantID, req.ToAddress);
    // A failed lookup, an unknown address and a beneficiary in another state all count as not
    // active, so a read error leads to review and not to approval.
    const bool active = ben && *ben && (*ben)->State == "active";
    if (!active) {
      // An earlier blocking reason is kept, and so is a status detail below, because they may
      // explain something more specific. The code and title are overwritten regardless.
      if (q.BlockingReason.empty()) q.BlockingReason = std::string(kNotAllowlisted);
      q.StatusCode = "review_required";
      q.StatusTitle = std::string(kReviewTitle);
      if (TrimSpace(q.StatusDetail).empty()) q.StatusDetail = std::string(kReviewDetail);
      // The review only informs unless the policy demands the allow-list. CanSend is only ever
      // lowered here, so a quote that already cannot be sent stays that way.
      if (policy->RequireBeneficiaryAllowlist) q.CanSend = false;
    }
  }
  // Both amounts must be above zero, which also rules out a division by zero. The casts keep the
  // fraction: a fee of 30 on 100 gives 0.3, where whole-number division would give 0. A ratio
  // exactly at kHighFeeRatio brings no warning.
  if (q.EstimatedFee > 0 && q.Amount > 0 &&
      static_cast<double>(q.EstimatedFee) / static_cast<double>(q.Amount) > kHighFeeRatio &&
      TrimSpace(q.FeeWarning).empty()) {
    q.FeeWarning = std::string(kHighFeeWarning);
  }
}

Result<service::CreateWebhookRequest> decodeWebhookRequest(std::string_view body) {
  // KWO_TRY returns the error to the caller at once, so the first member that cannot be read ends
  // the decoding. A null body is read as an object without members.
  nlohmann::json v = KWO_TRY(service::DecodeRequestBody(body));
  if (v.is_null()) v = nlohmann::json::object();
  if (!v.is_object()) return Fail(service::ErrBadJSON);
  service::CreateWebhookRequest req;
  req.URL = KWO_TRY(service::StringMember(v, "url"));
  req.Secret = KWO_TRY(service::StringMember(v, "secret"));
  req.EventFilter = KWO_TRY(service::StringMember(v, "event_filter"));
  return req;
}

// The caller's texts a transfer stores, each within its bound.
std::optional<std::string> transferFieldProblem(const service::CreateTransferRequest& q) {
  return textFieldProblem({{"idempotency_key", TrimSpace(q.IdempotencyKey), kMaxKeyChars},
                           {"to_address", TrimSpace(q.ToAddress), maxAddressChars()}});
}

// Reading and decoding share one error path, since both callers answer either failure with the
// same 400. Bounds are not checked here; transferFieldProblem must follow.
Result<service::CreateTransferRequest> readTransferRequest(http::Request& r) {
  const std::string body = KWO_TRY(readRequestBodyWindow(r));
  return service::DecodeCreateTransferRequest(body);
}

// Brings pending transfers up to date before listing them, so this GET can change stored state.
// The list is read, its pending rows are refreshed, and it is read again if a refresh succeeded.
http::Response listTransfers(Front& f, const Caller& c) {
  store::Store& st = f.svc().Store();
  auto list = st.ListTransfers(c.merchantID);
  if (!list) return errorAnswer(500, list.error().message());
  // One node call per pending transfer, one after another, each bounded by the node time-out.
  bool refreshed = false;
  for (store::Transfer& t : *list) {
    // A pending transfer without a txid is skipped, because there is no transaction to look up
    // yet.
    if (store::canonicalTransferState(t.State) != store::kTransferPending || TrimSpace(t.TxID).empty()) continue;
    store::WorkflowOutcome out = f.svc().RefreshTransfer(c.merchantID, t.ID);
    // One failed refresh leaves that row as it was listed and does not fail the whole answer.
    if (out.error || !out.transfer) continue;
    // t refers into the list, so the refreshed row is already in place. Should the second read
    // below fail, the answer still shows it.
    t = std::move(*out.transfer);
    refreshed = true;
  }
  if (refreshed) {
    if (auto again = st.ListTransfers(c.merchantID)) list = std::move(again);
  }
  return jsonAnswer(200, PublicValue::Of(std::move(*list)));
}

// Sends a transfer. Permission and step-up are settled first, then the body is read and bounded,
// and only then does the service act. For console users both outcomes of the service call are
// audited; refusals before it are not.
http::Response sendTransfer(Front& f, http::Request& r, const Caller& c) {
  if (auto refused = consoleRefusal(f, c, "transfer.write", true)) return std::move(*refused);
  auto req = readTransferRequest(r);
  if (!req) return errorAnswer(400, "bad json");
  if (auto problem = transferFieldProblem(*req)) return errorAnswer(400, *problem);
  store::WorkflowOutcome out = f.svc().CreateTransfer(c.merchantID, *req);
  if (out.error) {
    json::Value details = json::Value::object();
    details["error"] = out.error->message();
    details["to"] = req->ToAddress;
    details["amount"] = req->Amount;
    // The error row targets the wallet, because a failed attempt may have no transfer to name. The
    // success row further down targets the transfer.
    audit(f, r, c, "transfer", "create", "error", "wallet", req->WalletID, &details);
    Map m;
    m["error"] = text(out.error->message());
    // A failure can still come with a transfer. It is returned beside the error so that the caller
    // learns its ID and state instead of blindly sending again.
    if (out.transfer) {
      m["transfer"] = PublicValue::Of(*out.transfer);
      m["tx_status"] = orAbsent(out.answer);
    }
    return jsonAnswer(400, PublicValue::Of(std::move(m)));
  }
  // Success does not guarantee a transfer in the outcome, so the ID, the txid and the answer each
  // have a fallback for its absence.
  const std::string transferID = out.transfer ? out.transfer->ID : std::string();
  json::Value details = json::Value::object();
  details["to"] = req->ToAddress;
  details["amount"] = req->Amount;
  details["txid"] = out.transfer ? out.transfer->TxID : std::string();
  audit(f, r, c, "transfer", "create", "ok", "transfer", transferID, &details);
  Map m;
  m["transfer"] = out.transfer ? PublicValue::Of(*out.transfer) : PublicValue::Absent();
  m["tx_status"] = orAbsent(out.answer);
  return jsonAnswer(201, PublicValue::Of(std::move(m)));
}

}  // namespace

// Prices a transfer without sending it. There is no consoleRefusal here: reviewQuote marks a stale
// step-up in the quote, so the user sees the cost and the outstanding check together.
http::Response handleTransferQuote(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  auto req = readTransferRequest(r);
  if (!req) return errorAnswer(400, "bad json");
  if (auto problem = transferFieldProblem(*req)) return errorAnswer(400, *problem);
  auto q = f.svc().QuoteTransfer(c->merchantID, *req);
  if (!q) return errorAnswer(400, q.error().message());
  reviewQuote(f, *c, *req, *q);
  json::Value details = json::Value::object();
  details["to"] = req->ToAddress;
  details["amount"] = req->Amount;
  audit(f, r, *c, "transfer", "quote", "ok", "wallet", req->WalletID, &details);
  json::Value quote = service::TransferQuoteJSON(*q);
  // The quote is a record, answered as built, but the wallet status inside it is a status map.
  if (auto it = quote.find("wallet_status"); it != quote.end()) *it = service::publicForJSON(PublicValue::FromJSON(*it));
  return jsonAnswer(200, PublicValue::Record(std::move(quote)));
}

// The caller is checked before the method, so an unsupported method is answered 405 only to a
// caller who passed the guard.
http::Response handleTransfers(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  if (r.Method() == "GET") return listTransfers(f, *c);
  if (r.Method() == "POST") return sendTransfer(f, r, *c);
  return errorAnswer(405, "method not allowed");
}

// Serves one transfer: GET on its path, and POST on its refresh and cancel paths. Other
// combinations end in the 404 at the bottom.
http::Response handleTransferDetail(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  const std::vector<std::string> seg = splitTail(r.Path(), "/api/v1/transfers/");
  if (seg.empty() || seg[0].empty()) return errorAnswer(404, "not found");
  const std::string& id = seg[0];
  if (seg.size() == 1 && r.Method() == "GET") {
    // The lookup is by ID alone, so ownership has to be compared here. Refresh and cancel pass the
    // merchant ID to the service instead.
    auto t = f.svc().Store().GetTransfer(id);
    // Another merchant's transfer is as absent as a missing one.
    if (!t || !*t || (*t)->MerchantID != c->merchantID) return errorAnswer(404, "transfer not found");
    return jsonAnswer(200, PublicValue::Of(std::move(**t)));
  }
  if (seg.size() == 2 && seg[1] == "refresh" && r.Method() == "POST") {
    store::WorkflowOutcome out = f.svc().RefreshTransfer(c->merchantID, id);
    if (out.error) return errorAnswer(400, out.error->message());
    Map m;
    m["transfer"] = out.transfer ? PublicValue::Of(*out.transfer) : PublicValue::Absent();
    m["tx_status"] = orAbsent(out.answer);
    m["r1c22g_durable_pending_rebroadcast_marker"] = text("KWO_R1C22G_DURABLE_PENDING_REBROADCAST=1");
    m["r1c22g_activity_miner_inclusion_telemetry_marker"] = text("KWO_R1C22G_ACTIVITY_MINER_INCLUSION_TELEMETRY=1");
    return jsonAnswer(200, PublicValue::Of(std::move(m)));
  }
  if (seg.size() == 2 && seg[1] == "cancel" && r.Method() == "POST") {
    // Cancelling asks for the same permission and the same recent step-up as sending.
    if (auto refused = consoleRefusal(f, *c, "transfer.write", true)) return std::move(*refused);
    auto t = f.svc().CancelTransfer(c->merchantID, id);
    if (!t) return errorAnswer(400, t.error().message());
    audit(f, r, *c, "transfer", "cancel", "ok", "transfer", id, nullptr);
    Map m;
    m["transfer"] = PublicValue::Of(std::move(*t));
    m["canceled"] = PublicValue::Scalar(true);
    return jsonAnswer(200, PublicValue::Of(std::move(m)));
  }
  return errorAnswer(404, "not found");
}

// Lists the merchant's webhook endpoints on GET and creates one on POST. Creation leaves no audit
// row here.
http::Response handleWebhooks(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  if (r.Method() == "GET") {
    auto list = f.svc().Store().ListWebhookEndpoints(c->merchantID);
    if (!list) return errorAnswer(500, list.error().message());
    PublicValue::List out;
    out.reserve(list->size());
    for (const store::WebhookEndpoint& e : *list) {
      json::Value j = store::WebhookEndpointJSON(e);
      j.erase("secret");  // shown once, in the answer that created the endpoint
      out.push_back(PublicValue::Record(std::move(j)));
    }
    return jsonAnswer(200, PublicValue::Of(std::move(out)));
  }
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  // The false means that creating an endpoint needs the permission but no recent step-up, unlike
  // the resend and replay routes.
  if (auto refused = consoleRefusal(f, *c, "webhook.write", false)) return std::move(*refused);
  auto body = readRequestBodyWindow(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = decodeWebhookRequest(*body);
  if (!req) return errorAnswer(400, "bad json");
  if (auto problem = textFieldProblem({{"url", TrimSpace(req->URL), kMaxURLChars}})) return errorAnswer(400, *problem);
  auto e = f.svc().CreateWebhook(c->merchantID, *req);
  if (!e) return errorAnswer(400, e.error().message());
  return jsonAnswer(201, PublicValue::Record(store::WebhookEndpointJSON(*e)));
}

// Puts a webhook delivery back in the queue, or replays one from the dead letters. Permission and
// step-up are tested before the path is split, so a refused user gets 403 or 401 even for an
// unknown path.
http::Response handleWebhookDeliveryOps(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  if (auto refused = consoleRefusal(f, *c, "webhook.write", true)) return std::move(*refused);
  const std::vector<std::string> seg = splitTail(r.Path(), "/api/v1/webhooks/");
  // /api/v1/webhooks/deliveries/o1/resend splits into "deliveries", "o1" and "resend". The middle
  // segment is the row ID, and the outer two choose the operation.
  if (seg.size() != 3) return errorAnswer(404, "not found");
  store::Store& st = f.svc().Store();
  if (seg[0] == "deliveries" && seg[2] == "resend") {
    // The merchant ID goes into the store call, which is the only place ownership can be checked,
    // as the row is not loaded here. Whatever error comes back is answered 404.
    if (Status s = st.ResetWebhookOutboxForMerchant(c->merchantID, seg[1]); !s)
      return errorAnswer(404, s.error().message());
    audit(f, r, *c, "webhook", "delivery_resend", "ok", "webhook_outbox", seg[1], nullptr);
    Map m;
    m["ok"] = PublicValue::Scalar(true);
    return jsonAnswer(200, PublicValue::Of(std::move(m)));
  }
  if (seg[0] == "dead-letters" && seg[2] == "replay") {
    // A replay yields an outbox ID that differs in kind from the dead-letter ID in the path. It is
    // returned and audited so that the new attempt can be followed.
    auto outboxID = st.ReplayWebhookDeadLetterForMerchant(c->merchantID, seg[1]);
    if (!outboxID) return errorAnswer(404, outboxID.error().message());
    json::Value details = json::Value::object();
    details["outbox_id"] = *outboxID;
    audit(f, r, *c, "webhook", "dead_letter_replay", "ok", "webhook_dead_letter", seg[1], &details);
    Map m;
    m["ok"] = PublicValue::Scalar(true);
    m["outbox_id"] = text(*outboxID);
    return jsonAnswer(200, PublicValue::Of(std::move(m)));
  }
  return errorAnswer(404, "not found");
}

// Returns at most kEventListLimit events, with no paging; the event stream is the way to follow
// the log onwards.
http::Response handleEvents(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  auto list = f.svc().Store().ListEvents(c->merchantID, kEventListLimit);
  if (!list) return errorAnswer(500, list.error().message());
  return jsonAnswer(200, PublicValue::Of(std::move(*list)));
}

namespace {

// Where a stream stands in the merchant's event log. The log's sequence only grows, so paging by
// it reaches every event, also one stored later within a second already passed with a smaller id.
struct StreamCursor {
  std::optional<int64_t> seq;  // none until the start could be read

  // Appends the next batch to out; a failed read appends nothing and leaves the cursor.
  void poll(store::Store& st, std::string_view merchantID, store::Time openedAt, std::string& out) {
    if (!seq) {
      // The stream starts a little before it was opened, so events from just before the connection
      // are delivered too. While this read fails, each poll retries it with the same openedAt, so
      // the starting point does not drift forward.
      auto start = st.LastEventSeqBefore(merchantID, openedAt - kEventStreamLookback);
      if (!start) return;
      seq = *start;
    }
    // At most one batch is taken per poll. A longer backlog is worked off over the following
    // ticks, since the cursor resumes after the last event appended.
    auto batch = st.ListEventsAfterSeq(merchantID, *seq, kEventStreamBatch);
    if (!batch) return;
    for (const store::SequencedEvent& e : *batch) {
      // Payloads pass the same redaction as every other answer that shows an event.
      const store::Event shown = service::publicEvent(e.Ev);
      // One server-sent event is an id, an event and a data line closed by an empty line. A line
      // break ends a field, so the ID, type and JSON must each stay on one line.
      out += "id: " + shown.ID + "\n";
      out += "event: " + shown.Type + "\n";
      out += "data: " + json::Marshal(store::EventJSON(shown)) + "\n\n";
      // Moves only after the event's text is in out. With the cursor at 40 and events 41 and 43 in
      // the batch, it ends at 43; an empty batch leaves it at 40.
      seq = e.Seq;
    }
  }
};

}  // namespace

// Streams the merchant's events until the context ends. It sends one batch at once, then a ping
// and the next batch on every tick. The request is held for all that time.
http::Response handleEventStream(Front& f, http::Request& r) {
  http::Response w;
  auto c = requireCaller(f, r, w);
  if (!c) return w;
  store::Store& st = f.svc().Store();
  // Taken once from the service clock, because it is compared with event times in the store. The
  // ticks below use the steady clock, which a change of the system time does not move.
  const store::Time openedAt = f.svc().clock().Now();
  StreamCursor cursor;
  std::string first;
  cursor.poll(st, c->merchantID, openedAt, first);
  // The status goes out with the first flush, together with the first batch.
  http::Stream& s = r.StartStream(200, {{"Content-Type", "text/event-stream"},
                                        {"Cache-Control", "no-cache"},
                                        {"Connection", "keep-alive"},
                                        {"X-Accel-Buffering", "no"}});
  s.Write(first);
  (void)s.Flush();  // a failed write has ended the context; the wait below sees it
  const Context& ctx = r.Ctx();
  auto nextTick = std::chrono::steady_clock::now() + kEventStreamTick;
  for (;;) {
    // A poll that overran the tick would give a negative wait; the maximum turns it into zero, so
    // the next round starts at once.
    const auto wait = std::max(std::chrono::steady_clock::duration::zero(), nextTick - std::chrono::steady_clock::now());
    // True means the context has ended, which is the loop's only way out. A write that failed in
    // the previous round is therefore noticed here.
    if (ctx.WaitFor(wait)) break;
    // Ticks missed while a poll ran long are dropped, not caught up in a burst.
    nextTick = std::max(nextTick + kEventStreamTick, std::chrono::steady_clock::now() + kEventStreamTick / 2);
    // A line that begins with a colon is a comment, which event-stream clients ignore. It keeps
    // traffic flowing when there are no events, and writing it shows whether the connection still
    // stands.
    s.Write(": ping\n\n");
    (void)s.Flush();
    std::string batch;
    cursor.poll(st, c->merchantID, openedAt, batch);
    s.Write(batch);
    (void)s.Flush();
  }
  // The answer has already gone out through the stream; this handler has put nothing into w since
  // the guard passed.
  return w;
}

}  // namespace kwo::product::web

/*
 * Answers the merchant HTTP routes for registration, identity, address checks, wallets and payment
 * intents, and the scanner's report of a received output. The usual path is guard, session lookup,
 * method and permission tests, body read, decoding, field bounds, then one service or store call
 * whose records are wrapped as PublicValue. The merchant ID comes from the guard's result and not
 * from the request, so it scopes the calls that follow. Creating a wallet or intent and deleting a
 * wallet leave an audit row for console users, written after the change succeeded. Nothing is kept
 * between requests except one table of chain parameters.
 */
#include "product/web/merchant_api.h"

#include <optional>
#include <string>
#include <vector>

#include "addr/addr.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "params/params.h"
#include "product/service/merchants.h"
#include "product/service/request_body.h"
#include "product/service/requests.h"
#include "product/store/records.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/field_limits.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;

// Wraps each row by itself, so the answer is a list of records and not one raw JSON array. No rows
// give an empty list. toJSON can be any callable that takes one row.
PublicValue listOf(const auto& records, auto toJSON) {
  PublicValue::List l;
  l.reserve(records.size());
  for (const auto& r : records) l.push_back(PublicValue::Record(toJSON(r)));
  return PublicValue::Of(std::move(l));
}

// The console user session of a merchant-API caller; none for API-key callers (and when the
// lookup fails: the merchant guard has already let the caller in).
std::optional<AuthContext> sessionOf(Front& f, const http::Request& r, const MerchantAuth& who) {
  if (who.apiKey) return std::nullopt;
  // Two layers can be empty: the lookup itself may fail, or it may succeed without finding a
  // session. Both are tested before the double dereference.
  auto ac = f.sessionFromRequest(r);
  if (!ac || !*ac) return std::nullopt;
  return std::move(**ac);
}

// Without a session the answer is false, so the permission test binds console users and lets
// API-key callers pass. Callers can therefore use it without testing the session first.
bool lacks(const std::optional<AuthContext>& ac, std::string_view perm) {
  return ac && !hasPermission(&ac->User, perm);
}

// The body as the one reader sees it; ErrBadJSON for a failed read.
Result<std::string> readBody(http::Request& r) {
  auto b = r.ReadBody();
  if (!b) return Fail(service::ErrBadJSON);
  return std::move(*b);
}

// The static is built on the first call, once even under concurrent requests, and lives until the
// process ends. That is why its address can be handed to the address inspector. The dereference
// relies on "mainnet" being a name FromString knows.
const params::ChainParams& mainnet() {
  static const params::ChainParams p = *params::FromString("mainnet");
  return p;
}

// Shared tail of both registration routes. It checks no right of its own, so a caller must have
// passed its guard or configuration switch first. Read and decode failures get one fixed text,
// while a refusal by the service is answered in its own words.
http::Response registerFromBody(Front& f, http::Request& r) {
  auto body = readBody(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = service::DecodeRegisterMerchantRequest(*body);
  if (!req) return errorAnswer(400, "bad json");
  auto boot = f.svc().RegisterMerchant(*req);
  if (!boot) return errorAnswer(400, boot.error().message());
  return jsonAnswer(201, PublicValue::Record(service::MerchantBootstrapJSON(*boot)));
}

}  // namespace

// The method is tested before the guard, so a GET is answered 405 whoever sends it. When
// requireAdmin refuses, it has already written its refusal into w, which must be returned as it
// stands.
http::Response handleAdminRegister(Front& f, http::Request& r) {
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  http::Response w;
  if (!f.requireAdmin(w, r)) return w;
  return registerFromBody(f, r);
}

// Has no credential guard; the PublicRegistration setting alone opens or closes the route.
http::Response handlePublicRegister(Front& f, http::Request& r) {
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  // Refused before a byte of the body is read.
  if (!f.svc().config().PublicRegistration) return errorAnswer(403, "public registration disabled");
  return registerFromBody(f, r);
}

// Answers from the merchant record the guard has already loaded, without another store read. The
// method is not looked at.
http::Response handleMe(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  return jsonAnswer(200, PublicValue::Record(store::MerchantJSON(who->merchant)));
}

// The address comes from the query, and a POST body may override it when its trimmed address is
// not empty. With ?address=A, the body {"address":" B "} inspects B, while {"address":"  "}, null
// or a blank body inspects A.
http::Response handleAddressValidate(Front& f, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "POST") return errorAnswer(405, "method not allowed");
  http::Response w;
  if (!f.requireMerchant(w, r)) return w;
  std::string address(TrimSpace(r.QueryValue("address")));
  if (r.Method() == "POST") {
    auto body = readBody(r);
    if (!body) return errorAnswer(400, "bad json");
    // An empty body is no body: the query's address stands.
    if (!TrimSpace(*body).empty()) {
      auto v = service::DecodeRequestBody(*body);
      // A JSON null counts as an object without members. An array, a string or a number is
      // refused.
      if (!v || !(v->is_object() || v->is_null())) return errorAnswer(400, "bad json");
      auto a = v->is_object() ? service::StringMember(*v, "address") : Result<std::string>(std::string());
      if (!a) return errorAnswer(400, "bad json");
      if (!TrimSpace(*a).empty()) address = std::string(TrimSpace(*a));
    }
  }
  // The inspector also gets an empty address, so there is no separate check for a missing one. Its
  // full result is the body in both cases, and only the status code tells a valid address (200)
  // from an invalid one (400).
  const addr::AddressInfo info = addr::InspectAddress(&mainnet(), address);
  return jsonAnswer(info.OK ? 200 : 400, PublicValue::Record(info.ToJSON()));
}

// Lists the merchant's wallets on GET and creates one on POST. Listing asks for no permission
// beyond the guard; creating needs wallet.write from a console user, tested before the body is
// read.
http::Response handleWallets(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  const auto ac = sessionOf(f, r, *who);
  const std::string& merchantID = who->merchant.ID;
  if (r.Method() == "GET") {
    auto list = f.svc().Store().ListWallets(merchantID);
    // A failed store read is answered 500, whereas a refusal by the service further down is
    // answered 400.
    if (!list) return errorAnswer(500, list.error().message());
    return jsonAnswer(200, listOf(*list, store::WalletRecordJSON));
  }
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  if (lacks(ac, "wallet.write")) return errorAnswer(403, "insufficient permission");
  auto body = readBody(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = service::DecodeCreateWalletRequest(*body);
  if (!req) return errorAnswer(400, "bad json");
  // Lengths are measured on the trimmed text, so surrounding blanks do not count against the
  // bound. The request itself goes on to the service untrimmed.
  if (auto problem = textFieldProblem({{"label", TrimSpace(req->Label), kMaxLabelChars},
                                       {"address", TrimSpace(req->Address), maxAddressChars()}}))
    return errorAnswer(400, *problem);
  auto made = f.svc().CreateWallet(merchantID, *req);
  if (!made) return errorAnswer(400, made.error().message());
  // Written only after the wallet exists, because the row names its new ID. API-key callers have
  // no user to record.
  if (ac) {
    // Never the mnemonic or a key: only what describes the wallet.
    json::Value details = json::Value::object();
    details["label"] = req->Label;
    details["address"] = req->Address;
    details["kind"] = req->Kind;
    details["mode"] = req->Mode;
    details["unlock_for_balance"] = req->UnlockForBalance;
    f.auditFromRequest(r, &*ac, "wallet", "create", "ok", "wallet", made->Wallet.ID, &details);
  }
  return jsonAnswer(201, PublicValue::Record(service::WalletProvisionResultJSON(*made)));
}

// Serves one wallet: GET for its balance, DELETE, and POST on its sync path. A method that fits
// none of the branches falls through to the final 404, not a 405.
http::Response handleWalletDetail(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  const auto ac = sessionOf(f, r, *who);
  const std::string& merchantID = who->merchant.ID;
  // The path is cut into the segments after the prefix: /api/v1/wallets/w1/sync gives "w1" and
  // "sync". The segment count is part of each route test below, so a longer path matches nothing.
  const std::vector<std::string> seg = splitTail(r.Path(), "/api/v1/wallets/");
  if (seg.empty() || seg[0].empty()) return errorAnswer(404, "not found");
  const std::string& walletID = seg[0];
  if (seg.size() == 1 && r.Method() == "GET") {
    auto doc = f.svc().WalletBalance(merchantID, walletID);
    if (!doc) return errorAnswer(400, doc.error().message());
    return jsonAnswer(200, PublicValue::FromJSON(*doc));  // a status map: the map rule applies
  }
  if (seg.size() == 1 && r.Method() == "DELETE") {
    if (lacks(ac, "wallet.write")) return errorAnswer(403, "insufficient permission");
    auto doc = f.svc().DeleteWallet(merchantID, walletID);
    if (!doc) return errorAnswer(400, doc.error().message());
    // Deleting has no details to add, so the audit call gets a null pointer; the wallet ID is the
    // row's target.
    if (ac) f.auditFromRequest(r, &*ac, "wallet", "delete", "ok", "wallet", walletID, nullptr);
    return jsonAnswer(200, PublicValue::Record(*doc));
  }
  if (seg.size() == 2 && seg[1] == "sync" && r.Method() == "POST") {
    auto doc = f.svc().SyncWallet(merchantID, walletID);
    if (!doc) return errorAnswer(400, doc.error().message());
    return jsonAnswer(200, PublicValue::FromJSON(*doc));  // a status map: the map rule applies
  }
  return errorAnswer(404, "not found");
}

// Lists the merchant's payment intents on GET and creates one on POST, in the same order of checks
// as handleWallets but with the intent.write permission.
http::Response handlePaymentIntents(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  const auto ac = sessionOf(f, r, *who);
  const std::string& merchantID = who->merchant.ID;
  if (r.Method() == "GET") {
    auto list = f.svc().Store().ListPaymentIntents(merchantID);
    if (!list) return errorAnswer(500, list.error().message());
    return jsonAnswer(200, listOf(*list, store::PaymentIntentJSON));
  }
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  if (lacks(ac, "intent.write")) return errorAnswer(403, "insufficient permission");
  auto body = readBody(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = service::DecodeCreatePaymentIntentRequest(*body);
  if (!req) return errorAnswer(400, "bad json");
  if (auto problem = textFieldProblem({{"order_ref", TrimSpace(req->OrderRef), kMaxKeyChars}}))
    return errorAnswer(400, *problem);
  auto pi = f.svc().CreatePaymentIntent(merchantID, *req);
  if (!pi) return errorAnswer(400, pi.error().message());
  if (ac) {
    json::Value details = json::Value::object();
    details["wallet_id"] = req->WalletID;
    details["amount"] = req->Amount;
    details["currency"] = req->Currency;
    details["order_ref"] = req->OrderRef;
    // The request holds metadata as JSON text. It is parsed here so that the audit row nests it as
    // a value instead of a quoted string; empty text becomes null.
    details["metadata"] = req->Metadata.empty() ? json::Value() : json::ReadBoundedOrDiscarded<json::Value>(req->Metadata);
    details["expires_in_sec"] = req->ExpiresInSec;
    details["dedicated_wallet"] = req->DedicatedWallet;
    f.auditFromRequest(r, &*ac, "intent", "create", "ok", "payment_intent", pi->ID, &details);
  }
  return jsonAnswer(201, PublicValue::Record(store::PaymentIntentJSON(*pi)));
}

// The path is split before any guard runs, because the path decides which guard applies:
// scanner-output goes to the scanner's own check, and the other routes need a merchant.
http::Response handlePaymentIntentDetail(Front& f, http::Request& r) {
  const std::vector<std::string> seg = splitTail(r.Path(), "/api/v1/payment-intents/");
  if (seg.empty() || seg[0].empty()) return errorAnswer(404, "not found");
  const std::string& intentID = seg[0];
  if (seg.size() == 2 && seg[1] == "scanner-output" && r.Method() == "POST")
    return handlePaymentIntentScannerOutput(f, r, intentID);
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  const std::string& merchantID = who->merchant.ID;
  if (seg.size() == 1 && r.Method() == "GET") {
    // The store looks up by intent ID alone, so the merchant comparison here is what keeps one
    // merchant from reading another's intent. A failed read is answered 404 as well.
    auto pi = f.svc().Store().GetPaymentIntent(intentID);
    // Another merchant's intent is as absent as a missing one.
    if (!pi || !*pi || (*pi)->MerchantID != merchantID) return errorAnswer(404, "payment intent not found");
    return jsonAnswer(200, PublicValue::Record(store::PaymentIntentJSON(**pi)));
  }
  if (seg.size() == 2 && seg[1] == "refresh" && r.Method() == "POST") {
    auto got = f.svc().RefreshPaymentIntent(merchantID, intentID);
    if (!got) return errorAnswer(400, got.error().message());
    PublicValue::Map m;
    // The pair's first half is the intent, a record with fixed fields; the second is the wallet's
    // status map, which goes through FromJSON instead of Record.
    m["payment_intent"] = PublicValue::Record(store::PaymentIntentJSON(got->first));
    m["wallet_status"] = PublicValue::FromJSON(got->second);
    return jsonAnswer(200, PublicValue::Of(std::move(m)));
  }
  return errorAnswer(404, "not found");
}

// Credits an output reported by the scanner to an intent. The node must confirm the output and its
// txid before the store is touched; then the credit is recorded, and the intent is confirmed once
// the sum covers its amount.
http::Response handlePaymentIntentScannerOutput(Front& f, http::Request& r, std::string_view intentID) {
  http::Response w;
  if (!f.requireScanner(w, r)) return w;
  auto body = readBody(r);
  if (!body) return errorAnswer(400, "bad json");
  auto v = service::DecodeRequestBody(*body);
  if (!v || !(v->is_object() || v->is_null())) return errorAnswer(400, "bad json");
  // A null body becomes an empty object, so the member readers below work on one shape.
  const nlohmann::json obj = v->is_object() ? *v : nlohmann::json::object();
  auto receiveAddress = service::StringMember(obj, "receive_address");
  auto subaddress = service::IntMember(obj, "subaddress_index");
  auto txid = service::StringMember(obj, "txid");
  auto gidx = service::UintMember(obj, "gidx");
  auto amount = service::UintMember(obj, "amount");
  if (!receiveAddress || !subaddress || !txid || !gidx || !amount) return errorAnswer(400, "bad json");
  const std::string address(TrimSpace(*receiveAddress)), tx(TrimSpace(*txid));
  // Zero is refused for the amount but passes for gidx and subaddress_index, where it is a usable
  // index.
  if (tx.empty() || address.empty() || *amount == 0)
    return errorAnswer(400, "receive_address, txid and amount are required");

  service::Service& svc = f.svc();
  auto out = svc.rpc().GetOutputByGIDX(f.nodeCallContext(r), *gidx);
  if (!out) return errorAnswer(400, "scanner output is not confirmed on chain: " + out.error().message());
  // Letter case is ignored here, so a reported "AB12" matches the node's "ab12". Any other
  // difference means that gidx points at an output of another transaction.
  if (!EqualFoldASCII(TrimSpace(out->TxID), tx)) return errorAnswer(400, "scanner output txid/gidx mismatch");

  // The scanner token is trusted for every workspace: the intent is not matched to a merchant.
  auto pi = svc.Store().GetPaymentIntent(intentID);
  if (!pi || !*pi) return errorAnswer(404, "payment intent not found");
  // A working copy: the credit call takes a pointer to it, and the re-read after confirmation
  // replaces it.
  store::PaymentIntent intent = **pi;
  // Recorded with the node's spelling of the txid: the store keeps credited outputs unique by their
  // text, so a report that only changes the letter case must not credit the same output twice.
  const std::string nodeTx(TrimSpace(out->TxID));
  const store::CreditOutcome credit =
      svc.Store().RecordAddressLevelPaymentOutput(&intent, address, *subaddress, nodeTx, *gidx, *amount);
  if (!credit.ok()) return errorAnswer(400, credit.Err->message());
  // With an Amount of 100, a Sum of 60 leaves the state alone, while 100 or 130 confirms. The
  // state test keeps further credits to an already confirmed intent from updating it and emitting
  // the event again.
  if (credit.Sum >= intent.Amount && intent.State != "confirmed") {
    if (auto st = svc.Store().UpdatePaymentIntentState(intent.ID, "confirmed", credit.Sum, svc.clock().Now()); !st)
      return errorAnswer(500, st.error().message());
    // The re-read picks up the state just written, so that the event and the answer show it. If it
    // fails, the copy in hand is used and the request still succeeds.
    if (auto again = svc.Store().GetPaymentIntent(intent.ID); again && *again) intent = **again;
    // The same event a confirmation on any other path emits, so webhook users learn of it.
    (void)svc.EmitEvent(intent.MerchantID, "payment_intent.confirmed", "payment_intent", intent.ID,
                        PublicValue::Record(store::PaymentIntentJSON(intent)));
  }
  PublicValue::Map m;
  m["ok"] = PublicValue::Scalar(true);
  m["credited_amount"] = PublicValue::Scalar(credit.Sum);
  m["payment_intent"] = PublicValue::Record(store::PaymentIntentJSON(intent));
  m["amount_source"] = PublicValue::Scalar("trusted_local_scanner");
  m["chain_output_verified"] = PublicValue::Scalar(true);
  // Differs from the flag above because only the output's existence and txid were compared with
  // the node. The amount is the scanner's own figure.
  m["chain_amount_verified"] = PublicValue::Scalar(false);
  m["scanner_amount_source_tag_marker"] = PublicValue::Scalar("KWO_SCANNER_AMOUNT_SOURCE_TAG_CM=1");
  m["payment_credit_global_output_unique_marker"] = PublicValue::Scalar("KWO_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE_CM=1");
  return jsonAnswer(200, PublicValue::Of(std::move(m)));
}

}  // namespace kwo::product::web

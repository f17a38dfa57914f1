/*
 * Issues a challenge for a merchant's wallet, checks the MAC a client returns over it and
 * exchanges it for a token with a limited lifetime. The calls build on each other: authorizing
 * needs the challenge id from the first answer, and the status route needs the token from the
 * second. Challenges and tokens are held by the service, not here. Both ends of the exchange build
 * the signed text with one function from the same challenge fields, so the server's text is
 * identical each time. A separate route, which asks for no merchant, reports a transaction's
 * status from the node.
 */
#include "product/web/public_values.h"
#include "product/web/wallet_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timefmt.h"
#include "product/service/public.h"
#include "product/service/request_body.h"
#include "product/service/transfer_send.h"
#include "product/service/wallet_auth.h"
#include "product/store/ids.h"
#include "product/store/labels.h"
#include "product/web/answer.h"
#include "product/web/request_body.h"
#include "rpcclient/client.h"

namespace kwo::product::web {
namespace {

using service::isWalletAuthHex;
using service::normalizeWalletAuthHex;
using service::walletAuthChallenge;
using service::walletAuthToken;
using store::PublicValue;
using Map = PublicValue::Map;

// Holds the same text as kWalletAppVersion but is a constant of its own, so changing one leaves
// the other as it was.
constexpr std::string_view kAnswerVersion = "kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1";
constexpr std::string_view kChallengeBoundary =
    "server challenge contains no mnemonic; client signs locally from decrypted vault material";
constexpr std::string_view kTokenBoundary =
    "server received address/verifier/signature only; no mnemonic/scanner/spend key; token permits "
    "encrypted-note/address-data reads only";
// Used both when the challenge is not found and when the token can no longer be issued for it, so
// a client handles both by asking for a new challenge.
constexpr std::string_view kChallengeGone = "wallet auth challenge not found or expired";
// One text for each way the key check can fail, so the answer does not tell whether the verifier,
// the public value or the signature was wrong.
constexpr std::string_view kBadSignature = "invalid vault-derived address authorization signature";

constexpr std::string_view kTxStatusMarker = "KWO_R1C22H5_PUBLIC_TX_STATUS_LOOKUP=1";
constexpr std::string_view kTxNotVisibleNote =
    "txid is not in the latest confirmed block summary and was not found in node mempool/chain at query time; "
    "pending transfer ledger may still rebroadcast if raw_tx_b64 was recorded.";

// Returns an owned copy because the argument is often a temporary, such as a query value, that a
// view would outlive.
std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
PublicValue flag(bool b) { return PublicValue::Scalar(b); }

PublicValue textList(const std::vector<std::string>& items) {
  PublicValue::List l;
  for (const std::string& s : items) l.push_back(text(s));
  return PublicValue::Of(std::move(l));
}

// Fractions of a second are floored, so a time 10.9 seconds after the epoch is written as second
// 10. The JSON members and the signed text both go through here, which keeps the expires_at a
// client sees equal to the one it signs.
std::string timeText(store::Time t) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Equal 64-character texts, compared in constant time.
bool equal64(std::string_view a, std::string_view b) {
  // The length tests come first: they keep the 64-byte comparison inside both buffers. Texts of
  // any other length count as unequal, even to themselves.
  return a.size() == 64 && b.size() == 64 && CRYPTO_memcmp(a.data(), b.data(), 64) == 0;
}

// Holds the members as they were sent; trimming and hex normalization are left to the handler.
struct AuthorizeRequest {
  std::string WalletID, Address, ChallengeID, WalletAuthPub, WalletAuthVerifier, Signature;
};

// The members as text; "scopes" must be a list of texts when present and is then ignored.
Result<AuthorizeRequest> decodeAuthorize(std::string_view body) {
  nlohmann::json v = KWO_TRY(service::DecodeRequestBody(body));
  // A body of JSON null is read as an object without members; any other value that is not an
  // object is refused.
  if (v.is_null()) v = nlohmann::json::object();
  if (!v.is_object()) return Fail(service::ErrBadJSON);
  AuthorizeRequest a;
  a.WalletID = KWO_TRY(service::StringMember(v, "wallet_id"));
  a.Address = KWO_TRY(service::StringMember(v, "address"));
  a.ChallengeID = KWO_TRY(service::StringMember(v, "challenge_id"));
  a.WalletAuthPub = KWO_TRY(service::StringMember(v, "wallet_auth_pub"));
  a.WalletAuthVerifier = KWO_TRY(service::StringMember(v, "wallet_auth_verifier"));
  a.Signature = KWO_TRY(service::StringMember(v, "signature"));
  // The token takes its scopes from the stored challenge, so a list sent here cannot widen them. A
  // null counts as absent.
  if (auto s = v.find("scopes"); s != v.end() && !s->is_null()) {
    if (!s->is_array()) return Fail(service::ErrBadJSON);
    for (const auto& e : *s)
      if (!e.is_string()) return Fail(service::ErrBadJSON);
  }
  return a;
}

}  // namespace

// Builds the text that is signed. Client and server must agree on it byte for byte, so a change to
// a label, the line order or the trimming makes existing clients' signatures fail. Values are
// trimmed, scopes are joined by commas without spaces (" a" and "b " give "a,b"), and no newline
// follows the last line.
std::string walletAuthCanonical(std::string_view merchantID, std::string_view walletID, std::string_view address,
                                std::string_view challengeID, std::string_view nonce, store::Time expiresAt,
                                const std::vector<std::string>& scopes) {
  std::string joined;
  for (const std::string& s : scopes) {
    if (!joined.empty()) joined += ',';
    joined += TrimSpace(s);
  }
  std::string out(store::kWalletAuthCanonicalHeader);
  out += "\nmerchant_id=" + trimmed(merchantID);
  out += "\nwallet_id=" + trimmed(walletID);
  out += "\naddress=" + trimmed(address);
  out += "\nchallenge_id=" + trimmed(challengeID);
  out += "\nnonce=" + trimmed(nonce);
  out += "\nexpires_at=" + timeText(expiresAt);
  out += "\nscopes=" + joined;
  return out;
}

// HMAC-SHA256 written as 64 lower-case hex characters. The key is the characters of keyText as
// they stand, not the bytes its hex digits would decode to, and a client must key its MAC the same
// way.
std::string walletAuthMAC(std::string_view keyText, std::string_view text) {
  // Sized for the largest digest OpenSSL produces; HMAC sets len to the bytes really written, 32
  // for SHA-256, and only those are read below.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), keyText.data(), static_cast<int>(keyText.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: byte 0xAF gives index 10, "a", and then index 15, "f".
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// Creates and stores a challenge for one of the caller's wallets. The address is optional: left
// out, the stored one is used; given, it must equal the stored one apart from letter case. The
// merchant check runs before the method check, so a caller who fails it gets that refusal whatever
// the method.
http::Response handleWalletAuthChallenge(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  const std::string walletID = trimmed(r.QueryValue("wallet_id"));
  const std::string given = trimmed(r.QueryValue("address"));
  if (walletID.empty()) return errorAnswer(400, "wallet_id required");
  const std::string& merchantID = who->merchant.ID;
  auto wallet = f.svc().mustMerchantWallet(merchantID, walletID);
  if (!wallet) return errorAnswer(400, wallet.error().message());
  const std::string stored = trimmed(wallet->Address);
  const std::string address = given.empty() ? stored : given;
  // The empty test matters when the wallet has no stored address and the request names none: both
  // texts would then be equal, and a challenge bound to no address would be issued.
  if (address.empty() || !EqualFoldASCII(address, stored)) return errorAnswer(400, "wallet address mismatch");

  // One clock reading serves the issue time, the expiry and the store call, so they cannot
  // disagree.
  const store::Time now = f.svc().clock().Now();
  // Wallet id and address are taken from the wallet record, not from the query, so the signed text
  // carries the record's spelling even if the request used other letter case for the address.
  walletAuthChallenge c;
  c.MerchantID = merchantID;
  c.WalletID = wallet->ID;
  c.Address = wallet->Address;
  c.Nonce = store::newSecret();
  c.IssuedAt = now;
  c.ExpiresAt = now + service::kWalletAuthChallengeLifetime;
  c.Scopes.assign(std::begin(kWalletAuthScopes), std::end(kWalletAuthScopes));
  const std::string challengeID = store::newID("wchal");
  // Sent to the client for signing but not kept; handleWalletAuthAuthorize rebuilds it from the
  // stored fields.
  const std::string canonical =
      walletAuthCanonical(merchantID, c.WalletID, c.Address, challengeID, c.Nonce, c.ExpiresAt, c.Scopes);

  Map m;
  m["ok"] = flag(true);
  m["version"] = text(kAnswerVersion);
  m["challenge_id"] = text(challengeID);
  m["nonce"] = text(c.Nonce);
  m["wallet_id"] = text(c.WalletID);
  m["address"] = text(c.Address);
  m["merchant_id"] = text(merchantID);
  m["issued_at"] = text(timeText(c.IssuedAt));
  m["expires_at"] = text(timeText(c.ExpiresAt));
  m["scopes"] = textList(c.Scopes);
  m["canonical"] = text(canonical);
  m["domain"] = text(store::kWalletAuthDomain);
  m["authorization_mode"] = text(service::kWalletAuthMode);
  m["secret_boundary"] = text(kChallengeBoundary);
  // Must stay after the last use of c, since the challenge is moved into the service here.
  f.svc().storeWalletAuthChallenge(challengeID, std::move(c), now);
  return mapAnswer(200, std::move(m));
}

// Turns an answered challenge into a token. The checks run from cheap to costly: body, challenge,
// ownership, hex form, then the stored key and the MAC. A body that cannot be read and one that
// does not decode get the same "bad json" answer.
http::Response handleWalletAuthAuthorize(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  auto body = readRequestBodyWindow(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = decodeAuthorize(*body);
  if (!req) return errorAnswer(400, "bad json");

  const std::string challengeID = trimmed(req->ChallengeID);
  const store::Time now = f.svc().clock().Now();
  const std::optional<walletAuthChallenge> ch = f.svc().findWalletAuthChallenge(challengeID, now);
  if (!ch) return errorAnswer(400, kChallengeGone);
  // The challenge is bound to the merchant and wallet it was issued for, so an id obtained by one
  // merchant cannot be answered by another. The address is compared without regard to letter case,
  // as when the challenge was made.
  if (ch->MerchantID != who->merchant.ID || ch->WalletID != trimmed(req->WalletID) ||
      !EqualFoldASCII(TrimSpace(ch->Address), TrimSpace(req->Address)))
    return errorAnswer(400, "wallet auth challenge mismatch");

  // From here on only the normalized texts are used, both in the comparisons with the stored key
  // and as the public value recorded in the token.
  const std::string pub = normalizeWalletAuthHex(req->WalletAuthPub);
  const std::string verifier = normalizeWalletAuthHex(req->WalletAuthVerifier);
  const std::string signature = normalizeWalletAuthHex(req->Signature);
  if (!isWalletAuthHex(pub) || !isWalletAuthHex(verifier) || !isWalletAuthHex(signature))
    return errorAnswer(400, service::ErrWalletAuthHex.text);

  // The MAC is keyed with the verifier stored at the wallet's registration: a verifier that only
  // the request carries proves nothing, since whoever sends it can compute the MAC with it too.
  auto key = f.svc().Store().GetWalletAuthKey(ch->WalletID);
  // This is a failed store lookup, a server error. A lookup that works but finds no key passes on
  // and ends in the 401 below.
  if (!key) return errorAnswer(500, key.error().message());
  // Rebuilt wholly from the stored challenge and its looked-up id, so nothing else in the request
  // can alter what the signature must cover.
  const std::string canonical =
      walletAuthCanonical(ch->MerchantID, ch->WalletID, ch->Address, challengeID, ch->Nonce, ch->ExpiresAt, ch->Scopes);
  // Stays false when the wallet has no registered key or the key belongs to another merchant; both
  // cases get the same 401 as a wrong signature.
  bool good = false;
  if (*key && (*key)->MerchantID == ch->MerchantID) {
    const std::string expected = walletAuthMAC((*key)->Verifier, canonical);
    // Every comparison runs, so the time taken does not tell which value differed.
    const bool sameVerifier = equal64(verifier, (*key)->Verifier);
    const bool samePub = equal64(pub, (*key)->Pub);
    const bool sameMAC = equal64(signature, expected);
    good = sameVerifier & samePub & sameMAC;
  }
  // A failed check keeps the challenge: it may be answered again until it expires.
  if (!good) return errorAnswer(401, kBadSignature);

  // Wallet, address and scopes are copied from the challenge and not from the request. The
  // lifetime counts from this moment, not from when the challenge was issued.
  walletAuthToken t;
  t.MerchantID = who->merchant.ID;
  t.WalletID = ch->WalletID;
  t.Address = ch->Address;
  t.WalletAuthPub = pub;
  t.ChallengeID = challengeID;
  t.IssuedAt = now;
  t.ExpiresAt = now + service::kWalletAuthTokenLifetime;
  t.Scopes = ch->Scopes;
  t.AuthorizationMode = std::string(service::kWalletAuthMode);
  const std::string tokenID = store::newID("wauth");

  // The answer is filled before the token is moved into the service below, and it is sent only if
  // the service accepts the token; until then the new id is worth nothing.
  Map m;
  m["ok"] = flag(true);
  m["version"] = text(kAnswerVersion);
  m["wallet_auth_token"] = text(tokenID);
  m["wallet_id"] = text(t.WalletID);
  m["address"] = text(t.Address);
  m["wallet_auth_pub"] = text(t.WalletAuthPub);
  m["issued_at"] = text(timeText(t.IssuedAt));
  m["expires_at"] = text(timeText(t.ExpiresAt));
  m["scopes"] = textList(t.Scopes);
  m["authorization_mode"] = text(t.AuthorizationMode);
  m["secret_boundary"] = text(kTokenBoundary);
  // Of two answers racing for one challenge only the first to get here issues a token.
  if (!f.svc().issueWalletAuthToken(tokenID, std::move(t), now)) return errorAnswer(400, kChallengeGone);
  return mapAnswer(200, std::move(m));
}

// Reports what a token covers and until when. The lookup takes the caller's merchant id along with
// the token, and a lookup that yields nothing is answered with one 401 text whatever the cause.
http::Response handleWalletAuthStatus(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  const std::string token = trimmed(r.QueryValue("token"));
  if (token.empty()) return errorAnswer(400, "token required");
  auto t = f.svc().validWalletAuthToken(who->merchant.ID, token, f.svc().clock().Now());
  if (!t) return errorAnswer(401, "wallet auth token invalid or expired");
  Map m;
  m["ok"] = flag(true);
  m["wallet_id"] = text(t->WalletID);
  m["address"] = text(t->Address);
  m["expires_at"] = text(timeText(t->ExpiresAt));
  m["scopes"] = textList(t->Scopes);
  m["authorization_mode"] = text(t->AuthorizationMode);
  return mapAnswer(200, std::move(m));
}

// Looks up one transaction on the node for anyone who asks, hence the call context for public
// requests. A node call that fails gives 502 with state "unknown", while a transaction the node
// answers for but does not show as visible gives 200 with a note, so a poller can tell the two
// apart.
http::Response handleWalletLiteTxStatusR1C22H5(Front& f, http::Request& r) {
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  // Lower-cased so that the answer names the transaction in one spelling however it was typed.
  const std::string txid = ToLowerASCII(TrimSpace(r.QueryValue("txid")));
  if (txid.size() != 64) return errorAnswer(400, "txid must be 64 hex chars");
  // The length is already right here, so this catches 64 characters that are not all hex digits.
  auto id = rpcclient::ParseHex32(txid);
  if (!id) return errorAnswer(400, "invalid txid hex");

  rpcclient::TxStatus st;
  if (Status s = f.svc().rpc().GetTxStatus(f.publicNodeCallContext(r), *id, st); !s) {
    Map m;
    m["ok"] = flag(false);
    m["txid"] = text(txid);
    m["error"] = text(s.error().message());
    m["state"] = text("unknown");
    m["location"] = text("rpc_error");
    m["marker"] = text(kTxStatusMarker);
    m["r1c22h5_public_tx_status_lookup_marker"] = text(kTxStatusMarker);
    m["r1c22r1c_receiver_decryptability_guard_marker"] = text(service::kCurrentReleaseID);
    m["r1c22r1c_observed_incoming_not_spendable_marker"] = text(service::kCurrentReleaseID);
    return mapAnswer(502, std::move(m));
  }

  PublicValue fields = PublicValue::FromJSON(service::txStatusToMap(st));
  // The node's fields go in first, so the members set below win where a name occurs in both. The
  // map is moved out, and fields is not used again.
  Map m = std::move(fields.map);
  m["ok"] = flag(true);
  m["query_txid"] = text(txid);
  m["privacy_status_only"] = flag(true);
  m["marker"] = text(kTxStatusMarker);
  m["r1c22h5_public_tx_status_lookup_marker"] = text(kTxStatusMarker);
  m["r1c22h5_pending_tx_records_lookup_marker"] = text("KWO_R1C22H5_PENDING_TX_RECORDS_LOOKUP=1");
  m["r1cq_dashboard_live_balance_records_marker"] = text("KWO_CURRENT_RELEASE_DASHBOARD_LIVE_BALANCE_RECORDS_R1CQ=1");
  m["r1cs_dashboard_aggregate_local_balance_marker"] =
      text("KWO_CURRENT_RELEASE_DASHBOARD_AGGREGATE_LOCAL_BALANCE_R1CS=1");
  m["r1ct_wallet_lite_balance_bridge_marker"] = text("KWO_CURRENT_RELEASE_WALLET_LITE_BALANCE_BRIDGE_R1CT=1");
  m["r1cu_wallet_lite_nonblocking_chain_status_marker"] =
      text("KWO_CURRENT_RELEASE_WALLET_LITE_NONBLOCKING_CHAIN_STATUS_R1CU=1");
  m["r1z2_companion_downloads_alignment_marker"] = text("KWO_CURRENT_RELEASE_COMPANION_DOWNLOADS_ALIGNMENT_R1Z2=1");
  const std::string location = trimmed(st.Location), state = trimmed(st.State);
  // Either the location or the state is enough: a state of "confirmed" counts even with an empty
  // location. The texts are compared exactly after trimming, so a new location name from the node
  // stays not visible until it is added here, unless the state already qualifies.
  const bool visible = location == "mempool_v21" || location == "chain" || location == "chain_xolunnative" ||
                       state == "accepted" || state == "confirmed";
  m["visible_in_records_query"] = flag(visible);
  if (!visible) m["note"] = text(kTxNotVisibleNote);
  return mapAnswer(200, std::move(m));
}

}  // namespace kwo::product::web

// Store methods of the merchant's account records: merchants, API keys and their lookup, wallet
// records, payment intents, submit acknowledgements, webhook endpoints and the event log.
#include <utility>

#include "base/strings.h"
#include "product/store/api_key_rules.h"
#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {
namespace {

// Steps the statement once. No row gives an empty optional and is not an error; a failed step
// returns as a failure. Rows after the first are not looked at, which suits lookups by id. T
// cannot be deduced from the arguments, so callers name it.
template <class T, class F>
Result<std::optional<T>> readOne(sqlite::Statement& st, F read) {
  if (!KWO_TRY(st.Step())) return std::optional<T>();
  return std::optional<T>(read(st));
}

// Collects the rows in the statement's own order; no rows give an empty vector. A step that fails
// midway drops what was gathered and returns the failure, so a caller cannot take a cut-off list
// for a complete one.
template <class T, class F>
Result<std::vector<T>> readAll(sqlite::Statement& st, F read) {
  std::vector<T> out;
  while (KWO_TRY(st.Step())) out.push_back(read(st));
  return out;
}

// The order of the names is a contract: readMerchant takes them by position and CreateMerchant
// binds ?1 to ?5 in the same order. A column added here has to be added in both.
#define KWO_MERCHANT_COLUMNS "id, name, state, created_at, updated_at"

// i is the position of the first merchant column, so the reader also works on a join where other
// columns come first, as in AuthenticateAPIKey.
Merchant readMerchant(const sqlite::Statement& st, int i = 0) {
  Merchant m;
  // Each i++ stands in a statement of its own, which fixes the order of the reads; as arguments of
  // one call they could be evaluated in any order.
  m.ID = st.ColumnText(i++);
  m.Name = st.ColumnText(i++);
  m.State = st.ColumnText(i++);
  m.CreatedAt = fromUnix(st.ColumnInt(i++));
  m.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return m;
}

// Nine names, read by position in readWallet and bound as ?1 to ?9 in CreateWallet; the three have
// to change together.
#define KWO_WALLET_COLUMNS "id, merchant_id, label, wallet_dir, address, kind, state, created_at, updated_at"

WalletRecord readWallet(const sqlite::Statement& st) {
  WalletRecord w;
  int i = 0;
  w.ID = st.ColumnText(i++);
  w.MerchantID = st.ColumnText(i++);
  w.Label = st.ColumnText(i++);
  w.WalletDir = st.ColumnText(i++);
  w.Address = st.ColumnText(i++);
  w.Kind = st.ColumnText(i++);
  w.State = st.ColumnText(i++);
  w.CreatedAt = fromUnix(st.ColumnInt(i++));
  w.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return w;
}

// Fourteen names, which readIntent takes as columns 0 to 13. The text is joined from two literals,
// so the first has to end in a comma and a space.
#define KWO_INTENT_COLUMNS                                                                                  \
  "id, merchant_id, wallet_id, address, amount, currency, order_ref, metadata_json, state, credited_amount, " \
  "expires_at, created_at, updated_at, confirmed_at"

PaymentIntent readIntent(const sqlite::Statement& st) {
  PaymentIntent p;
  int i = 0;
  p.ID = st.ColumnText(i++);
  p.MerchantID = st.ColumnText(i++);
  p.WalletID = st.ColumnText(i++);
  p.Address = st.ColumnText(i++);
  // Amounts are unsigned, while SQLite integers are signed 64-bit, so they go through the U64
  // accessors here and through BindU64 in UpdatePaymentIntentState.
  p.Amount = st.ColumnU64(i++);
  p.Currency = st.ColumnText(i++);
  p.OrderRef = st.ColumnText(i++);
  p.MetadataJSON = st.ColumnText(i++);
  p.State = st.ColumnText(i++);
  p.CreditedAmount = st.ColumnU64(i++);
  p.ExpiresAt = fromUnix(st.ColumnInt(i++));
  p.CreatedAt = fromUnix(st.ColumnInt(i++));
  p.UpdatedAt = fromUnix(st.ColumnInt(i++));
  p.ConfirmedAt = fromUnix(st.ColumnInt(i++));
  return p;
}

// Eight names in the order that readWebhook reads and CreateWebhookEndpoint binds.
#define KWO_WEBHOOK_COLUMNS "id, merchant_id, url, secret, event_filter, state, created_at, updated_at"

WebhookEndpoint readWebhook(const sqlite::Statement& st) {
  WebhookEndpoint w;
  int i = 0;
  w.ID = st.ColumnText(i++);
  w.MerchantID = st.ColumnText(i++);
  w.URL = st.ColumnText(i++);
  w.Secret = st.ColumnText(i++);  // as stored; the caller opens it
  w.EventFilter = st.ColumnText(i++);
  w.State = st.ColumnText(i++);
  w.CreatedAt = fromUnix(st.ColumnInt(i++));
  w.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return w;
}

// Nine names, columns 0 to 8. ListEventsAfterSeq selects rowid right behind them and reads it as
// column 9, so a name added here moves that index too.
#define KWO_EVENT_COLUMNS "id, merchant_id, type, object_type, object_id, payload_json, state, created_at, updated_at"

Event readEvent(const sqlite::Statement& st) {
  Event e;
  int i = 0;
  e.ID = st.ColumnText(i++);
  e.MerchantID = st.ColumnText(i++);
  e.Type = st.ColumnText(i++);
  e.ObjectType = st.ColumnText(i++);
  e.ObjectID = st.ColumnText(i++);
  e.PayloadJSON = st.ColumnText(i++);
  e.State = st.ColumnText(i++);
  e.CreatedAt = fromUnix(st.ColumnInt(i++));
  e.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return e;
}

}  // namespace

// ---- Merchants and API keys ----

Status Store::CreateMerchant(const Merchant& m) {
  // The id, state and both times are stored as the caller filled them; nothing is defaulted or
  // stamped from the clock here.
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("INSERT INTO merchants(" KWO_MERCHANT_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5)"));
  st.Bind(1, m.ID);
  st.Bind(2, m.Name);
  st.Bind(3, m.State);
  st.Bind(4, toUnix(m.CreatedAt));
  st.Bind(5, toUnix(m.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

Result<std::optional<Merchant>> Store::GetMerchant(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_MERCHANT_COLUMNS " FROM merchants WHERE id = ?1"));
  st.Bind(1, id);
  // The lambda is needed because a function pointer does not carry the default i = 0, so readOne
  // could not call readMerchant with the statement alone.
  return readOne<Merchant>(st, [](const sqlite::Statement& s) { return readMerchant(s); });
}

Result<std::vector<Merchant>> Store::ListMerchants() {
  ConnRef c = conn();
  // Newest first; merchants with an equal created_at come in no fixed order among themselves.
  sqlite::Statement st =
      KWO_TRY(c->Cached("SELECT " KWO_MERCHANT_COLUMNS " FROM merchants ORDER BY created_at DESC"));
  return readAll<Merchant>(st, [](const sqlite::Statement& s) { return readMerchant(s); });
}

// Writes the hash of k.Plaintext and not the text, so Plaintext has to be filled when this is
// called; AuthenticateAPIKey later finds the row by hashing the client's key with the same
// function. The key starts as 'active', the state that lookup demands, and last_used_at starts at
// 0 whatever k.LastUsedAt says.
Status Store::CreateAPIKey(const APIKey& k) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "INSERT INTO api_keys(id, merchant_id, label, prefix, hash, state, created_at, updated_at, last_used_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, 'active', ?6, ?7, 0)"));
  st.Bind(1, k.ID);
  st.Bind(2, k.MerchantID);
  st.Bind(3, k.Label);
  st.Bind(4, k.Prefix);
  st.Bind(5, hashAPIKey(k.Plaintext));
  st.Bind(6, toUnix(k.CreatedAt));
  st.Bind(7, toUnix(k.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

// Looks up the key's digest among the active keys and joins the merchant, so one query tells both
// which key it is and whose. An empty optional means that no active key matched, while a failure
// means that the database could not answer. The merchant's state takes no part in the match and
// comes back for the caller to judge.
Result<std::optional<AuthenticatedAPIKey>> Store::AuthenticateAPIKey(std::string_view plaintext) {
  // A blank key is turned away before any hashing or database work. The trimmed text serves this
  // test alone: hashAPIKey gets the key as it was given.
  if (TrimSpace(plaintext).empty()) return std::optional<AuthenticatedAPIKey>();
  const std::string digest = hashAPIKey(plaintext);
  ConnRef c = conn();
  std::optional<AuthenticatedAPIKey> out;
  {
    // The block lets go of the SELECT, which is stepped once and not run to its end, before the
    // stamp is written on the same connection.
    sqlite::Statement st = KWO_TRY(c->Cached(
        "SELECT k.id, k.merchant_id, k.label, k.prefix, k.created_at, k.updated_at, k.last_used_at, "
        "m.id, m.name, m.state, m.created_at, m.updated_at "
        "FROM api_keys k JOIN merchants m ON m.id = k.merchant_id "
        "WHERE k.hash = ?1 AND k.state = 'active' LIMIT 1"));
    st.Bind(1, digest);
    if (!KWO_TRY(st.Step())) return out;
    AuthenticatedAPIKey a;
    // This reads from the start of the row, so the seven k columns have to stay first in the
    // SELECT.
    a.key = apiKeyFromColumns(st);
    // The key's columns are 0 to 6, so the merchant's run from 7 (id) to 11 (updated_at).
    a.merchant = readMerchant(st, 7);
    out = std::move(a);
  }
  // The stamp, when due, is bookkeeping: a request is not refused because it could not be written.
  const int64_t now = clock().UnixSeconds();
  // The result keeps the LastUsedAt that was read, so the caller sees the previous recorded use
  // and not this one.
  if (apiKeyStampDue(out->key.LastUsedAt, now)) (void)writeAPIKeyStamp(*c, out->key.ID, now);
  return out;
}

// ---- Wallet records ----

Status Store::CreateWallet(const WalletRecord& w) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("INSERT INTO wallets(" KWO_WALLET_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  st.Bind(1, w.ID);
  st.Bind(2, w.MerchantID);
  st.Bind(3, w.Label);
  st.Bind(4, w.WalletDir);
  st.Bind(5, w.Address);
  st.Bind(6, w.Kind);
  st.Bind(7, w.State);
  st.Bind(8, toUnix(w.CreatedAt));
  st.Bind(9, toUnix(w.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

// Finds the wallet in any state, a deleted one too, and whoever owns it; a caller acting for one
// merchant has to compare MerchantID itself.
Result<std::optional<WalletRecord>> Store::GetWallet(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_WALLET_COLUMNS " FROM wallets WHERE id = ?1"));
  st.Bind(1, id);
  return readOne<WalletRecord>(st, readWallet);
}

Result<std::vector<WalletRecord>> Store::ListWallets(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_WALLET_COLUMNS
                                           " FROM wallets WHERE merchant_id = ?1 AND state <> 'deleted' "
                                           "ORDER BY created_at DESC"));
  st.Bind(1, merchantID);
  return readAll<WalletRecord>(st, readWallet);
}

// Searches across all merchants, and several records may share an address, hence a list. The
// argument is trimmed but CreateWallet stores the address as given, so it has to be stored without
// surrounding spaces to be found here.
Result<std::vector<WalletRecord>> Store::ListWalletsByAddress(std::string_view address) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_WALLET_COLUMNS
                                           " FROM wallets WHERE address = ?1 AND state <> 'deleted' "
                                           "ORDER BY created_at DESC"));
  st.Bind(1, TrimSpace(address));
  return readAll<WalletRecord>(st, readWallet);
}

// Marks the row 'deleted' instead of removing it: both wallet lists then leave it out, while
// GetWallet still finds it. The merchant is part of the match, so a wallet id alone is not enough
// to delete another merchant's wallet.
Status Store::DeleteWallet(std::string_view merchantID, std::string_view walletID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE wallets SET state = 'deleted', updated_at = ?1 "
                "WHERE merchant_id = ?2 AND id = ?3 AND state <> 'deleted'"));
  st.Bind(1, clock().UnixSeconds());
  st.Bind(2, merchantID);
  st.Bind(3, walletID);
  // An unknown id, another merchant's wallet and a second delete each change 0 rows, so the caller
  // gets the same answer for all three.
  if (KWO_TRY(st.Run()) == 0) return Fail(ErrNotFound);
  return {};
}

// ---- Payment intents ----

Result<std::optional<PaymentIntent>> Store::GetPaymentIntent(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_INTENT_COLUMNS " FROM payment_intents WHERE id = ?1"));
  st.Bind(1, id);
  return readOne<PaymentIntent>(st, readIntent);
}

// Returns the merchant's intents in every state and without a limit, newest first.
Result<std::vector<PaymentIntent>> Store::ListPaymentIntents(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_INTENT_COLUMNS
                                           " FROM payment_intents WHERE merchant_id = ?1 ORDER BY created_at DESC"));
  st.Bind(1, merchantID);
  return readAll<PaymentIntent>(st, readIntent);
}

// Overwrites state, credited amount and confirmation time together, so a caller that changes just
// one passes the current values of the others. The credited amount is the new total and not an
// addition: with 70 credited and 30 more arriving, the caller passes 100. The previous state is
// not compared, and an id that matches no row is not reported.
Status Store::UpdatePaymentIntentState(std::string_view id, std::string_view state, uint64_t credited,
                                       Time confirmedAt) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE payment_intents SET state = ?1, credited_amount = ?2, confirmed_at = ?3, updated_at = ?4 "
                "WHERE id = ?5"));
  st.Bind(1, state);
  st.BindU64(2, credited);
  st.Bind(3, toUnix(confirmedAt));
  st.Bind(4, clock().UnixSeconds());
  st.Bind(5, id);
  KWO_TRY(st.Run());
  return {};
}

// ---- Submit acknowledgements ----

Status Store::RecordClientTransferSubmitACK(const ClientTransferSubmitACK& a) {
  // One clock reading serves both times: ?17 appears twice in the VALUES, so 18 columns take 17
  // bound values and a new row has equal created_at and updated_at.
  const int64_t now = clock().UnixSeconds();
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "INSERT INTO client_transfer_submit_acks(id, merchant_id, wallet_id, transfer_intent_id, "
      "transfer_intent_hash, idempotency_key, local_txid_preview, local_wtxid_preview, submit_http_status, "
      "submit_state, node_rpc_result_json, node_rpc_accepted, accepted_txid, accepted_wtxid, raw_tx_bytes, "
      "error_text, created_at, updated_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17)"));
  // The id is made here for each call, and the INSERT has no conflict clause, so a later
  // acknowledgement does not overwrite an earlier one.
  st.Bind(1, newID("txack"));
  // Text is trimmed on the way in, and ListClientTransferSubmitACKs trims its merchant and intent
  // the same way, so the exact comparisons in its SQL match.
  st.Bind(2, TrimSpace(a.merchantID));
  st.Bind(3, TrimSpace(a.walletID));
  st.Bind(4, TrimSpace(a.intentID));
  st.Bind(5, TrimSpace(a.intentHash));
  st.Bind(6, TrimSpace(a.idempotencyKey));
  st.Bind(7, TrimSpace(a.localTxIDPreview));
  st.Bind(8, TrimSpace(a.localWTxIDPreview));
  st.Bind(9, a.submitHTTPStatus);
  st.Bind(10, TrimSpace(a.submitState));
  st.Bind(11, TrimSpace(a.nodeRPCResultJSON));
  st.Bind(12, a.nodeRPCAccepted);
  st.Bind(13, TrimSpace(a.acceptedTxID));
  st.Bind(14, TrimSpace(a.acceptedWTxID));
  st.Bind(15, a.rawTxBytes);
  st.Bind(16, TrimSpace(a.errorText));
  st.Bind(17, now);
  KWO_TRY(st.Run());
  return {};
}

Result<std::vector<std::map<std::string, json::Value>>> Store::ListClientTransferSubmitACKs(
    std::string_view merchantID, std::string_view intentID, int64_t limit) {
  // A limit out of range falls back to 20 and not to the nearest bound: 100 stays 100, but 0 and
  // 101 both become 20.
  if (limit < 1 || limit > 100) limit = 20;
  // Trimmed before it is bound, since text made of spaces alone has to become '' to switch the
  // intent filter off.
  const std::string_view intent = TrimSpace(intentID);
  ConnRef c = conn();
  // One statement for both filters: a blank intent (?2 = '') matches every intent.
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT id, merchant_id, wallet_id, transfer_intent_id, transfer_intent_hash, idempotency_key, "
      "local_txid_preview, local_wtxid_preview, submit_http_status, submit_state, node_rpc_accepted, "
      "accepted_txid, accepted_wtxid, raw_tx_bytes, error_text, created_at, updated_at, node_rpc_result_json "
      "FROM client_transfer_submit_acks WHERE merchant_id = ?1 AND (?2 = '' OR transfer_intent_id = ?2) "
      "ORDER BY created_at DESC LIMIT ?3"));
  st.Bind(1, TrimSpace(merchantID));
  st.Bind(2, intent);
  st.Bind(3, limit);
  std::vector<std::map<std::string, json::Value>> out;
  while (KWO_TRY(st.Step())) {
    std::map<std::string, json::Value> m;
    // Walks the SELECT list by position: the loop below takes columns 0 to 7, submit_http_status
    // is 8, and node_rpc_result_json, selected last, is 17. A column added to the SELECT needs its
    // read at the same place here.
    int i = 0;
    for (const char* k : {"id", "merchant_id", "wallet_id", "transfer_intent_id", "transfer_intent_hash",
                          "idempotency_key", "local_txid_preview", "local_wtxid_preview"}) {
      m[k] = st.ColumnText(i++);
    }
    m["submit_http_status"] = st.ColumnInt(i++);
    m["submit_state"] = st.ColumnText(i++);
    // The flag is kept as an integer, and only 1 reads back as true.
    m["node_rpc_accepted"] = st.ColumnInt(i++) == 1;
    m["accepted_txid"] = st.ColumnText(i++);
    m["accepted_wtxid"] = st.ColumnText(i++);
    m["raw_tx_bytes"] = st.ColumnInt(i++);
    // The column is error_text, but the answer's key is "error".
    m["error"] = st.ColumnText(i++);
    m["created_at"] = TimeText(fromUnix(st.ColumnInt(i++)));
    m["updated_at"] = TimeText(fromUnix(st.ColumnInt(i++)));
    std::string node = st.ColumnText(i++);
    // This is the one key that may be missing: a blank result leaves it out. Otherwise the text
    // goes in unparsed, as a string.
    if (!TrimSpace(node).empty()) m["node_rpc_result_json"] = std::move(node);
    out.push_back(std::move(m));
  }
  return out;
}

// ---- Webhook endpoints ----

Status Store::CreateWebhookEndpoint(const WebhookEndpoint& w) {
  // Works on a copy because w is const and its clear secret still belongs to the caller. With a
  // data encryption key the copy is sealed, without one it is stored as given. Sealing comes
  // before the INSERT, so a failure there leaves no endpoint row behind.
  std::string secret = w.Secret;
  if (hasDataEncryptionKey()) secret = KWO_TRY(sealTwoFASecret(w.Secret));
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("INSERT INTO webhook_endpoints(" KWO_WEBHOOK_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  st.Bind(1, w.ID);
  st.Bind(2, w.MerchantID);
  st.Bind(3, w.URL);
  st.Bind(4, secret);
  st.Bind(5, w.EventFilter);
  st.Bind(6, w.State);
  st.Bind(7, toUnix(w.CreatedAt));
  st.Bind(8, toUnix(w.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

Result<std::vector<WebhookEndpoint>> Store::ListWebhookEndpoints(std::string_view merchantID) {
  std::vector<WebhookEndpoint> out;
  {
    // The block releases the statement and the connection reference before the secrets are opened,
    // so that work does not hold them.
    ConnRef c = conn();
    sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_WEBHOOK_COLUMNS
                                             " FROM webhook_endpoints WHERE merchant_id = ?1 AND state = 'active' "
                                             "ORDER BY created_at DESC"));
    st.Bind(1, merchantID);
    out = KWO_TRY(readAll<WebhookEndpoint>(st, readWebhook));
  }
  // A single secret that cannot be opened fails the whole list, so no endpoint is returned with
  // its secret still in stored form.
  for (auto& w : out) w.Secret = KWO_TRY(openTwoFASecret(w.Secret));
  return out;
}

// Finds the endpoint in any state and for any merchant, unlike ListWebhookEndpoints, which gives
// one merchant's active ones.
Result<std::optional<WebhookEndpoint>> Store::GetWebhookEndpoint(std::string_view id) {
  std::optional<WebhookEndpoint> out;
  {
    ConnRef c = conn();
    sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_WEBHOOK_COLUMNS " FROM webhook_endpoints WHERE id = ?1"));
    st.Bind(1, id);
    out = KWO_TRY(readOne<WebhookEndpoint>(st, readWebhook));
  }
  // An unknown id leaves out empty, and there is no secret to open; the empty optional is then the
  // answer.
  if (out) out->Secret = KWO_TRY(openTwoFASecret(out->Secret));
  return out;
}

// ---- Events ----

Status Store::CreateEvent(const Event& e) {
  // The event's sequence is not bound: SQLite assigns the rowid on insert, and ListEventsAfterSeq
  // reads it from there.
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("INSERT INTO events(" KWO_EVENT_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  st.Bind(1, e.ID);
  st.Bind(2, e.MerchantID);
  st.Bind(3, e.Type);
  st.Bind(4, e.ObjectType);
  st.Bind(5, e.ObjectID);
  st.Bind(6, e.PayloadJSON);
  st.Bind(7, e.State);
  st.Bind(8, toUnix(e.CreatedAt));
  st.Bind(9, toUnix(e.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

// Newest first. A limit of 0 or less returns all of the merchant's events, whereas in the two
// paging readers below it means 100.
Result<std::vector<Event>> Store::ListEvents(std::string_view merchantID, int64_t limit) {
  ConnRef c = conn();
  // LIMIT -1 is no limit.
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT " KWO_EVENT_COLUMNS " FROM events WHERE merchant_id = ?1 ORDER BY created_at DESC LIMIT ?2"));
  st.Bind(1, merchantID);
  st.Bind(2, limit > 0 ? limit : int64_t{-1});
  return readAll<Event>(st, readEvent);
}

// Pages forward, oldest first, with the pair of created_at and id as the cursor; the caller passes
// both from the last event it received. The id separates events of the same second: after (100,
// 'b'), the event (100, 'c') follows and then (101, 'a'), while (100, 'a') counts as already seen.
Result<std::vector<Event>> Store::ListEventsSince(std::string_view merchantID, Time since, std::string_view afterID,
                                                  int64_t limit) {
  if (limit <= 0) limit = 100;
  ConnRef c = conn();
  // The sort has to follow the same pair as the comparison; in another order, LIMIT could cut off
  // rows that the next cursor would then pass over.
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT " KWO_EVENT_COLUMNS " FROM events WHERE merchant_id = ?1 "
      "AND (created_at > ?2 OR (created_at = ?2 AND id > ?3)) ORDER BY created_at ASC, id ASC LIMIT ?4"));
  st.Bind(1, merchantID);
  st.Bind(2, toUnix(since));
  st.Bind(3, afterID);
  st.Bind(4, limit);
  return readAll<Event>(st, readEvent);
}

// Pages by rowid, with the last Seq received as the cursor. Rowids are shared by all merchants, so
// gaps are normal: with afterSeq 41, limit 2 and this merchant's rows at 42, 45 and 46, the call
// returns 42 and 45, and the next one passes 45.
Result<std::vector<SequencedEvent>> Store::ListEventsAfterSeq(std::string_view merchantID, int64_t afterSeq,
                                                              int64_t limit) {
  if (limit <= 0) limit = 100;
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_EVENT_COLUMNS
                                           ", rowid FROM events WHERE merchant_id = ?1 AND rowid > ?2 "
                                           "ORDER BY rowid ASC LIMIT ?3"));
  st.Bind(1, merchantID);
  st.Bind(2, afterSeq);
  st.Bind(3, limit);
  return readAll<SequencedEvent>(st, [](const sqlite::Statement& s) {
    // The braces fill Seq and then Ev, in the order the struct declares them; readEvent still
    // starts at column 0 because rowid was put behind the event's columns.
    return SequencedEvent{s.ColumnInt(9), readEvent(s)};
  });
}

}  // namespace kwo::product::store

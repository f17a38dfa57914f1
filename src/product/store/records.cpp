/*
 * Turns the account records into JSON objects, one builder for each record type. Times pass
 * through TimeText and are written unconditionally, while optional text goes through
 * AppendUnlessEmpty. The builders only read the record and look nothing up, so what a client sees
 * is decided by what the caller left in it.
 */
#include "product/store/records.h"

#include "product/store/stored_json.h"

namespace kwo::product::store {
namespace {

// Empty text leaves the key out altogether, so a reader finds no member rather than an empty
// string. Only a length of zero counts: a single space is written.
void AppendUnlessEmpty(json::Value& o, std::string key, const std::string& v) {
  if (!v.empty()) AppendMember(o, std::move(key), v);
}

}  // namespace

json::Value MerchantJSON(const Merchant& m) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", m.ID);
  AppendMember(o, "name", m.Name);
  AppendMember(o, "state", m.State);
  AppendMember(o, "created_at", TimeText(m.CreatedAt));
  AppendMember(o, "updated_at", TimeText(m.UpdatedAt));
  return o;
}

json::Value APIKeyJSON(const APIKey& k) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", k.ID);
  AppendMember(o, "merchant_id", k.MerchantID);
  AppendMember(o, "label", k.Label);
  AppendMember(o, "prefix", k.Prefix);
  AppendMember(o, "created_at", TimeText(k.CreatedAt));
  AppendMember(o, "updated_at", TimeText(k.UpdatedAt));
  AppendMember(o, "last_used_at", TimeText(k.LastUsedAt));
  AppendMember(o, "revoked_at", TimeText(k.RevokedAt));
  // Written whenever the record holds the whole key, so the field has to be empty in any record
  // that is merely being shown.
  AppendUnlessEmpty(o, "plaintext", k.Plaintext);
  return o;
}

json::Value APIKeyPolicyJSON(const APIKeyPolicy& p) {
  json::Value o = json::Value::object();
  AppendMember(o, "api_key_id", p.APIKeyID);
  AppendUnlessEmpty(o, "scopes_csv", p.ScopesCSV);
  AppendUnlessEmpty(o, "allowed_ips_csv", p.AllowedIPsCSV);
  AppendMember(o, "last_rotated_at", TimeText(p.LastRotatedAt));
  return o;
}

json::Value WalletRecordJSON(const WalletRecord& w) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", w.ID);
  AppendMember(o, "merchant_id", w.MerchantID);
  AppendMember(o, "label", w.Label);
  AppendMember(o, "wallet_dir", w.WalletDir);
  AppendMember(o, "address", w.Address);
  AppendMember(o, "kind", w.Kind);
  // Can read "deleted" for a record from GetWallet, which does not filter on the state.
  AppendMember(o, "state", w.State);
  AppendMember(o, "created_at", TimeText(w.CreatedAt));
  AppendMember(o, "updated_at", TimeText(w.UpdatedAt));
  return o;
}

json::Value PaymentIntentJSON(const PaymentIntent& p) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", p.ID);
  AppendMember(o, "merchant_id", p.MerchantID);
  AppendMember(o, "wallet_id", p.WalletID);
  AppendMember(o, "address", p.Address);
  // Handed over as an unsigned 64-bit integer; a client that reads JSON numbers as doubles is
  // exact only up to 2^53.
  AppendMember(o, "amount", p.Amount);
  AppendMember(o, "currency", p.Currency);
  AppendMember(o, "order_ref", p.OrderRef);
  // The metadata goes in as text that holds JSON, not as a nested object, so a reader parses it a
  // second time.
  AppendUnlessEmpty(o, "metadata_json", p.MetadataJSON);
  AppendMember(o, "state", p.State);
  AppendMember(o, "credited_amount", p.CreditedAmount);
  AppendMember(o, "expires_at", TimeText(p.ExpiresAt));
  AppendMember(o, "created_at", TimeText(p.CreatedAt));
  AppendMember(o, "updated_at", TimeText(p.UpdatedAt));
  AppendMember(o, "confirmed_at", TimeText(p.ConfirmedAt));
  return o;
}

json::Value WebhookEndpointJSON(const WebhookEndpoint& w) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", w.ID);
  AppendMember(o, "merchant_id", w.MerchantID);
  AppendMember(o, "url", w.URL);
  // Records from the store's get and list methods carry the opened secret, so this is the clear
  // text.
  AppendUnlessEmpty(o, "secret", w.Secret);
  AppendUnlessEmpty(o, "event_filter", w.EventFilter);
  AppendMember(o, "state", w.State);
  AppendMember(o, "created_at", TimeText(w.CreatedAt));
  AppendMember(o, "updated_at", TimeText(w.UpdatedAt));
  return o;
}

}  // namespace kwo::product::store

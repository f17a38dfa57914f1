// The merchant's account records (merchants, API keys and their policies, wallet records, payment
// intents, webhook endpoints) and their JSON forms. Every time is written, the unset one too;
// the keys marked below are left out when empty.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "product/store/event.h"
#include "product/store/values.h"

namespace kwo::product::store {

struct Merchant {
  std::string ID;
  std::string Name;
  std::string State;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct APIKey {
  std::string ID;
  std::string MerchantID;
  std::string Label;
  std::string Prefix;  // the first 12 characters of the key
  Time CreatedAt{};
  Time UpdatedAt{};
  Time LastUsedAt{};
  Time RevokedAt{};  // never filled: the table keeps no revocation time
  // The whole key, only in the record that creates it; never stored, never read back.
  std::string Plaintext;  // "plaintext" omitted when empty
};

struct APIKeyPolicy {
  std::string APIKeyID;
  std::string ScopesCSV;      // "scopes_csv" omitted when empty
  std::string AllowedIPsCSV;  // "allowed_ips_csv" omitted when empty
  Time LastRotatedAt{};
};

struct WalletRecord {
  std::string ID;
  std::string MerchantID;
  std::string Label;
  std::string WalletDir;
  std::string Address;
  std::string Kind;
  std::string State;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct PaymentIntent {
  std::string ID;
  std::string MerchantID;
  std::string WalletID;
  std::string Address;
  uint64_t Amount = 0;
  std::string Currency;
  std::string OrderRef;
  std::string MetadataJSON;  // "metadata_json" omitted when empty
  std::string State;
  uint64_t CreditedAmount = 0;
  Time ExpiresAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
  Time ConfirmedAt{};
};

struct WebhookEndpoint {
  std::string ID;
  std::string MerchantID;
  std::string URL;
  std::string Secret;       // "secret" omitted when empty; in clear in memory, sealed at rest
  std::string EventFilter;  // "event_filter" omitted when empty
  std::string State;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// An event with its position in the log: the table's rowid, which only grows, so a reader that
// continues after the last sequence it saw misses nothing written later.
struct SequencedEvent {
  int64_t Seq = 0;
  Event Ev;
};

json::Value MerchantJSON(const Merchant& m);
json::Value APIKeyJSON(const APIKey& k);
json::Value APIKeyPolicyJSON(const APIKeyPolicy& p);
json::Value WalletRecordJSON(const WalletRecord& w);
json::Value PaymentIntentJSON(const PaymentIntent& p);
json::Value WebhookEndpointJSON(const WebhookEndpoint& w);

}  // namespace kwo::product::store

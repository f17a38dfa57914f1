/*
 * Maps loose state words onto canonical transfer states, decides which state changes are allowed,
 * and renders a transfer as JSON. Both transition checks reduce their two words through
 * canonicalTransferState first and then look the pair up in constant tables, so aliases need no
 * transition rows of their own. The JSON side appends members one after another without a
 * duplicate check, which makes the order of the calls the order of the output. Apart from the
 * constant tables nothing is shared between calls.
 */
#include "product/store/transfer.h"

#include <array>
#include <map>
#include <utility>

#include "base/strings.h"
#include "product/store/stored_json.h"

namespace kwo::product::store {
namespace {

struct StateWord {
  std::string_view word;
  std::string_view state;
};

// Words are matched after trimming and lower-casing, so a row with an upper-case letter or outer
// space could never match. Several words may share one state.
constexpr std::array<StateWord, 16> kStateWords = {{
    {"", kTransferQueued},
    {"queued", kTransferQueued},
    {"building", kTransferQueued},
    {"preparing", kTransferPreparing},
    {"built", kTransferSending},
    {"sending", kTransferSending},
    {"mempool", kTransferPending},
    {"pending", kTransferPending},
    {"mempool_v21", kTransferPending},
    {"chain", kTransferConfirmed},
    {"confirmed", kTransferConfirmed},
    {"chain_xolunnative", kTransferConfirmed},
    {"failed", kTransferFailed},
    {"rejected", kTransferFailed},
    {"canceled", kTransferCanceled},
    {"cancelled", kTransferCanceled},
}};

struct Transition {
  std::string_view from;
  std::string_view to;
};

// The direct transitions, kept as data so that a guarded exception is one more row, not a branch.
// Final states ("confirmed", "failed", "canceled") have no row of their own.
constexpr std::array<Transition, 14> kAllowedTransferTransitions = {{
    {kTransferQueued, kTransferPreparing},
    {kTransferQueued, kTransferSending},
    {kTransferQueued, kTransferFailed},
    {kTransferQueued, kTransferCanceled},
    {kTransferPreparing, kTransferSending},
    {kTransferPreparing, kTransferPending},
    {kTransferPreparing, kTransferConfirmed},
    {kTransferPreparing, kTransferFailed},
    {kTransferPreparing, kTransferCanceled},
    {kTransferSending, kTransferPending},
    {kTransferSending, kTransferConfirmed},
    {kTransferSending, kTransferFailed},
    {kTransferPending, kTransferConfirmed},
    {kTransferPending, kTransferFailed},
}};

// Advances that walk the states between (queued -> sending -> pending [-> confirmed]).
constexpr std::array<Transition, 2> kMultiStepAdvances = {{
    {kTransferQueued, kTransferPending},
    {kTransferQueued, kTransferConfirmed},
}};

// Compares the words exactly as given, so callers pass canonical forms; an alias such as "built"
// would match no row.
template <size_t N>
bool listed(const std::array<Transition, N>& table, std::string_view from, std::string_view to) {
  for (const Transition& t : table) {
    if (t.from == from && t.to == to) return true;
  }
  return false;
}

void putText(json::Value& o, const char* key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  AppendMember(o, key, v);
}

void putCount(json::Value& o, const char* key, uint64_t v, bool omitEmpty) {
  if (omitEmpty && v == 0) return;
  AppendMember(o, key, v);
}

}  // namespace

// Collects pointers to the values in a map ordered by key, then copies each value into a new
// object, so {"b":1,"a":2} becomes {"a":2,"b":1}. The pointers refer into m, which must stay
// unchanged until the copying ends. The map holds each key once, as AppendMember requires. Only
// this level is reordered; nested values are copied as they stand.
json::Value sortedMap(const json::Value& m) {
  std::map<std::string, const json::Value*> sorted;
  for (auto it = m.begin(); it != m.end(); ++it) sorted.emplace(it.key(), &it.value());
  json::Value o = json::Value::object();
  for (const auto& [k, v] : sorted) AppendMember(o, k, *v);
  return o;
}

// For example, " Built " is trimmed and lower-cased to "built", which the table turns into
// "sending".
std::string canonicalTransferState(std::string_view state) {
  std::string word = ToLowerASCII(TrimSpace(state));
  for (const StateWord& w : kStateWords) {
    if (w.word == word) return std::string(w.state);
  }
  return word;
}

// No trimming, lower-casing or alias lookup happens here: "pending" is accepted, "Pending" and
// "mempool" are not.
bool isCanonicalTransferState(std::string_view state) {
  for (std::string_view s : {kTransferQueued, kTransferPreparing, kTransferSending, kTransferPending,
                             kTransferConfirmed, kTransferFailed, kTransferCanceled}) {
    if (s == state) return true;
  }
  return false;
}

bool validTransferTransition(std::string_view from, std::string_view to) {
  const std::string f = canonicalTransferState(from);
  const std::string t = canonicalTransferState(to);
  // Compared after mapping, so "chain" to "confirmed" counts as no change and passes. This test
  // also lets a final state repeat, since the table has no row starting from one.
  if (f == t) return true;
  return listed(kAllowedTransferTransitions, f, t);
}

// Queued to pending fails the direct check and passes through the second table; pending back to
// queued is in neither and is refused.
bool canAdvanceTransfer(std::string_view from, std::string_view to) {
  if (validTransferTransition(from, to)) return true;
  return listed(kMultiStepAdvances, canonicalTransferState(from), canonicalTransferState(to));
}

json::Value TransferJSON(const Transfer& t) {
  json::Value o = json::Value::object();
  // At most 30 members are appended below, so the reserved space spares the member list from
  // reallocating as it grows.
  static_cast<json::Value::object_t::Container&>(o.get_ref<json::Value::object_t&>()).reserve(32);
  AppendMember(o, "id", t.ID);
  AppendMember(o, "merchant_id", t.MerchantID);
  AppendMember(o, "wallet_id", t.WalletID);
  AppendMember(o, "to_address", t.ToAddress);
  AppendMember(o, "amount", t.Amount);
  AppendMember(o, "fee", t.Fee);
  AppendMember(o, "fee_mode", t.FeeMode);
  AppendMember(o, "fee_safety", t.FeeSafety);
  AppendMember(o, "max_auto_fee", t.MaxAutoFee);
  putText(o, "idempotency_key", t.IdempotencyKey, true);
  putText(o, "txid", t.TxID, true);
  putText(o, "wtxid", t.WTxID, true);
  putText(o, "memo", t.Memo, true);
  putCount(o, "vweight", t.VWeight, true);
  // Written as the record holds it, without mapping to a canonical state.
  AppendMember(o, "state", t.State);
  putText(o, "last_status", t.LastStatus, true);
  putText(o, "last_error", t.LastError, true);
  putText(o, "client_asserted_to_address", t.ClientAssertedToAddress, true);
  putCount(o, "client_asserted_amount", t.ClientAssertedAmount, true);
  AppendMember(o, "chain_verified_recipient_amount", t.ChainVerifiedRecipientAmount);
  putText(o, "transfer_intent_id", t.TransferIntentID, true);
  putText(o, "transfer_intent_hash", t.TransferIntentHash, true);
  putText(o, "privacy_tx_intent_binding", t.PrivacyTxIntentBinding, true);
  // The counter is signed, so it does not go through putCount, whose unsigned parameter would turn
  // -1 into a huge number.
  if (t.RebroadcastAttempts != 0) AppendMember(o, "rebroadcast_attempts", t.RebroadcastAttempts);
  AppendMember(o, "last_rebroadcast_at", TimeText(t.LastRebroadcastAt));
  putText(o, "rebroadcast_result", t.RebroadcastResult, true);
  if (t.MinerInclusionDiagnostics.is_object() && !t.MinerInclusionDiagnostics.empty()) {
    // A map: its keys sorted, as every JSON map this service writes.
    AppendMember(o, "miner_inclusion_diagnostics", sortedMap(t.MinerInclusionDiagnostics));
  }
  AppendMember(o, "created_at", TimeText(t.CreatedAt));
  AppendMember(o, "updated_at", TimeText(t.UpdatedAt));
  AppendMember(o, "confirmed_at", TimeText(t.ConfirmedAt));
  return o;
}

}  // namespace kwo::product::store

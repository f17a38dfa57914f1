// The wallet status report: balances, the sync position, recent sends and received memos.
#include <map>

#include "base/hex.h"
#include "base/strings.h"
#include "wallet/ringwallet.h"
#include "wallet/sync.h"
#include "wallet/txbuilder/coinselect.h"

namespace kwo::wallet {

namespace {

// Builds the wallet's status as one JSON object from its local store, without asking a node. The
// report opens the directory, reads balances, checkpoint, outputs and sends, derives its totals
// from those lists and closes the store on return. Two helpers turn a sent transaction and a
// received memo into objects for the lists inside the report. Only a directory that fails to open
// gives an error.
constexpr int64_t kRecentSent = 5;
// More outputs are read than memos are shown, because change and outputs without a memo are passed
// over. A memo older than these 20 outputs does not appear.
constexpr int64_t kRecentOutputs = 20;
constexpr size_t kRecentMemos = 5;

using Members = std::map<std::string, json::Value>;

json::Value sentRecord(const store::SentTransaction& s) {
  Members m;
  m["txid"] = HexEncode(s.TxID);
  m["state"] = s.State;
  m["amount"] = s.SentAmount;
  m["fee"] = s.Fee;
  m["memo"] = s.Memo;
  m["updated_at"] = s.UpdatedAt;
  m["last_status"] = s.LastStatus;
  m["last_error"] = s.LastError;
  m["idempotency_key"] = s.IdempotencyKey;
  return json::SortedObject(m);
}

json::Value memoRecord(const store::OwnedOutput& o) {
  Members m;
  m["txid"] = HexEncode(o.TxID);
  m["gidx"] = o.GIDX;
  m["height"] = o.Height;
  m["vout"] = o.Vout;
  m["amount"] = o.Amount;
  m["memo"] = o.Memo;
  return json::SortedObject(m);
}

}  // namespace

Result<json::Value> RingWalletStatus(const std::string& walletDir) {
  // Owns the store for the whole function, which keeps the plain pointer below valid.
  auto opened = KWO_TRY(OpenRingSQLite(walletDir));
  store::SQLiteStore* st = opened.Store.get();
  // Closes the store on whichever path the function leaves. It is declared after the opened
  // wallet, so it runs before the store is destroyed.
  struct Closer {
    store::SQLiteStore* s;
    ~Closer() { s->Close(); }
  } closer{st};

  // Every read below falls back to zero or empty: the report is shown even for a damaged database,
  // and a checkpoint that cannot be read shows the start of the chain.
  const uint64_t storeBalance = st->GetBalance().value_or(0);
  const store::SyncCheckpoint cp = st->GetCheckpoint().value_or(store::SyncCheckpoint{});
  const std::vector<store::OwnedOutput> spendable = st->ListSpendable().value_or(std::vector<store::OwnedOutput>{});
  const std::vector<store::SentTransaction> sent =
      st->ListSentTransactions(kRecentSent).value_or(std::vector<store::SentTransaction>{});
  const int64_t frozen = st->CountFrozen().value_or(0);
  const std::vector<store::OwnedOutput> recent =
      st->ListRecentOutputs(kRecentOutputs).value_or(std::vector<store::OwnedOutput>{});

  uint64_t proofBalance = 0;
  uint64_t proofCount = 0;
  for (const store::OwnedOutput& o : spendable) {
    // Outputs the proof filter refuses are left out of the balance and its count. Of amounts 5, 7
    // and 9 with 7 refused, the report gives a balance of 14 in 2 spendable outputs, while
    // "decrypted_outputs" still says 3.
    if (!txbuilder::xolunV3ProofSpendable(o)) continue;
    proofBalance += o.Amount;
    ++proofCount;
  }
  int64_t pending = 0;
  json::Value recentSent = json::Value::array();
  for (const store::SentTransaction& s : sent) {
    // Counted over the recent sends read above, so the number cannot exceed 5 however many are
    // open.
    if (s.State == "pending" || s.State == "accepted" || s.State == "built") ++pending;
    recentSent.push_back(sentRecord(s));
  }
  json::Value memos = json::Value::array();
  for (const store::OwnedOutput& o : recent) {
    // Stops at five memos, in the order the store returned the outputs.
    if (memos.size() >= kRecentMemos) break;
    // A memo of nothing but white space counts as none.
    if (o.IsChange || TrimSpace(o.Memo).empty()) continue;
    memos.push_back(memoRecord(o));
  }

  Members m;
  m["address"] = opened.Config.Address;
  m["db_path"] = opened.Config.DBPath;
  // Both balance keys carry the filtered sum; the two totals below carry the store's own balance,
  // which does not pass through the filter here.
  m["balance"] = proofBalance;
  m["transferable_balance"] = proofBalance;
  m["total_decrypted_balance"] = storeBalance;
  m["local_balance_total"] = storeBalance;
  m["spendable_outputs"] = proofCount;
  m["decrypted_outputs"] = spendable.size();
  // Fixed values, like the other archive and migration fields and the markers: they do not depend
  // on what the store holds.
  m["archived_or_noncanonical_balance"] = 0;
  m["archived_or_noncanonical_outputs"] = 0;
  m["archived_output_hygiene_marker"] = "KWO_ARCHIVED_OUTPUT_HYGIENE_CH=1";
  m["proof_spendable_filter"] = "kwoR1Cr1-clean-latest-canonical-only";
  m["v19_state_migration_spendable_importer_marker"] = "KWO_V19_STATE_MIGRATION_SPENDABLE_IMPORTER_CO=1";
  m["pre_v19_archive_balance_marker"] = "KWO_PRE_V19_ARCHIVE_BALANCE_CO=1";
  m["v19_migrated_wallet_marker"] = "KWO_V19_MIGRATED_WALLET_CO=1";
  m["pre_v19_direct_spend_disabled_marker"] = "KWO_PRE_V19_DIRECT_SPEND_DISABLED_CO=1";
  m["v19_archive_balance_import_action_marker"] = "KWO_V19_ARCHIVE_BALANCE_IMPORT_ACTION_CP=1";
  m["v19_imported_archive_spendable_marker"] = "KWO_V19_IMPORTED_ARCHIVE_SPENDABLE_CP=1";
  m["v19_same_mnemonic_migration_marker"] = "KWO_V19_SAME_MNEMONIC_MIGRATION_CP=1";
  m["v19_archive_import_enabled"] = false;
  m["pre_v19_archive_balance"] = 0;
  m["pre_v19_archive_outputs"] = 0;
  m["pre_v19_direct_spend_disabled"] = true;
  m["migration_required"] = false;
  m["v19_cutover_height"] = v19CutoverHeightCO();
  m["clean_latest_canonical_only_marker"] = "KWO_CLEAN_LATEST_CANONICAL_ONLY_R1=1";
  m["pre_v19_import_removed_marker"] = "KWO_PRE_V19_IMPORT_REMOVED_R1=1";
  m["archived_noncanonical_path_removed_marker"] = "KWO_ARCHIVED_NONCANONICAL_PATH_REMOVED_R1=1";
  m["v19_single_transfer_path_marker"] = "KWO_V19_SINGLE_TRANSFER_PATH_R1=1";
  // From the same checkpoint as the height below, so the two describe one sync position.
  m["checkpoint_gidx"] = cp.CumulativeOutputCount;
  m["checkpoint_height"] = cp.Height;
  m["pending_outgoing"] = pending;
  m["frozen_outputs"] = frozen;
  // The arrays are moved into the report and must not be used after this.
  m["recent_sent"] = std::move(recentSent);
  m["recent_received_memos"] = std::move(memos);
  return json::SortedObject(m);
}

}  // namespace kwo::wallet

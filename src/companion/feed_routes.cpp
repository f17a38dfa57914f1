// The stateless wallet routes: a new wallet, the address of a mnemonic, and the scan of a posted
// output feed. Keys derived from a posted mnemonic live only for the request and are wiped after.
#include <string>

#include "base/hex.h"
#include "base/strings.h"
#include "companion/answer.h"
#include "companion/client_config.h"
#include "companion/feed_scan.h"
#include "companion/read_json.h"
#include "companion/scan_request.h"
#include "companion/server.h"
#include "params/params.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

constexpr std::string_view kAddressClass = "xolun-v3-mlkem";

// The secrets of a derived wallet are wiped on every return path.
struct WipedConfig {
  // Holds a reference, so the config must outlive the guard: declare the guard after the config,
  // and it is destroyed first, while the strings still exist.
  explicit WipedConfig(wallet::RingWalletConfig& c) : c_(c) {}
  ~WipedConfig() {
    // Address is left alone, being the public part. The wipe covers each string's current size, so
    // do not clear or shorten one of them earlier, or its old bytes would be missed.
    for (std::string* s : {&c_.Mnemonic, &c_.MLKEMPriv, &c_.KWOPriv}) SecureWipe(s->data(), s->size());
  }
  wallet::RingWalletConfig& c_;
};

struct NetworkRequest {
  std::string network;
  void bindJSON(JSONFields& f) { f.Text("network", network); }
};

struct DeriveRequest {
  std::string network, mnemonic;
  void bindJSON(JSONFields& f) {
    f.Text("network", network);
    f.Text("mnemonic", mnemonic);
  }
  // Runs on the error returns as well as on success, so the handler needs no wipe of its own for
  // the posted words.
  ~DeriveRequest() { SecureWipe(mnemonic.data(), mnemonic.size()); }
};

// The members of an output that carry no key material; the spendable list sends them as they are
// and memoRecord builds on them.
json::Value outputDetail(const OwnedOutput& o) {
  json::Value v = json::Value::object();
  v["gidx"] = o.GIDX;
  v["height"] = o.Height;
  v["txid"] = HexEncode(o.TxID);
  v["vout"] = o.Vout;
  v["amount"] = o.Amount;
  v["is_change"] = o.IsChange;
  v["xolun_v3"] = o.XolunV3;
  return v;
}

// Secret fields are reported by length, not by content: an output that passes the openable test
// shows 2064 as its spend_secret_bytes. Keep it so when adding members, because the record goes
// out in the answer.
json::Value memoRecord(const OwnedOutput& o) {
  json::Value v = outputDetail(o);
  v["memo"] = o.Memo;
  v["raw_commitment_bytes"] = o.XolunRawCommitment.size();
  v["spend_secret_bytes"] = o.XolunSpendSecret.size();
  v["same_witness_seed_bytes"] = o.XolunSameWitnessSeed.size();
  v["masking_seed_bytes"] = o.XolunMaskingSeed.size();
  return v;
}

// Owned outputs by why they are (or are not) spendable; only for the archive accounting.
AnswerValue hygieneSummary(std::span<const OwnedOutput> owned, const clientBalanceSplit& split) {
  uint64_t notV3 = 0, other = 0;
  for (const OwnedOutput& o : owned) (o.XolunV3 ? other : notV3) += 1;
  // Spendable outputs are all v3 and so were counted in other, which keeps the subtraction from
  // going below zero as long as split was made from this same owned list. With five owned, one of
  // them not v3, and three spendable, other goes from 4 to 1, and 1 + 1 matches the two archived
  // outputs.
  other -= split.spendable.size();
  return AnswerValue::Of(AnswerValue::Map{
      {"proof_spendable", Number(split.spendable.size())},
      {"not_v3", Number(notV3)},
      {"v3_not_openable", Number(other)},
  });
}

}  // namespace

// A body that cannot be read answers 400, while a failed generation does not depend on the
// caller's secrets and answers 500. Of the three routes here this is the one whose answer contains
// the mnemonic, because the caller has no other copy of it.
http::Response clientScannerServer::handleCreateWallet(http::Request& req) {
  NetworkRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const params::ChainParams p = params::Active(r.network);
  auto cfg = wallet::GenerateRingWalletConfig(&p);
  if (!cfg) return writeClientErr(500, cfg.error().message());
  // Set up after the error check, because a failed result holds no config to refer to. The return
  // value is built before the guard's destructor runs, so the answer gets the words intact.
  WipedConfig wipe(*cfg);
  return writeClientJSON(
      200, AnswerValue::Of(AnswerValue::Map{
               {"ok", Bool(true)},
               {"address", Text(cfg->Address)},
               {"mnemonic", Text(cfg->Mnemonic)},
               {"address_class", Text(std::string(kAddressClass))},
               {"local_companion", Bool(true)},
               {"secret_boundary", Text("new 24-word mnemonic generated on local loopback companion; VPS receives "
                                        "no mnemonic/scanner/spend key")},
               {"version", Text("kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1")},
               {"dynamic_fee_policy", Bool(true)},
           }));
}

// The result depends on the posted words and network name, so a failed derivation answers 400
// where a failed generation answers 500. The answer repeats neither the words nor any key.
http::Response clientScannerServer::handleDeriveAddress(http::Request& req) {
  DeriveRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  auto cfg = deriveClientConfig(r.network, r.mnemonic);
  if (!cfg) return writeClientErr(400, cfg.error().message());
  WipedConfig wipe(*cfg);
  return writeClientJSON(200, AnswerValue::Of(AnswerValue::Map{
                                  {"address", Text(cfg->Address)},
                                  {"address_class", Text(std::string(kAddressClass))},
                                  {"server_secret_storage", Text("none")},
                                  {"local_companion", Bool(true)},
                              }));
}

http::Response clientScannerServer::handleScanOutputs(http::Request& req) {
  clientScanRequest r;
  if (auto st = readClientJSON(req, r); !st) {
    // Covers a read that fails after the mnemonic was filled in; this route wipes by hand where
    // DeriveRequest relies on its destructor.
    SecureWipe(r.mnemonic.data(), r.mnemonic.size());
    return writeClientErr(400, st.error().message());
  }
  return scanOutputsAnswer(r);
}

http::Response scanOutputsAnswer(clientScanRequest& r) {
  auto scan = scanClientOutputs(r);
  // Placed before the error check so that a failed scan wipes the words too. The derived wallet
  // holds the mnemonic as well, and the guard below takes care of that one.
  SecureWipe(r.mnemonic.data(), r.mnemonic.size());
  if (!scan) return writeClientErr(400, scan.error().message());
  WipedConfig wipe(scan->wallet);
  const std::vector<OwnedOutput>& owned = scan->owned;
  // This one split feeds the balances, counts and lists below, so they agree with each other;
  // recomputing a part would also repeat the library checks.
  const clientBalanceSplit split = clientSplitBalance(owned);

  json::Value ids = json::Value::array();
  json::Value detail = json::Value::array();
  // Both arrays grow in step, so entry k of the ids belongs to entry k of the details.
  for (const OwnedOutput& o : split.spendable) {
    ids.push_back(o.GIDX);
    detail.push_back(outputDetail(o));
  }
  json::Value memos = json::Value::array();
  // Runs over the whole owned list, so change and outputs that cannot be spent appear as well;
  // is_change marks the former.
  for (const OwnedOutput& o : owned) memos.push_back(memoRecord(o));

  // Several names carry one figure: balance, have and transferable_balance are all the
  // transferable sum, so change them together. The two checkpoint members echo what the request
  // said and are not compared with its records. encrypted_outputs_seen counts the posted records,
  // including repeated ones and those the scan skipped, so it can exceed owned_outputs by far.
  AnswerValue::Map m{
      {"state", Text("client_scanner_visible")},
      {"address", Text(scan->wallet.Address)},
      {"balance", Number(split.transferable)},
      {"have", Number(split.transferable)},
      {"transferable_balance", Number(split.transferable)},
      {"local_balance_total", Number(split.totalDecrypted)},
      {"total_decrypted_balance", Number(split.totalDecrypted)},
      {"decrypted_outputs", Number(owned.size())},
      {"owned_outputs", Number(owned.size())},
      {"spendable_outputs", Number(split.spendable.size())},
      {"transferable_outputs", Number(split.spendable.size())},
      {"proof_spendable_filter", Text("kwoR1Ccp3-native-openable-v19")},
      {"pending_outgoing", Number(0)},
      {"frozen_outputs", Number(0)},
      {"proof_spendable_output_ids", AnswerValue::Record(std::move(ids))},
      {"proof_spendable_outputs_detail", AnswerValue::Record(std::move(detail))},
      {"recent_received_memos", AnswerValue::Record(std::move(memos))},
      {"checkpoint_height", Number(r.tip_height)},
      {"checkpoint_gidx", Number(r.total_outs)},
      {"encrypted_outputs_seen", Number(r.outputs.size())},
      {"balance_available", Bool(true)},
      {"spendable_available", Bool(true)},
      {"client_side_balance", Bool(true)},
      {"secret_storage", Text("browser-local-companion")},
      {"status_detail",
       Text("CO V19-only mode: the same mnemonic/vault is retained; pre-V19 outputs are shown as archive balance "
            "and must be imported into a V19 migrated wallet/account before spending. VPS received no "
            "mnemonic/scanner/spend key.")},
      {"v19_archive_import_enabled", Bool(false)},
      {"pre_v19_archive_balance", Number(0)},
      {"pre_v19_archive_outputs", Number(0)},
      {"migration_required", Bool(false)},
      {"pre_v19_direct_spend_disabled", Bool(true)},
      {"migration_note", Text("R1 clean canonical-only runtime: pre-V19 import/migration removed; only fresh "
                              "latest-canonical V19 outputs are considered spendable.")},
      // Removed by the answer filter; kept so the accounting has one place.
      {"archived_or_noncanonical_outputs", Number(split.archivedOutputs)},
      {"archived_or_noncanonical_balance", Number(split.archivedBalance)},
      {"archived_hygiene_analysis", hygieneSummary(owned, split)},
      {"archived_output_hygiene_marker", Text("KWO_ARCHIVED_OUTPUT_HYGIENE=1")},
      {"balance_split_marker", Text("KWO_BALANCE_SPLIT=1")},
      {"recipient_transferable_commitment_marker", Text("KWO_RECIPIENT_TRANSFERABLE_COMMITMENT=1")},
      {"wallet_balance_attribution_marker", Text("KWO_WALLET_BALANCE_ATTRIBUTION=1")},
      {"wallet_supply_invariant_marker", Text("KWO_WALLET_SUPPLY_INVARIANT=1")},
      {"r1c2_version", Text("kwoR1C2")},
      {"r1c2_version_marker", Text("KWO_R1C2_VERSION=1")},
      {"companion_download_static_route_marker", Text("KWO_COMPANION_DOWNLOAD_STATIC_ROUTE=1")},
      {"clean_latest_canonical_only_marker", Text("KWO_R1_CLEAN_LATEST_CANONICAL_ONLY=1")},
      {"pre_v19_import_removed_marker", Text("KWO_PRE_V19_IMPORT_REMOVED=1")},
      {"archived_noncanonical_path_removed_marker", Text("KWO_R1_ARCHIVED_NONCANONICAL_PATH_REMOVED=1")},
      {"v19_single_transfer_path_marker", Text("KWO_V19_SINGLE_TRANSFER_PATH=1")},
  };
  return writeClientJSON(200, AnswerValue::Of(std::move(m)));
}

}  // namespace kwo::companion

/*
 * Answers a quote request with the cost of a transfer, the balance that could pay for it and the
 * reason, if there is one, that it cannot be sent. The handler reads the posted JSON, gets the
 * mnemonic from the active vault session or from the request, scans the posted outputs, splits the
 * result into spendable and archived, and hands the figures to quoteTransferAnswer. That function
 * prices the transfer, runs the guards and fills one answer map. Two scope guards wipe the
 * mnemonic and the wallet keys when the handler returns, so everything that needs them has to run
 * inside the handler.
 */
#include "companion/quote_routes.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "companion/client_config.h"
#include "companion/fee_quote.h"
#include "companion/local_chain.h"
#include "companion/read_json.h"
#include "companion/server.h"

namespace kwo::companion {
namespace {

// Shared by the marker table and the 401 text of the handler, so both show the same string.
constexpr std::string_view kVaultSessionMarker = "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1";
// The floor for two separate counts: the total_outs the request states and the canonical outputs
// counted among its records. The total_outs refusal spells out its 8, so a change here needs that
// text changed too.
constexpr int kMinRingOutputs = 8;

// Wipes the request's mnemonic at scope end. It holds a reference and reads data and size only in
// the destructor, so it covers whatever the field holds by then, including words written after the
// guard was made. Declare it after the request, so that it is destroyed first.
struct WipedRequest {
  explicit WipedRequest(clientTransferRequest& r) : r_(r) {}
  ~WipedRequest() { SecureWipe(r_.mnemonic.data(), r_.mnemonic.size()); }
  clientTransferRequest& r_;
};

// The same kind of guard for the secret strings of a scanned wallet. It must not outlive the scan
// result that owns the config.
struct WipedWallet {
  explicit WipedWallet(wallet::RingWalletConfig& c) : c_(c) {}
  ~WipedWallet() {
    // The list holds pointers because a list of std::string would copy the secrets, and the wipe
    // would then clear only the copies.
    for (std::string* s : {&c_.Mnemonic, &c_.MLKEMPriv, &c_.KWOPriv}) SecureWipe(s->data(), s->size());
  }
  wallet::RingWalletConfig& c_;
};

// Constant members the answer filter strips; set here so every quote carries the same set.
constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"archived_output_hygiene_marker", "KWO_ARCHIVED_OUTPUT_HYGIENE=1"},
    {"balance_split_marker", "KWO_BALANCE_SPLIT=1"},
    {"relay_feerate_marker", "KWO_RELAY_FEERATE_ALIGNED_FEE=1"},
    {"dynamic_fee_marker", "KWO_DYNAMIC_FEE_POLICY=1"},
    {"recipient_transferable_commitment_marker", "KWO_RECIPIENT_TRANSFERABLE_COMMITMENT=1"},
    {"vweight_policy_marker", "KWO_VWEIGHT_POLICY=1"},
    {"r1c22f_miner_mempool_v21_inclusion_gatefix_marker", "KWO_R1C22F_MINER_MEMPOOL_V21_INCLUSION_GATEFIX=1"},
    {"r1c22f_soft_vweight_warning_only_marker", "KWO_R1C22F_SOFT_VWEIGHT_WARNING_ONLY=1"},
    {"r1c22g_durable_pending_rebroadcast_marker", "KWO_R1C22G_DURABLE_PENDING_REBROADCAST=1"},
    {"r1c22g_durable_rawtx_ledger_marker", "KWO_R1C22G_DURABLE_RAWTX_LEDGER=1"},
    {"r1c22g_rebroadcast_telemetry_marker", "KWO_R1C22G_REBROADCAST_TELEMETRY=1"},
    {"r1c22g_activity_miner_inclusion_telemetry_marker", "KWO_R1C22G_ACTIVITY_MINER_INCLUSION_TELEMETRY=1"},
    {"mainnet_balance_freeze_sync_marker", "KWO_MAINNET_BALANCE_FREEZE_SYNC=1"},
    {"single_input_quote_guard_marker", "KWO_SINGLE_INPUT_QUOTE_GUARD=1"},
    {"removed_crypto_trace_purge_marker", "KWO_REMOVED_CRYPTO_TRACE_PURGE=1"},
    {"client_transfer_policy_gate_marker", "KWO_CLIENT_TRANSFER_POLICY_GATE=1"},
    {"transfer_intent_preapproval_marker", "KWO_TRANSFER_INTENT_PREAPPROVAL=1"},
    {"payment_intent_address_pool_required_marker", "KWO_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED=1"},
    {"payment_credit_global_output_unique_marker", "KWO_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE=1"},
    {"scanner_amount_source_tag_marker", "KWO_SCANNER_AMOUNT_SOURCE_TAG=1"},
    {"r1z1_companion_vault_session_transfer_marker", kVaultSessionMarker},
    {"wallet_balance_attribution_marker", "KWO_WALLET_BALANCE_ATTRIBUTION=1"},
    {"wallet_supply_invariant_marker", "KWO_WALLET_SUPPLY_INVARIANT=1"},
    {"r1c2_version", "kwoR1C2"},
    {"r1c2_version_marker", "KWO_R1C2_VERSION=1"},
    {"companion_download_static_route_marker", "KWO_COMPANION_DOWNLOAD_STATIC_ROUTE=1"},
    {"r1c21e_effective_excluded_gidxs_marker", "KWO_R1C21E_EFFECTIVE_EXCLUDED_GIDXS=1"},
    {"r1c21e_latest_confirmed_output_selection_marker", "KWO_R1C21E_LATEST_CONFIRMED_OUTPUT_SELECTION=1"},
    {"r1c21e_key_image_auto_retry_progress_marker", "KWO_R1C21E_KEY_IMAGE_AUTO_RETRY_PROGRESS=1"},
    {"r1c22a_safe_proof_minwire_audit_marker", "KWO_R1C22A_SAFE_PROOF_MINWIRE_AUDIT=1"},
    {"r1c22a_q28_bitpacking_active_marker", "KWO_R1C22A_Q28_BITPACKING_ACTIVE=1"},
    {"clean_latest_canonical_only_marker", "KWO_R1_CLEAN_LATEST_CANONICAL_ONLY=1"},
    {"pre_v19_import_removed_marker", "KWO_PRE_V19_IMPORT_REMOVED=1"},
    {"archived_noncanonical_path_removed_marker", "KWO_R1_ARCHIVED_NONCANONICAL_PATH_REMOVED=1"},
    {"v19_single_transfer_path_marker", "KWO_V19_SINGLE_TRANSFER_PATH=1"},
};

}  // namespace

// A refused transfer still gets the full set of figures: the guards change only can_send and the
// error text, and none of them returns early.
AnswerValue quoteTransferAnswer(const clientTransferRequest& r, const clientBalanceSplit& split,
                                int canonicalRingOutputs, bool hydrated) {
  const std::vector<OwnedOutput>& spendable = split.spendable;
  uint64_t balance = 0, largest = 0;
  for (const OwnedOutput& o : spendable) {
    // The sum saturates: an addition that would overflow gives the largest uint64, and further
    // outputs leave it there, so balance never wraps round to a small number.
    balance = CheckedAdd(balance, o.Amount).value_or(~uint64_t{0});
    largest = std::max(largest, o.Amount);
  }
  const clientFeeQuote q = clientSingleInputFeeQuote(spendable, r.amount, r.max_auto_fee, r.memo);
  // The set drops repeats, so posted ids 7, 3, 7 become 3, 7. They are only reported back here;
  // spendable is used as the split delivered it.
  const std::set<uint64_t> excluded(r.excluded_gidxs.begin(), r.excluded_gidxs.end());
  json::Value effectiveExcluded = json::Value::array();
  for (uint64_t g : clientSortedExcludedGIDXs(&excluded)) effectiveExcluded.push_back(g);

  // One output has to cover the whole need, so the sum alone is not enough. Each condition that
  // can make this false has a guard below that supplies its text.
  bool canSend = balance >= q.Need && largest >= q.Need && r.amount != 0 && !q.CappedByMaxAuto;
  std::string error, warning;
  // Later calls overwrite the text, so the order of the guards decides which reason is shown when
  // several fail. Nothing sets canSend back to true.
  const auto refuse = [&](std::string text) {
    canSend = false;
    error = std::move(text);
  };
  if (r.amount == 0) refuse("amount required");
  if (r.memo.size() > kMemoMaxBytes) refuse("memo exceeds 240 bytes");
  if (r.total_outs < uint64_t(kMinRingOutputs))
    refuse(Sprintf("not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have %d",
                   r.total_outs));
  // Separate from the total_outs check: a request stating 20 outputs in total, of which 5 posted
  // ones are canonical, passes that one and is refused here.
  if (canonicalRingOutputs < kMinRingOutputs)
    refuse(Sprintf("not enough canonical q28 ring outputs for transfer proof: need at least %d, have %d",
                   kMinRingOutputs, canonicalRingOutputs));
  if (q.CappedByMaxAuto) refuse(Sprintf("relay-feerate-aligned fee %d exceeds max_auto_fee %d", q.Fee, r.max_auto_fee));
  // Passing the soft cap only warns and leaves canSend alone. A cap of 0 turns its check off, here
  // and for the hard cap below. With caps of 8000000 and 75000000, a vweight of 9000000 warns and
  // can still be sent, while 80000000 gets both the warning and a refusal.
  if (q.PolicySoft != 0 && q.VWeight > q.PolicySoft)
    warning = Sprintf("high-weight transfer: vweight=%d exceeds soft cap %d; allowed below hard cap %d; fee is "
                      "charged by actual vweight",
                      q.VWeight, q.PolicySoft, q.PolicyMax);
  if (q.PolicyMax != 0 && q.VWeight > q.PolicyMax)
    refuse(Sprintf("policy_vweight: tx vweight too high (vweight=%d hard_max=%d inputs=%d)", q.VWeight, q.PolicyMax,
                   q.InputCount));
  if (balance < q.Need) refuse(Sprintf("insufficient local balance: need=%d have=%d", q.Need, balance));
  // Reached with enough money in total but no single output large enough: outputs of 80 and 70
  // against a need of 120 end here, while 60 and 40 fail the balance check above. The first
  // condition keeps this text from replacing the plain shortage message.
  if (balance >= q.Need && largest < q.Need)
    refuse(Sprintf("insufficient single proof-spendable output: need=%d max_single_output=%d "
                   "proof_spendable_balance=%d proof_spendable_outputs=%d",
                   q.Need, largest, balance, spendable.size()));

  // Some figures go out under more than one name, such as need and estimated_total, or
  // policy_max_vweight and policy_hard_vweight. Keep such members equal when changing one.
  AnswerValue::Map m{
      {"client_side", Bool(true)},
      {"can_send", Bool(canSend)},
      {"have", Number(balance)},
      {"balance_available", Number(balance)},
      {"transferable_balance", Number(balance)},
      {"max_single_spendable_output", Number(largest)},
      {"total_decrypted_balance", Number(split.totalDecrypted)},
      {"need", Number(q.Need)},
      {"estimated_total", Number(q.Need)},
      {"estimated_fee", Number(q.Fee)},
      {"amount", Number(r.amount)},
      {"input_count", Number(q.InputCount)},
      {"output_count", Number(q.OutputCount)},
      {"memo_bytes", Number(q.MemoBytes)},
      {"memo_max_bytes", Number(kMemoMaxBytes)},
      {"vweight", Number(q.VWeight)},
      {"policy_soft_vweight", Number(q.PolicySoft)},
      {"policy_max_vweight", Number(q.PolicyMax)},
      {"policy_hard_vweight", Number(q.PolicyMax)},
      {"base_weight", Number(q.BaseWeight)},
      {"ring_cost", Number(q.RingCost)},
      {"output_cost", Number(q.OutputCost)},
      {"memo_cost", Number(q.MemoCost)},
      {"relay_floor_fee", Number(q.RelayFloorFee)},
      {"dynamic_shape_fee", Number(q.ShapeFee)},
      {"node_min_relay_feerate", Number(q.MinRelayFeeRate)},
      {"relay_fee_safety", Text(q.RelaySafety)},
      {"fee_policy", Text("dynamic-v2-relay-floor")},
      {"fee_base_atomic", Number(kFeeBase)},
      {"fee_per_input_atomic", Number(kFeePerInput)},
      {"fee_per_output_atomic", Number(kFeePerOutput)},
      {"fee_per_memo_byte_atomic", Number(kFeePerMemoByte)},
      {"dynamic_fee_policy", Bool(true)},
      {"spendable_outputs", Number(spendable.size())},
      {"decrypted_outputs", Number(spendable.size() + split.archivedOutputs)},
      {"canonical_ring_outputs", Number(canonicalRingOutputs)},
      {"canonical_ring_filter", Text("kwoR1Cbm")},
      {"proof_spendable_filter", Text("kwoR1Ccj-mainnet-envelope-commitment-hygiene")},
      {"selection_hint",
       Text(Sprintf("fee = max(shape %d, relay_floor %d); shape = base %d + inputs %d\u00d7%d + outputs %d\u00d7%d + "
                    "memo %d\u00d7%d",
                    q.ShapeFee, q.RelayFloorFee, kFeeBase, q.InputCount, kFeePerInput, q.OutputCount, kFeePerOutput,
                    q.MemoBytes, kFeePerMemoByte))},
      {"vweight_reason",
       Text("client-side relay-feerate estimate = serialized base + Xolun v3 verifier cost \u00d7 cost_to_weight; "
            "exact fee is recomputed after local build before raw_tx_hex is broadcast")},
      {"vweight_policy", Text("soft=8000000 warning only; hard=75000000 node rejection; miner must not reject by "
                              "soft cap; fee charged by actual vweight relay floor")},
      {"status_title", Text("Client-side preview")},
      {"status_detail", Text("Quote computed by local loopback scanner/signer companion using dynamic fee policy. "
                             "VPS received no mnemonic/scanner/spend key.")},
      {"vault_session_mnemonic_hydrated", Bool(hydrated)},
      {"effective_excluded_gidxs", AnswerValue::Record(std::move(effectiveExcluded))},
      {"v19_archive_import_enabled", Bool(false)},
      {"pre_v19_archive_balance", Number(0)},
      {"pre_v19_archive_outputs", Number(0)},
      {"migration_required", Bool(false)},
      {"pre_v19_direct_spend_disabled", Bool(true)},
      {"migration_note", Text("R1 clean canonical-only runtime: pre-V19 import/migration removed; only fresh "
                              "latest-canonical V19 outputs are considered spendable.")},
      {"archived_or_noncanonical_balance", Number(split.archivedBalance)},
      {"archived_or_noncanonical_outputs", Number(split.archivedOutputs)},
      {"archived_hygiene_analysis", AnswerValue::Of(AnswerValue::Map{
                                        {"proof_spendable", Number(spendable.size())},
                                        {"not_proof_spendable", Number(split.archivedOutputs)},
                                    })},
  };
  // Present only on refusal, and it carries the text of whichever guard failed last, not just
  // vweight failures.
  if (!error.empty()) m.emplace("policy_vweight_error", Text(error));
  if (!warning.empty()) {
    m.emplace("high_weight_transfer", Bool(true));
    m.emplace("policy_vweight_warning", Text(warning));
  }
  for (const auto& [k, v] : kMarkers) m.emplace(std::string(k), Text(std::string(v)));
  return AnswerValue::Of(std::move(m));
}

// A transfer that cannot be sent is still a 200 with can_send false. Error statuses are for
// requests that could not be quoted: 400 for an unreadable body or a failed scan, 401 when there
// is neither a vault session nor a 24-word mnemonic.
http::Response clientScannerServer::handleQuoteTransfer(http::Request& req) {
  clientTransferRequest r;
  // Set up before the body is read, so every return below, errors included, wipes what was
  // decoded.
  WipedRequest wipeRequest(r);
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  // A blank address, white space included, falls back to from_address. This comes before hydration
  // and the scan, which both receive r.
  if (TrimSpace(r.address).empty()) r.address = r.from_address;

  bool hydrated = false;
  // The vault is tried first even when the request brings its own words. Its failure matters only
  // if those are not exactly 24: 23 words give a 401, while 24 go on with hydrated false. Only the
  // count is checked here, not the words themselves.
  if (auto h = hydrateTransferMnemonicFromActiveVaultR1Z1(r); h) {
    hydrated = *h;
  } else if (mnemonicWords(r.mnemonic).size() != 24) {
    return writeClientErr(401, Sprintf("%w; marker=%s", h.error(), kVaultSessionMarker));
  }

  auto scan = scanClientOutputs(r);
  if (!scan) return writeClientErr(400, scan.error().message());
  // The wallet exists only after a successful scan, hence the check first. Being declared after
  // scan, the guard runs before scan is destroyed.
  WipedWallet wipeWallet(scan->wallet);
  const clientBalanceSplit split = clientSplitBalance(scan->owned);
  // The answer is complete before the guards wipe anything, since the return value is built before
  // locals are destroyed.
  return writeClientJSON(200, quoteTransferAnswer(r, split, clientCanonicalRingOutputCount(r.outputs), hydrated));
}

}  // namespace kwo::companion

/*
 * Builds the answers of the health, runtime and metrics routes, and two fixed redirects. The
 * health and runtime handlers ask the node for its block count, gather the service's state into a
 * list of named values and turn that list into one JSON object through mapOf. Health splits the
 * work: handleHealth collects the live facts, and healthDocument, which calls neither node nor
 * store, sets them among constant figures and table texts. Metrics goes through the store instead:
 * its handler first records fresh values there and then prints a snapshot, so the order of those
 * calls matters. Nothing is kept here between requests.
 */
#include "product/web/health_routes.h"

#include <cfenv>
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "product/service/public.h"
#include "product/web/answer.h"
#include "product/web/front_layers.h"
#include "product/web/public_values.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;

// These figures are only reported by this code, which enforces none of them, so changing one here
// alters what clients read and nothing else in these handlers. The spacing appears in both the
// health and the runtime answers and must stay a shared constant for the two to agree.
constexpr int64_t kTargetSpacingSec = 480;
constexpr int64_t kRingSize = 64;
// Both weights are also written out as digits in the vweight_policy text of healthDocument. A
// change here needs the same change there, or the document contradicts itself.
constexpr int64_t kSoftTxVWeight = 8000000;
constexpr int64_t kHardTxVWeight = 75000000;
constexpr int64_t kNativeRawTxWeightCapBytes = 4000000;
constexpr int64_t kMinerCostBudgetFloor = 5000000;


// Takes the list by value so that keys and values can be moved out of it rather than copied. A key
// listed twice does not fail: insert_or_assign lets the later entry replace the earlier one, so a
// new table row that reuses a name silently hides the first value.
PublicValue mapOf(std::vector<std::pair<std::string, PublicValue>> members) {
  PublicValue::Map m;
  for (auto& [k, v] : members) m.insert_or_assign(std::move(k), std::move(v));
  return PublicValue::Of(std::move(m));
}

// Drops the fraction towards zero rather than rounding: 90.9 s is reported as 90, and an interval
// of 999 ms as 0.
int64_t wholeSeconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The node's block count: on the public health route within the public limit (the configured
// time-out, at most 10 s), so a stalled node cannot hold a thread per anonymous request for the
// whole time-out; on the merchant's runtime route within the configured time-out. Both end when
// the client goes away.
Result<uint64_t> probeNode(Front& f, const http::Request& r, bool isPublic) {
  return f.svc().rpc().GetBlockCount(isPublic ? f.publicNodeCallContext(r) : f.nodeCallContext(r));
}

// Texts that describe how the wallet pages account and behave; shown as they are.
constexpr std::pair<std::string_view, std::string_view> kPolicyTexts[] = {
    {"wallet_reconciliation_display", "proof_spendable_plus_awaiting_accounting_no_observed_total"},
    {"dashboard_live_balance_records", "no_stale_kwo_balance_privacy_transfer_records_txid_status_only"},
    {"wallet_accounting_pending_only",
     "awaiting_accounting_shows_only_accepted_pending_mempool_transfers_failed_no_broadcast_excluded"},
    {"dashboard_aggregate_local_balance",
     "top_balance_sums_all_local_vault_addresses_per_address_balances_pending_only_no_http400_stale_snapshot"},
    {"wallet_lite_balance_bridge",
     "consumer_wallet_reads_kwoadmin_browser_local_scan_cache_when_companion_scan_returns_zero"},
    {"wallet_lite_nonblocking_chain_status",
     "status_probe_timeout_is_warning_balance_and_companion_ready_are_not_downgraded"},
    {"preview_json_hardening", "companion_preview_and_build_endpoints_always_obrin_json_parse_safe_errors"},
    {"sticky_vault_balance", "positive_local_vault_balances_are_not_overwritten_by_zero_or_partial_scan_results"},
    {"event_triggered_scan",
     "manual_transaction_pending_confirmed_or_height_change_triggers_scan_positive_cache_not_overwritten_preview_"
     "recovers_from_last_good_scan"},
    {"wallet_lite_send_parity", "ordinary_wallet_send_uses_admin_stable_preview_build_submit_pending_confirmation_flow"},
    {"wallet_lite_vault_session_preview",
     "ordinary_wallet_preview_uses_unlocked_vault_session_wallet_id_not_manual_mnemonic"},
    {"companion_vault_session_transfer",
     "client_scannerd_quote_and_build_decrypt_active_local_vault_by_source_address_no_dashboard_mnemonic"},
    {"companion_downloads_alignment",
     "wallet_download_entry_always_visible_public_zip_repacked_from_current_r1z1_companion_and_validated"},
    {"wallet_lite_vault_reunlock",
     "ordinary_wallet_preview_can_show_local_estimate_confirm_send_requires_local_companion_password_unlock"},
    {"wallet_lite_spent_exclusion",
     "ordinary_wallet_records_selected_gidx_pending_freeze_and_excludes_confirmed_spent_inputs_from_local_scan"},
    {"wallet_lite_dashboard_stepup_retry",
     "ordinary_wallet_retries_client_transfer_intent_and_submit_after_dashboard_password_2fa_step_up_no_broadcast_"
     "before_success"},
    {"wallet_lite_idle20_unlock_and_vault_tx_history",
     "ordinary_wallet_hides_unlock_prompt_while_local_companion_password_session_is_active_extends_on_activity_locks_"
     "after_20m_idle_and_activity_shows_user_24_word_vault_transactions"},
    {"wallet_lite_build_payload_slim_json_eof",
     "ordinary_wallet_confirm_send_removes_duplicated_scan_data_from_build_transfer_payload_and_returns_json_eof_no_"
     "broadcast_diagnostics"},
};

// Texts that cannot be worked out from their keys, so each is spelled in full: most begin with
// kwoR1C, but r1c17_version holds "r1c17a-miner-remote-tip-fallback-v1", with neither that prefix
// nor the key's exact step. They are fixed and do not follow kCurrentReleaseID.
constexpr std::pair<std::string_view, std::string_view> kReleaseStepTexts[] = {
    {"r1c21c_version", "kwoR1Cr1c21c-privacy-ring64-sizeprofile-clean-v1"},
    {"r1c22e_version", "kwoR1Cr1c22e-pending-rebroadcast-survival-v1"},
    {"r1c22f_version", "kwoR1Cr1c22f-miner-mempool-v21-inclusion-gatefix-v1"},
    {"r1n_version", "kwoR1Cr1n-transfer-wire-commitment-binding-v2"},
    {"r1o_version", "kwoR1Cr1o-native-proof-transcript-alignment-v1"},
    {"r1p_version", "kwoR1Cr1p-chain-preserving-ring-member-index-v1"},
    {"r1q_version", "kwoR1Cr1q-sin-temp-miner-idle-balance-30m-v1"},
    {"r1r_version", "kwoR1Cr1r-transfer-submit-freeze-clear-form-v1"},
    {"r1c_version", "kwoR1Cr1c-large-relay-storage-compact-us-cpu-v1"},
    {"r1c1_version", "kwoR1Cr1c1-wallet-balance-attribution-dedupe-v1"},
    {"r1c17_version", "r1c17a-miner-remote-tip-fallback-v1"},
    {"r1c18_version", "r1c18-consumer-wallet-lite-v1"},
    {"r1s_version", "kwoR1Cr1s-pending-reconcile-miner-diagnostics-v1"},
};

// Kept apart from kFeatureMarkers because the texts follow another pattern, with a longer prefix
// and the step tag at the end. featureMarkerText would turn the first key into
// "KWO_R1CW_STICKY_VAULT_BALANCE=1", which is not the text listed here.
constexpr std::pair<std::string_view, std::string_view> kVaultMarkers[] = {
    {"r1cw_sticky_vault_balance_marker", "KWO_CURRENT_RELEASE_STICKY_VAULT_BALANCE_R1CW=1"},
    {"r1z_wallet_lite_vault_session_preview_marker", "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_SESSION_PREVIEW_R1Z=1"},
    {"r1z1_companion_vault_session_transfer_marker", "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1"},
    {"r1z3_wallet_lite_vault_reunlock_marker", "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1"},
    {"r1z7_wallet_lite_idle20_vault_history_marker",
     "KWO_CURRENT_RELEASE_WALLET_LITE_IDLE20_UNLOCK_AND_VAULT_TX_HISTORY_R1Z7=1"},
};

// These keys end in _marker like the feature markers, but healthDocument gives them the current
// release ID as their value. Moving one into kFeatureMarkers would change its text to the
// "KWO_...=1" form.
constexpr std::string_view kReleaseIDMarkers[] = {"r1c22r1c_receiver_decryptability_guard_marker",
                                                  "r1c22r1c_observed_incoming_not_spendable_marker"};

// Feature markers whose text is the key's stem in capitals between "KWO_" and "=1".
constexpr std::string_view kFeatureMarkers[] = {
    "r1c21c_privacy_ring64_size_profile_marker", "r1c21c_rawtx_b64_submit_marker", "r1c21c_node_ack_timeout_check_marker",
    "r1c21d_gateway_timeout_fix_marker", "r1c21d_proxy_timeout_300_marker", "r1c21d_submit_timeout_300_marker",
    "r1c21d_non_json_504_handler_marker", "r1c21c_status_marker_noecho_fix_marker", "r1c21c_key_image_auto_retry_marker",
    "r1c22b_hidden_vector_ipa_minwire_marker", "r1c22b_folded_v11_production_verify_marker", "r1c22b_no_explicit_cbit_wire_marker",
    "r1c22c_dashboard_companion_version_gatefix_marker", "r1c22d_pending_freeze_expired_dropped_clear_marker", "r1c22d_companion_version_align_marker",
    "r1c22e_pending_rebroadcast_survival_marker", "max_tx_vweight_marker", "soft_tx_vweight_marker",
    "r1c22f_miner_mempool_v21_inclusion_gatefix_marker", "r1c22f_soft_vweight_warning_only_marker", "r1c22f_miner_inclusion_diagnostics_marker",
    "r1c22g_durable_pending_rebroadcast_marker", "r1c22g_durable_rawtx_ledger_marker", "r1c22g_rebroadcast_telemetry_marker",
    "r1c22g_activity_miner_inclusion_telemetry_marker", "node_rpc_large_rawtx_json_marker", "node_rpc_body_limit_removed_marker",
    "r1c22h2_sop_rpc_gate_deployfix_marker", "r1c22h4_companion_health_marker_obrinfix_marker", "r1c22h5_pending_tx_records_lookup_marker",
    "r1c22h5_public_tx_status_lookup_marker", "xolun_v3_native_rawtx_weight_cap_marker", "xolun_v3_native_rawtx_weight_policy_marker",
    "fast_confirmation_feedback_marker", "client_submit_pending_fee_freeze_marker", "mainnet_balance_freeze_sync_marker",
    "removed_crypto_trace_purge_marker", "client_transfer_policy_gate_marker", "transfer_intent_preapproval_marker",
    "payment_intent_address_pool_required_marker", "payment_credit_global_output_unique_marker", "scanner_amount_source_tag_marker",
    "client_confirmed_spent_gidx_exclusion_marker", "r1co_miner_cost_budget_floor_marker", "r1cp_wallet_reconciliation_display_marker",
    "r1cq_dashboard_live_balance_records_marker", "r1cr_pending_only_accounting_marker", "r1cs_dashboard_aggregate_local_balance_marker",
    "r1ct_wallet_lite_balance_bridge_marker", "r1cu_wallet_lite_nonblocking_chain_status_marker", "r1cv_preview_json_hardening_marker",
    "r1cx_event_triggered_scan_marker", "r1cy_wallet_lite_send_parity_marker", "r1z2_companion_downloads_alignment_marker",
    "r1z4_wallet_lite_spent_exclusion_marker", "r1z6_wallet_lite_dashboard_stepup_retry_marker", "r1z8_wallet_lite_build_payload_slim_marker",
    "r1n_version_marker", "r1o_version_marker", "r1p_version_marker",
    "r1q_version_marker", "dashboard_idle_balance_30m_marker", "r1r_version_marker",
    "transfer_submit_freeze_clear_form_marker", "r1s_version_marker", "pending_transfer_reconcile_marker",
    "mempool_miner_diagnostics_marker", "r1c_version_marker", "p2p_large_xolun_relay_marker",
    "mempool_rebroadcast_rpc_marker", "mempool_capacity_policy_marker", "compact_proof_storage_policy_marker",
    "r1c1_version_marker", "wallet_balance_attribution_marker", "wallet_supply_invariant_marker",
    "ring_member_canonical_commitment_index_marker", "native_proof_transcript_alignment_marker", "transfer_public_input_hash_marker",
    "transfer_crs_commitment_binding_marker", "consensus_crs_v19_only_marker", "transfer_selected_gidx_wire_input_marker",
    "gyl_miner_self_sync_marker", "gyl_miner_download_hub_marker", "wallet_archived_balance_compat_removed_marker",
    "r1c17_version_marker", "miner_sync_safe_hotplug_marker", "miner_remote_tip_fallback_marker",
    "r1c18_version_marker", "seed_relay_registry_marker", "sentinel_metrics_marker",
    "public_node_onboarding_marker", "transfer_confirmation_latency_marker",
};

// Turns "seed_relay_registry_marker" into "KWO_SEED_RELAY_REGISTRY=1". The last seven characters
// are cut off without a check, so a key in kFeatureMarkers must end in "_marker"; another ending
// would lose part of its name. Letters are raised by ASCII arithmetic, which keeps the result
// independent of the process locale, and digits and underscores pass through unchanged.
std::string featureMarkerText(std::string_view key) {
  std::string stem(key.substr(0, key.size() - std::string_view("_marker").size()));
  for (char& c : stem) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return "KWO_" + stem + "=1";
}

// The runtime summary's markers, with their texts.
constexpr std::pair<std::string_view, std::string_view> kRuntimeMarkers[] = {
    {"transfer_confirmation_latency_marker", "KWO_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1"},
    {"fast_confirmation_feedback_marker", "KWO_FAST_CONFIRMATION_FEEDBACK_CJ=1"},
    {"client_submit_pending_fee_freeze_marker", "KWO_CLIENT_SUBMIT_PENDING_FEE_FREEZE_CJ=1"},
    {"mainnet_balance_freeze_sync_marker", "KWO_MAINNET_BALANCE_FREEZE_SYNC_CK=1"},
    {"removed_crypto_trace_purge_marker", "KWO_REMOVED_CRYPTO_TRACE_PURGE_CL=1"},
    {"client_transfer_policy_gate_marker", "KWO_CLIENT_TRANSFER_POLICY_GATE_CM=1"},
    {"transfer_intent_preapproval_marker", "KWO_TRANSFER_INTENT_PREAPPROVAL_CM=1"},
    {"payment_intent_address_pool_required_marker", "KWO_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1"},
    {"payment_credit_global_output_unique_marker", "KWO_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE_CM=1"},
    {"scanner_amount_source_tag_marker", "KWO_SCANNER_AMOUNT_SOURCE_TAG_CM=1"},
    {"client_confirmed_spent_gidx_exclusion_marker", "KWO_CLIENT_CONFIRMED_SPENT_GIDX_EXCLUSION_CK=1"},
};

// Go's form of a float with no fraction digits, for the values printf writes otherwise.
std::string formatWhole(double v) {
  // Not-a-number and the infinities are handled before printf, which would write them as "nan" and
  // "inf", possibly with a sign on the former.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough for any finite double: the greatest has 309 digits before the point, and a sign
  // and the closing zero byte bring that to 311. A negative value that was rounded to zero keeps
  // its sign, so -0.3 ends up as "-0".
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// Describes a service whose node has just answered: ok and rpc are constants here, not taken from
// the facts. Call it only after a successful probe; handleHealth writes the failure answer itself.
// The list keeps its order and is not checked for repeated names, which are merged later in mapOf.
std::vector<std::pair<std::string, PublicValue>> healthDocument(const HealthFacts& facts) {
  std::vector<std::pair<std::string, PublicValue>> doc;
  // The exact number of members: 23 added one by one or in the release loop, then 18 policy texts,
  // 13 release steps, 5 vault markers, 2 release ID markers and 92 feature markers, 153 in all. An
  // outdated figure does no harm beyond a reallocation, but it is worth adjusting with the tables.
  doc.reserve(153);
  auto add = [&doc](std::string_view k, PublicValue v) { doc.emplace_back(std::string(k), std::move(v)); };
  const std::string release(service::kCurrentReleaseID);

  add("ok", scalar(true));
  add("rpc", scalar(true));
  add("block_count", scalar(facts.blockCount));
  // A failed count is told apart from an empty set of counts: the member is still listed, but with
  // the Absent value instead of a map, so a store error does not look like a store without rows.
  if (facts.counts) {
    PublicValue::Map counts;
    for (const auto& [k, n] : *facts.counts) counts.emplace(k, scalar(n));
    add("counts", PublicValue::Of(std::move(counts)));
  } else {
    add("counts", PublicValue::Absent());
  }
  add("runtime", PublicValue::Record(service::RuntimeStateJSON(facts.runtime)));
  add("ring_size", scalar(kRingSize));
  add("raw_tx_submit_path", scalar("r1c22b_hidden_vector_ipa_minwire_raw_tx_b64_only"));
  add("soft_tx_vweight", scalar(kSoftTxVWeight));
  add("hard_tx_vweight", scalar(kHardTxVWeight));
  // The maximum is the hard limit under a second name; the soft limit only warns, as the policy
  // text below says.
  add("max_tx_vweight", scalar(kHardTxVWeight));
  add("vweight_policy", scalar("soft=8000000 warn only; hard=75000000 reject; miner soft cap exclusion forbidden"));
  add("node_rpc_body_limit_removed", scalar(true));
  add("node_rpc_body_limit_bytes", scalar(0));
  // One release ID under five names. Filling them from the same string keeps them from disagreeing
  // within a document, whichever name a client compares.
  for (std::string_view k : {"required_companion_version", "current_release", "kwo_current_release",
                             "admin_wallet_release_check", "user_wallet_release_check"})
    add(k, scalar(release));
  add("single_current_release_marker", scalar(std::string(service::kSingleCurrentReleaseBuildIDLine)));
  add("xolun_v3_native_rawtx_weight_cap_bytes", scalar(kNativeRawTxWeightCapBytes));
  add("miner_cost_budget_floor", scalar(kMinerCostBudgetFloor));
  add("target_spacing_seconds", scalar(kTargetSpacingSec));
  add("background_sync_interval_seconds", scalar(wholeSeconds(facts.backgroundSyncInterval)));
  for (const auto& [k, v] : kPolicyTexts) add(k, scalar(std::string(v)));
  for (const auto& [k, v] : kReleaseStepTexts) add(k, scalar(std::string(v)));
  for (const auto& [k, v] : kVaultMarkers) add(k, scalar(std::string(v)));
  for (std::string_view k : kReleaseIDMarkers) add(k, scalar(release));
  for (std::string_view k : kFeatureMarkers) add(k, scalar(featureMarkerText(k)));
  return doc;
}

// Each value is rounded first and printed afterwards, so formatWhole receives a whole number, a
// NaN or an infinity. With ties going to the even neighbour, 2.5 gives "2" and 3.5 gives "4".
std::vector<std::string> sortedMetricLines(const std::map<std::string, double>& metrics) {
  // std::map orders its keys by byte value already.
  std::vector<std::string> lines;
  lines.reserve(metrics.size());
  // nearbyint follows the thread's current rounding mode, so that mode is set for the loop and
  // then put back. Without restoring it, later floating-point work on the same thread could round
  // differently from what its caller had chosen.
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);  // an exact half goes to the even neighbour
  for (const auto& [name, value] : metrics) lines.push_back(name + " " + formatWhole(std::nearbyint(value)));
  std::fesetround(mode);
  return lines;
}

// Only the exact path "/" is redirected. The comparison matters because a catch-all route also
// receives paths nobody else handles, and those must end in 404 rather than at the wallet.
http::Response handlePublicRootRedirectR1C19A(Front&, http::Request& r) {
  if (r.Path() != "/") return ErrorAnswer(404, "not found");
  http::Response w;
  // Status 303 has the client fetch the new address with GET, even if the first request was a
  // POST.
  w.status = 303;
  w.headers.emplace_back("Location", "/wallet");
  return w;
}

// Sends the form with the trailing slash to the one without it. Anything deeper, such as
// "/kwoadmin/x", gets 404, so a mistyped address does not look like a working console page.
http::Response handleKWOAdminSubpathR1C19A(Front&, http::Request& r) {
  if (r.Path() != "/kwoadmin/") return ErrorAnswer(404, "not found");
  http::Response w;
  w.status = 303;
  w.headers.emplace_back("Location", "/kwoadmin");
  return w;
}

// The node is asked first, and a failed probe ends the request before the store is queried.
// Anything but GET is refused with 405, HEAD included.
http::Response handleHealth(Front& f, http::Request& r) {
  if (r.Method() != "GET") return ErrorAnswer(405, "method not allowed");
  auto count = probeNode(f, r, true);
  if (!count) {
    // An unreachable node is still answered with status 200; the failure shows only in the body,
    // as ok and rpc being false. A monitor must therefore read the body and not rely on the status
    // code.
    return jsonAnswer(200, mapOf({{"ok", scalar(false)},
                              {"rpc", scalar(false)},
                              {"error", scalar(count.error().message())}}));
  }
  service::Service& svc = f.svc();
  HealthFacts facts;
  facts.blockCount = *count;
  // A failed count leaves facts.counts empty and the rest of the document is still served, since
  // the node has answered and the service counts as up.
  if (auto c = svc.Store().DebugCounts()) facts.counts = std::move(*c);
  facts.runtime = svc.snapshotRuntime();
  facts.backgroundSyncInterval = svc.config().BackgroundSyncInterval;
  return jsonAnswer(200, mapOf(healthDocument(facts)));
}

// The merchant check comes before the probe, so a refused request costs no node call. When it
// fails, requireMerchant yields nothing and w is returned as the answer. A failed probe, by
// contrast, does not end the request: rpc_ok turns false and block_count becomes 0, so a zero
// height means something only together with rpc_ok.
http::Response handleRuntime(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  service::Service& svc = f.svc();
  auto count = probeNode(f, r, false);
  std::vector<std::pair<std::string, PublicValue>> doc = {
      {"merchant_id", scalar(who->merchant.ID)},
      {"rpc_ok", scalar(count.has_value())},
      {"block_count", scalar(count ? *count : uint64_t{0})},
      {"runtime", PublicValue::Record(service::RuntimeStateJSON(svc.snapshotRuntime()))},
      {"target_spacing_seconds", scalar(kTargetSpacingSec)},
      {"background_sync_interval_seconds", scalar(wholeSeconds(svc.config().BackgroundSyncInterval))},
  };
  // These eleven keys also occur in kFeatureMarkers, but with other texts:
  // fast_confirmation_feedback_marker ends in "_CJ=1" here and in plain "=1" in the health
  // document. The two tables cannot be merged without changing one of the answers.
  for (const auto& [k, v] : kRuntimeMarkers) doc.emplace_back(std::string(k), scalar(std::string(v)));
  return jsonAnswer(200, mapOf(std::move(doc)));
}

// Every refresh and RecordMetric call has to come before MetricsSnapshot, because the page prints
// only what the store holds at that moment; a value recorded later would first show on the next
// request.
http::Response handleMetrics(Front& f, http::Request& r) {
  if (r.Method() != "GET") return ErrorAnswer(405, "method not allowed");
  service::Service& svc = f.svc();
  store::Store& st = svc.Store();
  st.RefreshCommercialMetrics();
  // A public route: its node probe ends with the request and within the public limit.
  svc.recordR1C18Metrics(f.publicNodeCallContext(r));
  // If counting fails or there is no "transfers" entry, this request records no new total and the
  // page is served all the same.
  if (auto counts = st.DebugCounts()) {
    if (auto it = counts->find("transfers"); it != counts->end())
      st.RecordMetric("kwo_transfers_total", static_cast<double>(it->second));
  }
  // Before the first pass this is the zero time's Unix second, and that is what is shown.
  const store::Time last = svc.snapshotRuntime().LastPassAt;
  // A default-constructed time stands for "no pass yet" and needs its own branch to give the fixed
  // second. For real times floor rounds towards the past, also before the epoch: -0.5 s becomes
  // -1. Both results are far below 2^53, so the cast to double loses nothing.
  const int64_t lastUnix = last == store::Time{}
                               ? int64_t{-62135596800}
                               : std::chrono::floor<std::chrono::seconds>(last.time_since_epoch()).count();
  st.RecordMetric("kwo_runtime_last_pass_timestamp", static_cast<double>(lastUnix));

  http::Response w;
  w.headers.emplace_back("Content-Type", std::string(kMetricsContentType));
  // sortedMetricLines leaves out the line ends, so one is added to each line here, including the
  // last, as the text format requires.
  for (const std::string& line : sortedMetricLines(st.MetricsSnapshot())) {
    w.body += line;
    w.body += '\n';
  }
  return w;
}

}  // namespace kwo::product::web

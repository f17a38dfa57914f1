// "/health" and "/v1/status": the companion's release, feature flags and policy numbers. Both
// forms are tables of the members as the handler puts them; the answer filter then turns the
// release-looking texts into the release identifier and stamps the release members.
#include <unistd.h>

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "companion/answer.h"
#include "companion/server.h"

namespace kwo::companion {
namespace {

// The views point at string literals, which live as long as the program, so the tables need no
// allocation or start-up code; put makes the owned copies when a request comes.
struct TextMember {
  std::string_view name, value;
};
struct NumberMember {
  std::string_view name;
  uint64_t value;
};
// A flag is a constant of the build. Nothing is probed when the request arrives, so true means
// that the release declares the feature, not that it was just tested.
struct FlagMember {
  std::string_view name;
  bool value;
};

// Four rows below share this one value, so a new release identifier is entered once and they
// cannot drift apart.
constexpr std::string_view kReleaseIDValue = kReleaseID;

// Members both forms share (besides "network" and "pid", which are read at run time).
constexpr TextMember kSharedTexts[] = {
    {"service", "kwo-client-scannerd"},
    {"version", kReleaseIDValue},
    {"canonical_companion_version", kReleaseIDValue},
    {"current_release", kReleaseIDValue},
    {"kwo_current_release", kReleaseIDValue},
    {"single_current_release_marker", kReleaseMarker},
    {"companion_artifact_revision", "r1cn-pending-sidecar-spendability-v1"},
    {"companion_artifact_marker", "KWO_CURRENT_RELEASE_PENDING_SIDECAR_SPENDABILITY_R1CN=1"},
    {"companion_spendability_marker", "KWO_CURRENT_RELEASE_REQUESTED_OUTPUT_COMMITMENT_FOR_RECIPIENT_SPENDABILITY=1"},
    {"companion_pending_miner_marker", "KWO_CURRENT_RELEASE_PENDING_SIDECAR_SPENDABILITY_R1CN=1"},
    {"companion_redownload_marker", "KWO_CURRENT_RELEASE_COMPANION_REDOWNLOAD_ALWAYS=1"},
    {"preview_json_hardening", "companion_preview_and_build_endpoints_always_obrin_json_parse_safe_errors"},
};
// Even "ok" is fixed: it tells a client that the companion answered, and says nothing about the
// node, a wallet or the prover.
constexpr FlagMember kSharedFlags[] = {
    {"ok", true},
    {"companion_redownload_recommended", true},
    {"latest_wallet_lite_companion", true},
    {"transfer_sign_compatible", true},
    {"wallet_security_portfolio", true},
    {"unified_wallet_home_address_risk", true},
};
// Both forms send this number, but the one table of numbers belongs to the debug form, so the
// handler puts it by itself.
constexpr uint64_t kRingSize = 64;

// Sent in the plain form alone: the debug form replaces these rows instead of adding to them, so a
// client that wants both sets must ask twice. One row names the address of the debug form. Long
// values are split over two literals that the language joins without a blank, so the underscore at
// the break has to stay.
constexpr TextMember kPlainTexts[] = {
    {"r1z3_wallet_lite_vault_reunlock_marker", "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1"},
    {"wallet_lite_vault_reunlock",
     "dashboard_login_state_and_companion_memory_unlock_are_separate_confirm_send_prompts_local_password"},
    {"wallet_lite_spent_exclusion",
     "ordinary_wallet_scan_balance_accepts_pending_and_confirmed_spent_gidx_exclusions_so_spent_inputs_do_not_"
     "reappear_with_change"},
    {"wallet_lite_build_payload_slim_json_eof", "KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1"},
    {"proof_profile", "current_release_privacy_transfer"},
    {"raw_tx_submit_path", "current_release_raw_tx_b64_only"},
    {"debug_health_url", "/health?debug=1"},
    {"multichain_vault_marker", "KWO_R1C2E_MULTICHAIN_VAULT_EXPORT=1"},
};
constexpr FlagMember kPlainFlags[] = {{"multichain_vault", true}};
// The count is part of the type. A seventh name without a new count does not compile, while a
// count larger than the list would leave empty names at the end, and the handler would send them.
constexpr std::array<std::string_view, 6> kMultiChainSupported = {"kwo", "evm", "hyperliquid", "tron", "btc", "solana"};

// These are plain literals, not references to the settings they describe. The weights 8000000 and
// 75000000 repeat kPolicySoftVWeight and kPolicyMaxVWeight of the fee quote, and the
// vweight_policy text repeats them again, so a change of policy has to touch all three places. The
// stack sizes are in bytes: 536870912 is 512 MiB and 67108864 is 64 MiB. The half-life of 2880
// seconds is six target spacings of 480.
constexpr NumberMember kDebugNumbers[] = {
    {"min_supported_api", 1},
    {"canonical_ring_commitment_len", 1819},
    {"large_stack_bytes", 536870912},
    {"windows_pe_stack_reserve_bytes", 67108864},
    {"candidate_attempt_cap", 4},
    {"production_candidate_cap", 4},
    {"hard_crash_abort_threshold", 4},
    {"diagnostic_candidate_cap", 0},
    {"candidate_timeout_seconds", 0},
    {"candidate_diag_timeout_seconds", 0},
    {"candidate_production_timeout_seconds", 0},
    {"build_transfer_timeout_seconds", 0},
    {"node_rpc_body_limit_bytes", 0},
    {"target_spacing_seconds", 480},
    {"difficulty_asert_half_life_seconds", 2880},
    {"soft_tx_vweight", 8000000},
    {"hard_tx_vweight", 75000000},
    {"max_tx_vweight", 75000000},
    {"xolun_v3_native_rawtx_weight_cap_bytes", 4000000},
    // The transfer prover's worker: its own stack of this size.
    {"transfer_prover_worker_stack_bytes", 536870912},
};

// Features that are off are listed with false instead of being left out, so a client can tell
// "off" from "unknown to this release". Removing a row therefore changes what a client sees, even
// when its value is false.
constexpr FlagMember kDebugFlags[] = {
    {"artifact_limit_compact_fallback", true},
    {"balance_refresh_only", true},
    {"balance_split_visible", true},
    {"build_fee_iterations", true},
    {"build_transfer_fail_fast", true},
    {"build_transfer_subprocess", true},
    {"build_transfer_watchdog_disabled", true},
    {"candidate_retry_expansion", true},
    {"canonical_ring_decoy_filter", true},
    {"clean_canonical_q28_mainnet", true},
    {"client_key_image_conflict_retry", true},
    {"client_transfer_submit_body_limit_removed", true},
    {"client_transfer_submit_large_rawtx_json", true},
    {"compact_transfer_fallback", true},
    {"companion_crash_diagnostics", true},
    {"confirm_address_masked", true},
    {"crs_bound_proof_status", true},
    {"dynamic_fee_policy", true},
    {"extension_create_wallet_bridge", true},
    {"global_8min_difficulty_retarget", true},
    {"installer_watchdog_diagnostics", true},
    {"key_image_dedupe", true},
    {"large_stack_transfer", true},
    {"local_transfer_v3_null_safe", true},
    {"mainnet_pending_fee_freeze", true},
    {"native_proof_init_guard", true},
    {"native_proof_transcript_alignment", true},
    {"native_status_detail", true},
    {"node_rpc_body_limit_removed", true},
    {"recipient_transferable_commitment", true},
    {"relay_feerate_floor", true},
    {"ring_commitment_dedupe", true},
    {"transfer_adaptive_prover_timeout", true},
    {"transfer_candidate_retry", true},
    {"transfer_crs_commitment_binding", true},
    {"transfer_ephemeral_wallet", true},
    {"transfer_fast_diagnose", true},
    {"transfer_heap_safe_native_prover", true},
    {"transfer_immediate_failfast", true},
    {"transfer_local_reset_sop", true},
    {"transfer_native_crash_early_abort", true},
    {"transfer_size_compaction", true},
    {"transfer_timeout_escalation", true},
    {"transfer_windows_stack_worker", true},
    {"verifier_rc_diagnostics", true},
    {"windows_pe_stack_reserve", true},
    {"single_unlock_all_vaults", false},
    {"single_unlock_reuse", false},
    {"transfer_long_prover_timeout", false},
    {"transfer_timeout_architecture", false},
    // The transfer prover of the lattice library: its aborts become JSON failure answers, its
    // imports are cleaned up, and it runs on a worker with its own stack.
    {"transfer_prover_abort_json_failure", true},
    {"transfer_prover_import_cleanup", true},
    {"transfer_prover_worker_own_stack", true},
};

// The multichain export text is sent in both forms under different names, here as
// r1c2e_multichain_vault_export_marker and in the plain form as multichain_vault_marker; keep the
// two values equal.
constexpr TextMember kDebugTexts[] = {
    {"wallet_vault_onboarding_marker", "KWO_R1C19_WALLET_VAULT_ONBOARDING=1"},
    {"local_vault_2fa_marker", "KWO_R1C19_LOCAL_VAULT_2FA=1"},
    {"dashboard_no_seed_custody_marker", "KWO_R1C19_DASHBOARD_NO_SEED_CUSTODY=1"},
    {"r1c19i_new_wallet_multi_vault_marker", "KWO_R1C19I_NEW_WALLET_MULTI_VAULT=1"},
    {"r1c19i_mnemonic_onetime_display_marker", "KWO_R1C19I_MNEMONIC_ONETIME_DISPLAY=1"},
    {"r1c19k_show_mnemonic_with_password_marker", "KWO_R1C19K_SHOW_MNEMONIC_WITH_PASSWORD=1"},
    {"r1z1_companion_vault_session_transfer_marker", "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1"},
    {"r1c2e_multichain_vault_export_marker", "KWO_R1C2E_MULTICHAIN_VAULT_EXPORT=1"},
    {"v19_same_mnemonic_migration_marker", "KWO_V19_SAME_MNEMONIC_MIGRATION_CP=1"},
    {"companion_vault_session_transfer",
     "quote_and_build_transfer_can_decrypt_active_local_vault_by_address_without_dashboard_mnemonic"},
    {"secret_boundary", "mnemonic accepted only by local loopback companion; VPS receives no mnemonic/scanner/spend key"},
    {"vweight_policy", "soft=8000000 warn only; hard=75000000 reject; miner soft cap exclusion forbidden"},
    {"root_cause_fixed", "windows_native_prover_stack_overflow_0xc00000fd_heap_ring_and_pe_stack"},
    {"root_cause_fixed_cg", "receiver_scan_stores_canonical_envelope_commitment_for_transfer_inputs"},
    {"root_cause_fixed_ch",
     "archived_noncanonical_outputs_are_classified_and_excluded_without_mutating_chain_history"},
    {"root_cause_fixed_cj",
     "client_dashboard_polls_transfer_refresh_after_mempool_acceptance_and_reports_confirmation_latency"},
    {"root_cause_fixed_ck", "wallet_cards_preview_and_build_share_pending_and_confirmed_spent_gidx_exclusion"},
};

// Takes the table by reference to an array, so its length is deduced and rows can be added without
// a count to update. A pointer would lose the length, and the loop below would not compile.
template <class T, size_t N>
void put(AnswerValue::Map& m, const T (&rows)[N]) {
  for (const T& r : rows) {
    // The choice is made at compile time because value has another type in each row type; with an
    // ordinary if, all three branches would have to compile for every table. The last branch takes
    // whatever is left, so a fourth row type needs its own test before it.
    if constexpr (std::is_same_v<T, TextMember>) {
      m[std::string(r.name)] = Text(std::string(r.value));
    } else if constexpr (std::is_same_v<T, NumberMember>) {
      m[std::string(r.name)] = Number(r.value);
    } else {
      m[std::string(r.name)] = Bool(r.value);
    }
  }
}

}  // namespace

// Builds the answer in layers: the shared rows, the three members set by hand, then either the
// debug tables or the plain ones. Names must not repeat between tables that are sent together,
// since put assigns by name and a later row would replace an earlier one. No step has an error
// return, so the status is 200 in both forms.
http::Response clientScannerServer::handleHealth(http::Request& req) {
  // The first "debug" value decides; only exactly "1" asks for the debug form.
  const bool debug = req.QueryValue("debug") == "1";
  AnswerValue::Map m;
  put(m, kSharedTexts);
  put(m, kSharedFlags);
  // The server's own network name, not one taken from the request; the start-up code passes it in
  // from the "net" option.
  m["network"] = Text(net);
  // Asked for on each request, so it identifies the process that is answering, and a client can
  // notice that the companion was restarted.
  m["pid"] = Number(static_cast<int64_t>(::getpid()));
  m["ring_size"] = Number(kRingSize);
  // A query of debug=true or debug=01 therefore still gets the plain form.
  if (debug) {
    put(m, kDebugNumbers);
    put(m, kDebugFlags);
    put(m, kDebugTexts);
  } else {
    put(m, kPlainTexts);
    put(m, kPlainFlags);
    json::Value chains = json::Value::array();
    // The names are copied into owned strings in table order, which is the order the client
    // receives.
    for (std::string_view c : kMultiChainSupported) chains.push_back(std::string(c));
    m["multichain_supported"] = AnswerValue::Record(std::move(chains));
  }
  return writeClientJSON(200, AnswerValue::Of(std::move(m)));
}

}  // namespace kwo::companion

// Real `kwo client-scannerd` processes on loopback: start-up and its exit statuses, the route
// table across methods, the health document and the Host and cross-site rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "companion/answer.h"
#include "companion/support/companion_process.h"
#include "net/tcp.h"
#include "support/tempdir.h"
#include "product/support/http_call.h"
#include "product/support/kwo_process.h"

namespace kwo::companion {
namespace {

using product::testing::FreeLoopbackPort;
using product::testing::Headers;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::KwoProcess;

using testing::kCompanionReady;

// Runs one client-scannerd child for a test, on a loopback port chosen before the child starts.
// The constructor starts it but does not wait, so a test must call WaitReady before its first
// request, or Wait when it expects the child to end by itself.
struct Companion : KwoProcess {
  explicit Companion(std::vector<std::string> args = {}, product::testing::EnvList env = {})
      : KwoProcess("client-scannerd", kCompanionReady) {
    addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    args.insert(args.begin(), {"-listen", addr});
    Start(args, env);
  }
  // Sends a request without a body. Tests that post JSON use HttpCall directly and build the URL
  // from addr in the same way.
  HttpReply call(const std::string& method, const std::string& path, const Headers& h = {}) const {
    return HttpCall(method, "http://" + addr + path, h);
  }
  std::string addr;
};

TEST(CompanionStart, ListensAndAnswers) {
  Companion c;
  ASSERT_TRUE(c.WaitReady());
  // The address has to follow the ready text with nothing between them, since the two are joined
  // into one search string.
  EXPECT_NE(c.Output().find(std::string(kCompanionReady) + c.addr), std::string::npos);
  EXPECT_EQ(c.call("GET", "/health").status, 200);
}

// Status 0 is for help, 2 for a command line that cannot be parsed and 1 for a start that fails.
// Each block runs its own process, and the ones expected to end are met with Wait rather than
// WaitReady.
TEST(CompanionStart, ExitStatuses) {
  {
    KwoProcess p("client-scannerd", kCompanionReady);
    p.Start({"-h"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Output().find("local browser scanner companion listen address"), std::string::npos);
  }
  {
    KwoProcess p("client-scannerd", kCompanionReady);
    p.Start({"-bogus"});
    EXPECT_EQ(p.Wait(), 2);
    // The child was given no -listen here, so finding that word shows that the list of options is
    // printed, not an echo of the arguments.
    EXPECT_NE(p.Output().find("-listen"), std::string::npos);
  }
  {
    Companion first;
    // The first companion must hold the port before the second one starts. Otherwise the second
    // could bind it, keep running and leave Wait with nothing to collect.
    ASSERT_TRUE(first.WaitReady());
    KwoProcess second("client-scannerd", kCompanionReady);
    second.Start({"-listen", first.addr});
    EXPECT_EQ(second.Wait(), 1);
    // The ready text may be printed only after the address is bound; a caller that waits for it
    // would otherwise take a failed start for a running companion.
    EXPECT_EQ(second.Output().find(kCompanionReady), std::string::npos);
  }
}

// SIGTERM (a service manager's stop) and SIGINT (Ctrl-C) stop the companion in order, with status
// 0, like the node; after the stop its address is free again.
TEST(CompanionStart, StopsInOrderOnSignals) {
  // A process ends on its first signal, so each signal gets a fresh companion on its own address.
  // The trace adds the signal number to a failure.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Companion c;
    ASSERT_TRUE(c.WaitReady());
    EXPECT_EQ(c.call("GET", "/health").status, 200);
    // This is an assertion because Wait below relies on the signal: without it the child has no
    // reason to end.
    ASSERT_EQ(::kill(c.pid(), sig), 0);
    EXPECT_EQ(c.Wait(), 0) << c.Output();
    // Binding the same address from the test process shows that it was released. This works only
    // after Wait, while the child is known to be gone.
    EXPECT_TRUE(net::Listen(c.addr)) << "the address is still taken";
  }
}

// Tries each origin twice, as a preflight and as a real POST, so the headers a browser relies on
// and the refusal of the request itself must agree.
TEST(CompanionStart, WebOriginsFromOptionAndEnvironment) {
  // The option and the variable add to each other; an origin neither lists is not echoed and its
  // POST is refused before the body is read.
  Companion c({"-web-origins", "http://127.0.0.2:8390, https://wallet.example/"},
              {{"KWO_COMPANION_WEB_ORIGINS", "https://shop.example"}});
  ASSERT_TRUE(c.WaitReady());
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.2:8390", true},
      {"https://wallet.example", true},
      {"https://shop.example", true},
      {"http://127.0.0.3:8390", false},
      {"https://wallet.example:8443", false},
  };
  for (const Case& x : cases) {
    const HttpReply pre = c.call("OPTIONS", "/scan-outputs",
                                 {{"Origin", x.origin}, {"Access-Control-Request-Private-Network", "true"}});
    // An allowed origin is echoed as it was sent, not answered with a wildcard. A refused one gets
    // neither header, which makes the browser block the page's request.
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), x.allowed ? x.origin : "") << x.origin;
    EXPECT_EQ(pre.Header("Access-Control-Allow-Private-Network"), x.allowed ? "true" : "") << x.origin;
    const HttpReply post = HttpCall("POST", "http://" + c.addr + "/derive-address",
                                    {{"Origin", x.origin}, {"Content-Type", "application/json"}}, "{}");
    // The body {} may still be turned down by the route for its own reasons, so for an allowed
    // origin the test rules out just the 403 of the origin rule.
    if (x.allowed) {
      EXPECT_NE(post.status, 403) << x.origin << ": " << post.body;
    } else {
      EXPECT_EQ(post.status, 403) << x.origin;
      EXPECT_EQ(post.body, "{\"error\":\"origin not allowed\"}\n") << x.origin;
    }
  }
}

// The dynamic linker loads the library named by LD_PRELOAD into the child, which makes ML-KEM key
// generation fail there while the test process stays unaffected. The companion must then end with
// status 1 before it announces itself.
TEST(CompanionStart, RefusesWithoutWorkingMLKEM) {
  Companion c({}, {{"LD_PRELOAD", KWO_KEM_FAIL_SHIM}});
  EXPECT_EQ(c.Wait(), 1);
  // The expected text stops after the colon and space because the cause that follows is left open.
  // The full output is printed on a failure to show it.
  EXPECT_NE(c.Output().find("client-scannerd requires Xolun ML-KEM backend: xolun ML-KEM keygen unavailable: "),
            std::string::npos)
      << c.Output();
  EXPECT_EQ(c.Output().find(kCompanionReady), std::string::npos);
  // Wait has already returned, so a successful connection would mean that something still listens
  // on the port. The five seconds bound the attempt.
  EXPECT_FALSE(net::Dial(c.addr, std::chrono::seconds(5)).has_value()) << "the port was left open";
}

TEST(CompanionRoutes, EveryPathAndMethod) {
  // What each path answers to a method it does not serve; the handlers of most rows are not in
  // this build yet and answer 501 to a method they serve.
  enum Kind { Any, Get, Post, GetOrPost, Reader, Gone };
  // One path with the methods it serves. Reader paths serve POST like Post paths but refuse other
  // methods with 400 instead of 405, and Gone paths answer 410 to all three methods tried.
  struct Row {
    const char* path;
    Kind kind;
    // The error text of a 405 answer. It is left empty for Any, Gone and Reader rows, whose
    // branches below do not read it.
    const char* wrong;
  };
  const char* na = "method not allowed";
  const Row rows[] = {
      {"/health", Any, ""}, {"/v1/status", Any, ""},
      {"/v1/vault/register", Post, na}, {"/v1/vault/login", Post, na}, {"/v1/vault/lock", Post, na},
      {"/v1/vault/import-mnemonic", Post, na}, {"/v1/vault/multichain/import", Post, na},
      {"/v1/vault/multichain/create", Post, na}, {"/v1/vault/multichain/accounts", Get, na},
      {"/v1/vault/export", Post, na}, {"/v1/vault/import-encrypted", Post, na}, {"/v1/wallet/portfolio", Get, na},
      {"/v1/wallet/unified-home", Get, "permission denied"},
      {"/v1/wallet/address-risk-center", Get, "permission denied"}, {"/v1/wallet/address-inspect", Post, na},
      {"/v1/wallet/preview", Post, na}, {"/v1/wallet/dapp-permissions", Get, na},
      {"/v1/vault/create-wallet", Post, na}, {"/v1/vault/show-mnemonic", Post, na},
      {"/v1/vault/2fa/enroll", GetOrPost, na}, {"/v1/vault/2fa/verify", Post, na}, {"/v1/wallet/address", Get, na},
      {"/v1/wallet/balance", Get, na}, {"/v1/wallet/scan-balance", Post, na}, {"/v1/wallet/history", Get, na},
      {"/v1/wallet/receive-qr", Post, "POST required"}, {"/v1/ui/vault/import", Any, ""},
      {"/kwo-client-scanner.js", Any, ""}, {"/derive-address", Reader, ""}, {"/create-wallet", Reader, ""},
      {"/scan-outputs", Reader, ""}, {"/quote-transfer", Reader, ""}, {"/build-transfer", Reader, ""},
      {"/v19-import-archive-balance", Gone, ""},
  };
  // Pins the size of the table, so a row dropped or added by accident stops the test here.
  ASSERT_EQ(std::size(rows), 34u);
  // Rows whose handlers are in this build answer a served method with their own status.
  const std::set<std::string> landed = {"/v1/vault/register", "/v1/vault/login", "/v1/vault/lock",
                                        "/v1/vault/import-mnemonic", "/v1/vault/create-wallet",
                                        "/v1/vault/show-mnemonic", "/v1/wallet/address", "/v1/wallet/balance",
                                        "/v1/wallet/scan-balance", "/v1/wallet/history", "/derive-address",
                                        "/create-wallet", "/scan-outputs", "/v1/vault/multichain/import",
                                        "/v1/vault/multichain/create", "/v1/vault/multichain/accounts",
                                        "/v1/vault/export", "/v1/vault/import-encrypted",
                                        "/v1/vault/2fa/enroll", "/v1/vault/2fa/verify", "/v1/wallet/receive-qr",
                                        "/v1/ui/vault/import", "/kwo-client-scanner.js", "/v1/wallet/portfolio",
                                        "/v1/wallet/unified-home", "/v1/wallet/address-risk-center",
                                        "/v1/wallet/address-inspect", "/v1/wallet/preview",
                                        "/v1/wallet/dapp-permissions", "/quote-transfer", "/build-transfer"};
  // Declared before the companion and therefore destroyed after it, so the directory outlives the
  // process object that was pointed at it.
  kwo::testing::TempDir vaults;
  Companion c({}, {{"KWO_COMPANION_VAULT_DIR", vaults.path()}});
  ASSERT_TRUE(c.WaitReady());
  for (const Row& row : rows) {
    // The 34 rows with three methods make 102 requests to one process, in table order and without
    // bodies. PUT is served by Any and Gone rows alone, so it tests the refusal on all the others.
    for (const std::string method : {"GET", "POST", "PUT"}) {
      const HttpReply r = c.call(method, row.path);
      const std::string what = method + " " + row.path;
      // True when the path serves this method: a GetOrPost row gives true for GET and POST and
      // false for PUT. Gone counts as serving too, but the first branch below takes those rows
      // before the value is used.
      const bool serves = row.kind == Any || row.kind == Gone || (row.kind == Get && method == "GET") ||
                          ((row.kind == Post || row.kind == Reader) && method == "POST") ||
                          (row.kind == GetOrPost && method != "PUT");
      // This has to come first, because serves is also true for Gone rows and they would otherwise
      // be held to the rules for a working route.
      if (row.kind == Gone) {
        EXPECT_EQ(r.status, 410) << what;
        EXPECT_EQ(r.JSON()["ok"], false) << what;
        EXPECT_FALSE(r.JSON().contains("marker")) << what;
      } else if (std::string(row.path) == "/health" || std::string(row.path) == "/v1/status") {
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_EQ(r.JSON()["service"], "kwo-client-scannerd") << what;
      } else if (serves && landed.count(row.path)) {
        // A request without body or session may fail in many ways, and each route picks its own
        // status. The test therefore rules out just the two answers that would mean no handler or
        // a wrong method.
        EXPECT_NE(r.status, 501) << what;
        EXPECT_NE(r.status, 405) << what;
      } else if (serves) {
        EXPECT_EQ(r.status, 501) << what;
      } else if (row.kind == Reader) {
        // GET /scan-outputs, for example, must give 400 with this text, where GET /v1/vault/login
        // gives 405 with the text from its row.
        EXPECT_EQ(r.status, 400) << what;
        EXPECT_EQ(r.body, "{\"error\":\"POST required\"}\n") << what;
      } else {
        EXPECT_EQ(r.status, 405) << what;
        EXPECT_EQ(r.body, std::string("{\"error\":\"") + row.wrong + "\"}\n") << what;
      }
      // The import page and the browser script are documents of their own type.
      const std::string type = std::string(row.path) == "/v1/ui/vault/import"      ? "text/html; charset=utf-8"
                               : std::string(row.path) == "/kwo-client-scanner.js" ? "application/javascript; charset=utf-8"
                                                                                    : "application/json";
      // The type is checked after all the branches, so refusals with 400, 405 and 410 must be JSON
      // as well.
      EXPECT_EQ(r.Header("Content-Type"), type) << what;
    }
  }
  // Paths match exactly: a trailing slash, another case, a bare prefix and an extra segment are
  // all unknown. Their answer is a plain text line, not the JSON error object of the known routes.
  for (const char* path : {"/health/", "/HEALTH", "/v1/vault", "/v1/vault/login/x"}) {
    const HttpReply r = c.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// The member names of a JSON object's text, in the order written.
std::vector<std::string> memberOrder(const std::string& body) {
  std::vector<std::string> names;
  const auto j = json::Value::parse(body);
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  return names;
}

// The document has a plain and a debug form. They share 21 names; the plain form adds 10 for 31,
// and the debug form adds 90 for 111. Debug does not contain plain, since the ten plain additions
// are absent from it.
TEST(CompanionHealth, Forms) {
  const std::set<std::string> shared = {
      "ok", "service", "network", "version", "canonical_companion_version", "current_release", "kwo_current_release",
      "single_current_release_marker", "companion_artifact_revision", "companion_artifact_marker",
      "companion_spendability_marker", "companion_pending_miner_marker", "companion_redownload_recommended",
      "companion_redownload_marker", "latest_wallet_lite_companion", "transfer_sign_compatible",
      "preview_json_hardening", "ring_size", "pid", "wallet_security_portfolio", "unified_wallet_home_address_risk"};
  std::set<std::string> plain = shared;
  plain.insert({"proof_profile", "raw_tx_submit_path", "debug_health_url", "multichain_vault",
                "multichain_vault_marker", "multichain_supported", "r1z3_wallet_lite_vault_reunlock_marker",
                "wallet_lite_vault_reunlock", "wallet_lite_spent_exclusion", "wallet_lite_build_payload_slim_json_eof"});
  // A set silently drops a name typed twice, so the size check is what catches a repeated or lost
  // entry in the lists above.
  ASSERT_EQ(plain.size(), 31u);
  std::set<std::string> debug = shared;
  debug.insert({
      // policy numbers
      "min_supported_api", "canonical_ring_commitment_len", "large_stack_bytes", "windows_pe_stack_reserve_bytes",
      "candidate_attempt_cap", "production_candidate_cap", "hard_crash_abort_threshold", "diagnostic_candidate_cap",
      "candidate_timeout_seconds", "candidate_diag_timeout_seconds", "candidate_production_timeout_seconds",
      "build_transfer_timeout_seconds", "node_rpc_body_limit_bytes", "target_spacing_seconds",
      "difficulty_asert_half_life_seconds", "soft_tx_vweight", "hard_tx_vweight", "max_tx_vweight",
      "xolun_v3_native_rawtx_weight_cap_bytes",
      // flags
      "artifact_limit_compact_fallback", "balance_refresh_only", "balance_split_visible", "build_fee_iterations",
      "build_transfer_fail_fast", "build_transfer_subprocess", "build_transfer_watchdog_disabled",
      "candidate_retry_expansion", "canonical_ring_decoy_filter", "clean_canonical_q28_mainnet",
      "client_key_image_conflict_retry", "client_transfer_submit_body_limit_removed",
      "client_transfer_submit_large_rawtx_json", "compact_transfer_fallback", "companion_crash_diagnostics",
      "confirm_address_masked", "crs_bound_proof_status", "dynamic_fee_policy", "extension_create_wallet_bridge",
      "global_8min_difficulty_retarget", "installer_watchdog_diagnostics", "key_image_dedupe", "large_stack_transfer",
      "local_transfer_v3_null_safe", "mainnet_pending_fee_freeze", "native_proof_init_guard",
      "native_proof_transcript_alignment", "native_status_detail", "node_rpc_body_limit_removed",
      "recipient_transferable_commitment", "relay_feerate_floor", "ring_commitment_dedupe",
      "transfer_adaptive_prover_timeout", "transfer_candidate_retry", "transfer_crs_commitment_binding",
      "transfer_ephemeral_wallet", "transfer_fast_diagnose", "transfer_heap_safe_native_prover",
      "transfer_immediate_failfast", "transfer_local_reset_sop", "transfer_native_crash_early_abort",
      "transfer_size_compaction", "transfer_timeout_escalation", "transfer_windows_stack_worker",
      "verifier_rc_diagnostics", "windows_pe_stack_reserve", "single_unlock_all_vaults", "single_unlock_reuse",
      "transfer_long_prover_timeout", "transfer_timeout_architecture",
      // the lattice library's transfer prover
      "transfer_prover_abort_json_failure", "transfer_prover_import_cleanup", "transfer_prover_worker_own_stack",
      "transfer_prover_worker_stack_bytes",
      // markers that keep their name
      "wallet_vault_onboarding_marker", "local_vault_2fa_marker", "dashboard_no_seed_custody_marker",
      "r1c19i_new_wallet_multi_vault_marker", "r1c19i_mnemonic_onetime_display_marker",
      "r1c19k_show_mnemonic_with_password_marker", "r1z1_companion_vault_session_transfer_marker",
      "r1c2e_multichain_vault_export_marker", "v19_same_mnemonic_migration_marker",
      // texts
      "companion_vault_session_transfer", "secret_boundary", "vweight_policy", "root_cause_fixed",
      "root_cause_fixed_cg", "root_cause_fixed_ch", "root_cause_fixed_cj", "root_cause_fixed_ck"});
  ASSERT_EQ(debug.size(), 111u);

  // The network is given explicitly so that the network member can be checked against the option.
  Companion c({"-net", "testnet"});
  ASSERT_TRUE(c.WaitReady());
  const std::string id(kReleaseID);
  struct Case {
    const char* query;
    bool debug;
  };
  // Debug needs the exact value 1, so true, an empty value and 11 all give the plain form. With a
  // repeated parameter the first one counts, which is why debug=1&debug=0 still gives the debug
  // form.
  const Case cases[] = {{"", false},        {"?debug=1", true},   {"?debug=1&debug=0", true},
                        {"?debug=true", false}, {"?debug=", false}, {"?debug=11", false}};
  for (const Case& q : cases) {
    // Both routes must give the same document for all three methods, which makes 36 answers with
    // the six queries.
    for (const char* route : {"/health", "/v1/status"}) {
      for (const char* method : {"GET", "POST", "PUT"}) {
        const HttpReply r = c.call(method, std::string(route) + q.query);
        const std::string what = std::string(method) + " " + route + q.query;
        ASSERT_EQ(r.status, 200) << what;
        const std::vector<std::string> order = memberOrder(r.body);
        // Order is checked on the vector taken from the body, before the names go into a set. The
        // set sorts by itself and would hide a wrong order.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << what;
        const std::set<std::string> names(order.begin(), order.end());
        const auto j = r.JSON();
        EXPECT_EQ(j["network"], "testnet") << what;
        // The pid must be that of the child this test started, which also shows that the answer
        // comes from that process.
        EXPECT_EQ(j["pid"], c.pid()) << what;
        for (const char* m : {"version", "canonical_companion_version", "current_release", "kwo_current_release"})
          EXPECT_EQ(j[m], id) << what;
        if (!q.debug) {
          EXPECT_EQ(names, plain) << what;
          EXPECT_EQ(j["debug_health_url"], id) << what;
          EXPECT_EQ(j["multichain_vault_marker"], id) << what;
          EXPECT_EQ(j["wallet_lite_build_payload_slim_json_eof"], id) << what;
          // Comparing the dumped text pins the order of the list as well as its entries.
          EXPECT_EQ(j["multichain_supported"].dump(), R"(["kwo","evm","hyperliquid","tron","btc","solana"])") << what;
          EXPECT_EQ(j["companion_artifact_revision"], "r1cn-pending-sidecar-spendability-v1") << what;
          // The checks below read members that the plain form does not have, so its cases end
          // here.
          continue;
        }
        EXPECT_EQ(names, debug) << what;
        // The value is 512 times 1048576, written out so that a change of unit or a rounding in
        // the document is noticed.
        EXPECT_EQ(j["transfer_prover_worker_stack_bytes"], 536870912) << what;
        EXPECT_EQ(j["canonical_ring_commitment_len"], 1819) << what;
        EXPECT_EQ(j["max_tx_vweight"], 75000000) << what;
        EXPECT_EQ(j["transfer_timeout_architecture"], false) << what;
        EXPECT_EQ(j["windows_pe_stack_reserve"], true) << what;
        EXPECT_EQ(j["r1c19i_new_wallet_multi_vault_marker"], id) << what;
        EXPECT_EQ(j["v19_same_mnemonic_migration_marker"], id) << what;
        EXPECT_EQ(j["secret_boundary"],
                  "mnemonic accepted only by local loopback companion; VPS receives no mnemonic/scanner/spend key")
            << what;
      }
    }
  }
  // An OPTIONS request gets an empty body even when the query asks for the debug form.
  EXPECT_EQ(c.call("OPTIONS", "/health?debug=1").body, "");
}

TEST(CompanionMends, HostAndCrossSitePosts) {
  Companion c;
  ASSERT_TRUE(c.WaitReady());
  const std::string port = c.addr.substr(c.addr.rfind(':') + 1);
  // The connection still goes to the loopback address and just the Host header is foreign. The
  // rule covers a plain GET too, not only requests that change something.
  const HttpReply foreign = c.call("GET", "/health", {{"Host", "evil.example:" + port}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"host not allowed\"}\n");
  EXPECT_EQ(c.call("GET", "/health", {{"Host", "localhost:" + port}}).status, 200);
  const HttpReply evil = HttpCall("POST", "http://" + c.addr + "/create-wallet",
                                  {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, "{}");
  // The content type is the accepted one, so this refusal comes from the origin.
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "{\"error\":\"origin not allowed\"}\n");
  const HttpReply text = HttpCall("POST", "http://" + c.addr + "/create-wallet",
                                  {{"Origin", "http://localhost:5173"}, {"Content-Type", "text/plain"}}, "{}");
  // A browser may send text/plain to another origin without a preflight, while application/json
  // requires one. A POST that carries an Origin must therefore be declared as JSON, whatever its
  // body holds.
  EXPECT_EQ(text.status, 415);
  // No Origin (a command-line client): the cross-site rules do not apply and the route answers.
  const HttpReply cli = HttpCall("POST", "http://" + c.addr + "/create-wallet", {{"Content-Type", "text/plain"}}, "{}");
  // The same body and content type as in the 415 case succeed here, so it is the presence of an
  // Origin header that brings the content type rule in.
  EXPECT_EQ(cli.status, 200);
}

}  // namespace
}  // namespace kwo::companion

/*
 * Serves the wallet's public JSON documents, the companion program files and the chain view's
 * data. Each handler tests the method first and returns a complete answer. The documents are maps
 * filled from literals, with shared helpers supplying the probe addresses, the release members and
 * the per-platform download entry, so that the same fact reads alike wherever it appears. The
 * download handler picks a file by platform, opens it and hands it over with describing headers.
 * The chain handlers check their query values, ask a GylChainSource built for the request, and
 * turn its failures into 502.
 */
#include "product/web/public_values.h"
#include "product/web/wallet_lite.h"

#include <filesystem>
#include <string>
#include <utility>

#include "base/strings.h"
#include "http/static_file.h"
#include "product/service/public.h"
#include "product/web/answer.h"
#include "product/web/companion.h"
#include "product/web/gyl_chain.h"
#include "product/web/public_base_url.h"

namespace kwo::product::web {

namespace {

using Map = store::PublicValue::Map;
using List = store::PublicValue::List;
using store::PublicValue;

// Loopback address on the user's own machine, seen from the browser. The code here only writes it
// into documents and does not connect to it.
constexpr std::string_view kCompanionBase = "http://127.0.0.1:28999";
constexpr std::string_view kOnboardingMarker = "KWO_R1C19_WALLET_VAULT_ONBOARDING=1";
constexpr std::string_view kLocal2FAMarker = "KWO_R1C19_LOCAL_VAULT_2FA=1";
constexpr std::string_view kNoSeedCustodyMarker = "KWO_R1C19_DASHBOARD_NO_SEED_CUSTODY=1";
constexpr std::string_view kVaultSessionMarker = "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1";
constexpr std::string_view kReunlockMarker = "KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1";
constexpr std::string_view kUpdaterManifestURL = "/api/v1/companion/updater-manifest?platform=windows-amd64";
constexpr std::string_view kUpdaterZipURL =
    "/downloads/kwo-wallet-companion/windows-amd64/kwo_companion_autoupdater_windows_amd64.zip";

// Shared by the status, policy and download documents, so all three name the same two addresses.
// The policy's soft warnings cover a companion that answers the second but not the first.
PublicValue probeURLs() {
  return texts({std::string(kCompanionBase) + "/v1/status", std::string(kCompanionBase) + "/health"});
}

// Writes the one release identifier under three names, so a reader of any of them sees the same
// value. requiredCompanion adds the demand that the companion be of that release too; the status
// and download documents ask for it. Members already set under these keys are overwritten.
void putRelease(Map& m, bool requiredCompanion) {
  for (const char* k : {"version", "current_release", "kwo_current_release"}) m[k] = text(service::kCurrentReleaseID);
  if (requiredCompanion) m["required_companion_version"] = text(service::kCurrentReleaseID);
  m["single_current_release_marker"] = text(service::kSingleCurrentReleaseBuildIDLine);
}

http::Response methodNotAllowed() { return errorAnswer(405, "method not allowed"); }

// Describes one platform's download. A missing artifact does not fail the surrounding document:
// the entry then holds just platform, ok false and the error text, and the other platform's entry
// stays usable.
PublicValue platformObject(std::string_view platform, std::string_view baseURL) {
  Map m;
  m["platform"] = text(platform);
  auto a = clientCompanionArtifact(platform);
  if (!a) {
    m["ok"] = scalar(false);
    m["error"] = text(a.error().message());
    return PublicValue::Of(std::move(m));
  }
  m["ok"] = scalar(true);
  m["filename"] = text(a->filename);
  m["size_bytes"] = scalar(a->size);
  m["sha256"] = text(a->sha256);
  // Only the command is given the base URL. The links below are relative to the site, so a browser
  // resolves them against the host that served the document.
  m["run_command"] = text(withWebOrigin(a->runCommand, baseURL));
  // Every platform other than Windows gets the Linux link, so a third platform would need a branch
  // of its own here.
  m["download_url"] = text(platform == kWindowsPlatform
                               ? "/downloads/kwo-wallet-companion/windows-amd64/kwo_windows_amd64_companion.exe"
                               : "/downloads/kwo-wallet-companion/linux-amd64/kwo_linux_amd64_prod");
  // The test is on the artifact's DLL field, not on the platform name. The installer, ZIP, updater
  // and release members therefore appear only for an artifact that comes with a runtime DLL.
  if (!a->windowsRuntimeDLL.empty()) {
    m["runtime_dll_url"] = text("/downloads/kwo-wallet-companion/windows-amd64/xolun_lattice_phase2_ci.dll");
    m["windows_install_command"] = text(a->windowsInstallCommand);
    m["zip_download_url"] = text("/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip");
    m["zip_filename"] = text(kCompanionZipFile);
    m["auto_updater_zip_url"] = text(kUpdaterZipURL);
    m["auto_updater_manifest_url"] = text(kUpdaterManifestURL);
    // The updater checks at logon and then hourly; the document says what it does.
    m["auto_updater_check_policy"] = text("Windows login and every 1 hour while Windows is running");
    m["companion_vault_session_transfer_marker"] = text(kVaultSessionMarker);
    m["r1z3_wallet_lite_vault_reunlock_marker"] = text(kReunlockMarker);
    m["always_visible_in_wallet"] = scalar(true);
    m["cache_bust_required"] = scalar(true);
    m["download_model"] = text(
        "single ZIP includes exe + DLL; PowerShell command handles first install, duplicate (1) download upgrade, "
        "unregister, cleanup, re-register, and start; /wallet keeps this entry visible even when Companion is "
        "connected");
    putRelease(m, false);
  }
  return PublicValue::Of(std::move(m));
}

}  // namespace

// ---- Documents ----

http::Response handleWalletLiteStatus(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  Map m;
  {
    // An anonymous caller never holds this thread longer than the public limit; a node that does
    // not answer in time is reported as unavailable, still with 200.
    auto count = f.svc().rpc().GetBlockCount(f.publicNodeCallContext(r));
    m["ok"] = scalar(bool(count));
    // A failed call still yields a number, 0, so readers must look at ok or chain_status before
    // they use the count. The braces give both arms of the choice the same type.
    m["block_count"] = scalar(count ? *count : uint64_t{0});
    m["chain_status"] = text(count ? "ready" : "node_rpc_unavailable");
  }
  m["network"] = text("mainnet");
  m["ring_size"] = scalar(64);
  m["companion_required"] = scalar(true);
  m["raw_tx_submit_path"] = text("current_release_raw_tx_b64_only");
  putRelease(m, true);
  // Only the exact value 1 opens the long document; true, or no value at all, gets the short one
  // with a link to the long one. The node has been asked by now, so both forms cost one node call.
  if (r.QueryValue("debug") != "1") {
    m["debug_status_url"] = text("/wallet-lite/status?debug=1");
    return mapAnswer(200, std::move(m));
  }
  m["target_spacing_seconds"] = scalar(480);
  m["required_companion_urls"] = probeURLs();
  m["secret_boundary"] = text(
      "browser wallet page never asks for seed, mnemonic, spend key, scanner key, or private key; signing remains in "
      "the local companion");
  m["original_dashboard_unchanged"] = scalar(false);
  m["kwoadmin_url"] = text("/kwoadmin");
  // Three names for one target, set together so they cannot drift apart.
  for (const char* k : {"root_redirect", "gyl_dashboard_button_target", "wallet_url"}) m[k] = text("/wallet");
  m["gyl_url"] = text("/chain");
  m["login_url"] = text("/wallet/login");
  m["register_url"] = text("/wallet/register");
  m["vault_url"] = text("/wallet/vault");
  m["companion_downloads_url"] = text("/api/v1/wallet-lite/downloads");
  m["vault_policy_url"] = text("/api/v1/wallet-lite/vault-policy");
  m["wallet_vault_onboarding_marker"] = text(kOnboardingMarker);
  m["local_vault_2fa_marker"] = text(kLocal2FAMarker);
  m["dashboard_no_seed_custody_marker"] = text(kNoSeedCustodyMarker);
  m["r1c19i_new_wallet_multi_vault_marker"] = text("KWO_R1C19I_NEW_WALLET_MULTI_VAULT=1");
  m["r1c19i_mnemonic_onetime_display_marker"] = text("KWO_R1C19I_MNEMONIC_ONETIME_DISPLAY=1");
  m["r1c19k_show_mnemonic_with_password_marker"] = text("KWO_R1C19K_SHOW_MNEMONIC_WITH_PASSWORD=1");
  return mapAnswer(200, std::move(m));
}

// The policy the wallet page is to apply to the companion it finds. The hard and soft conditions
// are sentences for the reader: nothing in this function evaluates them, and the answer depends on
// neither the node nor the file system.
http::Response handleWalletLiteCompanionPolicy(Front&, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  Map m;
  m["ok"] = scalar(true);
  m["min_api"] = scalar(1);
  m["network"] = text("mainnet");
  m["probe_urls"] = probeURLs();
  m["hard_fail_if"] = texts({"companion not reachable", "network is not mainnet",
                             "missing R1C18 wallet-lite marker after R1C18 companion rollout"});
  m["soft_warn_if"] = texts({"archived companion answers /health but not /v1/status", "wallet locked",
                             "local scan is not complete"});
  m["download_manifest"] = text("/api/v1/client-companion/manifest");
  m["secret_boundary"] = text("local-only signing; no mnemonic/private key entry in the HTTPS dashboard page");
  putRelease(m, false);
  return mapAnswer(200, std::move(m));
}

http::Response handleWalletLiteDownloadsR1C19(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  Map m;
  // The outer ok says that the document was produced. It stays true when an artifact is missing,
  // so readers must check the ok inside windows and linux as well.
  for (const char* k : {"ok", "public_downloads", "companion_downloads_always_visible"}) m[k] = scalar(true);
  // Both entries are built afresh on each request, so an artifact lookup that begins to succeed or
  // fails later shows in the next answer.
  m["windows"] = platformObject(kWindowsPlatform, f.companionPublicBaseURL());
  m["linux"] = platformObject(kLinuxPlatform, f.companionPublicBaseURL());
  m["install_help"] = text("/wallet#install");
  m["companion_probe_urls"] = probeURLs();
  m["auto_updater_manifest_url"] = text(kUpdaterManifestURL);
  m["auto_updater_zip_url"] = text(kUpdaterZipURL);
  m["auto_updater_check_policy"] = text(
      "Windows user login plus every 1 hour while Windows is running; no checks while powered off; next login checks "
      "again");
  m["companion_downloads_alignment"] =
      text("wallet_download_entry_always_visible_public_zip_repacked_from_current_r1z1_companion_and_validated");
  m["download_security_model"] =
      text("dashboard serves signed/checksummed binaries only; wallet secrets stay in local companion vault");
  m["node_relay_user_compatibility"] = text(
      "relay/node/miner operators can use the same wallet UI on their personal machine if they run a local "
      "companion; never store mnemonic/private keys on public relay VPS");
  m["wallet_vault_onboarding_marker"] = text(kOnboardingMarker);
  m["dashboard_no_seed_custody_marker"] = text(kNoSeedCustodyMarker);
  m["r1z1_companion_vault_session_transfer_marker"] = text(kVaultSessionMarker);
  m["r1z3_wallet_lite_vault_reunlock_marker"] = text(kReunlockMarker);
  putRelease(m, true);
  return mapAnswer(200, std::move(m));
}

// A fixed description of the split between dashboard and local companion: it takes nothing from
// the front and reads only the request's method. The endpoints it lists belong to the companion on
// the user's machine, not to this server.
http::Response handleWalletLiteVaultPolicyR1C19(Front&, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  // A std::string, because a string_view cannot be joined to a literal with a plus sign.
  const std::string base(kCompanionBase);
  Map m;
  m["ok"] = scalar(true);
  // The same three markers follow as single members, so a reader may use the list or look one up
  // by name. A changed marker belongs in its constant, which feeds both.
  m["security_policy_contract_markers"] = texts({kOnboardingMarker, kLocal2FAMarker, kNoSeedCustodyMarker});
  m["wallet_vault_onboarding_marker"] = text(kOnboardingMarker);
  m["local_vault_2fa_marker"] = text(kLocal2FAMarker);
  m["dashboard_no_seed_custody_marker"] = text(kNoSeedCustodyMarker);
  m["vault_identity"] = PublicValue::Of(Map{
      {"email", text("local vault label and recovery contact only; not a custodial cloud login")},
      {"password", text("used by local companion to derive an encryption key for the local vault")},
      {"kdf", text("local companion should use memory-hard KDF such as Argon2id/scrypt with per-vault salt")},
  });
  m["mnemonic_import"] = PublicValue::Of(Map{
      {"words", scalar(24)},
      {"allowed_only_in", text("local companion native/localhost vault flow")},
      {"dashboard_server_receives_mnemonic", scalar(false)},
      {"dashboard_page_must_not_post_mnemonic", scalar(true)},
  });
  m["two_factor"] = PublicValue::Of(Map{
      {"type", text("TOTP enrollment generated by local companion")},
      {"qr_endpoint", text(base + "/v1/vault/2fa/enroll")},
      {"verify_endpoint", text(base + "/v1/vault/2fa/verify")},
      {"dashboard_server_receives_totp_secret", scalar(false)},
  });
  m["local_companion_contract"] = PublicValue::Of(Map{
      {"register", text("POST " + base + "/v1/vault/register")},
      {"login", text("POST " + base + "/v1/vault/login")},
      {"import_24_words", text("POST " + base + "/v1/vault/import-mnemonic")},
      {"derive_address", text("GET " + base + "/v1/wallet/address")},
      {"balance", text("GET " + base + "/v1/wallet/balance")},
  });
  m["operator_policy"] = text(
      "relay/node/miner operators should keep wallet vaults on their own local machine or HSM-class vault, not on "
      "shared public relay nodes");
  m["release_obrin_policy"] = text("archived R1C release labels are retired; only the current release is served");
  putRelease(m, false);
  return mapAnswer(200, std::move(m));
}

// ---- Public companion downloads ----

http::Response handleWalletLitePublicCompanionDownloadR1C19(Front&, http::Request& r) {
  // HEAD is allowed here, unlike in the other handlers of this group, so a client can read the
  // size and checksum headers without fetching the program.
  if (r.Method() != "GET" && r.Method() != "HEAD") return methodNotAllowed();
  const std::string path = r.Path();
  // Any path without the Windows segment counts as Linux. The request path only chooses between
  // known files and is never joined into a file name, so it cannot point at another file on the
  // disk.
  const std::string platform(path.find("/windows-amd64/") != std::string::npos ? kWindowsPlatform : kLinuxPlatform);
  std::string file, name, sum;
  bool library = false;
  // The last part of the path matters only for the DLL. For every other path the platform alone
  // decides which artifact is served.
  if (path.ends_with("/xolun_lattice_phase2_ci.dll")) {
    // A path that ends in the DLL's name but lacks the Windows segment was classed as Linux above
    // and stops here with 404.
    if (platform != kWindowsPlatform) return errorAnswer(404, "runtime dll is only available for windows-amd64");
    // The DLL is looked up in the companion directory worked out from the running executable, so
    // moving the server binary moves the place where the file is expected.
    auto exe = runningExecutablePath();
    if (!exe) return errorAnswer(404, "cannot locate running binary: " + exe.error().message());
    file = (std::filesystem::path(windowsCompanionDir(*exe)) / kWindowsRuntimeDLLFile).string();
    if (!isRegularFile(file))
      return errorAnswer(404, "windows companion runtime dll not installed on relay: expected " + file +
                                "; copy dist/client-companion/windows-amd64/xolun_lattice_phase2_ci.dll there");
    // The DLL is read and hashed on each request, while the other branch takes the sum that comes
    // with the artifact. Either way sum must be filled before the headers are built.
    auto h = fileSHA256Hex(file);
    if (!h) return errorAnswer(404, "cannot hash windows companion runtime dll: " + h.error().message());
    name = std::string(kWindowsRuntimeDLLFile);
    sum = *h;
    library = true;
  } else {
    auto a = clientCompanionArtifact(platform);
    if (!a) return errorAnswer(404, a.error().message());
    file = a->path;
    name = a->filename;
    sum = a->sha256;
  }
  // Opened before any download header is set, so a failure here is a plain 404 and not an
  // attachment.
  auto src = http::FileSource::Open(file);
  if (!src) return errorAnswer(404, src.error().message());
  http::Response w;
  w.status = 200;
  // This assignment replaces the whole header list, so further headers have to be appended after
  // it, as the two below are.
  w.headers = {
      {"Content-Type", "application/octet-stream"},
      {"Content-Disposition", "attachment; filename=\"" + name + "\""},
      {"X-KWO-Wallet-Onboarding", std::string(kOnboardingMarker)},
      {"X-KWO-Companion-Download-Portal", "KWO_R1C19_COMPANION_DOWNLOAD_PORTAL=1"},
      {"X-KWO-Companion-Platform", platform},
      {"X-KWO-Companion-SHA256", sum},
  };
  if (library) w.headers.emplace_back("X-KWO-R1C19B", "KWO_R1C19B_WINDOWS_COMPANION_DEPLOY_FIX=1");
  w.headers.emplace_back("X-KWO-Secret-Boundary", std::string(kNoSeedCustodyMarker));
  return http::ServeFile(r, std::move(w), std::move(*src));
}

// ---- Chain view data ----

http::Response handleGylChainSummary(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  // The window is clamped before it is used, so Get and the builder both see the same permitted
  // value and never the raw query text.
  const int window = gylClampWindow(gylRequestedWindow(r.QueryValue("window")));
  // The source receives a function instead of a finished context, so it can ask for a fresh
  // node-call limit whenever it needs one. The function refers to f and r, so the source must not
  // outlive this request.
  GylChainSource src(f.svc(), [&] { return f.publicNodeCallContext(r); });
  // Get decides whether the builder runs. The builder refers to the local src and window, so it
  // must run before this handler returns and must not be kept for later.
  auto built = f.gylSummaries().Get(window, f.svc().clock().Now(), [&] { return src.buildGylChainResponse(window); });
  if (!built) return errorAnswer(502, built.error().message());
  http::Response w;
  writeJSON(w, 200, PublicValue::Record(ToJSON(*built)));
  return w;
}

http::Response handleGylChainBlock(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  GylChainSource src(f.svc(), [&] { return f.publicNodeCallContext(r); });
  // The starting error only gives row a value to hold. Each branch below either replaces it or
  // returns, so it is not what a caller without parameters receives.
  Result<GylBlockSummary> row = Fail(Error("height or hash required"));
  // Height wins when both parameters are given. A height of blanks trims to nothing and counts as
  // absent, so the hash is tried next.
  if (const std::string h(TrimSpace(r.QueryValue("height"))); !h.empty()) {
    auto height = parseDecimalInt64(h);
    // The parse result is tested before it is read. Height 0 passes, while -5 parses as a number
    // and is still refused with 400.
    if (!height || *height < 0) return errorAnswer(400, "bad height");
    row = src.loadGylBlockByHeight(*height);
  } else if (const std::string hash(TrimSpace(r.QueryValue("hash"))); !hash.empty()) {
    // The hash goes on as given apart from trimming. A failed lookup in either branch ends in the
    // 502 below, while 400 is kept for the parameters this handler judges itself.
    row = src.loadGylBlockByHash(hash);
  } else {
    return errorAnswer(400, "height or hash required");
  }
  if (!row) return errorAnswer(502, row.error().message());
  http::Response w;
  writeJSON(w, 200, PublicValue::Record(ToJSON(*row)));
  return w;
}

}  // namespace kwo::product::web

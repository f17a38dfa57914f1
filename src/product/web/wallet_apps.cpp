/*
 * Answers merchants' requests for the wallet-app packages: a JSON manifest that describes them and
 * the download of one of them. Both handlers start from the same artifact list, which is rebuilt
 * on each call from the environment and the executable's path, so no state is kept here between
 * requests. The manifest stats and hashes each package file and joins its URL path to the mirror
 * bases. The download goes the other way: it maps the request path back to an artifact, hashes the
 * file and then serves it. A missing file is an item with "ok" false in the manifest but a 404 in
 * the download.
 */
#include "product/web/public_values.h"
#include "product/web/wallet_apps.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "http/static_file.h"
#include "product/service/public.h"
#include "product/web/answer.h"
#include "product/web/client.h"
#include "product/web/companion.h"
#include "product/web/front.h"

namespace kwo::product::web {

namespace {

using Map = store::PublicValue::Map;
using List = store::PublicValue::List;


// An existing entry that is not a directory; whether it reads is found out by hashing it.
bool installed(const std::string& path) {
  // stat follows symbolic links, so a link to a package file counts as installed and a dangling
  // link does not.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Builds one manifest item. The descriptive members and mirrors are set before the file is
// touched, so a package that is missing or cannot be hashed still shows its name and URLs; the
// failure stays inside its item and the rest of the manifest is unaffected.
store::PublicValue artifactStatus(const WalletAppArtifact& a, const std::vector<std::string>& bases) {
  Map m;
  m["kind"] = scalar(a.kind);
  m["platform"] = scalar(a.platform);
  m["filename"] = scalar(a.filename);
  m["display_name"] = scalar(walletAppDisplayName(a));
  m["download_url"] = scalar(a.urlPath);
  List mirrors;
  for (auto& u : walletAppMirrorURLs(bases, a.urlPath)) mirrors.push_back(scalar(std::move(u)));
  m["mirrors"] = store::PublicValue::Of(std::move(mirrors));
  m["description"] = scalar(a.description);
  // The stat result is kept here, where installed() would discard it, because size_bytes is taken
  // from it below.
  struct stat st{};
  if (::stat(a.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    m["ok"] = scalar(false);
    m["error"] = scalar("artifact not installed on this relay");
    m["expected_path"] = scalar(a.path);
    return store::PublicValue::Of(std::move(m));
  }
  // A file that exists but cannot be read passes the stat above and is reported here, with the
  // reader's own error text.
  auto sum = fileSHA256Hex(a.path);
  if (!sum) {
    m["ok"] = scalar(false);
    m["error"] = scalar("cannot hash artifact: " + sum.error().message());
    m["expected_path"] = scalar(a.path);
    return store::PublicValue::Of(std::move(m));
  }
  m["ok"] = scalar(true);
  m["size_bytes"] = scalar(int64_t(st.st_size));
  m["sha256"] = scalar(*sum);
  return store::PublicValue::Of(std::move(m));
}

// Adds the fixed feature markers and the release members to the caller's map. The table pairs each
// name with a json::Value so that booleans, numbers and texts can share one list.
void addReleaseKeys(Map& m) {
  // One copy of the release id feeds each member that must equal the current release, so they
  // change together when the constant does.
  const std::string release(service::kCurrentReleaseID);
  const std::pair<const char*, json::Value> keys[] = {
      {"clean_latest_canonical_only", true},
      {"clean_latest_canonical_only_marker", "KWO_CLEAN_LATEST_CANONICAL_ONLY_R1=1"},
      {"pre_v19_import_removed_marker", "KWO_PRE_V19_IMPORT_REMOVED_R1=1"},
      {"archived_noncanonical_path_removed_marker", "KWO_ARCHIVED_NONCANONICAL_PATH_REMOVED_R1=1"},
      {"v19_single_transfer_path_marker", "KWO_V19_SINGLE_TRANSFER_PATH_R1=1"},
      {"removed_crypto_trace_purge_marker", "KWO_REMOVED_CRYPTO_TRACE_PURGE_CL=1"},
      {"client_transfer_submit_large_rawtx_json", true},
      {"client_transfer_submit_large_rawtx_json_marker", "KWO_CLIENT_TRANSFER_SUBMIT_LARGE_RAWTX_JSON_BZ=1"},
      {"client_transfer_submit_body_limit_removed", true},
      {"client_transfer_submit_body_limit_removed_marker", "KWO_R1C22H_CLIENT_SUBMIT_BODY_LIMIT_REMOVED=1"},
      {"r1c19v_folded_compact_artifact_marker", "KWO_R1C19V_FOLDED_COMPACT_ARTIFACT=1"},
      {"r1c19v_no_q28v8_artifact_fallback_marker", "KWO_R1C19V_NO_Q28V8_ARTIFACT_FALLBACK_REPLACED_BY_R1C19W=1"},
      {"r1c19v_txhex_size_optimization_marker", "KWO_R1C19V_TXHEX_SIZE_OPTIMIZATION=1"},
      {"node_rpc_large_rawtx_json_marker", "KWO_NODE_RPC_LARGE_RAWTX_JSON_CA=1"},
      {"node_rpc_body_limit_removed", true},
      {"node_rpc_body_limit_removed_marker", "KWO_R1C22H_NODE_RPC_BODY_LIMIT_REMOVED=1"},
      {"node_rpc_body_limit_bytes", 0},
      {"r1c22h2_sop_rpc_gate_deployfix_marker", "KWO_R1C22H2_SOP_RPC_GATE_DEPLOYFIX=1"},
      {"r1c22h4_companion_health_marker_obrinfix_marker", "KWO_R1C22H4_COMPANION_HEALTH_MARKER_OBRINFIX=1"},
      {"required_companion_version", release},
      {"current_release", release},
      {"kwo_current_release", release},
      {"single_current_release_marker", std::string(service::kSingleCurrentReleaseBuildIDLine)},
      {"admin_wallet_release_check", release},
      {"user_wallet_release_check", release},
      {"r1c22h5_pending_tx_records_lookup_marker", "KWO_R1C22H5_PENDING_TX_RECORDS_LOOKUP=1"},
      {"r1c22h5_public_tx_status_lookup_marker", "KWO_R1C22H5_PUBLIC_TX_STATUS_LOOKUP=1"},
      {"r1c22r1c_receiver_decryptability_guard_marker", release},
      {"r1c22r1c_observed_incoming_not_spendable_marker", release},
      {"xolun_v3_native_rawtx_weight_cap_bytes", 4000000},
      {"xolun_v3_native_rawtx_weight_cap_marker", "KWO_XOLUN_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1"},
      {"xolun_v3_native_rawtx_weight_policy_marker", "KWO_MEMPOOL_XOLUN_V3_RAWTX_WEIGHT_POLICY_CB=1"},
      {"archived_output_hygiene_marker", "KWO_ARCHIVED_OUTPUT_HYGIENE_CH=1"},
      {"archived_output_hygiene", true},
  };
  // Assignment replaces a member of the same name that the map already holds, so a new key here
  // must not reuse a name the manifest sets itself.
  for (const auto& [k, v] : keys) m[k] = scalar(v);
}

}  // namespace

// A non-blank variable wins before the executable is looked up. Otherwise an executable at
// /opt/kwo/merchantd gives /opt/kwo/wallet-app-downloads. The directory is not checked for
// existence; a wrong one shows up later as packages that are not installed.
std::string walletAppDownloadDir() {
  if (std::string v = envTrimmed(kWalletAppDirEnv); !v.empty()) return v;
  auto exe = runningExecutablePath();
  if (!exe) return "wallet-app-downloads";
  return (std::filesystem::path(*exe).parent_path() / "wallet-app-downloads").string();
}

// Describes the packages without touching their files: paths are computed, not checked. The kind
// texts are also compared in walletAppDisplayName and walletAppArtifactFromPath, and urlPath
// serves both the manifest's URLs and the matching of download paths, so a change to either must
// be carried through there.
std::vector<WalletAppArtifact> walletAppArtifacts() {
  auto exe = runningExecutablePath();
  // Without the executable's path the companion directory falls back the same way as the
  // wallet-app one: relative to the working directory.
  const std::string companionDir = exe ? companionDownloadDir(*exe) : [] {
    std::string v = envTrimmed(kCompanionDirEnv);
    return v.empty() ? std::string("companion-downloads") : v;
  }();
  namespace fs = std::filesystem;
  // The packages come from different directories, each with its own environment variable: the
  // extension from an "extension" folder under the wallet-app directory, the desktop package
  // directly from the companion directory.
  return {
      WalletAppArtifact{
          "browser-extension", "chromium-extension",
          (fs::path(walletAppDownloadDir()) / "extension" / "kwo-extension.zip").string(), "kwo-extension.zip",
          "/downloads/kwo/extension/kwo-extension.zip",
          "KWO Browser Extension bridge. It connects the dashboard to the local Windows App engine on "
          "127.0.0.1:28999; it is not the engine by itself."},
      WalletAppArtifact{
          "desktop-app", "windows-amd64", (fs::path(companionDir) / "kwo_windows_companion_kwoR1Cr1c2.tgz").string(),
          "kwo_windows_companion_kwoR1Cr1c2.tgz", "/companion-downloads/kwo_windows_companion_kwoR1Cr1c2.tgz",
          "R1C2 KWO Windows companion package. TGZ contains kwo_windows_amd64_companion.exe and "
          "xolun_lattice_phase2_ci.dll; public URL must be served by nginx static /companion-downloads/ route, not "
          "dashboard HTML fallback."},
  };
}

// A kind without a name of its own here is shown by its file name, so a new artifact still gets a
// usable label.
std::string walletAppDisplayName(const WalletAppArtifact& a) {
  if (a.kind == "desktop-app") return "KWO Windows App";
  if (a.kind == "browser-extension") return "KWO Browser Extension";
  return a.filename;
}

// For example "a/, ,b//" gives "a" and "b": the blank middle item is dropped, and so is an item
// made only of slashes. Order and duplicates are kept.
std::vector<std::string> parseMirrorBases(std::string_view setting) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = setting.find(',');
    // Without a further comma, find gives npos and substr takes the whole rest, so the last item
    // needs no special case.
    std::string_view item = TrimSpace(setting.substr(0, comma));
    while (!item.empty() && item.back() == '/') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // This must leave the loop before the prefix is removed: npos + 1 wraps to 0, which would
    // remove nothing and repeat the last item forever.
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return out;
}

// Tries the wallet-app setting, then the general download setting, then the request itself.
std::vector<std::string> walletAppMirrorBases(const http::Request& r) {
  std::string setting = envTrimmed(kWalletAppMirrorsEnv);
  // The second variable is read only when the first is unset or blank. A first value such as ","
  // is not blank, so it skips the second variable, yields no bases and ends at the address taken
  // from the request.
  if (setting.empty()) setting = envTrimmed(kDownloadMirrorsEnv);
  auto bases = parseMirrorBases(setting);
  if (!bases.empty()) return bases;
  std::string scheme = r.IsTLS() ? "https" : "http";
  std::string host = r.Header("Host");
  // From any other peer these headers are ignored, since a client could otherwise choose the host
  // named in the manifest's URLs. A blank forwarded value leaves the one from the connection in
  // place.
  if (requestFromTrustedProxy(r)) {
    // Copies: each header value is a temporary, and a view into it would dangle.
    if (const std::string p(TrimSpace(r.Header("X-Forwarded-Proto"))); !p.empty()) scheme = p;
    if (const std::string h(TrimSpace(r.Header("X-Forwarded-Host"))); !h.empty()) host = h;
  }
  // No absolute URL can be formed without a host; the empty list makes walletAppMirrorURLs fall
  // back to the bare path.
  if (host.empty()) return {};
  return {scheme + "://" + host};
}

// Gives one URL per base in the order of the bases, or the bare path alone when there are none, so
// the result is never empty.
std::vector<std::string> walletAppMirrorURLs(const std::vector<std::string>& bases, std::string_view urlPath) {
  if (bases.empty()) return {std::string(urlPath)};
  std::vector<std::string> out;
  for (std::string_view b : bases) {
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    // The base has lost its trailing slashes and the artifacts' paths begin with one, so "m/kwo/"
    // and "/downloads/x.zip" join as "m/kwo/downloads/x.zip".
    out.push_back(std::string(b) + std::string(urlPath));
  }
  return out;
}

// Matches by the end of the path, so a prefix in front of the route does not matter. The slash
// before the file name keeps "/my-kwo-extension.zip" from matching "kwo-extension.zip". Two
// further file names are accepted anywhere in the path and lead by kind to the package listed now.
// The first match in list order wins.
Result<WalletAppArtifact> walletAppArtifactFromPath(std::string_view path) {
  // The list is a temporary that lives until the loop ends; the return copies the match out of it.
  for (auto& a : walletAppArtifacts()) {
    if (path.ends_with(a.urlPath) || path.ends_with("/" + a.filename) ||
        (path.find("kwo_browser_extension_kwoR1Ck.zip") != std::string_view::npos && a.kind == "browser-extension") ||
        (path.find("kwo_desktop_windows_amd64_kwoR1Ck.zip") != std::string_view::npos && a.kind == "desktop-app"))
      return a;
  }
  return Fail(Error("wallet app artifact not found for path " + std::string(path)));
}

// Answers 200 with "ok" true even when no package is installed; a client must read the "ok" of
// each item. When the merchant check fails, the response it was given is returned as it stands.
http::Response Front::handleWalletAppsManifest(http::Request& r) {
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  http::Response w;
  if (!requireMerchant(w, r)) return w;
  // Worked out once, so the items of one manifest name the same mirrors.
  const auto bases = walletAppMirrorBases(r);
  List items;
  for (const auto& a : walletAppArtifacts()) items.push_back(artifactStatus(a, bases));
  Map m;
  m["ok"] = scalar(true);
  m["version"] = scalar(std::string(kWalletAppVersion));
  m["items"] = store::PublicValue::Of(std::move(items));
  m["download_model"] = scalar(
      "read-only vault authorization is default; browser extension is a bridge and Windows App is the local "
      "decrypt/sign engine");
  m["mirror_env"] = scalar(
      "KWO_WALLET_APP_MIRRORS=https://downloads-a.example/kwo,https://downloads-b.example/kwo,"
      "https://downloads-b.example/kwo");
  m["secret_boundary"] = scalar(
      "downloads are public wallet app packages; 24-word mnemonic/scanner/spend keys are never uploaded to mirrors "
      "or VPS");
  addReleaseKeys(m);
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
  return w;
}

// Each step that can fail comes before the success status and headers are set, so a failure is
// answered with its own error response and not with a half-prepared download.
http::Response Front::handleWalletAppsDownload(http::Request& r) {
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  http::Response w;
  if (!requireMerchant(w, r)) return w;
  auto a = walletAppArtifactFromPath(r.Path());
  if (!a) return errorAnswer(404, a.error().message());
  // Checked apart from the hashing so that an absent package is a 404, while one that is present
  // but unreadable becomes a 500.
  if (!installed(a->path)) return errorAnswer(404, "wallet app artifact not installed on this relay: expected " + a->path);
  // The digest travels in a header, so it must be known before the first byte of the body is sent.
  auto sum = fileSHA256Hex(a->path);
  if (!sum) return errorAnswer(500, "cannot hash wallet app artifact: " + sum.error().message());
  auto src = http::FileSource::Open(a->path);
  if (!src) return errorAnswer(500, "cannot hash wallet app artifact: " + src.error().message());
  w.status = 200;
  // The version and digest come from the same constant and function as the manifest's "version"
  // and "sha256", so a client can compare the two answers.
  w.headers = {
      {"Content-Type", "application/zip"},
      {"Content-Disposition", "attachment; filename=\"" + a->filename + "\""},
      {"X-KWO-Wallet-App-Version", std::string(kWalletAppVersion)},
      {"X-KWO-Wallet-App-Kind", a->kind},
      {"X-KWO-Wallet-App-SHA256", *sum},
      {"X-KWO-Secret-Boundary", "wallet-app-download-only-no-mnemonic"},
  };
  return http::ServeFile(r, std::move(w), std::move(*src));
}

}  // namespace kwo::product::web

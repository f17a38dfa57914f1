// The updater manifest, the updater ZIP and the bootstrap script routes.
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "base/strings.h"
#include "http/static_file.h"
#include "product/service/public.h"
#include "product/web/answer.h"
#include "product/web/companion_updater.h"
#include "product/web/front.h"
#include "product/web/public_base_url.h"
#include "product/web/public_values.h"

namespace kwo::product::web {

namespace {

using Map = store::PublicValue::Map;

constexpr std::string_view kNoStore = "no-store, no-cache, must-revalidate, proxy-revalidate";
// These four header values equal what markerText makes of the matching entries in kMarkerMembers,
// so a renamed member needs the same change here to keep headers and manifest in agreement.
constexpr std::string_view kBootstrapMarker = "KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1";
constexpr std::string_view kHardeningMarker = "KWO_R1C2O_AUTOUPDATE_HARDENING_CACHEFIX=1";
constexpr std::string_view kStrongStopMarker = "KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1";
constexpr std::string_view kPayloadVerifyMarker = "KWO_R1C2Q_RESILIENT_PUBLIC_PAYLOAD_VERIFY=1";

// Entries must end in "_marker", because markerText cuts that many characters off without
// checking. The order matters too: the manifest uses the first two entries by index for its
// separate marker fields, and new ones belong at the end.
constexpr std::string_view kMarkerMembers[] = {
    "r1c2i_companion_autoupdater_shell_marker",
    "r1c2j_one_line_companion_bootstrap_manifestfix_marker",
    "r1c2n_powershell_oneline_balance_scan_precheck_marker",
    "r1c2o_autoupdate_hardening_cachefix_marker",
    "r1c2p_strong_companion_stop_atomic_replace_marker",
    "r1c2q_resilient_public_payload_verify_marker",
    "r1c2r_human_readable_tx_preview_risk_shield_marker",
    "r1c2s_productized_simple_wallet_obrin_marker",
    "r1c2t_unified_portfolio_security_center_marker",
    "r1c2u_wallet_actionable_multichain_addressbook_marker",
};


// "KWO_" + the member name without "_marker", upper case, + "=1".
std::string markerText(std::string_view member) {
  // For example, "r1c2i_companion_autoupdater_shell_marker" loses its last 7 characters and
  // becomes "KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1".
  std::string_view stem = member.substr(0, member.size() - std::string_view("_marker").size());
  std::string out = "KWO_";
  // Only a to z are changed, independent of the locale; digits and underscores pass through.
  for (char c : stem) out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return out + "=1";
}

// The program and the library the updater routes serve, or the answer that refuses.
struct WindowsFiles {
  CompanionArtifact artifact;
  std::string dll;
};

// Lets the manifest and the ZIP route share one lookup and the same 404 answers. A caller must
// test for the Response alternative before it takes the WindowsFiles. The library is looked for
// beside the program.
std::variant<WindowsFiles, http::Response> locateWindowsFiles() {
  auto a = clientCompanionArtifact(kWindowsPlatform);
  if (!a) return errorAnswer(404, a.error().message());
  const std::string dll = (std::filesystem::path(a->path).parent_path() / kWindowsRuntimeDLLFile).string();
  if (!isRegularFile(dll)) return errorAnswer(404, "windows companion runtime dll not installed on relay: expected " + dll);
  return WindowsFiles{std::move(*a), dll};
}

// A script or command with a base that names no machine would send users nowhere.
std::optional<http::Response> refuseUnusableBase(const std::string& base) {
  // An empty optional means the caller may go on; otherwise it returns the 503 held inside.
  if (publicBaseURLUsable(base)) return std::nullopt;
  return errorAnswer(503, kNoPublicBaseURL);
}

}  // namespace

// Works the address out from the configuration on each call, so the manifests, the updater ZIP and
// the bootstrap script all start from the same base.
std::string Front::companionPublicBaseURL() const {
  return publicBaseURL(svc_.config().AppURL, svc_.config().ListenAddr);
}

// Answers with the fixed update policy, the digests of the installed program and library, and the
// release signature when one fits them. The cheap checks on method, platform and base address come
// first, before files are looked up or hashed.
http::Response Front::handleCompanionAutoUpdaterManifestR1C2I(http::Request& r) {
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  // A copy: the query value is a temporary, and a view into it would dangle.
  const std::string given(TrimSpace(r.QueryValue("platform")));
  // A blank platform means Windows here. Another value is normalized first, so an alias of
  // windows-amd64 is accepted and a different platform gets 400.
  const std::string platform = given.empty() ? std::string(kWindowsPlatform) : normalizeCompanionPlatform(given);
  if (platform != kWindowsPlatform) return errorAnswer(400, "auto-updater shell currently supports windows-amd64 only");
  const std::string base = companionPublicBaseURL();
  if (auto refused = refuseUnusableBase(base)) return std::move(*refused);
  auto located = locateWindowsFiles();
  if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
  // This is a reference into located, which must stay alive and unchanged while files is used.
  auto& files = std::get<WindowsFiles>(located);
  // The library was found a moment ago, so a failure to hash it is answered as a server error and
  // not as a missing file.
  auto dllSum = fileSHA256Hex(files.dll);
  if (!dllSum) return errorAnswer(500, "cannot hash runtime dll: " + dllSum.error().message());

  Map m;
  m["ok"] = scalar(true);
  m["version"] = scalar("kwoR1-solvane-halvern-xolun-r1c2u-wallet-actionable-multichain-addressbook");
  m["current_release"] = scalar(std::string(service::kCurrentReleaseID));
  m["platform"] = scalar(std::string(kWindowsPlatform));
  json::Value markers = json::Value::array();
  // Each marker is published twice, as a member of its own and as an element of the markers array,
  // which keeps the order of the list.
  for (std::string_view member : kMarkerMembers) {
    m[std::string(member)] = scalar(markerText(member));
    markers.push_back(markerText(member));
  }
  // This and the next field repeat the first and second list entries under fixed names, so
  // reordering kMarkerMembers would change their values.
  m["companion_autoupdater_shell_marker"] = scalar(markerText(kMarkerMembers[0]));
  m["marker"] = scalar(markerText(kMarkerMembers[1]));
  m["markers"] = scalar(std::move(markers));
  m["install_once"] = scalar(true);
  m["check_at_windows_login"] = scalar(true);
  m["check_every_hours"] = scalar(1);
  m["offline_policy"] = scalar("no check while Windows is powered off; next user login checks again");
  m["frontend_cache_policy"] = scalar("wallet page served no-store/no-cache; use /wallet?v=r1c2u after deploy");
  m["autoupdate_policy"] = scalar(
      "check at Windows login and every 1 hour while Windows is running; strong-stop old Companion before atomic "
      "replacement");
  // These are the same two digests that are compared with the signed statement below, so a
  // published signature agrees with the digests in the same answer.
  m["companion_exe_sha256"] = scalar(files.artifact.sha256);
  m["runtime_dll_sha256"] = scalar(*dllSum);
  m["companion_filename"] = scalar(files.artifact.filename);
  m["runtime_dll_filename"] = scalar(std::string(kWindowsRuntimeDLLFile));
  m["windows_payload_zip_url"] =
      scalar("/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip");
  m["windows_autoupdater_zip_url"] =
      scalar("/downloads/kwo-wallet-companion/windows-amd64/kwo_companion_autoupdater_windows_amd64.zip");
  m["bootstrap_powershell_url"] = scalar("/api/v1/companion/bootstrap.ps1");
  // The command embeds the base address, which is why an unusable base is refused before the
  // manifest is built.
  m["one_line_windows_install_command"] = scalar(oneLineWindowsInstallCommand(base));
  m["health_url"] = scalar("http://127.0.0.1:28999/health");
  m["listen"] = scalar("127.0.0.1:28999");
  m["secret_boundary"] = scalar(
      "public release metadata and binaries only; mnemonic, Vault password, spend key, scanner key, and private keys "
      "stay local");
  m["replace_policy"] = scalar(
      "stop old Companion by process name/command line/port 28999, wait for file unlock, then staged atomic "
      "replacement");

  // The signature file is looked for beside the program on every request, so a newly placed one is
  // picked up without a restart.
  const std::string sigPath =
      (std::filesystem::path(files.artifact.path).parent_path() / kReleaseSignatureFile).string();
  ServedSignature served =
      servedReleaseSignature(sigPath, files.artifact.filename, files.artifact.sha256, *dllSum);
  // Called even when there is no refusal: the empty text clears the remembered reason, so the same
  // problem is logged again if it comes back later.
  releaseSignatureLog_.Note(served.refusal);
  // Statement and signature appear together or not at all. A refused signature does not fail the
  // request; the manifest is still answered with 200, without these two fields.
  if (served.signature) {
    m["release_statement"] = scalar(served.signature->statement);
    m["release_signature_b64"] = scalar(served.signature->signatureB64);
  }

  http::Response w;
  w.headers.emplace_back("Cache-Control", std::string(kNoStore));
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
  return w;
}

// Serves the archive that holds the scripts, the program and the library. The scripts are rendered
// for every request, while the costly packing is left to the cache and happens only when an input
// has changed.
http::Response Front::handleCompanionAutoUpdaterZipR1C2I(http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return errorAnswer(405, "method not allowed");
  const std::string base = companionPublicBaseURL();
  if (auto refused = refuseUnusableBase(base)) return std::move(*refused);
  auto located = locateWindowsFiles();
  if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
  auto& files = std::get<WindowsFiles>(located);
  // Both stamps are taken before the build, so a file replaced during packing no longer matches
  // the kept entry, and the next request builds again.
  auto exeStamp = stampFile(files.artifact.path);
  if (!exeStamp) return errorAnswer(500, "cannot add companion exe to zip: " + exeStamp.error().message());
  auto dllStamp = stampFile(files.dll);
  if (!dllStamp) return errorAnswer(500, "cannot add runtime dll to zip: " + dllStamp.error().message());
  std::string keyXML;
  // A blank setting leaves the key text empty and the scripts are rendered without a pinned key. A
  // key that is set but cannot be converted is answered with 500, so the ZIP does not silently go
  // out without it.
  if (!TrimSpace(svc_.config().CompanionReleasePubKey).empty()) {
    auto xml = releaseKeyValueXML(svc_.config().CompanionReleasePubKey);
    if (!xml) return errorAnswer(500, xml.error().message());
    keyXML = std::move(*xml);
  }
  // The four texts are joined with a zero byte between them for the cache. Without it, "ab"
  // followed by "c" would give the same key as "a" followed by "bc".
  const UpdaterScripts scripts = renderUpdaterScripts(base, keyXML);
  // The rendered texts stand for the base URL and the pinned key in the cache's key.
  CompanionZipCache::Inputs in{files.artifact.path, files.dll,
                               scripts.installer + '\0' + scripts.updater + '\0' + scripts.bootstrap + '\0' +
                                   scripts.readme,
                               *exeStamp, *dllStamp};
  // The builder takes the paths from the cache's inputs but the scripts from this function, since
  // the inputs hold them only as one joined text. The capture is by reference, so scripts must
  // outlive the call to Get.
  auto zip = updaterZip_.Get(in, [&](const CompanionZipCache::Inputs& i) {
    return buildUpdaterZip(i.exePath, i.dllPath, scripts);
  });
  if (!zip) return errorAnswer(500, zip.error().message());
  http::Response w;
  w.headers = {
      {"Cache-Control", std::string(kNoStore)},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"Content-Type", "application/zip"},
      {"Content-Disposition", "attachment; filename=\"" + std::string(kUpdaterZipFile) + "\""},
      {"X-KWO-R1C2I-Auto-Updater-Shell", "KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1"},
      {"X-KWO-R1C2J-Bootstrap", std::string(kBootstrapMarker)},
      {"X-KWO-R1C2O-AutoUpdate-Hardening", std::string(kHardeningMarker)},
      {"X-KWO-R1C2P-Strong-Companion-Stop", std::string(kStrongStopMarker)},
      {"X-KWO-R1C2Q-Resilient-Public-Payload-Verify", std::string(kPayloadVerifyMarker)},
      {"X-KWO-Auto-Updater-ZIP-SHA256", zip->sha256},
      {"X-KWO-Companion-SHA256", files.artifact.sha256},
      {"X-KWO-Secret-Boundary", "binary-download-only-no-mnemonic"},
  };
  // The archive is shared with the cache through its pointer, so the bytes stay valid for this
  // answer even if a later build replaces the kept entry.
  return http::ServeContent(r, std::move(w), std::make_shared<http::MemorySource>(zip->bytes),
                            svc_.clock().UnixSeconds());
}

// Needs only a usable base address. The program files are not looked up, so the script is served
// even while they are not installed, and it is rendered afresh for each request without the ZIP
// cache.
http::Response Front::handleCompanionBootstrapPSR1C2J(http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return errorAnswer(405, "method not allowed");
  const std::string base = companionPublicBaseURL();
  if (auto refused = refuseUnusableBase(base)) return std::move(*refused);
  http::Response w;
  w.status = 200;
  // Plain text and an inline disposition let a browser show the script instead of saving it; the
  // file name applies if the user does save it.
  w.headers = {
      {"Cache-Control", std::string(kNoStore)},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Disposition", "inline; filename=\"" + std::string(kBootstrapScriptFile) + "\""},
      {"X-KWO-R1C2J-Bootstrap", std::string(kBootstrapMarker)},
      {"X-KWO-R1C2O-AutoUpdate-Hardening", std::string(kHardeningMarker)},
      {"X-KWO-R1C2P-Strong-Companion-Stop", std::string(kStrongStopMarker)},
      {"X-KWO-R1C2Q-Resilient-Public-Payload-Verify", std::string(kPayloadVerifyMarker)},
  };
  // HEAD gets the same head; the server leaves the body out.
  w.body = renderBootstrapScript(base);
  return w;
}

}  // namespace kwo::product::web

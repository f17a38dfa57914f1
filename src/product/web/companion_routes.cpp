// The companion's manifest, its merchant-guarded downloads and the public Windows ZIP.
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "http/static_file.h"
#include "product/service/public.h"
#include "product/web/answer.h"
#include "product/web/companion.h"
#include "product/web/front.h"
#include "product/web/public_base_url.h"
#include "product/web/public_values.h"

namespace kwo::product::web {

namespace {

using Map = store::PublicValue::Map;


// The response passed in keeps the headers already set on it, and writeErr then fills in the
// error. The public ZIP route uses this to send its marker header with a 404; the other callers
// start from an empty response.
http::Response errAnswer(int status, std::string_view message, http::Response w = {}) {
  writeErr(w, status, message);
  return w;
}

bool getOrHead(const http::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// Builds the flat JSON object of the merchant manifest from one artifact record. Only the run
// command depends on baseURL; the remaining fields are constants or are copied from the record.
Map manifestOf(const CompanionArtifact& a, std::string_view baseURL) {
  const std::string release(service::kCurrentReleaseID);
  Map m;
  m["ok"] = scalar(true);
  // Six member names carry the same release ID, so a client that reads one of them sees the same
  // value as a client that reads another.
  for (const char* k : {"version", "required_companion_version", "current_release", "kwo_current_release",
                        "admin_wallet_release_check", "user_wallet_release_check"})
    m[k] = scalar(release);
  m["single_current_release_marker"] = scalar(std::string(service::kSingleCurrentReleaseBuildIDLine));
  // These flags and the limits below are constants, not values read from the configuration. A
  // change to the real limits does not reach the manifest unless it is also made here.
  for (const char* k : {"clean_latest_canonical_only", "client_transfer_submit_large_rawtx_json",
                        "client_transfer_submit_body_limit_removed", "node_rpc_body_limit_removed"})
    m[k] = scalar(true);
  m["node_rpc_body_limit_bytes"] = scalar(0);
  m["xolun_v3_native_rawtx_weight_cap_bytes"] = scalar(4000000);
  m["client_transfer_submit_nginx_client_max_body_size"] = scalar("16m");
  m["filename"] = scalar(a.filename);
  m["source_binary"] = scalar(a.source);
  m["platform"] = scalar(a.platform);
  m["size_bytes"] = scalar(a.size);
  m["sha256"] = scalar(a.sha256);
  m["download_url"] = scalar(a.downloadURL);
  // The run command is rewritten for this site's origin, while the install command and the
  // download URLs go out exactly as the record holds them.
  m["run_command"] = scalar(withWebOrigin(a.runCommand, baseURL));
  m["windows_install_command"] = scalar(a.windowsInstallCommand);
  m["windows_runtime_dll"] = scalar(a.windowsRuntimeDLL);
  m["windows_zip_download_url"] = scalar(a.windowsZipDownloadURL);
  m["windows_zip_filename"] = scalar(a.windowsZipFilename);
  m["windows_protocol_url"] = scalar("kwo-companion://start?net=mainnet&listen=127.0.0.1:28999");
  m["authorization"] = scalar("workspace session / API key required for manifest and binary download");
  m["browser_limit"] =
      scalar("browser can download and invoke an installed protocol handler, but cannot silently execute new binaries");
  m["secret_boundary"] =
      scalar("relay serves binary/checksum only; mnemonic/scanner/spend keys stay in browser/local companion");
  m["nearest_relay_model"] =
      scalar("current HTTPS dashboard relay serves the download; DNS/ingress can route users to the nearest relay");
  m["recommended_user_experience"] = scalar(
      "unlock the local vault first for read-only address authorization; install Windows companion for decrypted "
      "balance and signing");
  m["vault_address_auth"] = scalar(
      "kwoR1Ci: local vault signs a short-lived read-only address authorization so the relay can return encrypted "
      "notes/address metadata without receiving the 24 words");
  return m;
}

}  // namespace

// The method is checked before the session, so a POST gets 405 even without a login. When
// requireMerchant refuses, its answer is already in w and is returned unchanged. A platform alias
// is normalized first, and a failed artifact lookup becomes a 404 with the lookup's own text.
http::Response Front::handleClientCompanionManifest(http::Request& r) {
  http::Response w;
  if (r.Method() != "GET") return errAnswer(405, "method not allowed");
  if (!requireMerchant(w, r)) return w;
  auto a = clientCompanionArtifact(normalizeCompanionPlatform(r.QueryValue("platform")));
  if (!a) return errAnswer(404, a.error().message());
  writeJSON(w, 200, store::PublicValue::Of(manifestOf(*a, companionPublicBaseURL())));
  return w;
}

// Serves either the program or its runtime library to a merchant. The URL path alone decides
// which: the directory part picks the platform and the ending picks the file.
http::Response Front::handleClientCompanionDownload(http::Request& r) {
  http::Response w;
  if (!getOrHead(r)) return errAnswer(405, "method not allowed");
  if (!requireMerchant(w, r)) return w;
  const std::string path = r.Path();
  // A path without "/windows-amd64/" counts as Linux, so a new platform needs its own case here or
  // it would be given the Linux program.
  const std::string platform(path.find("/windows-amd64/") != std::string::npos ? kWindowsPlatform : kLinuxPlatform);
  auto a = clientCompanionArtifact(platform);
  if (!a) return errAnswer(404, a.error().message());
  // The program is the default. The library branch below must replace file, name and sum together,
  // because the headers are built from all three.
  std::string file = a->path, name = a->filename, sum = a->sha256;
  // This literal repeats kWindowsRuntimeDLLFile with a leading slash, so the two must be changed
  // together.
  if (path.ends_with("/xolun_lattice_phase2_ci.dll")) {
    // The library is expected in the same directory as the program, so its path is derived from
    // the artifact's path.
    file = (std::filesystem::path(a->path).parent_path() / kWindowsRuntimeDLLFile).string();
    if (!isRegularFile(file)) return errAnswer(404, "windows companion runtime dll not installed on relay: expected " + file);
    // The artifact's digest covers the program only, so the library needs its own for the SHA-256
    // header. An unchanged file is read once per process, which keeps repeated downloads cheap.
    auto h = fileSHA256Hex(file);
    if (!h) return errAnswer(404, "cannot hash windows companion runtime dll: " + h.error().message());
    name = std::string(kWindowsRuntimeDLLFile);
    sum = *h;
  }
  // Opening comes before the download headers are set, so a failure here is answered as an
  // ordinary 404 error and not as an attachment.
  auto src = http::FileSource::Open(file);
  if (!src) return errAnswer(404, src.error().message());
  w.status = 200;
  // The assignment replaces the whole header list, so a header that must survive has to be added
  // after this point.
  w.headers = {
      {"Content-Type", "application/octet-stream"},
      {"Content-Disposition", "attachment; filename=\"" + name + "\""},
      {"X-KWO-Companion-Version", "kwoR1Cr1c2-download-link-static-route-v1"},
      {"X-KWO-Companion-Platform", platform},
      {"X-KWO-Companion-SHA256", sum},
      {"X-KWO-Secret-Boundary", "binary-download-only-no-mnemonic"},
  };
  return http::ServeFile(r, std::move(w), std::move(*src));
}

// Serves the Windows ZIP without a merchant check. It locates the program and library, takes their
// stamps, and asks the cache for an archive that matches them; the build runs only when the cache
// holds none for these inputs.
http::Response Front::handleWalletLitePublicCompanionZipR1C19G(http::Request& r) {
  if (!getOrHead(r)) return errAnswer(405, "method not allowed");
  constexpr std::string_view kFixHeader = "X-KWO-R1C2D-Public-Companion-ZIP-Fix";
  constexpr std::string_view kFixValue = "KWO_R1C2D_PUBLIC_COMPANION_ZIP_FIX=1";
  auto a = clientCompanionArtifact(kWindowsPlatform);
  if (!a) {
    http::Response w;
    w.headers.emplace_back(kFixHeader, kFixValue);
    return errAnswer(404,
                     "public companion zip is not installed on this relay; redeploy R1C2E so "
                     "kwo_windows_amd64_companion.exe and xolun_lattice_phase2_ci.dll are bundled under "
                     "companion-downloads/windows-amd64",
                     std::move(w));
  }
  // The executable's path is needed only to work out the companion directory, where the library
  // lies.
  auto exe = runningExecutablePath();
  if (!exe) return errAnswer(404, "cannot locate running binary: " + exe.error().message());
  const std::string dll = (std::filesystem::path(windowsCompanionDir(*exe)) / kWindowsRuntimeDLLFile).string();
  // The stamps are taken before the build. If a file is replaced while the archive is being
  // packed, the next request sees a different stamp and builds again.
  auto exeStamp = stampFile(a->path);
  auto dllStamp = stampFile(dll);
  // A missing library is reported first, as 404, even if the program's stamp failed too. The
  // regular-file check is needed as well, since a stamp alone does not show that the path is a
  // readable regular file.
  if (!dllStamp || !isRegularFile(dll))
    return errAnswer(404, "windows companion runtime dll not installed on relay: expected " + dll);
  if (!exeStamp) return errAnswer(500, "cannot add companion exe to zip: " + exeStamp.error().message());
  // The initializers are positional: program path, library path, README, program stamp, library
  // stamp. Both stamps have the same type, so swapping them would still compile. The README
  // contains the site address, so a changed AppURL also leads to a new build.
  CompanionZipCache::Inputs in{a->path, dll, companionZipReadme(svc_.config().AppURL), *exeStamp, *dllStamp};
  auto zip = companionZip_.Get(in, buildCompanionZip);
  if (!zip) return errAnswer(500, zip.error().message());
  const std::string release(service::kCurrentReleaseID);
  http::Response w;
  w.headers = {
      {"Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"X-KWO-Current-Release", release},
      {"X-KWO-Companion-Version", release},
      {"X-KWO-Single-Current-Release", std::string(service::kSingleCurrentReleaseBuildIDLine)},
      {"Content-Type", "application/zip"},
      {"Content-Disposition", "attachment; filename=\"" + std::string(kCompanionZipFile) + "\""},
      {"X-KWO-R1C19G", "KWO_R1C19G_COMPANION_ZIP_INSTALLER=1"},
      {"X-KWO-Companion-ZIP-SHA256", zip->sha256},
      {"X-KWO-R1Z1-Companion-Vault-Session-Transfer", "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1"},
      {"X-KWO-R1Z2-Downloads-Alignment", "KWO_CURRENT_RELEASE_COMPANION_DOWNLOADS_ALIGNMENT_R1Z2=1"},
      {std::string(kFixHeader), std::string(kFixValue)},
      {"X-KWO-Secret-Boundary", "KWO_R1C19_DASHBOARD_NO_SEED_CUSTODY=1"},
  };
  // The response gets the shared pointer to the kept bytes, not a copy of the archive. The time
  // passed is the current time, not the time the archive was built.
  return http::ServeContent(r, std::move(w), std::make_shared<http::MemorySource>(zip->bytes),
                            svc_.clock().UnixSeconds());
}

}  // namespace kwo::product::web

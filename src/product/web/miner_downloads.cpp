/*
 * Turns a fixed table of platforms into download descriptions, finds the package installed for one
 * of them, and answers the manifests and the download route from that. The manifests and the
 * download all resolve a platform through gylObrinMinerDownloadPathForPlatform, so a package is
 * reported as available by the same choice that serves it. No state is kept here: the directory,
 * the variables and the files are looked at again on each call, so a package copied in counts from
 * the next request.
 */
#include "product/web/miner_downloads.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "base/strings.h"
#include "http/static_file.h"
#include "product/web/answer.h"
#include "product/web/companion.h"
#include "product/web/public_values.h"

namespace kwo::product::web {
namespace {

using Map = store::PublicValue::Map;
using List = store::PublicValue::List;
using store::PublicValue;

// One row of the description table: the platform's fixed texts, then its candidates, where an
// entry starting "KWO_" names a variable whose value is a path and any other entry is a file name
// in the download directory.
struct SpecRow {
  // The views and the list refer to storage they do not own, and copying a row does not copy its
  // candidates. Rows therefore belong in a static table built from literals.
  std::string_view platform, label, kind, filename, contentType, envVar;
  std::initializer_list<std::string_view> candidates;
};

// Two orders matter here. The Windows row must stay first, because the single-package manifest
// takes the front description as its own. Within a row, candidates are listed by preference, with
// variables ahead of file names so that an operator's explicit path wins over whatever lies in the
// download directory.
const SpecRow kSpecRows[] = {
    {"windows-amd64",
     "Windows x64 miner",
     "windows node/miner zip",
     "kwo_obrin_node_miner_windows_amd64_latest.zip",
     "application/zip",
     "KWO_OBRIN_MINER_WINDOWS_AMD64_ZIP",
     {"KWO_OBRIN_MINER_WINDOWS_AMD64_ZIP", "KWO_OBRIN_MINER_DOWNLOAD_ZIP",
      "kwo_obrin_node_miner_windows_amd64_r1c15_full_clean_reset.zip",
      "kwo_obrin_node_miner_windows_amd64_r1c13_download_hub.zip",
      "kwo_obrin_node_miner_windows_amd64_r1c12_windows_compat.zip", "kwo_obrin_node_miner_windows_amd64_latest.zip",
      "kwo_obrin_node_miner_windows_amd64_r1c5_compilefix11.zip",
      "kwo_obrin_node_miner_windows_amd64_r1c5_compilefix9.zip"}},
    {"linux-amd64",
     "Linux x64 miner",
     "linux node/miner tar.gz",
     "kwo_obrin_node_miner_linux_amd64_latest.tar.gz",
     "application/gzip",
     "KWO_OBRIN_MINER_LINUX_AMD64_TGZ",
     {"KWO_OBRIN_MINER_LINUX_AMD64_TGZ", "kwo_obrin_node_miner_linux_amd64_r1c15_full_clean_reset.tar.gz",
      "kwo_obrin_node_miner_linux_amd64_r1c13_download_hub.tar.gz",
      "kwo_obrin_node_miner_linux_amd64_latest.tar.gz"}},
    {"macos-arm64",
     "macOS Apple Silicon miner",
     "macOS arm64 node/miner tar.gz",
     "kwo_obrin_node_miner_macos_arm64_latest.tar.gz",
     "application/gzip",
     "KWO_OBRIN_MINER_MACOS_ARM64_TGZ",
     {"KWO_OBRIN_MINER_MACOS_ARM64_TGZ", "kwo_obrin_node_miner_macos_arm64_r1c13_download_hub.tar.gz",
      "kwo_obrin_node_miner_macos_arm64_latest.tar.gz"}},
    {"macos-amd64",
     "macOS Intel miner",
     "macOS amd64 node/miner tar.gz",
     "kwo_obrin_node_miner_macos_amd64_latest.tar.gz",
     "application/gzip",
     "KWO_OBRIN_MINER_MACOS_AMD64_TGZ",
     {"KWO_OBRIN_MINER_MACOS_AMD64_TGZ", "kwo_obrin_node_miner_macos_amd64_r1c13_download_hub.tar.gz",
      "kwo_obrin_node_miner_macos_amd64_latest.tar.gz"}},
};

// Only a regular file is taken: a directory is what the rule names, and a pipe or device would
// hold the request's thread on open.
bool isPackageFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file is accepted; a missing or unreachable
  // path makes the call fail and counts as no package.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

http::Response methodNotAllowed() { return errorAnswer(405, "method not allowed"); }


void putMarkers(Map& m) {
  m["marker"] = text(kObrinMinerMarker);
  m["self_sync_marker"] = text(kSelfSyncMarker);
  m["compat_marker"] = text(kCompatMarker);
  m["download_hub_marker"] = text(kDownloadHubMarker);
  m["windows_oneclick_marker"] = text(kWindowsOneClickMarker);
}

// The state records of every platform in description order, and whether any is available.
std::pair<List, bool> platformRecords(const std::vector<GylObrinMinerDownloadSpec>& specs) {
  List out;
  bool any = false;
  for (const GylObrinMinerDownloadSpec& s : specs) {
    json::Value rec = gylObrinMinerDownloadInfo(s);
    // Read before the record is moved into the list on the next step. A platform without a package
    // still gets its record, with "ok" false and an error text.
    any = any || rec.value("ok", false);
    out.push_back(PublicValue::Record(std::move(rec)));
  }
  return {std::move(out), any};
}

}  // namespace

std::string gylObrinMinerDownloadDir() {
  if (std::string dir = envTrimmed(kObrinMinerDirEnv); !dir.empty()) return dir;
  // Without a known executable path the result is ".", which makes the candidates relative to the
  // process's working directory.
  auto exe = runningExecutablePath();
  if (!exe) return ".";
  // For an executable at /opt/app/server this gives /opt/app/obrin-node-miner.
  return (std::filesystem::path(*exe).parent_path() / "obrin-node-miner").string();
}

std::vector<GylObrinMinerDownloadSpec> gylObrinMinerDownloadSpecs() {
  // Read once, so that the file candidates in one set of descriptions all lie under the same
  // directory.
  const std::string dir = gylObrinMinerDownloadDir();
  std::vector<GylObrinMinerDownloadSpec> out;
  for (const SpecRow& row : kSpecRows) {
    GylObrinMinerDownloadSpec s;
    s.Platform = row.platform;
    s.Label = row.label;
    s.Kind = row.kind;
    s.Filename = row.filename;
    // The platform sits between two slashes, which is the form gylObrinMinerPlatformFromPath
    // searches for. For Linux the result is
    // /downloads/kwo/obrin-node-miner/linux-amd64/kwo_obrin_node_miner_linux_amd64_latest.tar.gz.
    s.DownloadURL = std::string(kObrinMinerDownloadPrefix) + s.Platform + "/" + s.Filename;
    s.ContentType = row.contentType;
    s.EnvVar = row.envVar;
    for (std::string_view c : row.candidates) {
      // The test is case-sensitive, which is what separates the two sorts of entry: package names
      // begin with lower-case "kwo_" and so are joined to the directory.
      if (c.starts_with("KWO_")) {
        // An empty value is still added; gylObrinMinerDownloadPathForPlatform skips it when it
        // chooses.
        s.Candidates.push_back(envTrimmed(c));
      } else {
        s.Candidates.push_back((std::filesystem::path(dir) / c).string());
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Matches a platform only as a whole segment with a slash on both sides, wherever it stands in the
// path. A "/darwin-arm64/" segment gives "macos-arm64", while a path that merely ends in
// "/linux-amd64" has no closing slash and falls through to Windows.
std::string gylObrinMinerPlatformFromPath(std::string_view path) {
  const auto has = [&](std::string_view s) { return path.find(s) != std::string_view::npos; };
  if (has("/linux-amd64/")) return "linux-amd64";
  if (has("/macos-arm64/") || has("/darwin-arm64/")) return "macos-arm64";
  if (has("/macos-amd64/") || has("/darwin-amd64/")) return "macos-amd64";
  return "windows-amd64";
}

// Ignores surrounding space and ASCII case, so " Linux-AMD64 " finds the Linux row. Unlike the
// path rule there is no Windows fallback, and the "darwin" spellings are not known here.
std::optional<GylObrinMinerDownloadSpec> gylObrinMinerDownloadSpec(std::string_view platform) {
  const std::string want = ToLowerASCII(TrimSpace(platform));
  // The temporary vector lives until the loop ends, so moving the matching element out of it is
  // valid.
  for (GylObrinMinerDownloadSpec& s : gylObrinMinerDownloadSpecs())
    if (s.Platform == want) return std::move(s);
  return std::nullopt;
}

Result<GylObrinMinerPackage> gylObrinMinerDownloadPathForPlatform(std::string_view platform) {
  auto spec = gylObrinMinerDownloadSpec(platform);
  if (!spec) return Fail(Error("unsupported miner platform: " + std::string(platform)));
  // The first usable candidate wins by its place in the table; neither age nor version is
  // compared. If the Windows directory holds both the r1c13 and the "latest" zip, r1c13 is served
  // because it is listed earlier.
  for (const std::string& c : spec->Candidates) {
    std::string path(TrimSpace(c));
    if (path.empty() || !isPackageFile(path)) continue;
    return GylObrinMinerPackage{std::move(path), spec->Filename, *spec};
  }
  return Fail(Error(spec->Platform + " package not installed; set " + spec->EnvVar + " or copy package into " +
                    gylObrinMinerDownloadDir()));
}

// Uses the given description for the texts, but looks the package up again by platform name, so
// changes a caller makes to Candidates have no effect on the result.
json::Value gylObrinMinerDownloadInfo(const GylObrinMinerDownloadSpec& spec) {
  std::map<std::string, json::Value> m;
  m["platform"] = spec.Platform;
  m["label"] = spec.Label;
  m["kind"] = spec.Kind;
  m["filename"] = spec.Filename;
  m["download_url"] = spec.DownloadURL;
  m["content_type"] = spec.ContentType;
  auto pkg = gylObrinMinerDownloadPathForPlatform(spec.Platform);
  m["ok"] = pkg.has_value();
  if (!pkg) {
    m["status"] = "unavailable";
    m["error"] = pkg.error().message();
    return json::SortedObject(m);
  }
  m["status"] = "available";
  // Size and digest are extras: if either cannot be obtained its member is left out, and the
  // record stays available.
  if (struct stat st{}; ::stat(pkg->path.c_str(), &st) == 0) m["size_bytes"] = static_cast<int64_t>(st.st_size);
  if (auto sum = fileSHA256Hex(pkg->path)) m["sha256"] = *sum;
  return json::SortedObject(m);
}

http::Response handleGylObrinMinerDownloadsManifest(Front&, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  // The hub answers 200 even when nothing is installed; "ok" is true as soon as one platform has a
  // package, and the per-platform records tell which.
  auto [records, any] = platformRecords(gylObrinMinerDownloadSpecs());
  Map m;
  m["ok"] = PublicValue::Scalar(any);
  putMarkers(m);
  m["kind"] = text("obrin-node-miner-download-hub");
  m["platforms"] = PublicValue::Of(std::move(records));
  m["secret_boundary"] =
      text("download-only; packages contain public miner/node software and README, never mnemonic or spend keys");
  m["macos_note"] = text(
      "macOS packages are served when native macOS amd64/arm64 artifacts are built on a macOS host and copied into "
      "the download directory or configured by env var.");
  http::Response w;
  writeJSON(w, 200, PublicValue::Of(std::move(m)));
  return w;
}

http::Response handleGylObrinMinerDownloadManifest(Front&, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  const std::vector<GylObrinMinerDownloadSpec> specs = gylObrinMinerDownloadSpecs();
  auto [records, any] = platformRecords(specs);
  (void)any;  // this manifest's "ok" is the Windows package's alone
  // Relies on the Windows row being first in kSpecRows; reordering the table would change which
  // package this manifest describes.
  const GylObrinMinerDownloadSpec& win = specs.front();
  Map m;
  putMarkers(m);
  m["kind"] = text("obrin-node-miner");
  m["platform"] = text(win.Platform);
  m["filename"] = text(win.Filename);
  m["download_url"] = text(win.DownloadURL);
  m["platforms"] = PublicValue::Of(std::move(records));
  m["secret_boundary"] =
      text("download-only; package contains public miner/node software and README, never mnemonic or spend keys");
  // The top-level members repeat the Windows state next to the full platform list. A missing
  // package still answers 200, with "ok" false and "error" in place of size and digest.
  auto pkg = gylObrinMinerDownloadPathForPlatform(win.Platform);
  m["ok"] = PublicValue::Scalar(pkg.has_value());
  if (!pkg) {
    m["error"] = text(pkg.error().message());
  } else {
    if (struct stat st{}; ::stat(pkg->path.c_str(), &st) == 0)
      m["size_bytes"] = PublicValue::Scalar(static_cast<int64_t>(st.st_size));
    if (auto sum = fileSHA256Hex(pkg->path)) m["sha256"] = text(*sum);
  }
  http::Response w;
  writeJSON(w, 200, PublicValue::Of(std::move(m)));
  return w;
}

http::Response handleGylObrinMinerDownload(Front&, http::Request& r) {
  // HEAD is refused too: these routes serve GET only.
  if (r.Method() != "GET") return methodNotAllowed();
  // Only the platform segment is used, so an outdated file name in a link still gets the package
  // currently chosen for that platform.
  const std::string platform = gylObrinMinerPlatformFromPath(r.Path());
  auto pkg = gylObrinMinerDownloadPathForPlatform(platform);
  if (!pkg) return errorAnswer(404, pkg.error().message());
  // A package that was found but cannot be opened is answered with 404 too, just like one that is
  // not installed.
  auto src = http::FileSource::Open(pkg->path);
  if (!src) return errorAnswer(404, src.error().message());
  // A failed digest does not stop the download; its header is then sent with an empty value.
  auto sum = fileSHA256Hex(pkg->path);
  http::Response w;
  w.status = 200;
  // The attachment name comes from the fixed table, whose names contain no quotes, so it can be
  // placed between quotes without escaping.
  w.headers = {
      {"Content-Type", pkg->spec.ContentType.empty() ? "application/octet-stream" : pkg->spec.ContentType},
      {"Content-Disposition", "attachment; filename=\"" + pkg->filename + "\""},
      {"X-KWO-Obrin-Miner-Version", "r1c13-download-hub-windows-linux-macos-routes"},
      {"X-KWO-Obrin-Miner-Marker", std::string(kObrinMinerMarker)},
      {"X-KWO-Obrin-Miner-Self-Sync-Marker", std::string(kSelfSyncMarker)},
      {"X-KWO-Obrin-Miner-Compat-Marker", std::string(kCompatMarker)},
      {"X-KWO-Obrin-Miner-Download-Hub-Marker", std::string(kDownloadHubMarker)},
      {"X-KWO-Obrin-Miner-Platform", platform},
      {"X-KWO-Obrin-Miner-SHA256", sum ? *sum : std::string()},
      {"X-KWO-Secret-Boundary", "obrin-miner-download-only-no-mnemonic"},
  };
  return http::ServeFile(r, std::move(w), std::move(*src));
}

}  // namespace kwo::product::web

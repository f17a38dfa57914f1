// The miner packages the chain view offers: four platform descriptions rebuilt from the
// environment on every request, the rule that picks the file a platform serves (its first existing
// candidate; the file name in a download path never chooses), the two manifests and the download
// route. Digests come from the shared file digest cache, so an unchanged package is read once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

inline constexpr std::string_view kObrinMinerDirEnv = "KWO_OBRIN_MINER_DOWNLOAD_DIR";
inline constexpr std::string_view kObrinMinerDownloadPrefix = "/downloads/kwo/obrin-node-miner/";

// The markers the miner map and the download manifests carry.
inline constexpr std::string_view kObrinMinerMarker = "KWO_R1C10_GYL_OBRIN_MINER_MAP_DOWNLOAD=1";
inline constexpr std::string_view kSelfSyncMarker = "KWO_R1C11_GYL_MINER_SELF_SYNC_SIGNED_HEARTBEAT=1";
inline constexpr std::string_view kCompatMarker = "KWO_R1C12_OBRIN_HEARTBEAT_WINDOWS_COMPAT=1";
inline constexpr std::string_view kDownloadHubMarker = "KWO_R1C13_GYL_MINER_DOWNLOAD_HUB=1";
inline constexpr std::string_view kWindowsOneClickMarker = "KWO_R1C22R1Z5_GYL_WINDOWS_MINER_ONECLICK_BUTTONS=1";

struct GylObrinMinerDownloadSpec {
  std::string Platform, Label, Kind, Filename, DownloadURL, ContentType, EnvVar;
  std::vector<std::string> Candidates;
};

// KWO_OBRIN_MINER_DOWNLOAD_DIR trimmed, else "obrin-node-miner" beside the running executable
// ("." when that cannot be found).
std::string gylObrinMinerDownloadDir();
std::vector<GylObrinMinerDownloadSpec> gylObrinMinerDownloadSpecs();
// The platform a download path asks for; anything unrecognised is Windows.
std::string gylObrinMinerPlatformFromPath(std::string_view path);
std::optional<GylObrinMinerDownloadSpec> gylObrinMinerDownloadSpec(std::string_view platform);

struct GylObrinMinerPackage {
  std::string path;      // the file chosen
  std::string filename;  // the description's name, whatever the chosen file is called
  GylObrinMinerDownloadSpec spec;
};
Result<GylObrinMinerPackage> gylObrinMinerDownloadPathForPlatform(std::string_view platform);

// The state record of one platform, members sorted by name.
json::Value gylObrinMinerDownloadInfo(const GylObrinMinerDownloadSpec& spec);

http::Response handleGylObrinMinerDownloadsManifest(Front& f, http::Request& r);
http::Response handleGylObrinMinerDownloadManifest(Front& f, http::Request& r);
http::Response handleGylObrinMinerDownload(Front& f, http::Request& r);

}  // namespace kwo::product::web

// The two wallet-app packages merchants download (the browser extension and the Windows desktop
// companion package): where they lie, where they are offered, and the mirror URLs a manifest
// names. The packages are files an operator places; the service never builds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"

namespace kwo::product::web {

inline constexpr std::string_view kWalletAppVersion = "kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1";
inline constexpr std::string_view kWalletAppDirEnv = "KWO_WALLET_APP_DOWNLOAD_DIR";
inline constexpr std::string_view kWalletAppMirrorsEnv = "KWO_WALLET_APP_MIRRORS";
inline constexpr std::string_view kDownloadMirrorsEnv = "KWO_DOWNLOAD_MIRRORS";

struct WalletAppArtifact {
  std::string kind;
  std::string platform;
  std::string path;
  std::string filename;
  std::string urlPath;
  std::string description;
};

// KWO_WALLET_APP_DOWNLOAD_DIR trimmed, else "wallet-app-downloads" beside the running executable
// (relative to the working directory when its path cannot be found).
std::string walletAppDownloadDir();
// The browser extension, then the desktop companion package.
std::vector<WalletAppArtifact> walletAppArtifacts();
std::string walletAppDisplayName(const WalletAppArtifact& a);

// The mirror bases from the settings, else one from the request (forwarded scheme and host count
// only from a trusted proxy); empty when there is none.
std::vector<std::string> walletAppMirrorBases(const http::Request& r);
// The bases split from a setting's text: items trimmed, trailing "/" stripped, empty ones dropped.
std::vector<std::string> parseMirrorBases(std::string_view setting);
std::vector<std::string> walletAppMirrorURLs(const std::vector<std::string>& bases, std::string_view urlPath);

// The package a download path asks for; the error names the path when none does.
Result<WalletAppArtifact> walletAppArtifactFromPath(std::string_view path);

}  // namespace kwo::product::web

// The Windows companion auto-updater as the service serves it: the updater manifest, the updater
// ZIP (installer, updater, bootstrap, readme, program, library) and the bootstrap script. The
// PowerShell texts are templates compiled in from web/companion-updater/ and filled per answer
// with the public base URL and the pinned release key; they run on the user's Windows machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "product/web/companion.h"
#include "product/web/release_signing.h"

namespace kwo::product::web {

inline constexpr std::string_view kUpdaterZipFile = "kwo_companion_autoupdater_windows_amd64.zip";
inline constexpr std::string_view kBootstrapScriptFile = "install-kwo-companion-bootstrap.ps1";
inline constexpr std::string_view kInstallerScriptFile = "install-kwo-companion-updater.ps1";
inline constexpr std::string_view kUpdaterScriptFile = "kwo-companion-updater.ps1";
inline constexpr std::string_view kUpdaterReadmeFile = "README_AUTOUPDATE.txt";

// The compiled-in templates.
std::string_view updaterBootstrapTemplate();
std::string_view updaterInstallerTemplate();
std::string_view updaterScriptTemplate();
std::string_view updaterReadmeTemplate();

struct UpdaterScripts {
  std::string bootstrap, installer, updater, readme;
};

// The templates with the base URL (as a PowerShell single-quoted literal's content) and the pinned
// key's <RSAKeyValue> text (empty for none) filled in.
UpdaterScripts renderUpdaterScripts(std::string_view baseURL, std::string_view releaseKeyXML);

// The bootstrap script alone, as its routes serve it.
std::string renderBootstrapScript(std::string_view baseURL);

// The one-line PowerShell install command of the wallet page for this base URL.
std::string oneLineWindowsInstallCommand(std::string_view baseURL);

// The six entries in order: installer, updater, bootstrap, readme, program, library.
Result<CompanionZip> buildUpdaterZip(const std::string& exePath, const std::string& dllPath,
                                     const UpdaterScripts& scripts);

// The release signature the manifest may carry: read from the signature file beside the program,
// served only when well-formed and naming exactly these files and digests. A missing file gives
// none and no reason; any other refusal gives none and the reason.
struct ServedSignature {
  std::optional<ReleaseSignature> signature;
  std::string refusal;
};
ServedSignature servedReleaseSignature(const std::string& signaturePath, std::string_view companionFilename,
                                       std::string_view companionSHA256, std::string_view runtimeDLLSHA256);

// Logs each new refusal reason once, so an unsigned or stale release does not write a line for
// every manifest request.
class RefusalLog {
 public:
  void Note(const std::string& reason) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
};

}  // namespace kwo::product::web

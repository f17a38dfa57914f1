// The local wallet companion's program files as the service hands them out: which file serves a
// platform, its SHA-256, and the Windows ZIP package. The Linux companion is the running
// executable itself; the Windows companion and its runtime library are files an operator places in
// the companion directory. Shared by the companion, wallet-app and public download routes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kwo::product::web {

inline constexpr std::string_view kLinuxPlatform = "linux-amd64";
inline constexpr std::string_view kWindowsPlatform = "windows-amd64";
inline constexpr std::string_view kCompanionDirEnv = "KWO_COMPANION_DOWNLOAD_DIR";
inline constexpr std::string_view kWindowsCompanionFile = "kwo_windows_amd64_companion.exe";
inline constexpr std::string_view kWindowsRuntimeDLLFile = "xolun_lattice_phase2_ci.dll";
inline constexpr std::string_view kCompanionZipFile = "kwo_wallet_companion_windows_amd64.zip";
inline constexpr std::string_view kCompanionZipReadme = "README_INSTALL.ps1";

struct CompanionArtifact {
  std::string platform;
  std::string path;
  std::string filename;
  std::string source;
  int64_t size = 0;
  std::string sha256;
  std::string downloadURL;
  std::string runCommand;
  std::string windowsInstallCommand;
  std::string windowsRuntimeDLL;
  std::string windowsZipDownloadURL;
  std::string windowsZipFilename;
};

// Trimmed and lower-cased, with the aliases of the two platforms mapped to their names; anything
// else comes back as it is (trimmed, lower-cased).
std::string normalizeCompanionPlatform(std::string_view platform);

// Lower-case hex SHA-256 of a file's content, read in pieces; an unchanged file is read once per
// process (SharedFileDigests).
Result<std::string> fileSHA256Hex(const std::string& path);

// The running executable's path (/proc/self/exe).
Result<std::string> runningExecutablePath();
// KWO_COMPANION_DOWNLOAD_DIR trimmed when not blank, else "companion-downloads" beside exe.
std::string companionDownloadDir(std::string_view exe);
// Where the Windows files lie: the companion directory's "windows-amd64".
std::string windowsCompanionDir(std::string_view exe);

// The record of a platform's companion (the platform must be one of the two names); each call
// reads the file facts and hashes the program afresh.
Result<CompanionArtifact> clientCompanionArtifact(std::string_view platform);

// Whether path names an existing regular file this process may read.
bool isRegularFile(const std::string& path);

// The public Windows ZIP with its digest.
struct CompanionZip {
  std::shared_ptr<const std::string> bytes;
  std::string sha256;
};

// Identity of a file's content as far as the file system tells without reading it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
Result<FileStamp> stampFile(const std::string& path);

// Packing both program files costs a full read and deflate of each, so the archive is built once
// per state of the inputs and kept: requests for unchanged files share the kept bytes, one build
// runs at a time and the requests that arrive meanwhile wait for it, and a file whose stamp
// changed (or a different README) makes the next request build again. A failed build keeps
// nothing, so the next request tries again.
class CompanionZipCache {
 public:
  struct Inputs {
    std::string exePath, dllPath, readme;
    FileStamp exe, dll;
    bool operator==(const Inputs&) const = default;
  };
  using Builder = std::function<Result<CompanionZip>(const Inputs&)>;

  Result<CompanionZip> Get(const Inputs& in, const Builder& build) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool building_ GUARDED_BY(mu_) = false;
  std::optional<Inputs> keptFor_ GUARDED_BY(mu_);
  CompanionZip kept_ GUARDED_BY(mu_);
};

// The install note packed into the ZIP; siteURL is the public site's base address (may be blank).
std::string companionZipReadme(std::string_view siteURL);
// Builds the ZIP of the two program files and the README; the errors carry the texts the ZIP
// route answers with.
Result<CompanionZip> buildCompanionZip(const CompanionZipCache::Inputs& in);

}  // namespace kwo::product::web

/*
 * Describes the downloadable companion builds per platform and packs the Windows one into an
 * in-memory zip. A platform name goes through normalizeCompanionPlatform first, because
 * clientCompanionArtifact matches exact names; that call locates the file on disk, hashes it and
 * fills in the download details. The zip path is separate: buildCompanionZip turns a set of inputs
 * into an archive, and CompanionZipCache keeps the last successful one so that equal inputs are
 * not packed again. Failures travel as Result errors, with context added at each level.
 */
#include "product/web/companion.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/gofmt.h"
#include "base/strings.h"
#include "product/service/public.h"
#include "product/web/digest_cache.h"
#include "product/web/zip_writer.h"

namespace kwo::product::web {

namespace {

// The error number comes in as an argument, so that nothing called while formatting can change it.
// Yields text such as "open /a/b: No such file or directory".
std::string errnoText(std::string_view op, const std::string& path, int e) {
  return Sprintf("%s %s: %s", op, path, std::strerror(e));
}

// An open descriptor closed on every path.
struct Fd {
  // Negative means nothing was opened, and the destructor then skips the close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One read, which may return fewer bytes than asked for; 0 means end of file. A read interrupted
// by a signal is repeated, not reported as a failure.
Result<size_t> readSome(int fd, std::span<uint8_t> out, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Fail(Error(errnoText("read", path, errno)));
  }
}

// High nibble first, so the byte 0xAF becomes "af" and leading zeros are kept.
std::string hexOf(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return hexOf(d, n);
}

// An absolute b replaces a entirely, as std::filesystem's operator/ defines.
std::string joinPath(std::string_view a, std::string_view b) {
  return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}

std::string baseName(std::string_view p) { return std::filesystem::path(p).filename().string(); }

int64_t nanosOf(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// Adds a file to the archive straight from its descriptor.
Status addFile(ZipWriter& zw, std::string_view name, const std::string& path) {
  // The read callback borrows f and path by reference, so it is usable only until this function
  // returns and the descriptor closes.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error(errnoText("open", path, errno)));
  return zw.Add(name, [&](std::span<uint8_t> out) { return readSome(f.fd, out, path); });
}

}  // namespace

// Case and surrounding blanks are ignored: " Windows " gives the Windows name, and an empty value
// means Linux. An unknown name comes back trimmed and lower-cased, not as an error;
// clientCompanionArtifact is what refuses it.
std::string normalizeCompanionPlatform(std::string_view platform) {
  const std::string p = ToLowerASCII(TrimSpace(platform));
  if (p.empty() || p == "linux" || p == "linux-x64" || p == "linux-amd64") return std::string(kLinuxPlatform);
  if (p == "win" || p == "windows" || p == "win-amd64" || p == "windows-x64" || p == "windows-amd64")
    return std::string(kWindowsPlatform);
  return p;
}

Result<std::string> fileSHA256Hex(const std::string& path) { return SharedFileDigests().SHA256Hex(path); }

Result<std::string> runningExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error("readlink /proc/self/exe: " + ec.message()));
  return p.string();
}

// A non-blank environment value wins and is read anew on each call. Otherwise the directory sits
// beside the executable: /opt/app/bin/server gives /opt/app/bin/companion-downloads.
std::string companionDownloadDir(std::string_view exe) {
  const char* env = std::getenv(std::string(kCompanionDirEnv).c_str());
  if (env != nullptr) {
    const std::string_view v = TrimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return joinPath(std::filesystem::path(exe).parent_path().string(), "companion-downloads");
}

std::string windowsCompanionDir(std::string_view exe) { return joinPath(companionDownloadDir(exe), kWindowsPlatform); }

// Symbolic links are followed, so a link to a readable regular file counts.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// Device and inode tell a replaced file from the old one; size and the two times reveal a rewrite
// in place. The change time moves even when a tool restores the modification time.
Result<FileStamp> stampFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error(errnoText("stat", path, errno)));
  return FileStamp{st.st_dev, st.st_ino, int64_t(st.st_size), nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

Result<CompanionArtifact> clientCompanionArtifact(std::string_view platform) {
  auto exe = runningExecutablePath();
  // Needed for both platforms, since the default Windows directory is derived from the
  // executable's location.
  if (!exe) return Fail(Wrap("cannot locate running binary", exe.error()));
  CompanionArtifact a;
  a.platform = std::string(platform);
  struct stat st{};
  if (platform == kLinuxPlatform) {
    if (::stat(exe->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Fail(Error("cannot stat running binary"));
    auto sum = fileSHA256Hex(*exe);
    if (!sum) return Fail(Wrap("cannot hash running binary", sum.error()));
    // The Linux companion is this very program: filename is the name offered for download, source
    // the name it has on disk.
    a.path = *exe;
    a.filename = "kwo_linux_amd64_prod";
    a.source = baseName(*exe);
    a.size = int64_t(st.st_size);
    a.sha256 = *sum;
    a.downloadURL = "/downloads/kwo-wallet-companion/linux-amd64/kwo_linux_amd64_prod";
    a.runCommand =
        "chmod +x ./kwo_linux_amd64_prod && ./kwo_linux_amd64_prod client-scannerd -net mainnet -listen "
        "127.0.0.1:28999";
    return a;
  }
  if (platform == kWindowsPlatform) {
    const std::string path = joinPath(windowsCompanionDir(*exe), kWindowsCompanionFile);
    // Only the executable is checked here; the DLL and zip fields below are fixed paths, filled in
    // without looking for those files.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      return Fail(Error(Sprintf(
          "windows companion binary not installed on relay: expected %s; build with "
          "scripts/build_windows_companion.sh and copy dist/client-companion/windows-amd64/"
          "kwo_windows_amd64_companion.exe plus xolun_lattice_phase2_ci.dll there; "
          "marker=KWO_R1C19B_WINDOWS_COMPANION_DEPLOY_FIX=1",
          path)));
    }
    auto sum = fileSHA256Hex(path);
    if (!sum) return Fail(Wrap("cannot hash windows companion binary", sum.error()));
    a.path = path;
    a.filename = std::string(kWindowsCompanionFile);
    a.source = baseName(path);
    a.size = int64_t(st.st_size);
    a.sha256 = *sum;
    a.downloadURL = "/downloads/kwo-wallet-companion/windows-amd64/kwo_windows_amd64_companion.exe";
    a.runCommand = ".\\kwo_windows_amd64_companion.exe client-scannerd -net mainnet -listen 127.0.0.1:28999";
    a.windowsInstallCommand =
        "PowerShell -ExecutionPolicy Bypass -File .\\install-kwo-companion.ps1 -CompanionExe "
        ".\\kwo_windows_amd64_companion.exe -RuntimeDll .\\xolun_lattice_phase2_ci.dll";
    a.windowsRuntimeDLL = "/downloads/kwo-wallet-companion/windows-amd64/xolun_lattice_phase2_ci.dll";
    a.windowsZipDownloadURL = "/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip";
    a.windowsZipFilename = std::string(kCompanionZipFile);
    return a;
  }
  return Fail(Error("unsupported companion platform " + QuoteGo(platform)));
}

// At most one build runs at a time, whatever its inputs. Callers that find it running wait, then
// check again: equal inputs take the kept archive, others build in turn and replace it. A failed
// build goes only to its own caller and leaves the earlier archive in place, so the next waiter
// tries afresh.
Result<CompanionZip> CompanionZipCache::Get(const Inputs& in, const Builder& build) {
  {
    MutexLock lock(mu_);
    for (;;) {
      if (keptFor_ && *keptFor_ == in) return kept_;
      if (!building_) break;
      lock.Wait(cv_);
    }
    building_ = true;
  }
  // Runs without the lock, so callers whose archive is already kept are served during a slow
  // build.
  auto built = build(in);
  MutexLock lock(mu_);
  building_ = false;
  if (built) {
    keptFor_ = in;
    kept_ = *built;
  }
  // Wakes all waiters, as they may want different inputs and a single wake could reach one that
  // cannot use this result.
  cv_.notify_all();
  return built;
}

// Trailing slashes are dropped before "/wallet" is appended, so a base ending in "//" still gives
// a single slash. Every line is a PowerShell comment except the last, which prints the hint; lines
// end in CRLF.
std::string companionZipReadme(std::string_view siteURL) {
  std::string base(TrimSpace(siteURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return "# KWO wallet companion - Windows ZIP package\r\n"
         "# The wallet page (/wallet) gives the canonical one-line install and upgrade command.\r\n"
         "# This package holds only public program files: no seed, mnemonic, spend key, scanner key,\r\n"
         "# TOTP secret or server token.\r\n"
         "# KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1\r\n"
         "# KWO_CURRENT_RELEASE_COMPANION_DOWNLOADS_ALIGNMENT_R1Z2=1\r\n"
         "Write-Host \"To install, register and start the KWO wallet companion, run the PowerShell command "
         "shown on " +
         base + "/wallet\"\r\n";
}

// The first failing step abandons the whole archive, so a partial one is never returned.
Result<CompanionZip> buildCompanionZip(const CompanionZipCache::Inputs& in) {
  ZipWriter zw;
  if (auto st = addFile(zw, kWindowsCompanionFile, in.exePath); !st)
    return Fail(Wrap("cannot add companion exe to zip", st.error()));
  if (auto st = addFile(zw, kWindowsRuntimeDLLFile, in.dllPath); !st)
    return Fail(Wrap("cannot add runtime dll to zip", st.error()));
  if (auto st = zw.Add(kCompanionZipReadme, in.readme); !st) return Fail(Wrap("cannot create zip readme", st.error()));
  auto bytes = zw.Finish();
  if (!bytes) return Fail(Wrap("cannot finalize zip", bytes.error()));
  CompanionZip z;
  // The digest must be taken before the next line moves the bytes away. Copies of the result then
  // share one immutable buffer, which lets the cache hand it out cheaply.
  z.sha256 = sha256Hex(*bytes);
  z.bytes = std::make_shared<const std::string>(std::move(*bytes));
  return z;
}

}  // namespace kwo::product::web

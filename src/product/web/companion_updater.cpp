/*
 * Turns the compiled-in PowerShell templates into scripts, packs them with the Windows program and
 * library into the updater ZIP, and decides whether a release signature may be published. Values
 * put into templates are first escaped for a single-quoted PowerShell literal and then substituted
 * for the slots. The ZIP is built in memory, with its digest taken over the finished bytes. The
 * signature check compares a parsed statement with the names and digests its caller supplies, and
 * returns a refusal text that RefusalLog can report without repeating itself.
 */
#include "product/web/companion_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bounded_read.h"
#include "base/console.h"
#include "base/gofmt.h"
#include "product/web/zip_writer.h"

namespace kwo::product::web {
namespace {

// The templates must spell the slots exactly like this; a slot written differently stays in the
// script as plain text.
constexpr std::string_view kBaseURLSlot = "@@KWO_BASE_URL@@";
constexpr std::string_view kReleaseKeySlot = "@@KWO_RELEASE_KEY_XML@@";

// Copies the text piece by piece and moves past each match, so an inserted value is not searched
// again. That is why doubling quotes ends: "a'b" becomes "a''b". The slot must not be empty,
// because an empty one matches without advancing and the loop would not finish.
std::string replaceAll(std::string_view text, std::string_view slot, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  for (;;) {
    const size_t at = text.find(slot);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(value);
    text.remove_prefix(at + slot.size());
  }
  out.append(text);
  return out;
}

// The content of a PowerShell single-quoted literal: a quote is written twice, nothing else is
// special there. The base URL is the operator's setting, but it must never end the literal.
std::string psSingleQuoted(std::string_view s) { return replaceAll(s, "'", "''"); }

// Both values must already be escaped by psSingleQuoted. A template without one of the slots
// passes through that step unchanged.
std::string fill(std::string_view tmpl, std::string_view baseLiteral, std::string_view keyLiteral) {
  return replaceAll(replaceAll(tmpl, kBaseURLSlot, baseLiteral), kReleaseKeySlot, keyLiteral);
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string s;
  s.reserve(2 * n);
  // Each byte gives two digits, high half first: 0xAB becomes "ab". SHA-256 has 32 bytes, so the
  // text is 64 characters long.
  for (unsigned i = 0; i < n; ++i) s += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return s;
}

// Streams a file into one ZIP entry, so the file is not first loaded whole. The reader borrows the
// descriptor, which stays open until Add returns and is then closed on success and failure alike.
Status addFile(ZipWriter& zw, std::string_view name, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(Sprintf("open %s: %s", path, std::strerror(errno))));
  auto st = zw.Add(name, [&](std::span<uint8_t> out) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      // Zero means end of file and is passed on as a size of 0. A read interrupted by a signal is
      // tried again instead of failing the archive.
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Fail(Error(Sprintf("read %s: %s", path, std::strerror(errno))));
    }
  });
  ::close(fd);
  return st;
}

}  // namespace

UpdaterScripts renderUpdaterScripts(std::string_view baseURL, std::string_view releaseKeyXML) {
  const std::string base = psSingleQuoted(baseURL), key = psSingleQuoted(releaseKeyXML);
  return UpdaterScripts{fill(updaterBootstrapTemplate(), base, key), fill(updaterInstallerTemplate(), base, key),
                        fill(updaterScriptTemplate(), base, key), fill(updaterReadmeTemplate(), base, key)};
}

std::string renderBootstrapScript(std::string_view baseURL) {
  // The key slot is filled with nothing, so this script carries no pinned key, unlike the
  // bootstrap script inside the ZIP.
  return fill(updaterBootstrapTemplate(), psSingleQuoted(baseURL), "");
}

// The base is placed inside two single-quoted literals, the download address and the -BaseUrl
// argument, hence the escaping. The Unix time in $u goes into both the temporary file name and the
// query, so runs in different seconds use different ones. The exit code is tested explicitly
// because a failing child process does not stop the script by itself.
std::string oneLineWindowsInstallCommand(std::string_view baseURL) {
  const std::string base = psSingleQuoted(baseURL);
  return "$ErrorActionPreference='Stop'; $u=[DateTimeOffset]::UtcNow.ToUnixTimeSeconds(); "
         "$f=Join-Path $env:TEMP ('kwo_companion_bootstrap_'+$u+'.ps1'); "
         "Invoke-WebRequest -UseBasicParsing -TimeoutSec 120 -Uri ('" +
         base +
         "/api/v1/companion/bootstrap.ps1?r1c2u='+$u) -OutFile $f; "
         "& powershell.exe -NoProfile -ExecutionPolicy Bypass -File $f -BaseUrl '" +
         base +
         "'; if ($LASTEXITCODE -ne 0) { throw ('bootstrap failed with exit code '+$LASTEXITCODE) }; "
         "Write-Host 'READY: KWO Companion updater installed.'";
}

Result<CompanionZip> buildUpdaterZip(const std::string& exePath, const std::string& dllPath,
                                     const UpdaterScripts& scripts) {
  ZipWriter zw;
  const std::pair<std::string_view, const std::string*> texts[] = {
      {kInstallerScriptFile, &scripts.installer},
      {kUpdaterScriptFile, &scripts.updater},
      {kBootstrapScriptFile, &scripts.bootstrap},
      {kUpdaterReadmeFile, &scripts.readme},
  };
  for (const auto& [name, text] : texts) {
    if (auto st = zw.Add(name, *text); !st) return Fail(Wrap("cannot add " + std::string(name) + " to zip", st.error()));
  }
  if (auto st = addFile(zw, kWindowsCompanionFile, exePath); !st)
    return Fail(Wrap("cannot add companion exe to zip", st.error()));
  if (auto st = addFile(zw, kWindowsRuntimeDLLFile, dllPath); !st)
    return Fail(Wrap("cannot add runtime dll to zip", st.error()));
  auto bytes = zw.Finish();
  if (!bytes) return Fail(Wrap("cannot finalize zip", bytes.error()));
  CompanionZip z;
  // The digest must be taken before the next line moves the bytes away.
  z.sha256 = sha256Hex(*bytes);
  z.bytes = std::make_shared<const std::string>(std::move(*bytes));
  return z;
}

ServedSignature servedReleaseSignature(const std::string& signaturePath, std::string_view companionFilename,
                                       std::string_view companionSHA256, std::string_view runtimeDLLSHA256) {
  ServedSignature out;
  // Only a file that does not exist counts as unsigned without a reason. Another access error goes
  // on to the read below, which supplies the refusal text.
  if (::access(signaturePath.c_str(), F_OK) != 0 && errno == ENOENT) return out;
  auto text = ReadFileBounded(signaturePath, kMaxReleaseSignatureFileBytes,
                              Error("release signature file " + signaturePath + " is too large"));
  if (!text) {
    out.refusal = text.error().message();
    return out;
  }
  auto sig = parseReleaseSignatureFile(*text);
  if (!sig) {
    out.refusal = sig.error().message();
    return out;
  }
  const ReleaseStatement& f = sig->fields;
  // Names are compared before digests, so a statement for other files is reported as such and not
  // as a stale signature. The digests are compared as text, and those passed in are expected in
  // lower-case hex.
  if (f.platform != kWindowsPlatform || f.companionFilename != companionFilename ||
      f.runtimeDLLFilename != kWindowsRuntimeDLLFile) {
    out.refusal = "release statement names other files";
  } else if (f.companionSHA256 != companionSHA256 || f.runtimeDLLSHA256 != runtimeDLLSHA256) {
    out.refusal = "release statement digests differ from the installed program or library (sign the release again)";
  } else {
    out.signature = std::move(*sig);
  }
  return out;
}

void RefusalLog::Note(const std::string& reason) {
  {
    MutexLock lock(mu_);
    // An empty reason is stored too, which resets the memory: the sequence A, A, empty, A writes
    // two lines. The line is written after the lock is released, so slow output does not hold up
    // other requests.
    if (reason == last_) return;
    last_ = reason;
  }
  if (!reason.empty()) console::Line("[WARN] companion release signature not served: " + reason);
}

}  // namespace kwo::product::web

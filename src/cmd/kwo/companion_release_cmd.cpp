// kwo companion-release: the operator's release signing for the Windows companion updater.
//   keygen -out DIR            writes release-key.pem (private, 0600) and release-key.pub.pem
//   sign -key FILE -download-dir DIR
//                              hashes DIR/windows-amd64's program and library and writes the signed
//                              statement to DIR/windows-amd64/companion-release-signature.json
// The private key belongs offline: sign on the machine that holds it and copy only the signature
// file to the relay; merchantd pins the public key with -companion-release-pubkey.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/bytes.h"
#include "base/bounded_read.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/seed_cmd_io.h"
#include "product/web/companion.h"
#include "product/web/release_signing.h"

namespace kwo::cmd {
namespace {

namespace web = kwo::product::web;

std::string joinPath(const std::string& a, std::string_view b) {
  return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}

// True for whatever stat can reach, a directory included, not just for a regular file.
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Makes the output directory, refuses to replace old files unless -force is given, then writes the
// private key before the public one and prints both paths.
int keygen(std::span<const std::string> args) {
  cli::FlagSet fs("companion-release keygen");
  std::string out;
  bool force = false;
  fs.StringVar(out, "out", "./companion-release-keys", "output directory for the release key files");
  fs.BoolVar(force, "force", false, "overwrite existing key files");
  fs.ParseOrExit(args);
  if (auto st = MkdirAll(out, 0700); !st) return stop(st.error());
  const std::string priv = joinPath(out, web::kReleasePrivateKeyFile);
  const std::string pub = joinPath(out, web::kReleasePublicKeyFile);
  // Both paths are tested before a key is generated, so a leftover public file alone is enough to
  // stop the run, and no key file has been touched by then.
  if (!force) {
    for (const std::string& p : {priv, pub}) {
      if (exists(p)) return stop(Error(Sprintf("refusing to overwrite existing file: %s", p)));
    }
  }
  auto key = web::generateReleaseKey();
  if (!key) return stop(key.error());
  // The status is kept rather than tested at once so that the PEM text is wiped from memory on the
  // failure path too.
  const Status wrote = WriteFileAtomic(priv, key->privatePEM, 0600);
  SecureWipe(key->privatePEM.data(), key->privatePEM.size());
  if (!wrote) return stop(wrote.error());
  // If this write fails, the private key is already on disk, so a repeat run needs -force or that
  // file removed.
  if (auto st = WriteFileAtomic(pub, key->publicPEM, 0644); !st) return stop(st.error());
  print(Sprintf("private=%s\npublic=%s\n", priv, pub));
  print("Keep release-key.pem offline; start merchantd with -companion-release-pubkey release-key.pub.pem.\n");
  return 0;
}

// Hashes the two Windows files, builds a statement naming both, signs it and stores the statement
// and signature next to them. Nothing is written until the earlier steps have all succeeded.
int sign(std::span<const std::string> args) {
  cli::FlagSet fs("companion-release sign");
  std::string keyFile, downloadDir;
  fs.StringVar(keyFile, "key", "", "release private key PEM file (from companion-release keygen)");
  fs.StringVar(downloadDir, "download-dir", "",
               "companion download directory holding windows-amd64/ (default: the one merchantd serves)");
  fs.ParseOrExit(args);
  if (TrimSpace(keyFile).empty()) return stop(Error("-key is required"));
  // Without -download-dir the directory is derived from the path of the running executable, so the
  // result depends on which binary is used to sign.
  if (TrimSpace(downloadDir).empty()) {
    auto exe = web::runningExecutablePath();
    if (!exe) return stop(exe.error());
    downloadDir = web::companionDownloadDir(*exe);
  }
  const std::string dir = joinPath(downloadDir, web::kWindowsPlatform);
  const std::string exePath = joinPath(dir, web::kWindowsCompanionFile);
  const std::string dllPath = joinPath(dir, web::kWindowsRuntimeDLLFile);
  // The hashes come from the files as they lie on disk now; replacing either one with different
  // content means signing again, since the statement would name the old hash.
  auto exeSum = web::fileSHA256Hex(exePath);
  if (!exeSum) return stop(Wrap("cannot hash windows companion binary", exeSum.error()));
  auto dllSum = web::fileSHA256Hex(dllPath);
  if (!dllSum) return stop(Wrap("cannot hash runtime dll", dllSum.error()));
  // The 64 KiB bound keeps a mistaken path to some large file from being read whole into memory.
  auto pem = ReadFileBounded(keyFile, 64 * 1024, Error("release key file " + keyFile + " is too large"));
  if (!pem) return stop(pem.error());

  web::ReleaseStatement s;
  s.platform = std::string(web::kWindowsPlatform);
  s.companionFilename = std::string(web::kWindowsCompanionFile);
  s.companionSHA256 = *exeSum;
  s.runtimeDLLFilename = std::string(web::kWindowsRuntimeDLLFile);
  s.runtimeDLLSHA256 = *dllSum;
  s.signedAt = rfc3339Seconds(std::chrono::system_clock::now());
  // One string serves three uses: it is signed, stored with the signature and printed. Formatting
  // it again could change bytes that the signature covers.
  const std::string statement = web::formatReleaseStatement(s);
  auto sig = web::signReleaseStatement(*pem, statement);
  // Wiped before sig is looked at, so both outcomes leave the buffer cleared.
  SecureWipe(pem->data(), pem->size());
  if (!sig) return stop(sig.error());
  const std::string out = joinPath(dir, web::kReleaseSignatureFile);
  if (auto st = WriteFileAtomic(out, web::releaseSignatureFileJSON(statement, *sig), 0644); !st) return stop(st.error());
  print(Sprintf("wrote companion release signature: %s\n", out));
  print(statement);
  return 0;
}

constexpr std::string_view kUsage =
    "usage: kwo companion-release keygen -out DIR [-force]\n"
    "       kwo companion-release sign -key FILE [-download-dir DIR]\n";

}  // namespace

// The subcommand word is dropped before the flags are parsed. Status 2 marks a usage error, apart
// from the 0 of a finished run.
int cmdCompanionRelease(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "keygen") return keygen(args.subspan(1));
  if (!args.empty() && args[0] == "sign") return sign(args.subspan(1));
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace kwo::cmd

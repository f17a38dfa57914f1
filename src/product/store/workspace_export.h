// The workspace export file: a JSON document naming a merchant and its wallets in the clear and
// carrying the workspace API key sealed under a password (PBKDF2-HMAC-SHA256, AES-256-GCM with
// the merchant id as associated data). Built and opened only by the service; nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "product/store/records.h"

namespace kwo::product::store {

inline const ErrorId ErrExportMerchantRequired{"merchant required"};
inline const ErrorId ErrExportAPIKeyMissing{"workspace api key missing"};
inline const ErrorId ErrExportPasswordShort{"workspace file password must be at least 8 characters"};
inline const ErrorId ErrExportPackageMissing{"workspace export package missing"};
inline const ErrorId ErrExportVersion{"unsupported workspace export version"};  // ": <version>" follows
inline const ErrorId ErrExportType{"invalid workspace export type"};
inline const ErrorId ErrExportPasswordRequired{"workspace file password required"};
inline const ErrorId ErrExportKDF{"unsupported workspace export kdf"};
inline const ErrorId ErrExportCipher{"unsupported workspace export cipher"};
inline const ErrorId ErrExportSalt{"invalid workspace export salt"};
inline const ErrorId ErrExportNonce{"invalid workspace export nonce"};
inline const ErrorId ErrExportCiphertext{"invalid workspace export ciphertext"};
inline const ErrorId ErrExportIterations{"invalid workspace export iterations"};
inline const ErrorId ErrExportOpen{"workspace file password incorrect or file corrupted"};
inline const ErrorId ErrExportPlaintext{"workspace export plaintext invalid"};
inline const ErrorId ErrExportNoAPIKey{"workspace export missing api key"};

// The iterations written, and the range a file may ask for when opened. The upper bound keeps an
// uploaded file from pinning a core for hours with a huge count.
inline constexpr int64_t kWorkspaceExportIterations = 210000;
inline constexpr int64_t kWorkspaceExportMinIterations = 10000;
inline constexpr int64_t kWorkspaceExportMaxIterations = 10000000;

struct WorkspaceExportMerchant {
  std::string ID;
  std::string Name;
};

struct WorkspaceExportWallet {  // every key left out when empty
  std::string ID;
  std::string Label;
  std::string Address;
  std::string Kind;
};

struct WorkspaceExportEncryptionInfo {
  std::string KDFAlgorithm;
  int64_t Iterations = 0;
  std::string SaltB64;
  std::string CipherAlgorithm;
  std::string NonceB64;
  std::string PlaintextSchema;
  bool PasswordRequired = false;
};

struct WorkspaceExportFile {
  std::string Version;
  std::string Type;
  std::string ExportedAt;  // RFC 3339
  std::string Label;       // omitted when empty
  WorkspaceExportMerchant Merchant;
  std::vector<WorkspaceExportWallet> Wallets;  // omitted when empty
  WorkspaceExportEncryptionInfo Encryption;
  std::string Ciphertext;  // "ciphertext_b64": padded standard Base64 of ciphertext and tag
};

struct workspaceExportPlaintext {
  std::string Version;
  std::string ExportedAt;
  WorkspaceExportMerchant Merchant;
  std::vector<WorkspaceExportWallet> Wallets;  // omitted when empty
  std::string APIKey;
  std::string Note;  // omitted when empty
};

json::Value WorkspaceExportFileJSON(const WorkspaceExportFile& f);
json::Value WorkspaceExportPlaintextJSON(const workspaceExportPlaintext& p);
// Reads an outer document; members of the wrong type fail, missing ones stay empty.
Result<WorkspaceExportFile> ParseWorkspaceExportFile(std::string_view text);

Result<WorkspaceExportFile> buildWorkspaceExportFile(std::string_view apiKey, const Merchant* merchant,
                                                     std::span<const WalletRecord> wallets,
                                                     std::string_view password, std::string_view label);
// The same at another iteration count (tests and seed files; the service always writes the default).
Result<WorkspaceExportFile> buildWorkspaceExportFileAt(std::string_view apiKey, const Merchant* merchant,
                                                       std::span<const WalletRecord> wallets,
                                                       std::string_view password, std::string_view label,
                                                       int64_t iterations);
Result<workspaceExportPlaintext> decryptWorkspaceExportFile(const WorkspaceExportFile* file,
                                                            std::string_view password);

// "<name>[-<label>]-YYYYMMDD-HHMMSS.kwows.json" in local time.
std::string suggestedWorkspaceExportFilename(const Merchant* merchant, std::string_view label);
// Lower-case, runs outside [a-zA-Z0-9._-] made one "-", at most 48 characters.
std::string sanitizeWorkspaceFilename(std::string_view text);

// PBKDF2 with HMAC-SHA256; iterations of 0 or less count as 1.
Bytes pbkdf2SHA256(ByteSpan password, ByteSpan salt, int iterations, size_t keyLen);
// n bytes from the operating system's cryptographic source.
Result<Bytes> randomBytes(size_t n);

}  // namespace kwo::product::store

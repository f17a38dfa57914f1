// The companion's vault files: one JSON file per e-mail in a private directory, holding ring
// wallets and multi-chain accounts whose mnemonics are sealed under a key derived from the vault
// password. The password is never stored, only a verifier; the key lives only in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace kwo::companion {

inline const ErrorId ErrInvalidVaultPassword{"invalid vault password"};
inline const ErrorId ErrVaultOpen{"message authentication failed"};
inline const ErrorId ErrVaultNonce{"vault nonce must be 12 bytes"};

inline constexpr int kVaultPBKDF2Iterations = 210000;
inline constexpr size_t kVaultSaltLen = 16;
inline constexpr size_t kVaultKeyLen = 32;
inline constexpr size_t kVaultNonceLen = 12;

inline constexpr std::string_view kWalletVersionMulti = "r1c19i-multi-wallet-vault-v1";

struct clientVaultWalletR1C19 {
  std::string id, label, address, nonce_b64, mnemonic_enc_b64, created_at, version;
  friend bool operator==(const clientVaultWalletR1C19&, const clientVaultWalletR1C19&) = default;
};

struct clientVaultMultiChainR1C2E {
  std::string id, label, chain, address, derivation_path, public_key_hex, nonce_b64, mnemonic_enc_b64;
  int64_t word_count = 0;
  std::string created_at, version;
  friend bool operator==(const clientVaultMultiChainR1C2E&, const clientVaultMultiChainR1C2E&) = default;
};

struct clientVaultFileR1C19 {
  std::string email, network, address, salt_b64, nonce_b64, mnemonic_enc_b64;
  std::vector<clientVaultWalletR1C19> wallets;
  std::vector<clientVaultMultiChainR1C2E> multichain_accounts;
  std::string verifier_b64, totp_secret_b32, totp_nonce_b64, totp_secret_enc_b64;
  bool totp_enabled = false;
  std::string created_at, updated_at, version, marker;
  friend bool operator==(const clientVaultFileR1C19&, const clientVaultFileR1C19&) = default;
};

// Records as JSON with their members in declared order and the empty ones left out.
json::Value walletJSON(const clientVaultWalletR1C19& w);
json::Value multiChainJSON(const clientVaultMultiChainR1C2E& a);
json::Value vaultJSON(const clientVaultFileR1C19& v);
// The file text: two-space indent, no trailing line end.
std::string vaultFileText(const clientVaultFileR1C19& v);
// Reads a file's text; unknown members are ignored, absent ones stay empty.
Result<clientVaultFileR1C19> parseVaultFile(std::string_view text);

// Trimmed and lower-cased by the Unicode mapping (an invalid byte becomes U+FFFD).
std::string normalizeVaultEmail(std::string_view email);

std::string companionVaultDirR1C19();
std::string vaultEmailSlugR1C19(std::string_view email);
std::string vaultPathR1C19(std::string_view email);
std::string activeVaultPathR1C19();
void writeActiveVaultR1C19(std::string_view email);
// The trimmed content of "active-vault.txt"; empty when it is missing or unreadable.
std::string readActiveVaultEmail();

Result<Bytes> randomBytesR1C19(size_t n);
Bytes deriveVaultKeyR1C19(std::string_view password, ByteSpan salt);
Bytes vaultVerifierR1C19(ByteSpan key, std::string_view email);
Result<Bytes> verifyVaultPasswordR1C19(const clientVaultFileR1C19& v, std::string_view password);

// AES-256-GCM under the key with a fresh nonce and the given associated data; (nonce, sealed) in
// standard base64.
Result<std::pair<std::string, std::string>> sealVaultSecret(ByteSpan key, std::string_view plain,
                                                            std::string_view ad);
Result<std::string> openVaultSecret(ByteSpan key, std::string_view nonceB64, std::string_view sealedB64,
                                    std::string_view ad);
Result<std::pair<std::string, std::string>> encryptMnemonicR1C19(ByteSpan key, std::string_view mnemonic);
Result<std::string> decryptMnemonicR1C19I(ByteSpan key, std::string_view nonceB64, std::string_view sealedB64);
// The TOTP secret's base32 text: the sealed members when present, else the earlier plain member.
Result<std::string> vaultTOTPSecret(const clientVaultFileR1C19& v, ByteSpan key);

Result<clientVaultFileR1C19> loadVaultR1C19(std::string_view email);
Status saveVaultR1C19(clientVaultFileR1C19& v);

std::vector<clientVaultWalletR1C19> normalizeVaultWalletsR1C19I(clientVaultFileR1C19& v);
std::vector<std::string> vaultAddressesR1C19I(clientVaultFileR1C19& v);
void addOrUpdateVaultWalletR1C19I(clientVaultFileR1C19& v, std::string_view label, std::string_view address,
                                  std::string_view nonceB64, std::string_view sealedB64);

// Serialises every load-change-save of a vault file in this process, so concurrent changes of one
// vault never lose each other. Never taken while the unlocked-key cache's mutex is held.
Mutex& vaultLock();

}  // namespace kwo::companion

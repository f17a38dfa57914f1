// Multi-chain accounts in the vault record, and the export bundle that moves a whole vault file
// between machines. Accounts hold addresses, public keys and the sealed mnemonic only; the bundle
// carries the vault file's bytes as stored, so everything secret in it stays sealed under the
// vault key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/multichain_derive.h"
#include "companion/vault_store.h"

namespace kwo::companion {

inline constexpr std::string_view kMultiChainVersion = "r1c2e-multichain-vault-export-v1";
inline constexpr std::string_view kMultiChainMarker = "KWO_R1C2E_MULTICHAIN_VAULT_EXPORT=1";
inline constexpr std::string_view kExportSchema = "kwo-r1c2e-encrypted-vault-export-v1";

inline const ErrorId ErrVaultEmailMissing{"vault email missing"};

// In memory only. The first account with the same chain and address takes the new label, sealed
// mnemonic, path, public key and word count and keeps its id and "created_at"; otherwise an
// account "mc-<count + 1>" is appended. A blank label becomes "<CHAIN> account".
void addOrUpdateMultiChainR1C2E(clientVaultFileR1C19& v, std::string_view label, const clientMultiDerivedR1C2E& d,
                                std::string_view nonceB64, std::string_view sealedB64, std::string_view now);

// The vault record inside an export bundle's "vault_json_b64": trimmed, standard base64 (its
// decoding error), a vault record (its JSON error), and an e-mail that is not blank
// (ErrVaultEmailMissing). The password is not checked here.
Result<clientVaultFileR1C19> decodeVaultBundleR1C2E(std::string_view vaultJSONB64);

}  // namespace kwo::companion

// The fixed byte strings that bind the vault's cryptography to its purpose. Every vault is written
// and opened with these same labels; changing one makes every existing vault unopenable, so they
// are fixed once here and their lengths are pinned at compile time.
#pragma once

#include <string_view>

namespace kwo::companion {

// Domain label of the password verifier: HMAC-SHA256(key, label || normalised e-mail).
inline constexpr std::string_view kVaultVerifierLabel = "kwo-companion-vault-v1";
// Associated data of every sealed mnemonic (ring wallets and multi-chain accounts alike).
inline constexpr std::string_view kVaultMnemonicAD = "kwo-companion-mnemonic-aead";
// Associated data of the sealed TOTP secret, distinct so a sealed secret never opens as a mnemonic.
inline constexpr std::string_view kVaultTOTPAD = "kwo-companion-totp-aead";

// Domain label of the public-input digest of a quote and a build (the candidate diagnostics).
inline constexpr std::string_view kQuoteBuildPublicInputLabel = "kwo-companion-quote-build-public-in-v1";

static_assert(kVaultVerifierLabel.size() == 22);
static_assert(kQuoteBuildPublicInputLabel.size() == 38);
static_assert(kVaultMnemonicAD.size() == 27);
static_assert(kVaultTOTPAD.size() == 23);

}  // namespace kwo::companion

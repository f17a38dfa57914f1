// Domain tags of the ring wallet's key derivation and output masks. Each one opens the SHA-256 input that turns a
// wallet's 32 bytes of entropy into the seed of one key pair, so the two key pairs never share a
// seed. Restoring a wallet from its words depends on these exact bytes: they never change.
#pragma once

#include <string_view>

namespace kwo::wallet::labels {

// Seeds the Dilithium2 signing key pair.
inline constexpr std::string_view kSigningKeyTag = "KWO/ringwallet/sig/v1";
// Seeds the ML-KEM-768 key pair behind the ring address.
inline constexpr std::string_view kMLKEMSeedTag = "KWO/ringwallet/mlkem-seed/v1";

// Opens the Hash32Domain digest that turns a ring address text and an output index into the
// blinding mask of an output paid to it. Masks already built depend on these exact bytes.
inline constexpr std::string_view kOutputMaskLabel = "KWO/wallet/outmask";

static_assert(kSigningKeyTag.size() == 21);
static_assert(kOutputMaskLabel.size() == 18);
static_assert(kMLKEMSeedTag.size() == 28);

}  // namespace kwo::wallet::labels

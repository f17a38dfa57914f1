// Fixed texts the merchant store writes into the strings it hands out.
#pragma once

#include <string_view>

namespace kwo::product::store {

// Leads every API key, so a key pasted into a log, a ticket or a repository is recognisable as a
// live secret. Its length is part of the key format: a key is this marker and 48 hex digits (56
// characters), and its first 12 characters are the prefix shown in key lists.
inline constexpr std::string_view kAPIKeyMarker = "kwolive_";
static_assert(kAPIKeyMarker.size() == 8, "the API-key marker is eight characters");

}  // namespace kwo::product::store

namespace kwo::product::store {

// Additional authenticated data of every sealed 2FA secret: binds the ciphertext to this one use,
// so a value sealed under the same data key for another purpose never opens as a TOTP secret.
// Fixed for ever: changing it makes every stored secret unreadable.
inline constexpr std::string_view kTwoFASealLabel = "kwo-2fa-seal";
static_assert(kTwoFASealLabel.size() == 12, "the 2FA seal label is twelve bytes");

// Leads every sealed 2FA secret in the users table; a value without it is a secret in plain.
inline constexpr std::string_view kTwoFASealPrefix = "kwo2fa:v1:";

}  // namespace kwo::product::store

namespace kwo::product::store {

// Additional data of every workspace export seal, after the merchant id and "|": binds the
// ciphertext to this file format. Fixed for ever: changing it makes every exported file unreadable.
inline constexpr std::string_view kWorkspaceExportBinding = "kwo-workspace-export-v1";
static_assert(kWorkspaceExportBinding.size() == 23, "the workspace export binding label is 23 characters");

}  // namespace kwo::product::store

namespace kwo::product::store {

// First line of the canonical text a wallet address authorisation signs: names the format and its
// version. Both the issuing and the checking side build the text with it; changing it makes every
// outstanding challenge unanswerable. Without its last three bytes (" v1") it is the domain shown
// with each challenge.
inline constexpr std::string_view kWalletAuthCanonicalHeader = "KWO wallet address authorization v1";
static_assert(kWalletAuthCanonicalHeader.size() == 35, "the wallet-auth canonical header is 35 bytes");
inline constexpr std::string_view kWalletAuthDomain =
    kWalletAuthCanonicalHeader.substr(0, kWalletAuthCanonicalHeader.size() - 3);

}  // namespace kwo::product::store

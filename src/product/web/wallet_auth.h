// Wallet address authorisation (challenge, answer, token check) and the public transaction status.
// The authorisation hands a merchant caller a short-lived read-only token for one of its wallets
// once the caller has answered a challenge with a MAC keyed by the wallet's verifier, which the
// browser derives from the wallet's words; the service compares with the verifier and public value
// stored when the wallet was registered, never with values the answer brings along. The
// transaction status answers anyone with the node's view of one txid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "product/store/values.h"
#include "product/web/front.h"

namespace kwo::product::web {

inline constexpr std::string_view kWalletAuthScopes[] = {"wallet.read_encrypted_notes",
                                                         "wallet.read_address_metadata"};

// The eight lines a challenge's answer signs, joined by one line feed, none after the last; every
// value trimmed, the expiry in whole UTC seconds.
std::string walletAuthCanonical(std::string_view merchantID, std::string_view walletID, std::string_view address,
                                std::string_view challengeID, std::string_view nonce, store::Time expiresAt,
                                const std::vector<std::string>& scopes);

// HMAC-SHA256 of text keyed with the bytes of keyText, as 64 lower-case hex digits.
std::string walletAuthMAC(std::string_view keyText, std::string_view text);

http::Response handleWalletAuthChallenge(Front& f, http::Request& r);
http::Response handleWalletAuthAuthorize(Front& f, http::Request& r);
http::Response handleWalletAuthStatus(Front& f, http::Request& r);
http::Response handleWalletLiteTxStatusR1C22H5(Front& f, http::Request& r);

}  // namespace kwo::product::web

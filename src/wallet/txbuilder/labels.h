// Fixed byte strings of the wallet's proof profile. Their lengths are part of the messages that
// carry them or of the digests built from them; their values are constants of the system and never
// change once outputs exist. They differ from the consensus verifier's labels, so the wallet CRS id
// never equals the consensus CRS id.
#pragma once

#include <string_view>

namespace kwo::wallet::txbuilder::labels {

// SHA-256 of each gives the wallet CRS id and the wallet CRS seeds A and H.
inline constexpr std::string_view kWalletCRSBinding = "KWO/xolun/wallet/r1/crs-bind/v19/pqprod/1";
inline constexpr std::string_view kWalletCRSSeedA = "KWO/xolun/wallet/r1/crs-seedA/v19/pqprod";
inline constexpr std::string_view kWalletCRSSeedH = "KWO/xolun/wallet/r1/crs-seedH/v19/pqprod";
// SHA-256 of it is the action digest every transfer proof request carries.
inline constexpr std::string_view kWalletTransferAction = "KWO/xolun/wallet/r1/transfer-action/v1";
// Field 1 of the transcript alignment record.
inline constexpr std::string_view kAlignmentRecordID = "KWO_WALLET_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_1";
// Opens the alignment digest; field 4 of the alignment record.
inline constexpr std::string_view kAlignmentDomain = "KWO/xolun/wallet/r1o/transcript-align1";
// First part of a fee commitment.
inline constexpr std::string_view kFeeCommitment = "KWO/xolun/wallet/fee-commit";
// Opens the digest a commitment from seed is expanded from.
inline constexpr std::string_view kCommitmentSeed = "KWO/xolun/wallet/commit-seed";
// Opens the coinbase mint's compact-proof marker.
inline constexpr std::string_view kCoinbaseCompactProofMarker = "KWO/xolun/wallet/coinbase/compact-proof/v1";
// The one part of the coinbase mint's zero-fee commitment.
inline constexpr std::string_view kCoinbaseZeroFee = "KWO/xolun/wallet/coinbase/fee0";

static_assert(kWalletCRSBinding.size() == 41);
static_assert(kWalletCRSSeedA.size() == 40);
static_assert(kWalletCRSSeedH.size() == 40);
static_assert(kWalletTransferAction.size() == 38);
static_assert(kAlignmentRecordID.size() == 46);
static_assert(kAlignmentDomain.size() == 38);
static_assert(kFeeCommitment.size() == 27);
static_assert(kCommitmentSeed.size() == 28);
static_assert(kCoinbaseCompactProofMarker.size() == 42);
static_assert(kCoinbaseZeroFee.size() == 30);

}  // namespace kwo::wallet::txbuilder::labels

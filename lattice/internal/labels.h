// Fixed byte strings of the stand-in proof system. The library's own domain labels are private to
// it (their values only have to stay the same for as long as artifacts made with them exist);
// the format constants below are those of the note and asset formats; the labels the node binds
// into the verifier context and the public-input hash come from the node's own headers, so both
// sides always use one set of bytes.
#pragma once

#include <string_view>

#include "wire/xolun/labels.h"
#include "xolunconsensus/labels.h"

namespace kwo::lattice::labels {

using namespace std::string_view_literals;

// Library-private domain labels (each hash below is SHA-256 of label || data).
inline constexpr std::string_view kOwnKeySeed = "KWO/lattice-standin/v1/own-key-seed"sv;
inline constexpr std::string_view kBlind = "KWO/lattice-standin/v1/amount-blind"sv;
inline constexpr std::string_view kAmountTag = "KWO/lattice-standin/v1/amount-tag"sv;
inline constexpr std::string_view kCommitmentFill = "KWO/lattice-standin/v1/commitment-fill"sv;
inline constexpr std::string_view kLinkingTag = "KWO/lattice-standin/v1/linking-tag"sv;
inline constexpr std::string_view kLinkingTagFill = "KWO/lattice-standin/v1/linking-tag-fill"sv;
inline constexpr std::string_view kTransferNoteContext = "KWO/lattice-standin/v1/transfer-note-context"sv;
inline constexpr std::string_view kSignedStatement = "KWO/lattice-standin/v1/signed-statement"sv;
inline constexpr std::string_view kCompactProof = "KWO/lattice-standin/v1/compact-proof"sv;
inline constexpr std::string_view kArtifactDigest = "KWO/lattice-standin/v1/artifact-digest"sv;

// Format constants of the note formats.
inline constexpr std::string_view kWitnessMarker = "KWO_XOLUN_V3_WITNESS_V1"sv;
inline constexpr std::string_view kNotePayloadTag = "XolunNotePayloadV1"sv;
// SHA-256 of this text is the asset id of the network's native coin, the only asset transfers move.
inline constexpr std::string_view kNativeAssetLabel = "KWO_NATIVE_ASSET_V1"sv;
static_assert(kWitnessMarker.size() == 23);
static_assert(kNotePayloadTag.size() == 18);
static_assert(kNativeAssetLabel.size() == 19);

// What the node binds: the public-input hash label, and the three labels that open the verifier
// context (transfer domain, transcript alignment, public-input hash).
inline constexpr std::string_view kPublicInput = wire::xolun_labels::kPublicInput;
inline constexpr std::string_view kContextTransferDomain = xolunconsensus::labels::kTransferDomain;
inline constexpr std::string_view kContextTranscriptAlignment = xolunconsensus::labels::kTranscriptAlignment;
inline constexpr std::string_view kContextPublicInputHash = xolunconsensus::labels::kPublicInputHash;
static_assert(kPublicInput.size() == 38);
static_assert(kContextTransferDomain.size() == 34);
static_assert(kContextTranscriptAlignment.size() == 43);
static_assert(kContextPublicInputHash.size() == 48);

}  // namespace kwo::lattice::labels

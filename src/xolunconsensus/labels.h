// Fixed byte strings of the consensus verifier. Their lengths are part of the formats that carry
// them; their values are constants of the chain, the same in every node, and never change once a
// chain exists. The wallet's proof profile has labels of its own (other lengths, other values), so
// the consensus CRS id never equals the wallet's.
#pragma once

#include <string_view>

namespace kwo::xolunconsensus::labels {

using namespace std::string_view_literals;

// Opens the verifier context handed to the library with every artifact.
inline constexpr std::string_view kTransferDomain = "KWO/xolun/r1o/verifier/transfer/v1"sv;
// Also fields 2 and 3 of the transcript alignment record of a transfer proof request.
inline constexpr std::string_view kTranscriptAlignment = "KWO/xolun/r1o/native-proof/transcript-align"sv;
inline constexpr std::string_view kPublicInputHash = "KWO/xolun/r1o/native-proof/public-input-hash/v01"sv;
// SHA-256 of each gives the consensus CRS seeds A and H and the consensus CRS id.
inline constexpr std::string_view kCRSSeedA = "KWO/xolun/consensus/r1/crs-seed-A/v19/pqprod/halvern1"sv;
inline constexpr std::string_view kCRSSeedH = "KWO/xolun/consensus/r1/crs-seed-H/v19/pqprod/halvern1"sv;
inline constexpr std::string_view kCRSBinding = "KWO/xolun/consensus/r1/crs-binding/v19/pqprod/halvern1"sv;

static_assert(kTransferDomain.size() == 34);
static_assert(kTranscriptAlignment.size() == 43);
static_assert(kPublicInputHash.size() == 48);
static_assert(kCRSSeedA.size() == 53);
static_assert(kCRSSeedH.size() == 53);
static_assert(kCRSBinding.size() == 54);

}  // namespace kwo::xolunconsensus::labels

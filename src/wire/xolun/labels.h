// Domain-separation labels of privacy transactions and proof artifacts. Their lengths are part of the
// formats; their values are constants of the chain and never change once a chain exists.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace kwo::wire::xolun_labels {

using namespace std::string_view_literals;

// hash256dDomain labels (label || payload).
inline constexpr std::string_view kTxID = "KWTX\0"sv;
inline constexpr std::string_view kWTxID = "KWWTX\0"sv;
inline constexpr std::string_view kNativeArchived = "KWOXolunNtv1\0"sv;
inline constexpr std::string_view kNativeV3 = "KWO/xolun/v3"sv;
inline constexpr std::string_view kNativeV20 = "KWO/xolun/v20/compact-ref/hash"sv;

// HashXolunDomain labels (label || 0x00 || payload).
inline constexpr std::string_view kCommitment = "KWO/xolun/commitment/v1"sv;
inline constexpr std::string_view kNullifier = "KWO/xolun/nullifier/v1"sv;
inline constexpr std::string_view kEncryptedNote = "KWO/xolun/encrypted-note/v1"sv;
inline constexpr std::string_view kCompactRefFullArtifact = "KWO/xolun/compact-ref/full-artifact/r1c20"sv;
inline constexpr std::string_view kPublicInput = "KWO/xolun/public-input/preimage/r1o/v1"sv;

static_assert(kTxID.size() == 5 && kTxID.back() == '\0');
static_assert(kWTxID.size() == 6 && kWTxID.back() == '\0');
static_assert(kNativeArchived.size() == 13 && kNativeArchived.back() == '\0');
static_assert(kNativeV3.size() == 12);
static_assert(kNativeV20.size() == 30);
static_assert(kCommitment.size() == 23);
static_assert(kNullifier.size() == 22);
static_assert(kEncryptedNote.size() == 27);
static_assert(kCompactRefFullArtifact.size() == 41);
static_assert(kPublicInput.size() == 38);

}  // namespace kwo::wire::xolun_labels

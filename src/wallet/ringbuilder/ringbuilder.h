// Assembly of a spend's ring: the real output and 63 decoys, shuffled so the real one sits at a
// uniformly random position.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "wallet/decoy/decoy.h"

namespace kwo::wallet::ringbuilder {

// Every ring has exactly this many members; no smaller ring is ever built.
inline constexpr size_t kRingSize = 64;
inline constexpr size_t kDecoysPerRing = kRingSize - 1;

struct BuiltRing {
  std::vector<uint64_t> Members;  // GIDX in ring order
  int RealIndex = 0;              // position of the real member in Members
};

inline const ErrorId ErrInvalidDecoyCount{"invalid decoy count for mandatory ring size"};
inline const ErrorId ErrDuplicateRingMember{"duplicate ring member"};
inline const ErrorId ErrRealMemberLost{"real member lost during shuffle"};

// Needs exactly 63 decoys, all different from each other and from the real GIDX.
Result<BuiltRing> BuildRing(uint64_t realGIDX, std::span<const uint64_t> decoys, const decoy::RandFunc& rnd = {});

}  // namespace kwo::wallet::ringbuilder

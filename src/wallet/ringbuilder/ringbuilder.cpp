/*
 * Checks the decoys, shuffles them together with the real output and then locates that output
 * again by value.
 */
#include "wallet/ringbuilder/ringbuilder.h"

#include <algorithm>

namespace kwo::wallet::ringbuilder {

Result<BuiltRing> BuildRing(uint64_t realGIDX, std::span<const uint64_t> decoys, const decoy::RandFunc& rnd) {
  if (decoys.size() != kDecoysPerRing) return Fail(ErrInvalidDecoyCount);
  BuiltRing ring;
  ring.Members.reserve(kRingSize);
  ring.Members.push_back(realGIDX);
  for (uint64_t d : decoys) {
    // The real member was pushed first, so a decoy equal to it is caught here too.
    if (std::find(ring.Members.begin(), ring.Members.end(), d) != ring.Members.end()) {
      return Fail(ErrDuplicateRingMember);
    }
    ring.Members.push_back(d);
  }
  KWO_TRY(decoy::CryptoShuffleUint64(ring.Members, rnd));
  // Members are distinct, so this match is the only one.
  auto it = std::find(ring.Members.begin(), ring.Members.end(), realGIDX);
  if (it == ring.Members.end()) return Fail(ErrRealMemberLost);
  ring.RealIndex = int(it - ring.Members.begin());
  return ring;
}

}  // namespace kwo::wallet::ringbuilder

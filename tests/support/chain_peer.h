// The chain's internal steps, for the tests and benchmarks that exercise or time one step alone (a
// header rule, the key-image staging, the rolling window, a reorganisation) where no public call
// isolates it. Nothing outside tests/ and bench/ includes it.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/chain.h"

namespace kwo::chain {

class ChainTestPeer {
 public:
  explicit ChainTestPeer(Chain& c) : c_(c) {}
  Result<uint32_t> medianTimePast(const BlockIndex& parent) const { return c_.medianTimePast(parent); }
  Status verifyCheckpoint(int64_t height, const Hash32& hash) const { return c_.verifyCheckpoint(height, hash); }
  Status checkAndStageNullifiers(store::Batch& batch, int64_t height, const std::vector<Hash32>& keyImages) const {
    return c_.checkAndStageNullifiers(batch, height, keyImages);
  }
  Status applyAsCanonical(const BlockIndex& bi, const wire::BlockV1& b) { return c_.applyAsCanonical(bi, b); }
  Status reorgTo(const BlockIndex& newTip) { return c_.reorgTo(newTip); }
  void updateRollingAfterCanonicalApply(int64_t height, const wire::BlockV1& b) {
    c_.updateRollingAfterCanonicalApply(height, b);
  }
  Status rebuildRollingFromTip() { return c_.rebuildRollingFromTip(); }

 private:
  Chain& c_;
};

}  // namespace kwo::chain

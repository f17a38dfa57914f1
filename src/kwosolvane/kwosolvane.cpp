/*
 * Checks byte lengths against the inclusive window of the one static profile: 40959 is refused,
 * 40960 and 102400 pass, 102401 is refused.
 */
#include "kwosolvane/kwosolvane.h"

#include "base/gofmt.h"

namespace kwo::kwosolvane {

ReleaseProfile R1Profile() { return Profile; }

bool IsR1ChainID(std::string_view chain_id) { return chain_id == Profile.ChainID; }

// A negative length falls below the minimum and is refused like any other short one; the message
// carries the length and both bounds.
Status EnforceArtifactBytes(int64_t n) {
  if (n >= Profile.TargetMinBytes && n <= Profile.TargetMaxBytes) return Ok();
  return Fail(Errorf("kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=%d min=%d max=%d marker=%s", n,
                     Profile.TargetMinBytes, Profile.TargetMaxBytes, kByteGateMarker));
}

Status EnforceRawTxBytes(int64_t n) {
  if (n >= Profile.TargetMinBytes && n <= Profile.TargetMaxBytes) return Ok();
  return Fail(Errorf("kwo r1 raw_tx_bytes outside 40KB-100KB fail-closed gate: got=%d min=%d max=%d marker=%s", n,
                     Profile.TargetMinBytes, Profile.TargetMaxBytes, kByteGateMarker));
}

}  // namespace kwo::kwosolvane

// Verification of a transfer artifact against what the node binds it to.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "internal/support.h"
#include "internal/verdict.h"

namespace kwo::lattice {

// The values of a verify request besides the artifact (absent varints read as 0).
struct VerifyBinding {
  uint64_t network_id = 0;
  uint64_t parameter_set = 0;
  std::optional<Hash32> crs_id;
  uint64_t epoch = 0;
  ByteSpan context;
};

// Valid when the artifact is a valid transfer under the binding; otherwise refused with the
// reason. Pure: reads no library state.
Verdict VerifyTransferArtifact(ByteSpan artifact, const VerifyBinding& binding);

// The node's verify request: {1: 1, 2: network id, 3: parameter set, 4: {1: crs id}, 10:
// artifact, 20: epoch, 21: verifier context}; absent varints are 0, other fields are skipped.
struct VerifyRequest {
  ByteSpan artifact;
  VerifyBinding binding;
};
std::expected<VerifyRequest, Refusal> ReadVerifyRequest(ByteSpan request);

}  // namespace kwo::lattice

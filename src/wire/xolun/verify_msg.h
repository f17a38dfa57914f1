// The verify request handed to the lattice library with a proof artifact, and the library's answer.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"

namespace kwo::wire {

// Writes {1: 1, 2: NetworkID, 3: ParameterSet, 4: {1: CRSID}, 10: artifact, 20: Epoch, 21: context};
// zero numbers, an absent CRS id and an empty context are left out, the artifact never is.
Bytes BuildXolunVerifyTransferRequest(const XolunArtifactSummary& summary, ByteSpan artifact, ByteSpan context);

struct XolunVerifyTransferResponse {
  uint32_t Status = 0;
  bool Valid = false;
  std::string Message;
};

// Reads a verify response. Only a malformed message is an error; a clean "not valid" answer is not, and the
// caller refuses it.
Result<XolunVerifyTransferResponse> ParseXolunVerifyTransferResponse(ByteSpan b);

}  // namespace kwo::wire

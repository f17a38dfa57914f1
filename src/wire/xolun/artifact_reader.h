// Shared body of the full and the stripped artifact readers (the stripped form is the artifact of a compact
// reference: no rings, a size profile that describes the full artifact).
#pragma once

#include <cstring>

#include "wire/xolun/artifact.h"

namespace kwo::wire::xolun_internal {

enum class ArtifactMode { kFull, kCompactStripped };

Result<XolunArtifactSummary> ParseArtifact(ByteSpan artifact, ArtifactMode mode);

// Appends a length-delimited field (key, minimal varint length, content).
void AppendBytesField(Bytes& out, uint64_t field, ByteSpan content);

bool AllZero(ByteSpan b);

}  // namespace kwo::wire::xolun_internal

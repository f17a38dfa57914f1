// SHA-1, for protocols that fix it (the WebSocket upgrade's accept value). Never for anything the
// chain or a secret depends on.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace kwo::hash {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest Sha1(ByteSpan data);

}  // namespace kwo::hash

// Domain-separated double SHA-256 digests of transaction-level data. The labels themselves are
// fixed byte strings owned by the formats that use them.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace kwo::wire {

// Hash256d(label || payload), no separator.
Hash32 hash256dDomain(ByteSpan label, ByteSpan payload);
// Hash256d(label || 0x00 || payload).
Hash32 HashXolunDomain(std::string_view label, ByteSpan payload);

}  // namespace kwo::wire

// The network magic the relay tests put in their hellos and announcements.
#pragma once

#include <cstdint>

namespace kwo::relay {

inline constexpr uint32_t kMagic = 0x4b574f31;

}  // namespace kwo::relay

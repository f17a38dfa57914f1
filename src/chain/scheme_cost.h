// The verification cost of a registered signature scheme, as the statistics charge it.
#pragma once

#include <cstdint>
#include <optional>

namespace kwo::chain {

// VerifyCost of the scheme registered under id; nothing when no scheme is registered there.
std::optional<uint32_t> RegisteredVerifyCost(uint16_t id);

}  // namespace kwo::chain

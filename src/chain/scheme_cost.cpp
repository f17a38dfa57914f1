#include "chain/scheme_cost.h"

namespace kwo::chain {

// Dilithium2 (id 258) is the only scheme of the system, at 200,000 per verification.
std::optional<uint32_t> RegisteredVerifyCost(uint16_t id) {
  if (id == 258) return 200'000u;
  return std::nullopt;
}

}  // namespace kwo::chain

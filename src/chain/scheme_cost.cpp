/*
 * Reads a registered signature scheme's verification cost, keeping an unknown id distinct from
 * cost zero.
 */
#include "chain/scheme_cost.h"

#include "crypto/signature.h"

namespace kwo::chain {

std::optional<uint32_t> RegisteredVerifyCost(uint16_t id) {
  const crypto::SignatureScheme* s = crypto::Get(id);
  if (!s) return std::nullopt;
  return s->VerifyCost();
}

}  // namespace kwo::chain

/*
 * Prices a transaction input by input, charging each the dearest check that its witness-extension
 * record types call for. Unit prices come first, from the signature scheme and the parameter
 * record; the loop then reads each input's types and adds its maximum to the totals.
 */
#include "policy/policy.h"

#include <algorithm>

#include "crypto/signature.h"
#include "script/script.h"
#include "wire/tlv.h"

namespace kwo::policy {

VerifyCosts EstimateVerifyCosts(const wire::TxV1* tx, int64_t height, const params::ChainParams* p) {
  VerifyCosts out;
  if (tx == nullptr) return out;

  const crypto::SignatureScheme* dilithium = crypto::Get(crypto::kDilithium2SchemeID);
  // The floor of 1 keeps an input from being free when the scheme is absent or reports a zero
  // cost.
  const uint32_t d = (dilithium != nullptr && dilithium->VerifyCost() != 0) ? dilithium->VerifyCost() : 1;

  const int limit = p ? int(p->MaxWitnessExtBytes) : 0;
  uint32_t base = p ? p->RingVerifyCostBase : 0;
  if (base == 0) base = 1;
  uint32_t unit = p ? p->RingVerifyCostPerMember : 0;
  // Base 10 gives unit 10 / 4 = 2; base 3 gives 0, which the next line lifts to 1.
  if (unit == 0) unit = base / 4;
  if (unit == 0) unit = 1;

  const bool ringActive = params::IsFeatureActive(p, height, params::Feature::Ring);
  const bool kwoActive = params::IsFeatureActive(p, height, params::Feature::KWO);

  for (const auto& in : tx->TxIn) {
    uint32_t c = d;
    uint32_t r = 0;
    if (!in.WitnessExt.empty()) {
      auto types = wire::CheapCheckTLVTypes(in.WitnessExt, limit, wire::kDefaultMaxTLVs);
      if (!types) {
        out.Malformed = true;
        return out;
      }
      for (uint16_t t : *types) {
        if (t == wire::TLVTypeRing) {
          if (!ringActive) continue;
          // A record that cannot be read ends the search quietly (the cheap check above has
          // already accepted the blob, so this does not happen in practice).
          auto ring = script::FindWitnessExtValue(in.WitnessExt, wire::TLVTypeRing);
          if (!ring || !ring->has_value()) continue;
          if (auto m = wire::RingMemberCount(**ring)) {
            r = base + unit * uint32_t(*m);
            // A maximum, not a sum: with d = 50, base 40, unit 10 and 3 members, r is 70 and the
            // input costs 70.
            c = std::max(c, r);
          }
        } else if (t == wire::TLVTypeDilithium2) {
          if (kwoActive && dilithium != nullptr) c = std::max(c, dilithium->VerifyCost());
        } else if (t == wire::TLVTypeRefused) {
          out.Malformed = true;
          return out;
        }
      }
    }
    out.Total += c;
    out.Ring += r;
  }
  return out;
}

}  // namespace kwo::policy

/*
 * Answers for the archived verifiers: the three verification operations refuse whatever they are
 * given, while the cost functions return a price of at least 1.
 */
#include "xolunnative/backend.h"

namespace kwo::xolunnative {

Status stubBalance::VerifyBalanceEquation(const std::vector<Point>&, const std::vector<Point>&, uint64_t) const {
  return Fail(ErrBackendNotSupported);
}

// Summing in 64 bits keeps two large ints from overflowing. 3 inputs and 2 outputs cost 5; a zero
// or negative sum costs 1.
uint32_t stubBalance::VerifyCost(int inputs, int outputs) const {
  const int64_t sum = int64_t(inputs) + int64_t(outputs);
  return sum > 0 ? uint32_t(sum) : 1;
}

uint32_t stubRange::VerifyCost(int n) const { return n > 0 ? uint32_t(n) : 1; }

Status stubRange::VerifyXolunRangeBalanceProofPlus(const std::vector<Point>&, ByteSpan) const {
  return Fail(ErrBackendNotSupported);
}

uint32_t stubMembership::VerifyCost(int n) const { return n > 0 ? uint32_t(n) : 1; }

Status stubMembership::VerifyXolunMembershipProof(const Hash32&, const Point&, const std::vector<ResolvedMember>&,
                                                  const Point&, ByteSpan) const {
  return Fail(ErrBackendNotSupported);
}

}  // namespace kwo::xolunnative

// The verifier back-end interface of the archived version 2 transactions. Only a stub exists: its
// verification operations are never invoked, and its cost functions still price archived
// transactions for the pool and the wallets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/compact_ref.h"

namespace kwo::xolunnative {

inline const ErrorId ErrDeprecatedTxVersion{
    "deprecated privacy transaction version disabled; xolun-native v3 is required"};
inline const ErrorId ErrBackendNotSupported{"xolun-native archived verifier interface is disabled"};

using Point = std::array<uint8_t, 32>;

struct ResolvedMember {
  Point P{};
  Point C{};
  uint64_t Gidx = 0;  // global output index
};

class BalanceVerifier {
 public:
  virtual ~BalanceVerifier() = default;
  virtual Status VerifyBalanceEquation(const std::vector<Point>& inputs, const std::vector<Point>& outputs,
                                       uint64_t fee) const = 0;
  virtual uint32_t VerifyCost(int inputs, int outputs) const = 0;
};

class RangeProofVerifier {
 public:
  virtual ~RangeProofVerifier() = default;
  virtual uint32_t VerifyCost(int n) const = 0;
  virtual Status VerifyXolunRangeBalanceProofPlus(const std::vector<Point>& commitments, ByteSpan proof) const = 0;
};

class XolunMembershipProofVerifier {
 public:
  virtual ~XolunMembershipProofVerifier() = default;
  virtual uint32_t VerifyCost(int n) const = 0;
  virtual Status VerifyXolunMembershipProof(const Hash32& message, const Point& keyImage,
                                            const std::vector<ResolvedMember>& ring, const Point& pseudoOut,
                                            ByteSpan proof) const = 0;
};

// A set of the three verifiers; a verifier the set lacks is null.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const BalanceVerifier* Balance() const = 0;
  virtual const RangeProofVerifier* RangeProof() const = 0;
  virtual const XolunMembershipProofVerifier* XolunMembershipProof() const = 0;
};

// The stub verifiers. Costs: n (inputs + outputs for the balance) when positive, else 1. Their
// verification operations are never invoked; should one be, it refuses with ErrBackendNotSupported.
class stubBalance final : public BalanceVerifier {
 public:
  Status VerifyBalanceEquation(const std::vector<Point>&, const std::vector<Point>&, uint64_t) const override;
  uint32_t VerifyCost(int inputs, int outputs) const override;
};

class stubRange final : public RangeProofVerifier {
 public:
  uint32_t VerifyCost(int n) const override;
  Status VerifyXolunRangeBalanceProofPlus(const std::vector<Point>&, ByteSpan) const override;
};

class stubMembership final : public XolunMembershipProofVerifier {
 public:
  uint32_t VerifyCost(int n) const override;
  Status VerifyXolunMembershipProof(const Hash32&, const Point&, const std::vector<ResolvedMember>&, const Point&,
                                    ByteSpan) const override;
};

class stubBackend final : public Backend {
 public:
  const BalanceVerifier* Balance() const override { return &balance_; }
  const RangeProofVerifier* RangeProof() const override { return &range_; }
  const XolunMembershipProofVerifier* XolunMembershipProof() const override { return &membership_; }

 private:
  stubBalance balance_;
  stubRange range_;
  stubMembership membership_;
};

// The privacy output with a given global index. The same interface as the compact-reference
// reconstruction's look-up, so one implementation serves both.
using OutputResolverGidx = wire::XolunOutputByGidxResolver;

}  // namespace kwo::xolunnative

// Consensus rules of the v3 family of privacy transactions (versions 3 and 20): which version the
// chain admits at a height, a cheap structural precheck of a transaction against its artifact
// summary, the check that every ring member exists in the privacy output set, verification of the
// proof by the lattice library, and the verification cost the privacy pool charges.
//
// Checks run cheapest first: version, sizes, summary parse and cached-field comparisons, then the
// storage look-ups, then the library. Every failure is an error value; nothing here logs or retries.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::xolunconsensus {

inline const ErrorId ErrNotXolunV3{"not a xolun v3 transaction"};
inline const ErrorId ErrXolunRingMemberMissing{"xolun ring member commitment missing from output set"};
inline const ErrorId ErrXolunV3NotActive{"xolun v3 transfer not active"};
inline const ErrorId ErrXolunNativeSunset{"archived xolunnative v2 transfer sunset"};
inline const ErrorId ErrUnknownPrivacyTxVersion{"unknown privacy transaction version"};
// A compact reference's id covers its stripped artifact byte for byte, but the artifact reader
// skips unknown fields and the full-artifact hash binds only the canonical form; so only the
// canonical encoding is admitted, or a relay could give one spend a second id.
inline const ErrorId ErrCompactRefNonCanonicalArtifact{"compact-ref stripped artifact is not in canonical encoding"};

struct ConsensusLimits {
  int MaxInputs = 0;           // most inputs (linking tags)
  int MaxOutputs = 0;          // most outputs
  int RingSize = 0;            // required ring size; 0 means MinRingSize
  int MinRingSize = 0;         // required ring size when RingSize is 0
  uint64_t MaxArtifactBytes = 0;

  friend bool operator==(const ConsensusLimits&, const ConsensusLimits&) = default;
};

// 16 inputs, 16 outputs, ring size 64, minimum ring size 64, artifacts up to 8 MiB.
ConsensusLimits DefaultConsensusLimits();

// Which transaction versions are admitted at the height a transaction is judged at; the caller
// fills it from the deployment heights.
struct MigrationPolicy {
  int64_t Height = 0;
  bool XolunV3Active = false;       // versions 3 and 20
  bool AllowXolunNativeV2 = false;  // archived version 2
};

// Whether the privacy output set holds an output whose Commitment is the given member hash.
// Implementations that read chain state run under the caller's hold of the engine lock.
class CommitmentResolver {
 public:
  virtual ~CommitmentResolver() = default;
  virtual Result<bool> HasOutputCommitmentHash(const Hash32& hash) = 0;
};

// Structural checks of a version 3 or 20 transaction against its artifact summary and the limits
// (limits with a zero count, a zero artifact size or both ring sizes zero are replaced whole by the
// defaults). A version 20 stripped artifact must be exactly its canonical encoding. Returns the
// summary: of the full artifact for version 3, of the stripped artifact for version 20.
Result<wire::XolunArtifactSummary> PrecheckTxV3(const wire::XolunNativeTxV1& tx, ConsensusLimits lim);

// Asks the resolver for every member of every ring in order; the first missing member ends the
// check with ErrXolunRingMemberMissing wrapped as "...: input=%d member=%d". A resolver error is
// returned unchanged. A null resolver is refused.
Status VerifyRingMembersExist(const wire::XolunArtifactSummary& s, CommitmentResolver* resolver);

// Verifies a full artifact (s is its summary) with the lattice library, setting the library up on
// the first call of the process. Accepted only when the library answers status 1 with valid set.
Status VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact);

// Precheck, reconstruction of a compact reference (the resolver must then also implement
// wire::XolunOutputByGidxResolver), ring members, artifact.
Status VerifyTxV3(const wire::XolunNativeTxV1& tx, CommitmentResolver* resolver, ConsensusLimits lim);

// Verification cost charged by the privacy pool; 0 when the artifact does not read.
uint64_t Cost(const wire::XolunNativeTxV1& tx);

// Admits a transaction version under the policy; coinbase transactions always pass.
Status EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const MigrationPolicy& pol, bool isCoinbase);

}  // namespace kwo::xolunconsensus

// Transparent spend rules: whether an input may spend its previous output. Transparent spending
// is closed on this chain: a key-hash output can never be spent, and a witness-key-hash output
// only with post-quantum witness-extension records that verify against the BIP 143 digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "hash/hash.h"
#include "params/params.h"
#include "wire/tx.h"

namespace kwo::script {

inline const ErrorId ErrShadowRingDisabled{"shadow ring telemetry is disabled in PQ-only production"};

inline const ErrorId ErrWitnessSpendDisabled{"transparent witness spend disabled; use Xolun-v3 native transaction path"};
inline const ErrorId ErrHashSpendDisabled{"transparent hash spend disabled; use Xolun-v3 native transaction path"};
inline const ErrorId ErrUnsupportedScript{"unsupported script type"};
inline const ErrorId ErrUnsupportedWitnessExt{"unsupported witness extension; use Xolun-v3 native transaction path"};
inline const ErrorId ErrKWONotActive{"kwo not active"};
inline const ErrorId ErrBadDilithium2WitnessSize{"bad dilithium2 witness size"};
inline const ErrorId ErrDilithium2PubKeyHashMismatch{"dilithium2 pubkey hash mismatch"};
inline const ErrorId ErrDilithium2SchemeUnavailable{"dilithium2 scheme not available"};
inline const ErrorId ErrVerifyBudgetExceeded{"verify budget exceeded"};
inline const ErrorId ErrHybridPubKeyHashMismatch{"hybrid pubkey hash mismatch"};
inline const ErrorId ErrHybridSchemeUnavailable{"hybrid scheme not available"};
inline const ErrorId ErrBadInputIndex{"bad input index"};
inline const ErrorId ErrWitnessExtTruncated{"witness_ext truncated"};
inline const ErrorId ErrWitnessExtLengthOutOfRange{"witness_ext length out of range"};

// A type-258 record: Dilithium2 public key followed by its signature.
inline constexpr size_t kDilithium2WitnessBytes = 1312 + 2420;

// --- standard scripts -------------------------------------------------------------------------

inline constexpr uint8_t kOpTrue = 0x51;
bool IsAlwaysTrue(ByteSpan script);                        // the single byte 0x51
std::optional<hash::Hash20> WitnessKeyHash(ByteSpan script);  // 0x00 0x14 <20 bytes>
std::optional<hash::Hash20> KeyHash(ByteSpan script);         // 0x76 0xa9 0x14 <20> 0x88 0xac
Bytes P2WPKHScript(const hash::Hash20& keyHash);
Bytes P2PKHScript(const hash::Hash20& keyHash);

// --- digest and verification ------------------------------------------------------------------

// BIP 143 signature digest with sighash type ALL. index must name an existing input.
Hash32 BIP143SighashAll(const wire::TxV1& tx, size_t index, ByteSpan scriptCode, int64_t prevValue);

// Receives a verification cost; false means the cost may not be spent. An empty function is no
// budget at all.
using VerifyBudget = std::function<bool(uint32_t cost)>;

// No error means tx's input `index` may spend prev. On the witness-key-hash path (the only one
// that reads the input) an index outside the inputs gives ErrBadInputIndex.
Status VerifyInputWithBudget(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                             const wire::TxOut& prev, const VerifyBudget& budget);
Status VerifyInput(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                   const wire::TxOut& prev);

// Checks a hybrid signature set (record type 48) against the digest and the output's key hash.
Status VerifyHybridP2WPKH(const params::ChainParams& p, int64_t height, const Hash32& digest,
                          const hash::Hash20& keyHash, ByteSpan value, const VerifyBudget& budget);

// Ring telemetry is switched off: the outcome never counts a member and never succeeds; a ring
// record present is reported with ErrShadowRingDisabled.
struct ShadowRingOutcome {
  uint32_t Members = 0;
  uint64_t DurationNanos = 0;
  bool OK = false;
  Status Err;
};
ShadowRingOutcome ShadowVerifyHybridRing(const params::ChainParams& p, int64_t height, const wire::TxV1* tx,
                                         size_t index, const wire::TxOut& prev);

// The value of the first record of `type` in a witness-extension blob (a view into blob), or
// nullopt when none; the walk stops with an error at the first record it cannot read.
Result<std::optional<ByteSpan>> FindWitnessExtValue(ByteSpan blob, uint16_t type);

// Deferred checks of one block connection, run once in the order added. The transactions and
// parameters handed to AddVerifyInput must outlive VerifyAll.
class BatchVerifier {
 public:
  using Task = std::function<Status()>;
  void Add(Task task);  // an empty task is ignored
  void AddVerifyInput(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                      wire::TxOut prev);
  // Runs the tasks one after another and returns the first error; later tasks are not run.
  Status VerifyAll() const;
  size_t Size() const { return tasks_.size(); }

 private:
  std::vector<Task> tasks_;
};

inline BatchVerifier NewBatchVerifier() { return BatchVerifier{}; }

}  // namespace kwo::script

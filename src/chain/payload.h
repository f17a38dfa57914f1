// The ring block payload: the privacy transactions a block confirms travel and are stored beside
// it, and the block's coinbase commits to them by the double SHA-256 of their encoding, written as
// 64 lower-case hex characters after "ringpayload:" in the coinbase input script.
//
// Encoding: CompactSize count (at most 10,000), then each transaction's full encoding as
// var-bytes (at most 16 MiB each); nothing may follow the last transaction.
//
// The operations that store, apply, disconnect and replay payloads are methods of Chain (chain.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "store/store.h"
#include "wire/tx.h"
#include "wire/xolun/native_tx.h"

namespace kwo::chain {

inline const ErrorId ErrTooManyRingPayloadTxs{"too many xolunnative txs in payload"};
inline const ErrorId ErrBadRingPayloadTx{"bad xolunnative tx in payload"};
inline const ErrorId ErrTrailingRingPayloadBytes{"trailing ring payload bytes"};
inline const ErrorId ErrMissingRingPayloadCommitment{"missing coinbase for ring payload commitment"};
// "ring payload commitment mismatch: got=%s want=%s" (computed, then the coinbase's).
inline const ErrorId ErrRingPayloadCommitmentMismatch{"ring payload commitment mismatch"};
// Subsidy plus the fees of the payload's transfers does not fit 64 bits (no valid payload does).
inline const ErrorId ErrRingPayloadMintOverflow{"ring payload minted amount overflow"};

inline constexpr uint64_t kMaxRingPayloadTxs = 10'000;
inline constexpr uint64_t kMaxRingPayloadTxBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kRingPayloadMarker = "ringpayload:";
inline constexpr size_t kRingPayloadCommitmentHexLen = 64;
// Size of a "b2:ringtxi:" value: block hash, position (u32 LE), height (u64 BE).
inline constexpr size_t kRingTxIndexValueSize = 44;

using RingPayload = std::vector<wire::XolunNativeTxV1>;

Bytes EncodeRingBlockPayload(const RingPayload& txs);
Result<RingPayload> DecodeRingBlockPayload(ByteSpan b);

// The commitment of a list (over its encoding) and of stored payload bytes.
std::string ringPayloadCommitmentHex(const RingPayload& txs);
std::string RingPayloadCommitmentHexFromRaw(ByteSpan payload);

// The 64 characters after the first "ringpayload:" in the first input script of the block's first
// transaction, in lower case; nothing when they are missing, short or not hex. Later markers are
// never looked at.
std::optional<std::string> ExtractRingPayloadCommitmentHexFromBlock(const wire::BlockV1& b);

// Stored payload bytes of a block; an empty value counts as absent. "nil db" without a store.
Result<std::optional<Bytes>> LoadXolunNativeBlockPayloadRaw(const store::DB* db, const Hash32& blockHash);
// The same, decoded; a decoding error is returned.
Result<std::optional<RingPayload>> LoadXolunNativeBlockPayload(const store::DB* db, const Hash32& blockHash);
// Whether the block's payload is marked applied (a non-empty marker value).
Result<bool> XolunNativeBlockPayloadApplied(const store::DB* db, const Hash32& blockHash);
// Whether the block's payload is marked failed: the consensus rules refused it when its block was
// canonical, so nothing of it was applied (a non-empty marker value).
Result<bool> XolunNativeBlockPayloadFailed(const store::DB* db, const Hash32& blockHash);

// Where a confirmed privacy transaction sits.
struct RingTxLocation {
  Hash32 Block{};
  uint32_t Pos = 0;
  int64_t Height = 0;
  friend bool operator==(const RingTxLocation&, const RingTxLocation&) = default;
};

// Whether a replayed transaction leaves the replay queue after the pool answered offered: when
// admitted, or refused for a conflict with the chain, which no later offer can change.
bool ReplayOfferSettled(const Status& offered);

// The privacy fee-rate sample of a payload, in the unit of mempool/fee_unit.h: the fees of its
// fee-paying transactions x 1024 / max(ceil(their total vweight / 4), 1), saturating. A coinbase
// mint pays no fee and is left out (its bytes would only dilute the rate); a payload without fees
// gives 0, which the fee quote skips.
uint64_t RingPayloadFeeRate(const RingPayload& txs);
// The vweight the privacy pool charges tx under the default policy.
uint64_t RingPayloadVWeight(const wire::XolunNativeTxV1& tx);

}  // namespace kwo::chain

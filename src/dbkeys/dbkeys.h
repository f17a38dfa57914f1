// Key layout of the node database. Every key starts with "b2:" followed by a family name and ":".
// Heights and global output indexes are 8 bytes big-endian so that key order is numeric order;
// hashes and ids are their 32 bytes in internal byte order. Each constructor returns a fresh key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kwo::dbkeys {

// Family prefixes. A prefix scan over one of them never reaches another family: "b2:out:" does
// not match "b2:outmeta:", "b2:outc:" or "b2:outcount".
inline constexpr std::string_view kMetaPrefix = "b2:meta:";
inline constexpr std::string_view kCanonPrefix = "b2:canon:";
inline constexpr std::string_view kFeeRatePrefix = "b2:feerate:";
inline constexpr std::string_view kRingFeeRatePrefix = "b2:ringfeerate:";
inline constexpr std::string_view kBlockRawPrefix = "b2:blk:";
inline constexpr std::string_view kBlockRawByHeightPrefix = "b2:rb:";
inline constexpr std::string_view kBlockIndexPrefix = "b2:bi:";
inline constexpr std::string_view kTxIndexPrefix = "b2:txi:";
inline constexpr std::string_view kUTXOPrefix = "b2:utxo:";
inline constexpr std::string_view kUndoPrefix = "b2:undo:";
inline constexpr std::string_view kUndoByHeightPrefix = "b2:ud:";
inline constexpr std::string_view kOutPrefix = "b2:out:";
inline constexpr std::string_view kOutMetaPrefix = "b2:outmeta:";
inline constexpr std::string_view kOutCommitmentPrefix = "b2:outc:";
inline constexpr std::string_view kKeyImagePrefix = "b2:ki:";
inline constexpr std::string_view kUndoV21Prefix = "b2:undo21:";
inline constexpr std::string_view kRingBlockPayloadPrefix = "b2:ringblk:";
inline constexpr std::string_view kRingBlockAppliedPrefix = "b2:ringapplied:";
inline constexpr std::string_view kRingBlockFailedPrefix = "b2:ringfailed:";
inline constexpr std::string_view kRingTxIndexPrefix = "b2:ringtxi:";
inline constexpr std::string_view kRingReorgQueuePrefix = "b2:ringreorg:";
inline constexpr std::string_view kPeerPrefix = "b2:peer:";

std::string MetaDBVer();
std::string MetaHead();
// Next height of the v14 schema migration (8 bytes big-endian value), kept by the node daemon.
std::string MetaSchemaMigrationProgress();
// Lowest canonical height whose ring payload application is still pending (8 bytes big-endian
// value); absent when every canonical payload the chain commits to is applied.
std::string MetaRingPending();

std::string CanonHeight(int64_t height);
std::string FeeRateHeight(int64_t height);
std::string RingFeeRateHeight(int64_t height);

std::string BlockRaw(const Hash32& hash);
std::string BlockRawByHeight(int64_t height, const Hash32& hash);
// "b2:rb:" h followed by 32 zero bytes: the range start(a) .. end(b) covers heights a to b - 1.
std::string BlockRawRangeStart(int64_t height);
std::string BlockRawRangeEnd(int64_t height);
std::string BlockIndex(const Hash32& hash);
std::string TxIndex(const Hash32& txid);

std::string UTXO(const Hash32& txid, uint32_t vout);
std::string Undo(const Hash32& hash);
std::string UndoByHeight(int64_t height, const Hash32& hash);
std::string UndoRangeStart(int64_t height);
std::string UndoRangeEnd(int64_t height);

std::string Out(uint64_t gidx);
std::string OutPrefix();
std::string OutMeta(uint64_t gidx);
std::string OutCommitment(const Hash32& commitment_hash);
std::string OutCommitmentIndexBuilt();
std::string OutCount();
std::string KeyImage(const Hash32& key_image);
std::string UndoV21(const Hash32& hash);

std::string RingBlockPayload(const Hash32& hash);
std::string RingBlockApplied(const Hash32& hash);
// Marks a canonical block whose payload was refused by the consensus rules: nothing of it applied.
std::string RingBlockFailed(const Hash32& hash);
std::string RingTxIndex(const Hash32& txid);
std::string RingReorgQueue(const Hash32& txid);
std::string RingReorgQueuePrefix();

// Address book: "b2:peer:" followed by the peer's address text.
std::string Peer(std::string_view addr);

// For a key of a family whose suffix is binary (heights, hashes, ids, indexes), the length of
// that family's prefix ("b2:rb:" -> 6); 0 when the key belongs to no such family. Binary
// suffixes may hold any byte, ':' included, so the family cannot be found by searching for ':'.
size_t BinaryFamilyPrefixLen(std::string_view key);

}  // namespace kwo::dbkeys

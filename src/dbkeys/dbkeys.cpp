/*
 * Builds the byte strings under which the node database keeps its records, and recognises the
 * family of a finished key. The helpers in the unnamed namespace append the binary parts; most
 * exported constructors only pair a family prefix with one of them. The functions share nothing
 * but constant tables, so they may be called in any order. Readers and writers must build a key
 * the same way, since a record is found only by its exact bytes.
 */
#include "dbkeys/dbkeys.h"

#include <array>

namespace kwo::dbkeys {
namespace {

// The top byte goes first: 255 ends in 00 FF and 258 in 01 02, so comparing bytes puts 258 later.
// Low byte first would reverse the two.
void AppendBE64(std::string& k, uint64_t v) {
  for (int i = 7; i >= 0; --i) k.push_back(char(uint8_t(v >> (8 * i))));
}

void AppendHash(std::string& k, const Hash32& h) { k.append(reinterpret_cast<const char*>(h.data()), h.size()); }

// Numeric order holds for heights from 0 up; -1 becomes eight FF bytes and sorts after all of
// them.
std::string WithHeight(std::string_view prefix, int64_t height) {
  std::string k;
  k.reserve(prefix.size() + 8);
  k.append(prefix);
  AppendBE64(k, uint64_t(height));  // two's complement bytes of the signed height
  return k;
}

std::string WithIndex(std::string_view prefix, uint64_t idx) {
  std::string k;
  k.reserve(prefix.size() + 8);
  k.append(prefix);
  AppendBE64(k, idx);
  return k;
}

std::string WithHash(std::string_view prefix, const Hash32& h) {
  std::string k;
  k.reserve(prefix.size() + 32);
  k.append(prefix);
  AppendHash(k, h);
  return k;
}

// With the height ahead of the hash, entries of one height lie together, and two blocks at the
// same height still get separate keys.
std::string WithHeightHash(std::string_view prefix, int64_t height, const Hash32& h) {
  std::string k = WithHeight(prefix, height);
  AppendHash(k, h);
  return k;
}

// An all-zero hash is the smallest suffix, so no entry of this height sorts before the bound.
// Start and end bounds can therefore share it: 5 and 8 enclose heights 5, 6 and 7, while equal
// heights enclose nothing.
std::string WithHeightZeros(std::string_view prefix, int64_t height) {
  std::string k = WithHeight(prefix, height);
  k.append(32, '\0');
  return k;
}

// A family with a binary suffix must be listed here, or BinaryFamilyPrefixLen returns 0 for its
// keys. The meta and peer families stay out because their suffixes are text. Order is irrelevant.
constexpr std::array kBinaryFamilies = {
    kCanonPrefix,     kFeeRatePrefix,    kRingFeeRatePrefix,      kBlockRawPrefix,         kBlockRawByHeightPrefix,
    kBlockIndexPrefix, kTxIndexPrefix,   kUTXOPrefix,             kUndoPrefix,             kUndoByHeightPrefix,
    kOutPrefix,       kOutMetaPrefix,    kOutCommitmentPrefix,    kKeyImagePrefix,         kUndoV21Prefix,
    kRingBlockPayloadPrefix, kRingBlockAppliedPrefix, kRingBlockFailedPrefix, kRingTxIndexPrefix,
    kRingReorgQueuePrefix,
};

}  // namespace

std::string MetaDBVer() { return "b2:meta:dbver"; }
std::string MetaHead() { return "b2:meta:head"; }
std::string MetaSchemaMigrationProgress() { return "b2:meta:migrate_v14_progress"; }
std::string MetaRingPending() { return "b2:meta:ringpending"; }

std::string CanonHeight(int64_t height) { return WithHeight(kCanonPrefix, height); }
std::string FeeRateHeight(int64_t height) { return WithHeight(kFeeRatePrefix, height); }
std::string RingFeeRateHeight(int64_t height) { return WithHeight(kRingFeeRatePrefix, height); }

std::string BlockRaw(const Hash32& hash) { return WithHash(kBlockRawPrefix, hash); }
std::string BlockRawByHeight(int64_t height, const Hash32& hash) {
  return WithHeightHash(kBlockRawByHeightPrefix, height, hash);
}
std::string BlockRawRangeStart(int64_t height) { return WithHeightZeros(kBlockRawByHeightPrefix, height); }
std::string BlockRawRangeEnd(int64_t height) { return WithHeightZeros(kBlockRawByHeightPrefix, height); }
std::string BlockIndex(const Hash32& hash) { return WithHash(kBlockIndexPrefix, hash); }
std::string TxIndex(const Hash32& txid) { return WithHash(kTxIndexPrefix, txid); }

std::string UTXO(const Hash32& txid, uint32_t vout) {
  std::string k = WithHash(kUTXOPrefix, txid);
  // Low byte first, unlike heights: outputs of one transaction are adjacent but not in numeric
  // order, as 256 (00 01 00 00) sorts before 1 (01 00 00 00).
  for (int i = 0; i < 4; ++i) k.push_back(char(uint8_t(vout >> (8 * i))));
  return k;
}
std::string Undo(const Hash32& hash) { return WithHash(kUndoPrefix, hash); }
std::string UndoByHeight(int64_t height, const Hash32& hash) {
  return WithHeightHash(kUndoByHeightPrefix, height, hash);
}
std::string UndoRangeStart(int64_t height) { return WithHeightZeros(kUndoByHeightPrefix, height); }
std::string UndoRangeEnd(int64_t height) { return WithHeightZeros(kUndoByHeightPrefix, height); }

std::string Out(uint64_t gidx) { return WithIndex(kOutPrefix, gidx); }
std::string OutPrefix() { return std::string(kOutPrefix); }
std::string OutMeta(uint64_t gidx) { return WithIndex(kOutMetaPrefix, gidx); }
std::string OutCommitment(const Hash32& commitment_hash) { return WithHash(kOutCommitmentPrefix, commitment_hash); }
// This key lies inside the commitment family, so a scan of that prefix meets it too; its suffix is
// 11 bytes, not 32.
std::string OutCommitmentIndexBuilt() { return "b2:outc:index-built"; }
std::string OutCount() { return "b2:outcount"; }
std::string KeyImage(const Hash32& key_image) { return WithHash(kKeyImagePrefix, key_image); }
std::string UndoV21(const Hash32& hash) { return WithHash(kUndoV21Prefix, hash); }

std::string RingBlockPayload(const Hash32& hash) { return WithHash(kRingBlockPayloadPrefix, hash); }
std::string RingBlockApplied(const Hash32& hash) { return WithHash(kRingBlockAppliedPrefix, hash); }
std::string RingBlockFailed(const Hash32& hash) { return WithHash(kRingBlockFailedPrefix, hash); }
std::string RingTxIndex(const Hash32& txid) { return WithHash(kRingTxIndexPrefix, txid); }
std::string RingReorgQueue(const Hash32& txid) { return WithHash(kRingReorgQueuePrefix, txid); }
std::string RingReorgQueuePrefix() { return std::string(kRingReorgQueuePrefix); }

std::string Peer(std::string_view addr) {
  std::string k(kPeerPrefix);
  k.append(addr);
  return k;
}

size_t BinaryFamilyPrefixLen(std::string_view key) {
  // Family names hold no ':', so at most one prefix can match.
  for (std::string_view p : kBinaryFamilies) {
    // The closing ':' in each prefix keeps "b2:undo:" from matching a "b2:undo21:" key.
    if (key.starts_with(p)) return p.size();
  }
  return 0;
}

}  // namespace kwo::dbkeys

// The chain engine's consistency check (check.h). Everything is read from the store as it stands:
// the check trusts no cached state and writes nothing.
#include <map>
#include <set>

#include "base/gofmt.h"
#include "base/hex.h"
#include "chain/accept.h"
#include "chain/chain.h"
#include "chain/check.h"
#include "chain/payload.h"
#include "chainstate/undo.h"
#include "dbkeys/dbkeys.h"

namespace kwo::chain {

namespace {

Error Broken(const ErrorId& id, const std::string& detail) { return Error(id, std::string(id.text) + ": " + detail); }

// The 32 bytes after a family prefix; nothing when the key is not prefix + 32 bytes.
std::optional<Hash32> HashSuffix(const std::string& key, std::string_view prefix) {
  if (key.size() != prefix.size() + 32) return std::nullopt;
  Hash32 h;
  std::copy(key.begin() + ptrdiff_t(prefix.size()), key.end(), h.begin());
  return h;
}

// The 8-byte big-endian number after a family prefix; nothing for any other length.
std::optional<uint64_t> U64Suffix(const std::string& key, std::string_view prefix) {
  if (key.size() != prefix.size() + 8) return std::nullopt;
  return GetU64BE(reinterpret_cast<const uint8_t*>(key.data() + prefix.size()));
}

// Every key under prefix, with its value.
Result<std::vector<std::pair<std::string, Bytes>>> Family(const store::DB& db, std::string_view prefix) {
  std::vector<std::pair<std::string, Bytes>> out;
  KWO_TRY(db.IterPrefix(prefix, [&](const std::string& k, const Bytes& v) {
    out.emplace_back(k, v);
    return true;
  }));
  return out;
}

}  // namespace

Status Chain::CheckState() const {
  if (!DB) return Fail(store::ErrNilDB);

  // Head and canonical keys: walking the head's ancestry down to height 0 meets exactly the
  // canonical key of every height, and no canonical key lies above the head.
  std::map<int64_t, BlockIndex> canon;  // by height
  const Hash32 head = KWO_TRY(Head());
  int64_t headHeight = -1;
  if (head != Hash32{}) {
    const auto headBI = KWO_TRY(GetBI(head));
    if (!headBI) return Fail(Broken(ErrCheckHead, "head=" + HexEncode(head)));
    headHeight = headBI->Height;
    BlockIndex cur = *headBI;
    for (;;) {
      const auto key = KWO_TRY(CanonHash(cur.Height));
      if (!key || *key != cur.Hash) return Fail(Broken(ErrCheckCanonical, Sprintf("height=%d", cur.Height)));
      canon.emplace(cur.Height, cur);
      if (cur.Height == 0) break;
      const auto prev = KWO_TRY(GetBI(cur.Prev));
      if (!prev || prev->Height != cur.Height - 1) {
        return Fail(Broken(ErrCheckCanonical, Sprintf("height=%d parent record missing or misplaced", cur.Height)));
      }
      cur = *prev;
    }
  }
  for (const auto& [k, v] : KWO_TRY(Family(*DB, dbkeys::kCanonPrefix))) {
    const auto h = U64Suffix(k, dbkeys::kCanonPrefix);
    if (h && int64_t(*h) > headHeight) return Fail(Broken(ErrCheckCanonAboveHead, Sprintf("height=%d", int64_t(*h))));
  }
  std::map<Hash32, int64_t> canonHeight;
  for (const auto& [h, bi] : canon) canonHeight.emplace(bi.Hash, h);

  // Applied markers and privacy undo records: both exist for the same blocks, all canonical.
  std::set<Hash32> marked;
  for (const auto& [k, v] : KWO_TRY(Family(*DB, dbkeys::kRingBlockAppliedPrefix))) {
    const auto h = HashSuffix(k, dbkeys::kRingBlockAppliedPrefix);
    if (!h || v.empty()) continue;
    if (!canonHeight.contains(*h)) return Fail(Broken(ErrCheckMarkerNotCanonical, "block=" + HexEncode(*h)));
    marked.insert(*h);
  }
  // A refused payload is marked failed instead: it applied nothing.
  std::set<Hash32> failed;
  for (const auto& [k, v] : KWO_TRY(Family(*DB, dbkeys::kRingBlockFailedPrefix))) {
    const auto h = HashSuffix(k, dbkeys::kRingBlockFailedPrefix);
    if (!h || v.empty()) continue;
    if (!canonHeight.contains(*h)) return Fail(Broken(ErrCheckFailedNotCanonical, "block=" + HexEncode(*h)));
    if (marked.contains(*h)) return Fail(Broken(ErrCheckFailedApplied, Sprintf("height=%d", canonHeight.at(*h))));
    failed.insert(*h);
  }
  std::map<int64_t, chainstate::UndoV21> undoByHeight;
  for (const auto& [k, v] : KWO_TRY(Family(*DB, dbkeys::kUndoV21Prefix))) {
    const auto h = HashSuffix(k, dbkeys::kUndoV21Prefix);
    if (!h) continue;
    const auto at = canonHeight.find(*h);
    if (at == canonHeight.end()) return Fail(Broken(ErrCheckUndoNotCanonical, "block=" + HexEncode(*h)));
    if (failed.contains(*h)) return Fail(Broken(ErrCheckFailedApplied, Sprintf("height=%d", at->second)));
    if (!marked.contains(*h)) return Fail(Broken(ErrCheckAppliedUnmarked, Sprintf("height=%d", at->second)));
    undoByHeight.emplace(at->second, KWO_TRY(chainstate::DecodeUndoV21(v)));
  }
  for (const Hash32& h : marked) {
    if (!undoByHeight.contains(canonHeight.at(h))) {
      return Fail(Broken(ErrCheckMarkerWithoutUndo, Sprintf("height=%d", canonHeight.at(h))));
    }
  }

  // Payloads are settled (applied, or refused and marked failed) in canonical order: below the
  // pending height every payload a canonical coinbase commits to is settled, at and above it none
  // is, and the pending height itself names a canonical block whose committed payload is not
  // settled. The same walk collects the key images of canonical ring inputs.
  std::optional<int64_t> pending;
  if (const auto v = KWO_TRY(DB->Get(dbkeys::MetaRingPending())); v && v->size() == 8) {
    pending = int64_t(GetU64BE(v->data()));
  }
  std::map<Hash32, std::string> spentBy;  // key image -> what spent it
  for (const auto& [h, bi] : canon) {
    const wire::BlockV1 blk = KWO_TRY(loadBlock(bi.Hash));
    const bool commits = ExtractRingPayloadCommitmentHexFromBlock(blk).has_value();
    const bool settled = marked.contains(bi.Hash) || failed.contains(bi.Hash);
    if (pending && h >= *pending && settled) {
      return Fail(Broken(ErrCheckAppliedAbovePending, Sprintf("height=%d pending=%d", h, *pending)));
    }
    if (pending && h == *pending && !commits) {
      return Fail(Broken(ErrCheckPendingStale, Sprintf("pending=%d", *pending)));
    }
    if ((!pending || h < *pending) && commits && !settled) {
      return Fail(Broken(ErrCheckPayloadNotApplied, Sprintf("height=%d", h)));
    }
    for (const Hash32& ki : KWO_TRY(collectRingKeyImages(blk.Txns))) {
      if (!spentBy.emplace(ki, Sprintf("ring input at height %d", h)).second) {
        return Fail(Broken(ErrCheckKeyImageTwice, Sprintf("key_image=%s again at height %d", HexEncode(ki), h)));
      }
    }
  }
  if (pending && !canon.contains(*pending)) return Fail(Broken(ErrCheckPendingStale, Sprintf("pending=%d", *pending)));

  // Outputs: exactly the indexes below the count have an output record and a metadata record.
  uint64_t count = 0;
  if (const auto v = KWO_TRY(DB->Get(dbkeys::OutCount())); v) {
    if (v->size() != 8) {
      return Fail(Broken(ErrCheckOutputCount, "count record of " + std::to_string(v->size()) + " bytes"));
    }
    count = GetU64BE(v->data());
  }
  for (const std::string_view prefix : {dbkeys::kOutPrefix, dbkeys::kOutMetaPrefix}) {
    uint64_t present = 0;
    for (const auto& [k, v] : KWO_TRY(Family(*DB, prefix))) {
      const auto g = U64Suffix(k, prefix);
      if (!g) continue;
      if (*g >= count) return Fail(Broken(ErrCheckOutputCount, Sprintf("%s%d with count %d", prefix, *g, count)));
      ++present;
    }
    if (present != count) {
      return Fail(Broken(ErrCheckOutputCount, Sprintf("count=%d %s records=%d", count, prefix, present)));
    }
  }
  // The undo records, in canonical order, number the outputs 0, 1, 2, ... without gaps, up to the
  // count.
  uint64_t next = 0;
  for (const auto& [h, undo] : undoByHeight) {
    bool contiguous = undo.OutCountBefore == next;
    for (uint64_t g : undo.CreatedOutIdx) contiguous = contiguous && g == next++;
    if (!contiguous) return Fail(Broken(ErrCheckUndoOutputs, Sprintf("height=%d", h)));
    for (const Hash32& ki : undo.AddedKeyImages) {
      if (!spentBy.emplace(ki, Sprintf("payload at height %d", h)).second) {
        return Fail(Broken(ErrCheckKeyImageTwice, Sprintf("key_image=%s again at height %d", HexEncode(ki), h)));
      }
    }
  }
  if (count != next) return Fail(Broken(ErrCheckUndoOutputs, Sprintf("count=%d numbered=%d", count, next)));
  for (const auto& [k, v] : KWO_TRY(Family(*DB, dbkeys::kOutCommitmentPrefix))) {
    if (!HashSuffix(k, dbkeys::kOutCommitmentPrefix)) continue;  // the index-built marker
    if (v.size() != 8 || GetU64BE(v.data()) >= count) {
      return Fail(Broken(ErrCheckCommitmentIndex,
                         "hash=" + HexEncode(AsBytes(k).subspan(dbkeys::kOutCommitmentPrefix.size()))));
    }
  }

  // Key images: exactly those of applied payloads and canonical ring inputs.
  std::set<Hash32> present;
  for (const auto& [k, v] : KWO_TRY(Family(*DB, dbkeys::kKeyImagePrefix))) {
    const auto ki = HashSuffix(k, dbkeys::kKeyImagePrefix);
    if (!ki) continue;
    if (!spentBy.contains(*ki)) return Fail(Broken(ErrCheckKeyImageUnspent, "key_image=" + HexEncode(*ki)));
    present.insert(*ki);
  }
  for (const auto& [ki, what] : spentBy) {
    if (!present.contains(ki)) {
      return Fail(Broken(ErrCheckKeyImageMissing, "key_image=" + HexEncode(ki) + " of " + what));
    }
  }
  return Ok();
}

}  // namespace kwo::chain

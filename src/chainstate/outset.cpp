#include "chainstate/outset.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/gofmt.h"
#include "base/salted_hash.h"
#include "chainstate/undo.h"
#include "dbkeys/dbkeys.h"
#include "wire/varint.h"

namespace kwo::chainstate {

namespace {

constexpr size_t kOutKeyBytes = dbkeys::kOutPrefix.size() + 8;
constexpr uint8_t kIndexBuiltValue = 1;

Hash32 HashAt(const uint8_t* p) {
  Hash32 h;
  std::copy_n(p, 32, h.begin());
  return h;
}

Bytes GidxValue(uint64_t gidx) {
  Bytes v;
  PutU64BE(v, gidx);
  return v;
}

// Walks every output record in ascending index order, skipping keys of the wrong length and
// records that do not decode; fn returns false to stop.
Status WalkOutputs(const store::DB& db,
                   const std::function<bool(uint64_t gidx, const wire::TxOutXolunNative& out)>& fn) {
  return db.IterPrefix(dbkeys::kOutPrefix, [&](const std::string& key, const Bytes& value) {
    if (key.size() != kOutKeyBytes) return true;
    auto out = decodeOutput(value);
    if (!out) return true;
    const uint64_t gidx = GetU64BE(reinterpret_cast<const uint8_t*>(key.data()) + dbkeys::kOutPrefix.size());
    return fn(gidx, *out);
  });
}

}  // namespace

// ---- records ----

Bytes encodeOutput(const wire::TxOutXolunNative& out) {
  Bytes b;
  b.reserve(64 + wire::VarIntSize(out.ECDHInfo.size()) + out.ECDHInfo.size());
  Append(b, out.OneTimePub);
  Append(b, out.Commitment);
  wire::AppendVarBytes(b, out.ECDHInfo);
  return b;
}

Result<wire::TxOutXolunNative> decodeOutput(ByteSpan b) {
  if (b.size() < 64) return Fail(ErrShortOutput);
  wire::TxOutXolunNative out;
  out.OneTimePub = HashAt(b.data());
  out.Commitment = HashAt(b.data() + 32);
  auto ecdh = KWO_TRY(wire::ReadVarBytes(b.subspan(64), kMaxECDHInfoBytes));
  if (64 + ecdh.used != b.size()) return Fail(ErrTrailingOutputBytes);
  out.ECDHInfo = std::move(ecdh.value);
  return out;
}

Bytes encodeOutMeta(const OutMeta& m) {
  Bytes b;
  b.reserve(kOutMetaBytes);
  PutU32LE(b, m.Height);
  Append(b, m.TxID);
  PutU16LE(b, m.Vout);
  b.push_back(m.Spent ? 1 : 0);
  return b;
}

Result<OutMeta> decodeOutMeta(ByteSpan b) {
  if (b.size() != kOutMetaBytes) return Fail(ErrBadOutMetaSize);
  OutMeta m;
  m.Height = GetU32LE(b.data());
  m.TxID = HashAt(b.data() + 4);
  m.Vout = GetU16LE(b.data() + 36);
  m.Spent = b[38] == 1;
  return m;
}

std::string OutSetDedupRepairReport::GoFormat(bool plus) const {
  return RecordFormatter(plus)
      .Field("Marker", Marker)
      .Field("BeforeOutCount", BeforeOutCount)
      .Field("LiveOutputsBefore", LiveOutputsBefore)
      .Field("AfterOutCount", AfterOutCount)
      .Field("DuplicatesRemoved", DuplicatesRemoved)
      .Field("UndoRecordsRewritten", UndoRecordsRewritten)
      .Done();
}

// ---- key images ----

Result<bool> KeyImageSet::Has(const Hash32& keyImage) const {
  if (db_ == nullptr) return Fail(store::ErrNilDB);
  auto v = KWO_TRY(db_->Get(dbkeys::KeyImage(keyImage)));
  return v.has_value();
}

Status KeyImageSet::Add(store::Batch* batch, const Hash32& keyImage, uint32_t height, const Hash32& txid) const {
  if (batch == nullptr) return Fail(store::ErrNilBatch);
  Bytes v;
  v.reserve(36);
  PutU32LE(v, height);
  Append(v, txid);
  batch->Put(dbkeys::KeyImage(keyImage), std::move(v));
  return Ok();
}

Status KeyImageSet::Del(store::Batch* batch, const Hash32& keyImage) const {
  if (batch == nullptr) return Fail(store::ErrNilBatch);
  batch->Del(dbkeys::KeyImage(keyImage));
  return Ok();
}

// ---- output set ----

namespace {

// The hashes an output is filed under, each once, in the given order. At most two, so checking the
// ones already listed keeps the order cheaply.
std::vector<Hash32> DistinctCommitmentHashes(const wire::TxOutXolunNative& out) {
  std::vector<Hash32> hashes;
  for (const Hash32& h : wire::XolunOutputCommitmentHashesR1P(out)) {
    if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) hashes.push_back(h);
  }
  return hashes;
}

void PutOutputRecords(store::Batch* batch, uint64_t gidx, const wire::TxOutXolunNative& out, const OutMeta& meta) {
  batch->Put(dbkeys::Out(gidx), encodeOutput(out));
  batch->Put(dbkeys::OutMeta(gidx), encodeOutMeta(meta));
}

}  // namespace

void putOutputCommitmentIndexesR1P(store::Batch* batch, uint64_t gidx, const wire::TxOutXolunNative& out,
                                   CommitmentHashSet* taken) {
  if (batch == nullptr) return;
  const Bytes value = GidxValue(gidx);
  for (const Hash32& h : DistinctCommitmentHashes(out)) {
    if (taken != nullptr && !taken->insert(h).second) continue;
    batch->Put(dbkeys::OutCommitment(h), value);
  }
}

Bytes outputUniqueKeyR1C7(const OutMeta& meta, const wire::TxOutXolunNative& out) {
  Bytes k;
  k.reserve(66);
  Append(k, meta.TxID);
  k.push_back(uint8_t(meta.Vout >> 8));
  k.push_back(uint8_t(meta.Vout));
  Append(k, out.Commitment);
  return k;
}

Status deletePrefixIntoBatchR1C7(const store::DB& db, store::Batch* batch, std::string_view prefix) {
  if (batch == nullptr) return Fail(store::ErrNilBatch);
  return db.IterPrefix(prefix, [&](const std::string& key, const Bytes&) {
    batch->Del(key);
    return true;
  });
}

size_t CommitmentHashHasher::operator()(const Hash32& h) const noexcept {
  uint64_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return size_t(v);
}

Result<uint64_t> OutSet::GetOutCount() const {
  if (db_ == nullptr) return Fail(store::ErrNilDB);
  auto v = KWO_TRY(db_->Get(dbkeys::OutCount()));
  if (!v) return uint64_t{0};
  if (v->size() != 8) return Fail(ErrBadOutCountEncoding);
  return GetU64BE(v->data());
}

void OutSet::setOutCountBatch(store::Batch* batch, uint64_t count) const {
  if (batch == nullptr) return;
  batch->Put(dbkeys::OutCount(), GidxValue(count));
}

Status OutSet::PutOutput(store::Batch* batch, uint64_t gidx, const wire::TxOutXolunNative& out, const OutMeta& meta) {
  if (batch == nullptr) return Fail(store::ErrNilBatch);
  if (db_ == nullptr) return Fail(store::ErrNilDB);
  // A hash that an earlier output is already filed under keeps its entry (see the class comment).
  CommitmentHashSet taken;
  for (const Hash32& h : DistinctCommitmentHashes(out)) {
    if (KWO_TRY(db_->Get(dbkeys::OutCommitment(h)))) taken.insert(h);
  }
  InvalidateCommitmentCache();
  PutOutputRecords(batch, gidx, out, meta);
  putOutputCommitmentIndexesR1P(batch, gidx, out, &taken);
  return Ok();
}

Status OutSet::DeleteOutput(store::Batch* batch, uint64_t gidx) {
  if (batch == nullptr) return Fail(store::ErrNilBatch);
  auto out = KWO_TRY(GetOutputRecord(gidx));
  // Only entries naming this output go: an entry naming an earlier one stays with it.
  std::vector<std::string> named;
  if (out) {
    const Bytes self = GidxValue(gidx);
    for (const Hash32& h : DistinctCommitmentHashes(*out)) {
      std::string key = dbkeys::OutCommitment(h);
      if (KWO_TRY(db_->Get(key)) == self) named.push_back(std::move(key));
    }
  }
  InvalidateCommitmentCache();
  for (const std::string& key : named) batch->Del(key);
  batch->Del(dbkeys::Out(gidx));
  batch->Del(dbkeys::OutMeta(gidx));
  return Ok();
}

Result<std::optional<wire::TxOutXolunNative>> OutSet::GetOutputRecord(uint64_t gidx) const {
  if (db_ == nullptr) return Fail(store::ErrNilDB);
  auto raw = KWO_TRY(db_->Get(dbkeys::Out(gidx)));
  if (!raw) return std::optional<wire::TxOutXolunNative>();
  auto out = KWO_TRY(decodeOutput(*raw));
  return std::optional<wire::TxOutXolunNative>(std::move(out));
}

Result<std::optional<StoredOutput>> OutSet::GetOutput(uint64_t gidx) const {
  auto out = KWO_TRY(GetOutputRecord(gidx));
  if (!out) return std::optional<StoredOutput>();
  auto rawMeta = KWO_TRY(db_->Get(dbkeys::OutMeta(gidx)));
  if (!rawMeta) return Fail(ErrMissingOutMeta);
  auto meta = KWO_TRY(decodeOutMeta(*rawMeta));
  return std::optional<StoredOutput>(StoredOutput{std::move(*out), meta});
}

Result<MarkSpentResult> OutSet::MarkSpent(store::Batch* batch, uint64_t gidx, bool spent) {
  if (batch == nullptr) return Fail(store::ErrNilBatch);
  if (db_ == nullptr) return Fail(store::ErrNilDB);
  auto raw = KWO_TRY(db_->Get(dbkeys::OutMeta(gidx)));
  if (!raw) return MarkSpentResult{};
  auto meta = KWO_TRY(decodeOutMeta(*raw));
  const bool prev = meta.Spent;
  meta.Spent = spent;
  InvalidateCommitmentCache();
  batch->Put(dbkeys::OutMeta(gidx), encodeOutMeta(meta));
  return MarkSpentResult{true, prev};
}

Status OutSet::WriteBatch(const store::Batch& batch) {
  if (db_ == nullptr) return Fail(store::ErrNilDB);
  InvalidateCommitmentCache();
  auto st = db_->WriteBatch(batch);
  // Again after the write: a miss remembered while the batch was on its way would be stale.
  InvalidateCommitmentCache();
  return st;
}

void OutSet::InvalidateCommitmentCache() {
  std::lock_guard lk(missMu_);
  misses_.clear();
  indexBuilt_.store(false, std::memory_order_release);
}

Result<bool> OutSet::commitmentIndexBuilt() {
  if (indexBuilt_.load(std::memory_order_acquire)) return true;
  const bool built = KWO_TRY(db_->Get(dbkeys::OutCommitmentIndexBuilt())).has_value();
  if (built) indexBuilt_.store(true, std::memory_order_release);
  return built;
}

bool OutSet::RememberedMiss(const Hash32& hash) const {
  std::lock_guard lk(missMu_);
  return misses_.contains(hash);
}

void OutSet::RememberMiss(const Hash32& hash) {
  std::lock_guard lk(missMu_);
  if (misses_.size() >= kMaxRememberedMisses) misses_.clear();
  misses_.insert(hash);
}

Status OutSet::EnsureCommitmentIndex() {
  if (db_ == nullptr) return Fail(ErrNilOutSet);
  // The marker itself is read, not the remembered state: this runs once per connected block and
  // must see a marker that went away behind this object's back.
  if (KWO_TRY(db_->Get(dbkeys::OutCommitmentIndexBuilt()))) {
    indexBuilt_.store(true, std::memory_order_release);
    return Ok();
  }
  store::Batch batch;
  // Ascending order: the earliest output under a hash takes its entry.
  CommitmentHashSet taken;
  KWO_TRY(WalkOutputs(*db_, [&](uint64_t gidx, const wire::TxOutXolunNative& out) {
    putOutputCommitmentIndexesR1P(&batch, gidx, out, &taken);
    return true;
  }));
  batch.Put(dbkeys::OutCommitmentIndexBuilt(), Bytes{kIndexBuiltValue});
  KWO_TRY(WriteBatch(batch));
  indexBuilt_.store(true, std::memory_order_release);
  return Ok();
}

Result<std::optional<uint64_t>> OutSet::findAndIndexCommitmentHashR1P(const Hash32& hash) {
  if (db_ == nullptr) return Fail(ErrNilOutputSet);
  std::optional<uint64_t> found;
  KWO_TRY(WalkOutputs(*db_, [&](uint64_t gidx, const wire::TxOutXolunNative& out) {
    for (const Hash32& h : wire::XolunOutputCommitmentHashesR1P(out)) {
      if (h == hash) {
        found = gidx;
        return false;
      }
    }
    return true;
  }));
  if (found) {
    store::Batch b;
    b.Put(dbkeys::OutCommitment(hash), GidxValue(*found));
    // An index entry for an existing output changes no answer, so remembered misses stay valid.
    KWO_TRY(db_->WriteBatch(b));
  }
  return found;
}

Result<bool> OutSet::HasCommitmentHash(const Hash32& hash) {
  if (db_ == nullptr) return Fail(ErrNilOutputSet);
  auto entry = KWO_TRY(db_->Get(dbkeys::OutCommitment(hash)));
  if (entry) return true;
  // A built index files every output under every hash it can be named by: a miss is the answer,
  // however many fabricated members are asked for. The walk below is for an index not yet built.
  if (KWO_TRY(commitmentIndexBuilt())) return false;
  if (RememberedMiss(hash)) return false;
  auto found = KWO_TRY(findAndIndexCommitmentHashR1P(hash));
  if (!found) {
    RememberMiss(hash);
    return false;
  }
  return true;
}

Status OutSet::RepairDuplicateCanonicalOutputs(OutSetDedupRepairReport& rep) {
  rep = OutSetDedupRepairReport{};
  if (db_ == nullptr) return Fail(ErrNilOutputSet);
  const uint64_t n = KWO_TRY(GetOutCount());
  rep.BeforeOutCount = n;

  struct Kept {
    uint64_t OldGIDX;
    StoredOutput Out;
  };
  std::vector<Kept> kept;
  std::unordered_map<uint64_t, uint64_t> newIndex;  // old gidx -> new gidx, kept outputs only
  std::unordered_set<std::string, SaltedHasher> identities;
  for (uint64_t g = 0; g < n; ++g) {
    auto got = KWO_TRY(GetOutput(g));
    if (!got) continue;  // a hole
    ++rep.LiveOutputsBefore;
    Bytes id = outputUniqueKeyR1C7(got->Meta, got->Out);
    if (!identities.emplace(id.begin(), id.end()).second) {
      ++rep.DuplicatesRemoved;
      continue;
    }
    newIndex.emplace(g, kept.size());
    kept.push_back(Kept{g, std::move(*got)});
  }
  rep.AfterOutCount = kept.size();
  if (rep.DuplicatesRemoved == 0 && rep.LiveOutputsBefore == rep.BeforeOutCount) return Ok();

  store::Batch batch;
  for (std::string_view prefix : {dbkeys::kOutPrefix, dbkeys::kOutMetaPrefix, dbkeys::kOutCommitmentPrefix}) {
    KWO_TRY(deletePrefixIntoBatchR1C7(*db_, &batch, prefix));
  }
  // The batch deletes the whole index first, so the kept outputs are filed from scratch, the
  // earliest under a hash taking its entry.
  CommitmentHashSet taken;
  for (size_t i = 0; i < kept.size(); ++i) {
    PutOutputRecords(&batch, i, kept[i].Out.Out, kept[i].Out.Meta);
    putOutputCommitmentIndexesR1P(&batch, i, kept[i].Out.Out, &taken);
  }
  setOutCountBatch(&batch, kept.size());

  // Kept outputs below an old index: the new index of whatever comes first at or after it.
  std::vector<uint64_t> keptOld;
  keptOld.reserve(kept.size());
  for (const auto& k : kept) keptOld.push_back(k.OldGIDX);
  auto mapCount = [&](uint64_t oldCount) {
    return uint64_t(std::lower_bound(keptOld.begin(), keptOld.end(), oldCount) - keptOld.begin());
  };

  KWO_TRY(db_->IterPrefix(dbkeys::kUndoV21Prefix, [&](const std::string& key, const Bytes& value) {
    auto undo = DecodeUndoV21(value);
    if (!undo) return true;  // left as it is
    UndoV21 mapped;
    mapped.AddedKeyImages = undo->AddedKeyImages;
    // The count before the block follows the renumbering, so that disconnecting the block puts
    // back exactly the number of outputs kept below it and leaves no hole in the numbering.
    mapped.OutCountBefore = mapCount(undo->OutCountBefore);
    for (uint64_t g : undo->CreatedOutIdx) {
      if (auto it = newIndex.find(g); it != newIndex.end()) mapped.CreatedOutIdx.push_back(it->second);
    }
    for (const SpentDelta& d : undo->SpentOutDelta) {
      if (auto it = newIndex.find(d.Gidx); it != newIndex.end()) mapped.SpentOutDelta.push_back({it->second, d.PrevSpent});
    }
    if (mapped != *undo) {
      batch.Put(key, EncodeUndoV21(mapped));
      ++rep.UndoRecordsRewritten;
    }
    return true;
  }));

  return WriteBatch(batch);
}

}  // namespace kwo::chainstate

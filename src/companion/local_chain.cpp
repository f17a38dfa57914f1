/*
 * Turns the posted output records into ring material for one transfer build and backs the chain
 * and wallet interfaces with in-memory containers. One filter decides which records are canonical,
 * and counting, decoy listing and commitment rebinding all go through it. The chain object holds
 * two views of the same records: resolvable outputs, where the last converting record of an index
 * wins, and decoy references, where the first record decides. Selection therefore checks one view
 * against the other. The wallet store keeps order, outputs and frozen marks apart, so releasing a
 * mark leaves the output itself untouched.
 */
#include "companion/local_chain.h"

#include <cstring>
#include <unordered_set>

#include "base/hex.h"
#include "companion/feed_scan.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "wallet/txbuilder/notes.h"

namespace kwo::companion {
namespace {

namespace ffi = crypto::backend::xolunffi;

// Uses the leading bytes of the hash as the bucket value. Set equality still compares the whole
// hash, so a shared prefix costs time, not correctness.
struct HashKey {
  size_t operator()(const Hash32& h) const {
    size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The note's raw commitment when the record converts and the commitment is canonical.
std::optional<Bytes> canonicalRawCommitment(const clientOutputRecord& r, clientWireOutput* wireOut = nullptr) {
  auto w = toWireOutput(r);
  if (!w) return std::nullopt;
  auto note = wallet::txbuilder::ParseXolunEncryptedOutputNote(w->out.ECDHInfo);
  if (!note) return std::nullopt;
  const size_t n = note->RawCommitment.size();
  if (n != ffi::kPlainRawCommitmentBytes && n != ffi::kPackedRawCommitmentBytes) return std::nullopt;
  if (!ffi::ValidateMembershipCommitmentV19(note->RawCommitment)) return std::nullopt;
  // Filled only after all checks have passed, so on failure the caller's object keeps what it had.
  if (wireOut != nullptr) *wireOut = std::move(*w);
  return std::move(note->RawCommitment);
}

}  // namespace

bool clientOutputRecordCanonicalRingCommitment(const clientOutputRecord& r) {
  return canonicalRawCommitment(r).has_value();
}

int clientCanonicalRingOutputCount(std::span<const clientOutputRecord> records) {
  std::unordered_set<uint64_t> seen;
  int n = 0;
  for (const clientOutputRecord& r : records) {
    // The index is claimed before the record is judged: a bad and then a good record for index 7
    // count as 0.
    if (!seen.insert(r.gidx).second) continue;
    if (clientOutputRecordCanonicalRingCommitment(r)) ++n;
  }
  return n;
}

std::vector<DecoyRef> clientCanonicalRingDecoyRefs(std::span<const clientOutputRecord> records) {
  std::unordered_set<uint64_t> seen;
  std::unordered_set<Hash32, HashKey> commitments;
  std::vector<DecoyRef> refs;
  for (const clientOutputRecord& r : records) {
    if (!seen.insert(r.gidx).second) continue;
    clientWireOutput w;
    if (!canonicalRawCommitment(r, &w)) continue;
    // Only canonical records reach this set, so a rejected one does not block its commitment for a
    // later index. The count above has no such step and can exceed the number of references.
    if (!commitments.insert(w.out.Commitment).second) continue;
    refs.push_back({r.gidx, w.txid, r.height});
  }
  return refs;
}

// Here a bad first record hides nothing and a bad later one erases nothing: bad then good for
// index 7 yields the good commitment.
std::map<uint64_t, Bytes> clientWireRawCommitmentByGIDXR1N(std::span<const clientOutputRecord> records) {
  std::map<uint64_t, Bytes> m;
  for (const clientOutputRecord& r : records)
    if (auto c = canonicalRawCommitment(r)) m[r.gidx] = std::move(*c);
  return m;
}

clientRebindResult clientRebindSpendTimeWireCommitmentsR1N(std::vector<OwnedOutput> owned,
                                                          std::span<const clientOutputRecord> records) {
  clientRebindResult res;
  const std::map<uint64_t, Bytes> wire = clientWireRawCommitmentByGIDXR1N(records);
  if (wire.empty() || owned.empty()) {
    res.outputs = std::move(owned);
    return res;
  }
  for (OwnedOutput& o : owned) {
    const auto it = wire.find(o.GIDX);
    if (it == wire.end()) continue;
    const ffi::Output d = ffi::DeriveMembershipCommitmentV19(o.XolunSameWitnessSeed, o.XolunSpendSecret);
    const bool differs = o.XolunRawCommitment != it->second;
    // With wire value B and stored value A, a witness deriving B rebinds the output, while one
    // deriving C, or failing, adds a mismatch. If B is already stored, neither counter moves.
    if (d.status && d.bytes == it->second) {
      if (differs) {
        o.XolunRawCommitment = it->second;
        ++res.rebound;
      }
    } else if (differs) {
      ++res.mismatched;
    }
  }
  res.outputs = std::move(owned);
  return res;
}

clientLocalChain::clientLocalChain(std::span<const clientOutputRecord> records, wallet::decoy::RandFunc rnd)
    : rnd_(std::move(rnd)) {
  for (const clientOutputRecord& r : records)
    if (auto w = toWireOutput(r)) outs[r.gidx] = std::move(w->out);
  decoys = clientCanonicalRingDecoyRefs(records);
}

Result<std::optional<wire::TxOutXolunNative>> clientLocalChain::GetOutputByGidx(uint64_t gidx) {
  const auto it = outs.find(gidx);
  if (it == outs.end()) return std::optional<wire::TxOutXolunNative>{};
  return std::optional<wire::TxOutXolunNative>{it->second};
}

Result<std::vector<DecoyRef>> clientLocalChain::SelectDecoys(int count, std::span<const uint64_t> exclude) {
  if (count <= 0) return std::vector<DecoyRef>{};
  const std::unordered_set<uint64_t> excluded(exclude.begin(), exclude.end());
  std::unordered_set<Hash32, HashKey> excludedCommitments;
  for (uint64_t g : exclude)
    if (const auto it = outs.find(g); it != outs.end()) excludedCommitments.insert(it->second.Commitment);
  std::unordered_set<Hash32, HashKey> poolCommitments;
  std::vector<DecoyRef> pool;
  for (const DecoyRef& d : decoys) {
    if (excluded.contains(d.GIDX)) continue;
    // The resolver may hold a later record of this index than the reference was made from, so the
    // commitment is read again and duplicates are filtered a second time.
    const auto it = outs.find(d.GIDX);
    if (it == outs.end()) continue;
    const Hash32& c = it->second.Commitment;
    if (excludedCommitments.contains(c) || !poolCommitments.insert(c).second) continue;
    pool.push_back(d);
  }
  wallet::decoy::StaticSelector sel(std::move(pool), rnd_);
  return sel.SelectDecoys(count, exclude);
}

void clientEphemeralWalletStore::Insert(OwnedOutput o) {
  order_.push_back(o.GIDX);
  outs_[o.GIDX] = std::move(o);
}

Result<OwnedOutput> clientEphemeralWalletStore::GetByGIDX(uint64_t gidx) {
  const auto it = outs_.find(gidx);
  if (it == outs_.end()) return Fail(Error("ephemeral wallet has no output: gidx=" + std::to_string(gidx)));
  return it->second;
}

// Walks the frozen set, so the result ascends by index rather than following insertion order.
// Spent outputs are left out, though their marks remain.
Result<std::vector<OwnedOutput>> clientEphemeralWalletStore::ListFrozen() {
  std::vector<OwnedOutput> list;
  for (uint64_t g : frozen_)
    if (const auto it = outs_.find(g); it != outs_.end() && !it->second.IsSpent) list.push_back(it->second);
  return list;
}

Result<std::vector<OwnedOutput>> clientEphemeralWalletStore::ListSpendable() {
  std::vector<OwnedOutput> list;
  for (uint64_t g : order_) {
    const auto it = outs_.find(g);
    if (it == outs_.end() || it->second.IsSpent || frozen_.contains(g)) continue;
    list.push_back(it->second);
  }
  return list;
}

// An unknown index is refused before the set changes; freezing the same index twice has no further
// effect.
Status clientEphemeralWalletStore::MarkFrozen(uint64_t gidx) {
  if (!outs_.contains(gidx))
    return Fail(Error(ErrEphemeralFreezeMissing, std::string(ErrEphemeralFreezeMissing.text) + ": gidx=" +
                                                     std::to_string(gidx)));
  frozen_.insert(gidx);
  return Ok();
}

// Succeeds even when the index was not frozen.
Status clientEphemeralWalletStore::ClearFrozenByGIDX(uint64_t gidx) {
  frozen_.erase(gidx);
  return Ok();
}

Status clientEphemeralWalletStore::ClearFrozen() {
  frozen_.clear();
  return Ok();
}

std::vector<uint64_t> clientSortedExcludedGIDXs(const std::set<uint64_t>* excluded) {
  if (excluded == nullptr) return {};
  return std::vector<uint64_t>(excluded->begin(), excluded->end());
}

}  // namespace kwo::companion

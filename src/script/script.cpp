/*
 * Decides whether a transaction input may spend a previous output, judging by that output's script
 * and the input's witness extension. VerifyInputWithBudget sorts the script: an always-true one
 * passes at once, a witness key hash goes on to signature checks, and other scripts are refused.
 * The signature path computes one BIP143 digest and checks the extension's signature records
 * against it and against the key hash. Beside this stand a search for one record type in an
 * extension, a timed probe for ring records built on it, and a queue of deferred checks.
 */
#include "script/script.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/signature.h"
#include "wire/tlv.h"
#include "wire/varint.h"

namespace kwo::script {
namespace {

constexpr size_t kDilithium2PubBytes = crypto::kDilithium2PubKeyBytes;

}  // namespace

bool IsAlwaysTrue(ByteSpan script) { return script.size() == 1 && script[0] == kOpTrue; }

std::optional<hash::Hash20> WitnessKeyHash(ByteSpan script) {
  // Two leading bytes, 0x00 and the push length 0x14 (20), plus the 20-byte hash make 22.
  if (script.size() != 22 || script[0] != 0x00 || script[1] != 0x14) return std::nullopt;
  hash::Hash20 h;
  std::memcpy(h.data(), script.data() + 2, h.size());
  return h;
}

std::optional<hash::Hash20> KeyHash(ByteSpan script) {
  // Three leading bytes, the 20-byte hash at offsets 3 to 22 and two closing opcodes at 23 and 24
  // make 25.
  if (script.size() != 25 || script[0] != 0x76 || script[1] != 0xa9 || script[2] != 0x14 || script[23] != 0x88 ||
      script[24] != 0xac)
    return std::nullopt;
  hash::Hash20 h;
  std::memcpy(h.data(), script.data() + 3, h.size());
  return h;
}

Bytes P2WPKHScript(const hash::Hash20& keyHash) {
  Bytes s{0x00, 0x14};
  Append(s, keyHash);
  return s;
}

Bytes P2PKHScript(const hash::Hash20& keyHash) {
  Bytes s{0x76, 0xa9, 0x14};
  Append(s, keyHash);
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}

// The digest covers all inputs' outpoints and sequences and all outputs, so changing any of them
// invalidates the signature. An index past the inputs makes at() throw, so callers check it first.
Hash32 BIP143SighashAll(const wire::TxV1& tx, size_t index, ByteSpan scriptCode, int64_t prevValue) {
  Bytes buf;
  // An outpoint takes 36 bytes: a 32-byte hash and a 4-byte index.
  buf.reserve(36 * tx.TxIn.size());
  for (const auto& in : tx.TxIn) {
    Append(buf, in.PreviousOutPoint.Hash);
    PutU32LE(buf, in.PreviousOutPoint.Index);
  }
  const Hash32 hashPrevouts = hash::Hash256d(buf);
  buf.clear();
  for (const auto& in : tx.TxIn) PutU32LE(buf, in.Sequence);
  const Hash32 hashSequence = hash::Hash256d(buf);
  buf.clear();
  for (const auto& out : tx.TxOut) {
    PutU64LE(buf, uint64_t(out.Value));
    wire::AppendVarBytes(buf, out.ScriptPubKey);
  }
  const Hash32 hashOutputs = hash::Hash256d(buf);

  const wire::TxIn& in = tx.TxIn.at(index);
  buf.clear();
  PutU32LE(buf, uint32_t(tx.Version));
  Append(buf, hashPrevouts);
  Append(buf, hashSequence);
  Append(buf, in.PreviousOutPoint.Hash);
  PutU32LE(buf, in.PreviousOutPoint.Index);
  wire::AppendVarBytes(buf, scriptCode);
  PutU64LE(buf, uint64_t(prevValue));
  PutU32LE(buf, in.Sequence);
  Append(buf, hashOutputs);
  PutU32LE(buf, tx.LockTime);
  PutU32LE(buf, 1);  // SIGHASH_ALL
  return hash::Hash256d(buf);
}

Status VerifyHybridP2WPKH(const params::ChainParams& p, int64_t height, const Hash32& digest,
                          const hash::Hash20& keyHash, ByteSpan value, const VerifyBudget& budget) {
  auto entries = wire::scanHybrid(value);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    // Only Dilithium2 entries depend on activation here; before it they fail whatever key they
    // carry.
    if (e.SchemeID == crypto::kDilithium2SchemeID && !p.IsFeatureActiveConsensus(height, params::Feature::KWO))
      return Fail(ErrKWONotActive);
    // Comparing the key hash first means an entry with the wrong key is refused without spending
    // budget.
    if (hash::Hash160(e.PubKey) != keyHash) return Fail(ErrHybridPubKeyHashMismatch);
    const crypto::SignatureScheme* scheme = crypto::Get(e.SchemeID);
    if (scheme == nullptr) return Fail(ErrHybridSchemeUnavailable);
    // An empty budget means no limit. The cost is charged before Verify runs, so a refused charge
    // avoids the work.
    if (budget && !budget(scheme->VerifyCost())) return Fail(ErrVerifyBudgetExceeded);
    KWO_TRY(scheme->Verify(e.PubKey, digest, e.Sig));
  }
  return Ok();
}

namespace {

Status VerifyDilithium2Record(const params::ChainParams& p, int64_t height, const Hash32& digest,
                              const hash::Hash20& keyHash, ByteSpan value, const VerifyBudget& budget) {
  if (!p.IsFeatureActiveConsensus(height, params::Feature::KWO)) return Fail(ErrKWONotActive);
  // The exact size must be settled before the split below, because first() and subspan() require a
  // span at least as long as the key.
  if (value.size() != kDilithium2WitnessBytes) return Fail(ErrBadDilithium2WitnessSize);
  const ByteSpan pub = value.first(kDilithium2PubBytes);
  const ByteSpan sig = value.subspan(kDilithium2PubBytes);
  if (hash::Hash160(pub) != keyHash) return Fail(ErrDilithium2PubKeyHashMismatch);
  const crypto::SignatureScheme* scheme = crypto::Get(crypto::kDilithium2SchemeID);
  if (scheme == nullptr) return Fail(ErrDilithium2SchemeUnavailable);
  if (budget && !budget(scheme->VerifyCost())) return Fail(ErrVerifyBudgetExceeded);
  return scheme->Verify(pub, digest, sig);
}

Status VerifyWitnessKeyHash(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                            const wire::TxOut& prev, const hash::Hash20& keyHash, const VerifyBudget& budget) {
  // BIP143 signs a key-hash witness output under the matching 25-byte P2PKH script, not under the
  // 22-byte script in the output.
  const Bytes scriptCode = P2PKHScript(keyHash);
  const Hash32 digest = BIP143SighashAll(tx, index, scriptCode, prev.Value);
  const Bytes& ext = tx.TxIn[index].WitnessExt;
  if (ext.empty()) return Fail(ErrWitnessSpendDisabled);
  auto records = wire::DecodeTLVs(ext, int(p.MaxWitnessExtBytes));
  if (!records) return Fail(records.error());
  // Stays false when the extension holds only unrelated record kinds, and the input is then
  // refused just like one with no extension. A failing signature record refuses the input even if
  // an earlier one passed.
  bool verified = false;
  for (const auto& rec : *records) {
    switch (rec.Type) {
      case wire::TLVTypeHybridSig:
        KWO_TRY(VerifyHybridP2WPKH(p, height, digest, keyHash, rec.Value, budget));
        verified = true;
        break;
      case wire::TLVTypeDilithium2:
        KWO_TRY(VerifyDilithium2Record(p, height, digest, keyHash, rec.Value, budget));
        verified = true;
        break;
      case wire::TLVTypeRefused:
        return Fail(ErrUnsupportedWitnessExt);
      default:
        break;  // other record kinds play no part in spending
    }
  }
  if (!verified) return Fail(ErrWitnessSpendDisabled);
  return Ok();
}

}  // namespace

Status VerifyInputWithBudget(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                             const wire::TxOut& prev, const VerifyBudget& budget) {
  const ByteSpan script = prev.ScriptPubKey;
  if (IsAlwaysTrue(script)) return Ok();
  if (auto keyHash = WitnessKeyHash(script)) {
    // Only this path reads the input; an index past the inputs is refused rather than read.
    if (index >= tx.TxIn.size()) return Fail(ErrBadInputIndex);
    return VerifyWitnessKeyHash(p, height, tx, index, prev, *keyHash, budget);
  }
  // This form is recognised only to give it its own error; it cannot be spent.
  if (KeyHash(script)) return Fail(ErrHashSpendDisabled);
  return Fail(ErrUnsupportedScript);
}

Status VerifyInput(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                   const wire::TxOut& prev) {
  return VerifyInputWithBudget(p, height, tx, index, prev, nullptr);
}

// Walks records of a 2-byte little-endian type, a varint length and the value. With bytes 05 00 02
// aa bb, off goes to 2, then 3, the value is aa bb, and off ends at 5. The first match wins and
// anything after it stays unparsed; no match gives an empty optional, not an error. The returned
// span points into blob, which must outlive it.
Result<std::optional<ByteSpan>> FindWitnessExtValue(ByteSpan blob, uint16_t type) {
  size_t off = 0;
  while (off < blob.size()) {
    if (blob.size() - off < 2) return Fail(ErrWitnessExtTruncated);
    const uint16_t t = GetU16LE(blob.data() + off);
    off += 2;
    auto len = wire::ReadVarInt(blob.subspan(off));
    if (!len) return Fail(len.error());
    off += len->used;
    // Comparing with the bytes left, rather than adding to off, keeps a huge 64-bit length from
    // wrapping around.
    if (len->value > blob.size() - off) return Fail(ErrWitnessExtLengthOutOfRange);
    const ByteSpan value = blob.subspan(off, size_t(len->value));
    if (t == type) return std::optional<ByteSpan>(value);
    off += value.size();
  }
  return std::optional<ByteSpan>();
}

ShadowRingOutcome ShadowVerifyHybridRing(const params::ChainParams&, int64_t, const wire::TxV1* tx, size_t index,
                                         const wire::TxOut&) {
  const auto start = std::chrono::steady_clock::now();
  ShadowRingOutcome out;
  // Each return goes through here, so the duration is set on early exits too.
  auto finish = [&](Status err) {
    out.Err = std::move(err);
    out.DurationNanos =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return out;
  };
  if (tx == nullptr || index >= tx->TxIn.size()) return finish(Fail(ErrBadInputIndex));
  const Bytes& ext = tx->TxIn[index].WitnessExt;
  if (ext.empty()) return finish(Ok());
  auto ring = FindWitnessExtValue(ext, wire::TLVTypeRing);
  if (!ring) return finish(Fail(ring.error()));
  // Finding a ring record is itself the error; its contents are not examined.
  if (ring->has_value()) return finish(Fail(ErrShadowRingDisabled));
  return finish(Ok());
}

void BatchVerifier::Add(Task task) {
  // Empty tasks are dropped, so VerifyAll can call each one untested.
  if (task) tasks_.push_back(std::move(task));
}

// The task holds p and tx by reference, so both must stay alive and in place until the last
// VerifyAll; prev is owned by the task. These checks run without a budget.
void BatchVerifier::AddVerifyInput(const params::ChainParams& p, int64_t height, const wire::TxV1& tx, size_t index,
                                   wire::TxOut prev) {
  tasks_.push_back([&p, height, &tx, index, prev = std::move(prev)] { return VerifyInput(p, height, tx, index, prev); });
}

Status BatchVerifier::VerifyAll() const {
  // Tasks run in the order added and the first failure ends the run. The queue is kept, so another
  // call runs them again; an empty queue succeeds.
  for (const auto& task : tasks_) KWO_TRY(task());
  return Ok();
}

}  // namespace kwo::script

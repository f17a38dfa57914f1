/*
 * Encodes, measures and decodes transactions and blocks. AppendTo, SerializeSize and ParseTxV1
 * each spell out the same field layout, so a change to one has to be made in all three.
 * SerializeSize supplies both the reservation in Serialize and the weights. Decoding goes through
 * Reader, whose fixed-size reads leave the length test to the caller. ParseBlockV1 hands ParseTxV1
 * the rest of the block and moves on by the bytes it reports as used.
 */
#include "wire/tx.h"

#include <algorithm>
#include <cstring>

#include "hash/hash.h"

namespace kwo::wire {

namespace {

// Smallest encodings, used to bound reservations by what the remaining input can hold.
constexpr size_t kMinTxInBytes = 32 + 4 + 1 + 4;
constexpr size_t kMinTxOutBytes = 8 + 1;
// Version, two one-byte counts and lock time: 4 + 1 + 1 + 4.
constexpr size_t kMinTxBytes = 10;

size_t ReserveFor(uint64_t count, size_t remaining, size_t minEach) {
  // A claimed 5000 inputs with 410 bytes left reserves 410 / 41 = 10 slots, so a false count
  // cannot force a large allocation. The caller's loop still runs to the full count and fails
  // where the input ends.
  return size_t(std::min<uint64_t>(count, remaining / minEach));
}

uint32_t SaturatingWeight(uint64_t base, uint64_t total) {
  // Sizes of encodable data are far below 2^62, so 3 * base + total cannot wrap in 64 bits.
  uint64_t w = 3 * base + total;
  return w > UINT32_MAX ? UINT32_MAX : uint32_t(w);
}

// Reads fields from a byte span, front to back; never reads past the end.
class Reader {
 public:
  explicit Reader(ByteSpan b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  ByteSpan rest() const { return b_.subspan(pos_); }
  const uint8_t* here() const { return b_.data() + pos_; }
  void skip(size_t n) { pos_ += n; }
  // Does no bounds test: the caller must have seen left() >= 4.
  uint32_t u32() {
    uint32_t v = GetU32LE(here());
    pos_ += 4;
    return v;
  }
  Result<uint64_t> varint() {
    auto r = KWO_TRY(ReadVarInt(rest()));
    pos_ += r.used;
    return r.value;
  }
  // Copies n bytes (caller checked left() >= n).
  Bytes take(size_t n) {
    Bytes out(here(), here() + n);
    pos_ += n;
    return out;
  }

 private:
  ByteSpan b_;
  size_t pos_ = 0;
};

// A length-prefixed string whose length is tested against max (tooLarge) and the input (shortMsg).
Result<Bytes> ReadLimited(Reader& r, uint64_t max, const char* tooLarge, const char* shortMsg) {
  uint64_t n = KWO_TRY(r.varint());
  // The limit is tested first, so an oversized length gives tooLarge even when the input is also
  // short.
  if (n > max) return Fail(tooLarge);
  if (r.left() < n) return Fail(shortMsg);
  return r.take(size_t(n));
}

}  // namespace

bool TxV1::HasWitness() const {
  // Inside TxV1 the name TxIn means the member vector, hence wire::TxIn for the element type.
  return std::any_of(TxIn.begin(), TxIn.end(),
                     [](const wire::TxIn& in) { return !in.Witness.empty() || !in.WitnessExt.empty(); });
}

bool TxV1::IsCoinbase() const {
  if (TxIn.size() != 1) return false;
  const OutPoint& op = TxIn[0].PreviousOutPoint;
  return op.Index == 0xffffffff && std::all_of(op.Hash.begin(), op.Hash.end(), [](uint8_t c) { return c == 0; });
}

void TxV1::AppendTo(Bytes& out, bool includeWitness) const {
  // Without witness data both settings of includeWitness give identical bytes.
  bool witness = includeWitness && HasWitness();
  PutU32LE(out, uint32_t(Version));
  if (witness) {
    // The marker stands where the input count would be; a plain encoding with at least one input
    // has a nonzero byte there.
    out.push_back(0x00);
    out.push_back(0x01);
  }
  AppendVarInt(out, TxIn.size());
  for (const auto& in : TxIn) {
    Append(out, in.PreviousOutPoint.Hash);
    PutU32LE(out, in.PreviousOutPoint.Index);
    AppendVarBytes(out, in.ScriptSig);
    PutU32LE(out, in.Sequence);
  }
  AppendVarInt(out, TxOut.size());
  for (const auto& o : TxOut) {
    PutU64LE(out, uint64_t(o.Value));
    AppendVarBytes(out, o.ScriptPubKey);
  }
  if (witness) {
    for (const auto& in : TxIn) {
      // Every input writes its part once the witness form is chosen; one without witness data adds
      // two zero bytes, an item count of 0 and an extension length of 0.
      AppendVarInt(out, in.Witness.size());
      for (const auto& item : in.Witness) AppendVarBytes(out, item);
      AppendVarBytes(out, in.WitnessExt);
    }
  }
  PutU32LE(out, LockTime);
}

Bytes TxV1::Serialize(bool includeWitness) const {
  Bytes out;
  // The size has to match what AppendTo writes, or the buffer is over-reserved or grows again.
  out.reserve(size_t(SerializeSize(includeWitness)));
  AppendTo(out, includeWitness);
  return out;
}

uint64_t TxV1::SerializeSize(bool includeWitness) const {
  auto varBytes = [](const Bytes& b) -> uint64_t { return VarIntSize(b.size()) + b.size(); };
  // One input and one output with empty scripts give 4 + 1 + 1 + 4 = 10, plus 36 + 1 + 4 = 41,
  // plus 8 + 1 = 9: 60 bytes.
  uint64_t n = 4 + VarIntSize(TxIn.size()) + VarIntSize(TxOut.size()) + 4;
  for (const auto& in : TxIn) n += 36 + varBytes(in.ScriptSig) + 4;
  for (const auto& o : TxOut) n += 8 + varBytes(o.ScriptPubKey);
  if (includeWitness && HasWitness()) {
    n += 2;
    for (const auto& in : TxIn) {
      n += VarIntSize(in.Witness.size());
      for (const auto& item : in.Witness) n += varBytes(item);
      n += varBytes(in.WitnessExt);
    }
  }
  return n;
}

// Transactions that differ only in witness data share one id.
Hash32 TxV1::TxID() const { return hash::Hash256d(Serialize(false)); }

// A witness byte counts once and any other byte four times: 60 plain bytes and 129 with witness
// weigh 3 * 60 + 129 = 309.
uint32_t TxV1::Weight() const { return SaturatingWeight(SerializeSize(false), SerializeSize(true)); }

Result<Decoded<TxV1>> ParseTxV1(ByteSpan b) {
  // Ten bytes also cover the version read and the look at b[4] and b[5] below.
  if (b.size() < 10) return Fail("short tx");
  Reader r(b);
  TxV1 tx;
  tx.Version = int32_t(r.u32());
  bool witness = b[4] == 0x00 && b[5] == 0x01;
  if (witness) r.skip(2);

  uint64_t nIn = KWO_TRY(r.varint());
  if (nIn > kMaxTxIns) return Fail("too many txins");
  tx.TxIn.reserve(ReserveFor(nIn, r.left(), kMinTxInBytes));
  for (uint64_t i = 0; i < nIn; ++i) {
    TxIn in;
    if (r.left() < 36) return Fail("short txin");
    std::memcpy(in.PreviousOutPoint.Hash.data(), r.here(), 32);
    r.skip(32);
    in.PreviousOutPoint.Index = r.u32();
    in.ScriptSig = KWO_TRY(ReadLimited(r, kMaxScriptBytes, "scriptsig too large", "short scriptsig"));
    if (r.left() < 4) return Fail("short sequence");
    in.Sequence = r.u32();
    tx.TxIn.push_back(std::move(in));
  }

  uint64_t nOut = KWO_TRY(r.varint());
  if (nOut > kMaxTxOuts) return Fail("too many txouts");
  tx.TxOut.reserve(ReserveFor(nOut, r.left(), kMinTxOutBytes));
  for (uint64_t i = 0; i < nOut; ++i) {
    TxOut o;
    if (r.left() < 8) return Fail("short txout");
    o.Value = int64_t(GetU64LE(r.here()));
    r.skip(8);
    o.ScriptPubKey = KWO_TRY(ReadLimited(r, kMaxScriptBytes, "scriptpubkey too large", "short scriptpubkey"));
    tx.TxOut.push_back(std::move(o));
  }

  if (witness) {
    // No input count is repeated here: witness data follows the outputs in input order, so the
    // inputs must already be decoded.
    for (auto& in : tx.TxIn) {
      uint64_t nItems = KWO_TRY(r.varint());
      if (nItems > kMaxWitnessItems) return Fail("too many witness items");
      // An empty item still takes its length byte, so one byte is the least an item can need.
      in.Witness.reserve(ReserveFor(nItems, r.left(), 1));
      for (uint64_t k = 0; k < nItems; ++k) {
        in.Witness.push_back(
            KWO_TRY(ReadLimited(r, kMaxWitnessItemBytes, "witness item too large", "short witness item")));
      }
      // Only the length is limited here; the records inside are not parsed.
      in.WitnessExt = KWO_TRY(ReadLimited(r, kMaxWitnessExtDecodeBytes, "witness ext too large", "short witness ext"));
    }
  }

  if (r.left() < 4) return Fail("short locktime");
  tx.LockTime = r.u32();
  // The position includes the marker and witness bytes, so a caller can continue right after this
  // transaction.
  return Decoded<TxV1>{std::move(tx), r.pos()};
}

Bytes BlockV1::Serialize() const {
  Bytes out;
  auto hdr = Header.Serialize();
  Append(out, hdr);
  AppendVarInt(out, Txns.size());
  for (const auto& tx : Txns) tx.AppendTo(out, true);
  return out;
}

uint32_t BlockV1::Weight() const {
  uint64_t base = pow::kHeaderSize + VarIntSize(Txns.size());
  // Header and count enter both sums, so each of their bytes weighs four units.
  uint64_t total = base;
  for (const auto& tx : Txns) {
    base += tx.SerializeSize(false);
    total += tx.SerializeSize(true);
  }
  return SaturatingWeight(base, total);
}

Result<BlockV1> ParseBlockV1(ByteSpan b) {
  // Must come before the fixed-size cut of the header below, which needs its bytes to be present.
  if (b.size() < 81) return Fail("short block");
  BlockV1 blk;
  blk.Header = pow::HeaderV1::Deserialize(b.first<pow::kHeaderSize>());
  Reader r(b);
  r.skip(pow::kHeaderSize);
  uint64_t n = KWO_TRY(r.varint());
  if (n > kMaxBlockTxs) return Fail("too many txs");
  blk.Txns.reserve(ReserveFor(n, r.left(), kMinTxBytes));
  for (uint64_t i = 0; i < n; ++i) {
    // Each transaction is parsed from a view of what is left; a count of zero skips the loop and
    // is accepted.
    auto tx = KWO_TRY(ParseTxV1(r.rest()));
    r.skip(tx.used);
    blk.Txns.push_back(std::move(tx.value));
  }
  if (r.left() != 0) return Fail("trailing bytes in block");
  return blk;
}

}  // namespace kwo::wire

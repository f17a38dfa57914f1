/*
 * Walks witness-extension records and the two structured values without copying until a caller
 * asks for owned data. DecodeTLVs and CheapCheckTLVTypes share NextTLV; the second plugs in a
 * duplicate test and passes ring values to CheapCheckHybridRing, while hybrid values are examined
 * only through scanHybrid. Throughout, the offset stays within the input, so size minus offset
 * cannot wrap, and a length is compared with the bytes left before its span is taken.
 */
#include "wire/tlv.h"

#include <algorithm>
#include <cstring>

#include "wire/varint.h"

namespace kwo::wire {

namespace {

// One record located in a blob; the value points into it.
struct RawTLV {
  uint16_t type;
  ByteSpan value;
};

// Reads the record at off: type, then (after the optional type check) length and value.
template <class TypeCheck>
Result<RawTLV> NextTLV(ByteSpan blob, size_t& off, TypeCheck&& checkType) {
  if (blob.size() - off < 2) return Fail("short tlv type");
  uint16_t type = GetU16LE(blob.data() + off);
  // Runs before the length is read, so a repeated type is reported even when its own length or
  // value is damaged.
  KWO_TRY(checkType(type));
  off += 2;
  auto len = KWO_TRY(ReadVarInt(blob.subspan(off)));
  off += len.used;
  // Compared with the bytes left, not added to off: a length near 2^64 would wrap the sum.
  if (blob.size() - off < len.value) return Fail("short tlv value");
  RawTLV rec{type, blob.subspan(off, size_t(len.value))};
  off += size_t(len.value);
  return rec;
}

Status SizeTest(ByteSpan blob, int maxBytes) {
  // A maxBytes of zero or less turns the limit off.
  if (maxBytes > 0 && blob.size() > size_t(maxBytes)) return Fail(ErrTLVTooLarge);
  return Ok();
}

// Lexicographic order of unsigned bytes; a proper prefix sorts first.
int CompareBytes(ByteSpan a, ByteSpan b) {
  size_t n = std::min(a.size(), b.size());
  // An empty span may hold a null pointer, which memcmp must not be given even for zero bytes.
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<std::vector<TLV>> DecodeTLVs(ByteSpan blob, int maxBytes) {
  KWO_TRY(SizeTest(blob, maxBytes));
  std::vector<TLV> out;
  size_t off = 0;
  while (off < blob.size()) {
    RawTLV rec = KWO_TRY(NextTLV(blob, off, [](uint16_t) { return Ok(); }));
    out.push_back(TLV{rec.type, Bytes(rec.value.begin(), rec.value.end())});
  }
  return out;
}

Result<std::vector<uint16_t>> CheapCheckTLVTypes(ByteSpan blob, int maxBytes, int maxItems) {
  KWO_TRY(SizeTest(blob, maxBytes));
  const size_t limit = size_t(maxItems > 0 ? maxItems : kDefaultMaxTLVs);
  std::vector<uint16_t> types;
  size_t off = 0;
  while (off < blob.size()) {
    // Tested before the next record is read: with a limit of 64, the 65th record fails whatever
    // its bytes are.
    if (types.size() >= limit) return Fail("too many tlvs");
    RawTLV rec = KWO_TRY(NextTLV(blob, off, [&](uint16_t type) -> Status {
      if (std::find(types.begin(), types.end(), type) != types.end()) return Fail("duplicate tlv type");
      return Ok();
    }));
    // The duplicate test above lets at most one ring record per blob reach this check.
    if (rec.type == TLVTypeRing) KWO_TRY(CheapCheckHybridRing(rec.value));
    types.push_back(rec.type);
  }
  return types;
}

Result<std::vector<HybridEntryView>> scanHybrid(ByteSpan value) {
  if (value.empty()) return Fail("short hybrid");
  auto count = KWO_TRY(ReadVarInt(value));
  if (count.value < kHybridMinEntries) return Fail("too few hybrid entries");
  if (count.value > kHybridMaxEntries) return Fail("too many hybrid entries");
  size_t off = count.used;
  std::vector<HybridEntryView> out;
  out.reserve(size_t(count.value));
  for (uint64_t i = 0; i < count.value; ++i) {
    if (value.size() - off < 3) return Fail("short hybrid entry");
    HybridEntryView e;
    e.SchemeID = GetU16LE(value.data() + off);
    // Strictly rising ids give a set a single order and rule out repeats: 5, 5 and 7, 5 both fail.
    if (i > 0 && e.SchemeID <= out.back().SchemeID) return Fail("non-canonical hybrid scheme order");
    e.Flags = value[off + 2];
    if (e.Flags > 1) return Fail("invalid hybrid flags");
    off += 3;
    auto pkLen = KWO_TRY(ReadVarInt(value.subspan(off)));
    // The limit comes before the bytes-left test, so an oversized length is reported as too large
    // even in a truncated value.
    if (pkLen.value > kHybridMaxPubKeyBytes) return Fail("hybrid pubkey too large");
    off += pkLen.used;
    if (value.size() - off < pkLen.value) return Fail("short hybrid pubkey");
    e.PubKey = value.subspan(off, size_t(pkLen.value));
    off += size_t(pkLen.value);
    auto sigLen = KWO_TRY(ReadVarInt(value.subspan(off)));
    if (sigLen.value > kHybridMaxSigBytes) return Fail("hybrid sig too large");
    off += sigLen.used;
    if (value.size() - off < sigLen.value) return Fail("short hybrid sig");
    e.Sig = value.subspan(off, size_t(sigLen.value));
    off += size_t(sigLen.value);
    out.push_back(e);
  }
  if (off != value.size()) return Fail("trailing hybrid bytes");
  return out;
}

Result<HybridSig> ParseHybridSignature(ByteSpan value) {
  // The whole set is scanned before anything is copied, so a malformed one costs no key or
  // signature copies.
  auto views = KWO_TRY(scanHybrid(value));
  HybridSig sig;
  sig.Entries.reserve(views.size());
  for (const auto& v : views) {
    sig.Entries.push_back(HybridEntry{v.SchemeID, v.Flags, Bytes(v.PubKey.begin(), v.PubKey.end()),
                                      Bytes(v.Sig.begin(), v.Sig.end())});
  }
  return sig;
}

Status CheapCheckHybridRing(ByteSpan value) {
  // The shortest start is 4 + 1 + 32 = 37 bytes: four leading bytes not examined here, a one-byte
  // count and the key image.
  if (value.size() <= 36) return Fail(ErrRingTooShort);
  auto m = ReadVarInt(value.subspan(4));
  // Any varint failure, a non-canonical form included, becomes ErrRingTooShort.
  if (!m) return Fail(ErrRingTooShort);
  if (m->value < kRingMinMembers || m->value > kRingMaxMembers) return Fail(ErrRingInvalidM);
  // A canonical count of 2 to 32 takes one byte, so off is 5 here.
  size_t off = 4 + m->used;
  if (value.size() - off < 32) return Fail(ErrRingTooShort);
  ByteSpan keyImage = value.subspan(off, 32);
  if (std::all_of(keyImage.begin(), keyImage.end(), [](uint8_t c) { return c == 0; })) {
    return Fail(ErrRingInvalidKeyImage);
  }
  off += 32;

  // Reads one var-bytes field of 1 ... max bytes.
  auto field = [&](uint64_t max) -> Result<ByteSpan> {
    auto len = ReadVarInt(value.subspan(off));
    if (!len) return Fail(ErrRingTooShort);
    if (len->value == 0 || len->value > max) return Fail(ErrRingLimitExceeded);
    off += len->used;
    if (value.size() - off < len->value) return Fail(ErrRingTooShort);
    ByteSpan out = value.subspan(off, size_t(len->value));
    off += size_t(len->value);
    return out;
  };

  ByteSpan prev;
  for (uint64_t i = 0; i < m->value; ++i) {
    ByteSpan member = KWO_TRY(field(kRingMaxMemberBytes));
    if (i > 0) {
      // Comparing neighbours is enough, since a strictly rising list has no repeats. Members a, a
      // fail as duplicate; a, b, a with a < b fail as not canonical.
      int c = CompareBytes(member, prev);
      if (c == 0) return Fail(ErrRingDuplicateMember);
      if (c < 0) return Fail(ErrRingNotCanonical);
    }
    prev = member;
  }
  // Only the signature's length is tested, 1 to kRingMaxSigBytes; its content is not verified.
  KWO_TRY(field(kRingMaxSigBytes));
  if (off != value.size()) return Fail(ErrRingTrailingData);
  return Ok();
}

std::optional<uint64_t> RingMemberCount(ByteSpan value) {
  if (value.size() <= 4) return std::nullopt;
  auto m = ReadVarInt(value.subspan(4));
  if (!m || m->value < kRingMinMembers || m->value > kRingMaxMembers) return std::nullopt;
  return m->value;
}

Result<Hash32> ExtractRingKeyImage(ByteSpan value) {
  if (value.size() < 37) return Fail(ErrRingTooShort);
  auto m = ReadVarInt(value.subspan(4));
  if (!m) return Fail(ErrRingTooShort);
  size_t off = 4 + m->used;
  // Needed besides the first test because the count is not range-checked here: a three-byte count
  // moves the key image to offset 7, which takes 39 bytes.
  if (value.size() - off < 32) return Fail(ErrRingTooShort);
  Hash32 ki;
  std::memcpy(ki.data(), value.data() + off, 32);
  return ki;
}

}  // namespace kwo::wire

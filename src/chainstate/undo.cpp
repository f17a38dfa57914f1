/*
 * Turns an undo record into a flat byte string and back. Both directions walk the fields in the
 * same order, so a change to one must be mirrored in the other. Decoding consumes a shrinking view
 * of the input and checks each list's length before it allocates or reads entries.
 */
#include "chainstate/undo.h"

#include <algorithm>

#include "wire/varint.h"

namespace kwo::chainstate {

namespace {

// Reads a list count and checks that count * entryBytes bytes follow; returns the count.
Result<uint64_t> ReadListCount(ByteSpan& b, size_t entryBytes, const ErrorId& shortErr) {
  auto n = KWO_TRY(wire::ReadVarInt(b));
  b = b.subspan(n.used);
  if (n.value > kMaxUndoListEntries) return Fail(ErrUndoTooLarge);
  // Dividing avoids the overflow that count * entryBytes could have. With 20 bytes left and 8-byte
  // entries, 20 / 8 = 2, so a count of 3 fails.
  if (b.size() / entryBytes < n.value) return Fail(shortErr);
  return n.value;
}

}  // namespace

Bytes EncodeUndoV21(const UndoV21& u) {
  Bytes out;
  // The 27 covers three counts at their longest encoding of 9 bytes each, so the buffer never
  // regrows.
  out.reserve(1 + 8 + 27 + 8 * u.CreatedOutIdx.size() + 32 * u.AddedKeyImages.size() + 9 * u.SpentOutDelta.size());
  out.push_back(kUndoV21Version);
  PutU64BE(out, u.OutCountBefore);
  wire::AppendVarInt(out, u.CreatedOutIdx.size());
  for (uint64_t g : u.CreatedOutIdx) PutU64BE(out, g);
  wire::AppendVarInt(out, u.AddedKeyImages.size());
  for (const auto& ki : u.AddedKeyImages) Append(out, ki);
  wire::AppendVarInt(out, u.SpentOutDelta.size());
  for (const auto& d : u.SpentOutDelta) {
    PutU64BE(out, d.Gidx);
    out.push_back(d.PrevSpent ? 1 : 0);
  }
  return out;
}

Result<UndoV21> DecodeUndoV21(ByteSpan b) {
  if (b.size() < 9) return Fail(ErrShortUndo);
  if (b[0] != kUndoV21Version) return Fail(ErrBadUndoVersion);
  UndoV21 u;
  u.OutCountBefore = GetU64BE(b.data() + 1);
  b = b.subspan(9);

  const uint64_t n = KWO_TRY(ReadListCount(b, 8, ErrShortUndoCreated));
  u.CreatedOutIdx.reserve(size_t(n));
  for (uint64_t i = 0; i < n; ++i, b = b.subspan(8)) u.CreatedOutIdx.push_back(GetU64BE(b.data()));

  const uint64_t m = KWO_TRY(ReadListCount(b, 32, ErrShortUndoKI));
  u.AddedKeyImages.resize(size_t(m));
  for (uint64_t i = 0; i < m; ++i, b = b.subspan(32)) std::copy_n(b.begin(), 32, u.AddedKeyImages[i].begin());

  const uint64_t k = KWO_TRY(ReadListCount(b, 9, ErrShortUndoSpent));
  u.SpentOutDelta.reserve(size_t(k));
  for (uint64_t i = 0; i < k; ++i, b = b.subspan(9)) u.SpentOutDelta.push_back({GetU64BE(b.data()), b[8] == 1});

  // Leftover bytes are an error, so a record with anything appended does not decode.
  if (!b.empty()) return Fail(ErrTrailingUndoBytes);
  return u;
}

}  // namespace kwo::chainstate

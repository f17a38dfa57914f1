/*
 * Reads and writes protobuf fields over a byte span. readProtoField decodes one key and its
 * content and returns the offset of the next field; parseProtoFields and countProtoFields both
 * loop on it, so they accept and refuse the same bytes as far as each reads. Only parseProtoFields
 * copies content. The writers build on protoAppendVarint, a key first and then its value.
 */
#include "wire/proto/proto.h"

#include "base/gofmt.h"

namespace kwo::wire {

Result<ProtoVarint> readProtoVarint(ByteSpan b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= b.size()) return Fail(ErrProtoBadVarint);
    const uint8_t c = b[i];
    if (i == 9) {
      // The 10th byte holds the single remaining bit of a 64-bit value.
      if (c & 0x80) return Fail(ErrProtoBadVarint);
      if (c > 1) return Fail(ErrProtoVarintOverflow);
    }
    // Groups arrive lowest first: 0xAC 0x02 gives 0x2C | 2 << 7 = 300 with len 2.
    v |= uint64_t(c & 0x7f) << (7 * i);
    if ((c & 0x80) == 0) return ProtoVarint{v, i + 1};
  }
  return Fail(ErrProtoBadVarint);  // not reached: the 10th byte always ends the loop
}

namespace {

// One field read in place: its content is a view into the buffer, nothing is copied.
struct protoFieldView {
  uint64_t num = 0;
  int wire = 0;
  uint64_t u = 0;
  ByteSpan content;
  size_t next = 0;  // offset just after the field
};

Result<protoFieldView> readProtoField(ByteSpan b, size_t off) {
  const ProtoVarint key = KWO_TRY(readProtoVarint(b.subspan(off)));
  off += key.len;
  protoFieldView f;
  f.num = key.value >> 3;
  f.wire = int(key.value & 7);
  if (f.num == 0) return Fail(ErrProtoBadFieldNumber);
  // Taken after the key is consumed; the key lies within b, so the subtraction cannot wrap.
  const size_t left = b.size() - off;
  switch (f.wire) {
    case kProtoVarint: {
      const ProtoVarint v = KWO_TRY(readProtoVarint(b.subspan(off)));
      f.u = v.value;
      off += v.len;
      break;
    }
    case kProtoFixed64:
      if (left < 8) return Fail(ErrProtoShortFixed64);
      off += 8;
      break;
    case kProtoBytes: {
      const ProtoVarint n = KWO_TRY(readProtoVarint(b.subspan(off)));
      off += n.len;
      // Compare before taking the content so an announced length never drives an allocation.
      if (n.value > b.size() - off) return Fail(ErrProtoShortBytes);
      f.content = b.subspan(off, size_t(n.value));
      off += size_t(n.value);
      break;
    }
    case kProtoFixed32:
      if (left < 4) return Fail(ErrProtoShortFixed32);
      off += 4;
      break;
    default:
      return Fail(Error(ErrProtoUnsupportedWireType, Sprintf("unsupported protobuf wire type %d", f.wire)));
  }
  f.next = off;
  return f;
}

}  // namespace

Result<std::vector<protoField>> parseProtoFields(ByteSpan b) {
  std::vector<protoField> out;
  for (size_t off = 0; off < b.size();) {
    // Each field consumes at least its key byte, so off grows and the loop ends.
    const protoFieldView v = KWO_TRY(readProtoField(b, off));
    out.push_back(protoField{v.num, v.wire, v.u, Bytes(v.content.begin(), v.content.end())});
    off = v.next;
  }
  return out;
}

Result<size_t> countProtoFields(ByteSpan b, size_t max) {
  size_t n = 0;
  // With max = 2 and five fields, the walk stops after the third and returns 3, which tells the
  // caller the limit is passed.
  for (size_t off = 0; off < b.size() && n <= max; ++n) {
    off = KWO_TRY(readProtoField(b, off)).next;
  }
  return n;
}

Bytes& protoAppendVarint(Bytes& buf, uint64_t v) {
  while (v >= 0x80) {
    buf.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  buf.push_back(uint8_t(v));
  return buf;
}

Bytes& protoAppendKey(Bytes& buf, uint64_t num, int wire) {
  // The shift drops the top three bits of num, so only numbers below 2^61 read back unchanged.
  return protoAppendVarint(buf, num << 3 | uint64_t(wire & 7));
}

Bytes& protoAppendVarintField(Bytes& buf, uint64_t num, uint64_t v) {
  protoAppendKey(buf, num, kProtoVarint);
  return protoAppendVarint(buf, v);
}

Bytes& protoAppendBytesField(Bytes& buf, uint64_t num, ByteSpan content) {
  protoAppendKey(buf, num, kProtoBytes);
  protoAppendVarint(buf, content.size());
  Append(buf, content);
  return buf;
}

Bytes protoBytesValue(ByteSpan v) {
  Bytes out;
  // One key byte plus at most ten length bytes, so the appends do not reallocate.
  out.reserve(v.size() + 11);
  return protoAppendBytesField(out, 1, v);
}

}  // namespace kwo::wire

/*
 * Turns peer messages into payload bytes and back, for inventories, headers, locators, transaction
 * proofs, compact blocks, addresses and ring sidecars. The functions share no state: an encoder
 * appends its fields to a fresh buffer and applies no limits, while a decoder reports failure
 * through its Result. A decoder that reads a count first holds it to a limit, then bounds the
 * memory by the bytes present, and only then walks the elements by shrinking a span called rest.
 * Bytes left over after the last element are refused by some formats and ignored by the compact
 * block ones, so that choice is part of each format.
 */
#include "p2p/codec.h"

#include <algorithm>
#include <cstring>

#include "wire/varint.h"

namespace kwo::p2p {

namespace {

// Does no length check: the caller must already know that 32 bytes are readable at p. The bytes
// keep their wire order.
Hash32 ReadHash(const uint8_t* p) {
  Hash32 h;
  std::memcpy(h.data(), p, 32);
  return h;
}

void AppendHash(Bytes& out, const Hash32& h) { out.insert(out.end(), h.begin(), h.end()); }

// A count the decoders are about to reserve room for. Every element takes at least minBytes of the
// payload, so a count beyond left / minBytes cannot be real: the reservation is clamped to what the
// bytes can hold, and a tiny payload that declares a huge count costs nothing.
size_t Reservable(uint64_t count, size_t left, size_t minBytes) {
  // With 70 bytes left and a minimum of 7, a declared count of 1000 reserves 10.
  return size_t(std::min<uint64_t>(count, left / minBytes));
}

// For fixed-size elements: whether count elements of size bytes fit in left bytes, without overflow.
bool Fits(uint64_t count, size_t size, size_t left) { return count <= left / size; }

}  // namespace

// This is 32-bit FNV-1a: XOR comes before the multiplication, and the product wraps modulo 2^32.
// Changing either gives another tag for the same id. An empty id yields the starting constant.
uint32_t ChainIDTag(std::string_view chainID) {
  uint32_t h = 0x811c9dc5u;
  for (char c : chainID) {
    // The cast keeps a byte of 0x80 or above from being sign-extended where char is signed, which
    // would make the tag differ between platforms.
    h ^= uint8_t(c);
    h *= 0x01000193u;
  }
  return h;
}

Bytes EncodeInv(const std::vector<InvVector>& vectors) {
  Bytes out;
  // 36 is the 4-byte type plus the 32-byte hash, the same stride DecodeInv walks.
  out.reserve(wire::VarIntSize(vectors.size()) + 36 * vectors.size());
  wire::AppendVarInt(out, vectors.size());
  for (const auto& v : vectors) {
    PutU32LE(out, v.Type);
    AppendHash(out, v.Hash);
  }
  return out;
}

Result<std::vector<InvVector>> DecodeInv(ByteSpan b) {
  auto n = KWO_TRY(wire::ReadVarInt(b));
  if (n.value > kMaxInvVectors) return Fail(ErrTooManyInv);
  ByteSpan rest = b.subspan(n.used);
  // Every vector is 36 bytes: a count the bytes cannot hold ends where the element loop would.
  if (!Fits(n.value, 36, rest.size())) return Fail(ErrShortInv);
  // Sized only after the fit check, so the loop can read without checking each element. For a
  // count of 3 the vectors need 108 bytes: 107 fail as short above, 109 as trailing below.
  std::vector<InvVector> out(size_t(n.value));
  for (auto& v : out) {
    v.Type = GetU32LE(rest.data());
    v.Hash = ReadHash(rest.data() + 4);
    rest = rest.subspan(36);
  }
  if (!rest.empty()) return Fail(ErrTrailingInv);
  return out;
}

Bytes EncodeHeaders(const std::vector<Bytes>& headers) {
  Bytes out;
  wire::AppendVarInt(out, headers.size());
  // No length goes before a header, so each entry must be exactly 80 bytes, or DecodeHeaders would
  // split the run in the wrong places.
  for (const auto& h : headers) Append(out, h);
  return out;
}

Result<std::vector<Header80>> DecodeHeaders(ByteSpan b) {
  auto n = KWO_TRY(wire::ReadVarInt(b));
  if (n.value > kMaxHeaders) return Fail(ErrTooManyHeaders);
  ByteSpan rest = b.subspan(n.used);
  if (!Fits(n.value, 80, rest.size())) return Fail(ErrShortHeaders);
  std::vector<Header80> out(size_t(n.value));
  for (auto& h : out) {
    std::memcpy(h.data(), rest.data(), 80);
    rest = rest.subspan(80);
  }
  if (!rest.empty()) return Fail(ErrTrailingHeaders);
  return out;
}

Bytes EncodeGetHeaders(const std::vector<Hash32>& locator, const Hash32& stop) {
  Bytes out;
  out.reserve(wire::VarIntSize(locator.size()) + 32 * locator.size() + 32);
  wire::AppendVarInt(out, locator.size());
  for (const auto& h : locator) AppendHash(out, h);
  AppendHash(out, stop);
  return out;
}

Result<GetHeadersMsg> DecodeGetHeaders(ByteSpan b) {
  auto n = KWO_TRY(wire::ReadVarInt(b));
  if (n.value > kMaxLocators) return Fail(ErrTooManyLocators);
  ByteSpan rest = b.subspan(n.used);
  if (!Fits(n.value, 32, rest.size())) return Fail(ErrShortLocator);
  GetHeadersMsg m;
  m.Locator.resize(size_t(n.value));
  for (auto& h : m.Locator) {
    h = ReadHash(rest.data());
    rest = rest.subspan(32);
  }
  // The fit check covers the locator alone, so this one catches both a missing stop hash and extra
  // bytes. Three locators with 96 bytes left pass the first check and fail here, with nothing
  // left.
  if (rest.size() != 32) return Fail(ErrBadStopHash);
  m.Stop = ReadHash(rest.data());
  return m;
}

Bytes EncodeTxProof(const Hash32& blockHash, uint32_t position, const std::vector<Hash32>& branch) {
  Bytes out;
  out.reserve(32 + 4 + wire::VarIntSize(branch.size()) + 32 * branch.size());
  AppendHash(out, blockHash);
  // The position goes with the branch because a verifier needs it to tell, level by level, on
  // which side the sibling hash stands.
  PutU32LE(out, position);
  wire::AppendVarInt(out, branch.size());
  for (const auto& h : branch) AppendHash(out, h);
  return out;
}

Bytes EncodeCmpctBlock(const Header80& header, const std::vector<Hash32>& txids) {
  Bytes out;
  // 89 is the 80-byte header plus 9, the longest a CompactSize count can be.
  out.reserve(89 + 32 * txids.size());
  out.insert(out.end(), header.begin(), header.end());
  wire::AppendVarInt(out, txids.size());
  for (const auto& h : txids) AppendHash(out, h);
  return out;
}

Result<CmpctBlockMsg> DecodeCmpctBlock(ByteSpan b) {
  // Must come first: taking a subspan at 80 of a shorter span is undefined.
  if (b.size() < 80) return Fail(ErrCmpctBlockShort);
  auto n = KWO_TRY(wire::ReadVarInt(b.subspan(80)));
  if (n.value > kMaxCmpctTxIDs) return Fail(ErrCmpctBlockTooMany);
  ByteSpan rest = b.subspan(80 + n.used);
  if (!Fits(n.value, 32, rest.size())) return Fail(ErrCmpctBlockTruncated);
  CmpctBlockMsg m;
  std::memcpy(m.Header.data(), b.data(), 80);
  m.TxIDs.resize(size_t(n.value));
  // Repeated ids are not refused here; fillFromPool finds them and reports a collision.
  for (auto& h : m.TxIDs) {
    h = ReadHash(rest.data());
    rest = rest.subspan(32);
  }
  return m;  // bytes after the ids are ignored
}

Bytes EncodeGetBlockTxn(const Hash32& blockHash, const std::vector<Hash32>& missing) {
  Bytes out;
  out.reserve(41 + 32 * missing.size());
  AppendHash(out, blockHash);
  wire::AppendVarInt(out, missing.size());
  for (const auto& h : missing) AppendHash(out, h);
  return out;
}

Result<GetBlockTxnMsg> DecodeGetBlockTxn(ByteSpan b) {
  if (b.size() < 32) return Fail(ErrGetBlockTxnShort);
  auto n = KWO_TRY(wire::ReadVarInt(b.subspan(32)));
  if (n.value > kMaxGetBlockTxn) return Fail(ErrGetBlockTxnTooMany);
  ByteSpan rest = b.subspan(32 + n.used);
  if (!Fits(n.value, 32, rest.size())) return Fail(ErrGetBlockTxnTruncated);
  GetBlockTxnMsg m;
  m.BlockHash = ReadHash(b.data());
  m.Missing.resize(size_t(n.value));
  // The order of the request is kept, and onGetBlockTxnMsg answers in that order, leaving out ids
  // the block does not hold.
  for (auto& h : m.Missing) {
    h = ReadHash(rest.data());
    rest = rest.subspan(32);
  }
  return m;  // bytes after the ids are ignored
}

Bytes EncodeBlockTxn(const Hash32& blockHash, const std::vector<Bytes>& rawTxs) {
  Bytes out;
  AppendHash(out, blockHash);
  wire::AppendVarInt(out, rawTxs.size());
  // Transactions travel without their ids; the receiver computes each id from the parsed bytes to
  // match it with what it asked for.
  for (const auto& tx : rawTxs) wire::AppendVarBytes(out, tx);
  return out;
}

Result<BlockTxnMsg> DecodeBlockTxn(ByteSpan b) {
  if (b.size() < 32) return Fail(ErrBlockTxnShort);
  auto n = KWO_TRY(wire::ReadVarInt(b.subspan(32)));
  if (n.value > kMaxBlockTxn) return Fail(ErrBlockTxnTooMany);
  ByteSpan rest = b.subspan(32 + n.used);
  BlockTxnMsg m;
  // Each entry needs at least its length byte; the loop below reports the exact failure.
  m.Txs.reserve(Reservable(n.value, rest.size(), 1));
  for (uint64_t i = 0; i < n.value; ++i) {
    auto len = wire::ReadVarInt(rest);
    if (!len) return Fail(len.error());
    if (len->value > kMaxBlockTxnTxBytes) return Fail(ErrBlockTxnTxTooLarge);
    // The prefix was read out of rest, so the subtraction cannot wrap. With 10 bytes left and a
    // 1-byte prefix, a length of 9 fits and 10 is truncated.
    if (rest.size() - len->used < len->value) return Fail(ErrBlockTxnTruncated);
    const uint8_t* p = rest.data() + len->used;
    m.Txs.emplace_back(p, p + len->value);
    rest = rest.subspan(len->used + size_t(len->value));
  }
  // Only rest was advanced, so b still starts at the block hash.
  m.BlockHash = ReadHash(b.data());
  return m;  // bytes after the last transaction are ignored
}

Bytes EncodeAddr(const std::vector<NetAddr>& addrs) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Bytes out;
  // 19 is the largest entry: length byte, 16-byte address, 2-byte port.
  out.reserve(wire::VarIntSize(addrs.size()) + 19 * addrs.size());
  wire::AppendVarInt(out, addrs.size());
  for (const auto& a : addrs) {
    // An IPv4 address held in its IPv6-mapped form is sent as its last four bytes, which saves 12
    // bytes per entry.
    if (a.IP.size() == 16 && std::memcmp(a.IP.data(), kMapped, 12) == 0) {
      out.push_back(4);
      out.insert(out.end(), a.IP.begin() + 12, a.IP.end());
    } else {
      // The address must be 4 or 16 bytes long here, since DecodeAddr refuses the whole message
      // over any other length.
      out.push_back(uint8_t(a.IP.size()));
      Append(out, a.IP);
    }
    PutU16LE(out, a.Port);
  }
  return out;
}

Result<std::vector<NetAddr>> DecodeAddr(ByteSpan b) {
  auto n = KWO_TRY(wire::ReadVarInt(b));
  if (n.value > kMaxAddrs) return Fail(ErrTooManyAddrs);
  ByteSpan rest = b.subspan(n.used);
  std::vector<NetAddr> out;
  // The smallest entry is 7 bytes (length, IPv4 address, port).
  out.reserve(Reservable(n.value, rest.size(), 7));
  for (uint64_t i = 0; i < n.value; ++i) {
    if (rest.empty()) return Fail(ErrShortAddr);
    size_t ipLen = rest[0];
    if (ipLen != 4 && ipLen != 16) return Fail(ErrBadIPLen);
    // Covers the length byte, the address and the port together, 7 or 19 bytes, so the reads below
    // stay inside rest.
    if (rest.size() < 1 + ipLen + 2) return Fail(ErrShortAddr);
    NetAddr a;
    // A mapped address that arrives in 16 bytes stays 16 bytes; only EncodeAddr shortens it.
    a.IP.assign(rest.data() + 1, rest.data() + 1 + ipLen);
    a.Port = GetU16LE(rest.data() + 1 + ipLen);
    out.push_back(std::move(a));
    rest = rest.subspan(1 + ipLen + 2);
  }
  if (!rest.empty()) return Fail(ErrTrailingAddr);
  return out;
}

Result<wire::XolunNativeTxV1> DecodeXolunNativeTx(ByteSpan b) {
  auto d = KWO_TRY(wire::ParseXolunNativeTxV1(b));
  if (d.Consumed != b.size()) return Fail(ErrTrailingXolunNativeTx);
  // A member of a local is not moved implicitly on return, so without std::move the transaction
  // would be copied.
  return std::move(d.Tx);
}

Bytes EncodeXolunNativeBlockSidecar(const Hash32& blockHash, const std::vector<wire::XolunNativeTxV1>& txs) {
  Bytes out;
  AppendHash(out, blockHash);
  wire::AppendVarInt(out, txs.size());
  for (const auto& tx : txs) wire::AppendVarBytes(out, tx.SerializeFull());
  return out;
}

Result<XolunNativeBlockSidecar> DecodeXolunNativeBlockSidecar(ByteSpan b) {
  if (b.size() < 32) return Fail(ErrShortRingSidecar);
  auto n = KWO_TRY(wire::ReadVarInt(b.subspan(32)));
  if (n.value > kMaxRingSidecarTxs) return Fail(ErrTooManyRingSidecarTxs);
  ByteSpan rest = b.subspan(32 + n.used);
  XolunNativeBlockSidecar m;
  // An entry that decodes holds its length byte and at least the 8 bytes every transaction form
  // starts with; the loop below reports the exact failure of any entry that does not.
  m.Txs.reserve(Reservable(n.value, rest.size(), 9));
  for (uint64_t i = 0; i < n.value; ++i) {
    auto raw = wire::ReadVarBytes(rest, kMaxRingSidecarTxBytes);
    if (!raw) return Fail(raw.error());
    auto d = wire::ParseXolunNativeTxV1(raw->value);
    // The transaction must fill its declared length exactly. One bad entry fails the whole
    // sidecar, and the entries already parsed are dropped with it.
    if (!d || d->Consumed != raw->value.size()) return Fail(ErrBadRingSidecarTx);
    m.Txs.push_back(std::move(d->Tx));
    rest = rest.subspan(raw->used);
  }
  // A count of zero with nothing after it decodes to an empty sidecar, which onSidecarMsg ignores.
  if (!rest.empty()) return Fail(ErrTrailingRingSidecar);
  m.BlockHash = ReadHash(b.data());
  return m;
}

}  // namespace kwo::p2p

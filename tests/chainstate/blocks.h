// Deterministic privacy blocks for the chain-state tests and their crash helper.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "wire/proto/proto.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::chainstate::testing {

inline Hash32 Fill(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// A hash made from a 64-bit number (distinct numbers give distinct hashes, never all zero).
inline Hash32 Num(uint64_t n, uint8_t tag = 0x5A) {
  Hash32 h{};
  h[0] = tag;
  for (int i = 0; i < 8; ++i) h[1 + i] = uint8_t(n >> (8 * i));
  return h;
}

// A well-formed commitment container: one plain polynomial of domain 1 whose coefficients come
// from seed.
inline Bytes CommitmentContainer(uint32_t seed) {
  Bytes plain;
  for (uint32_t i = 0; i < 256; ++i) PutU32LE(plain, (seed * 7919u + i * 31u) % 100000u);
  Bytes poly;
  wire::protoAppendVarintField(poly, 1, 1);
  wire::protoAppendBytesField(poly, 2, plain);
  Bytes vec;
  wire::protoAppendBytesField(vec, 1, poly);
  Bytes container;
  wire::protoAppendBytesField(container, 1, vec);
  return container;
}

// An output without a raw commitment: indexed under its Commitment only.
inline wire::TxOutXolunNative PlainOut(uint64_t n) {
  wire::TxOutXolunNative o;
  o.OneTimePub = Num(n, 0x0A);
  o.Commitment = Num(n, 0xC0);
  o.ECDHInfo = Bytes{0x08, uint8_t(n & 0x7f)};  // field 1 only
  return o;
}

// An output whose ECDHInfo carries a raw commitment that hashes differently from Commitment:
// indexed under both hashes.
inline wire::TxOutXolunNative TwoHashOut(uint64_t n) {
  wire::TxOutXolunNative o = PlainOut(n);
  o.ECDHInfo.clear();
  wire::protoAppendBytesField(o.ECDHInfo, 2, CommitmentContainer(uint32_t(n)));
  return o;
}

inline wire::XolunNativeTxV1 Tx(int32_t version, uint32_t lockTime, std::vector<Hash32> keyImages,
                                std::vector<wire::TxOutXolunNative> outs) {
  wire::XolunNativeTxV1 tx;
  tx.Version = version;
  tx.LockTime = lockTime;  // keeps ids apart
  for (const auto& ki : keyImages) tx.Vin.push_back({ki, {}, {}});
  tx.Vout = std::move(outs);
  return tx;
}

// Block k of the crash test: a mint of one output and a transfer spending two fresh key images
// into two outputs (one with a raw commitment).
inline std::vector<wire::XolunNativeTxV1> CrashBlock(uint64_t k) {
  return {Tx(3, uint32_t(2 * k), {}, {PlainOut(10 * k)}),
          Tx(3, uint32_t(2 * k + 1), {Num(2 * k, 0xE1), Num(2 * k + 1, 0xE1)}, {PlainOut(10 * k + 1), TwoHashOut(10 * k + 2)})};
}

inline Hash32 CrashBlockHash(uint64_t k) { return Num(k, 0xBB); }

}  // namespace kwo::chainstate::testing

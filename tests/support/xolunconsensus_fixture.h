// Test-only builder of proof artifacts for the consensus rules: well-formed lattice elements,
// canonical field order and a size profile that matches the finished bytes, so a test can change
// one thing at a time. The proofs are placeholder bytes; nothing here is a real proof. Shared by
// the xolunconsensus, xolunnative and wallet transaction-builder tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::testfx {

Bytes Field(uint64_t num, ByteSpan content);
Bytes VarField(uint64_t num, uint64_t v);

// A 911-byte commitment container (one packed polynomial of domain 1), distinct per seed.
Bytes Commitment(uint32_t seed);
// A linking-tag container (one packed polynomial of domain 2), distinct per seed.
Bytes LinkingTag(uint32_t seed);
// 64 members with seeds first .. first+63.
Bytes Ring(uint32_t first);
// An ML-KEM encrypted output message whose commitment has the given seed.
Bytes OutputMsg(uint32_t seed);

struct ArtifactSpec {
  uint64_t network = 0x4b57;
  std::optional<Hash32> crsID = Hash32{0xC5, 0xC5, 0xC5};
  uint64_t epoch = 3;
  std::optional<Hash32> assetID;
  uint64_t fee = 0;
  std::vector<Bytes> rings;
  std::vector<Bytes> tags;
  std::vector<Bytes> outputs;
  bool feeBlock = true;
  Bytes compactProof = Bytes(48, 0xC7);
  Bytes nativeProof = Bytes(64, 0xAB);
  Bytes extra;
  Bytes action;
  Hash32 digest = Hash32{0xD1, 0xD1};
};

// A transfer: ring i has members with seeds 1000*(i+1) ..; linking tag i has seed 50+i; output k
// has seed 9000+k.
ArtifactSpec Transfer(int inputs = 1, int outputs = 2, uint64_t fee = 1500);

// The artifact, fields in canonical order, size profile last.
Bytes Build(const ArtifactSpec& spec);
// Grows the compact proof until the artifact is exactly `size` bytes.
Bytes BuildWithSize(ArtifactSpec spec, size_t size);

// A version 3 transaction carrying the artifact, its inputs and outputs taken from the artifact.
wire::XolunNativeTxV1 TxV3(const Bytes& artifact);

}  // namespace kwo::testfx

// Test-only builder of proof artifacts from their parts. It writes well-formed lattice elements and a size
// profile that matches the finished bytes, so that a test can break exactly one thing at a time. The proofs
// it writes are placeholder bytes: nothing here is a real proof.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/compact_ref.h"

namespace kwo::wire::testfx {

// Protobuf pieces.
Bytes Field(uint64_t num, ByteSpan content);
Bytes VarField(uint64_t num, uint64_t v);
Bytes Cat(std::initializer_list<Bytes> parts);

// Lattice elements.
using Coeffs = std::array<uint32_t, kXolunPolyCoeffs>;
Coeffs SeededCoeffs(uint32_t seed);
Bytes PlainCoeffBytes(const Coeffs& c);
Bytes PackedCoeffBytes(uint8_t marker, const Coeffs& c);  // 28-bit packing; values are taken mod 2^28
Bytes Poly(uint64_t domain, ByteSpan plain, ByteSpan packed);
Bytes PolyVec(const std::vector<Bytes>& polys);
Bytes Container(ByteSpan polyvec);
Bytes Commitment(uint32_t seed);  // 911 bytes: one packed polynomial of domain 1
Bytes LinkingTag(uint32_t seed);  // one plain polynomial of domain 2
Bytes Ring(uint32_t firstSeed);   // 64 commitments, seeds firstSeed .. firstSeed+63
Bytes RingOf(const std::vector<Bytes>& members);
Bytes OutputMsg(ByteSpan commitment, uint32_t seed);
Bytes FeeBlock(uint64_t amount);

struct Header {
  std::optional<uint64_t> version = 1;
  uint64_t network = 0x4b57;
  uint64_t paramSet = 19;
  std::optional<Bytes> crsMsg = Field(1, Bytes(32, 0xC5));  // body of field 4, a fixed-32 value message
  uint64_t epoch = 3;
  uint64_t ringSize = 64;
  std::optional<uint64_t> inputs;   // default: the number of linking tags
  std::optional<uint64_t> outputs;  // default: the number of outputs
  std::optional<Bytes> assetMsg;    // body of field 9
  std::optional<uint64_t> fee;      // default: Parts::fee
  uint64_t proofSystem = 1;
};

// One top-level field. A raw entry is written as given (a whole encoded field) and is not counted by the
// builder's size profile, so it can carry a wrong wire type or something the reader skips.
struct Entry {
  uint64_t num = 0;
  Bytes content;
  bool raw = false;
};

struct ProfileOptions {
  bool omit = false;
  std::function<void(XolunArtifactSizeProfile&)> tweak;  // applied after the profile is settled
  // Writes the (tweaked) profile instead of the canonical encoding.
  std::function<Bytes(const XolunArtifactSizeProfile&)> encode;
};

struct Parts {
  Header header;
  bool omitHeader = false;
  std::vector<Bytes> rings;
  std::vector<Bytes> tags;
  std::vector<Bytes> outputs;
  uint64_t fee = 0;
  bool feeBlock = true;
  std::optional<Bytes> feeBlockBody;  // replaces {1: fee, 4: 1}
  Bytes compactProof = Bytes(48, 0xC7);
  Bytes nativeProof;
  Bytes extra;
  Bytes action;
  std::optional<Bytes> digest = Bytes(32, 0xD1);
  std::vector<Entry> trailing;  // after every canonical field, before the size profile
  ProfileOptions profile;

  Bytes HeaderBody() const;
  std::vector<Entry> Entries() const;  // canonical order, size profile excluded
  Bytes Build() const;
};

// Writes entries in their order and a size profile (field 51, last) computed for the finished bytes.
Bytes Assemble(const std::vector<Entry>& entries, const ProfileOptions& opt = {});

// A transfer: `inputs` rings of 64 members (ring i uses seeds 1000*(i+1) ..) and linking tags, `outputs`
// encrypted outputs, a fee block.
Parts Transfer(int inputs = 1, int outputs = 2, uint64_t fee = 1500);
// A coinbase mint: no inputs, one output, no fee block.
Parts Mint();

// Grows the compact proof until the built artifact is exactly `size` bytes.
Bytes BuildWithSize(Parts p, size_t size);

// An in-memory output set: gidx -> stored output, with the ring members of Transfer() placed at gidx
// base+seed so rings can be named by index.
class MapResolver : public XolunOutputByGidxResolver {
 public:
  std::map<uint64_t, TxOutXolunNative> outs;
  std::optional<Error> failWith;
  int calls = 0;
  Result<std::optional<TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override;
  // Stores an output whose commitment (field 2) is the given container.
  void Put(uint64_t gidx, ByteSpan commitment);
};

}  // namespace kwo::wire::testfx

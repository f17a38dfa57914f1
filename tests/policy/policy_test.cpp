/*
 * Feeds hand-built witness records to EstimateVerifyCosts and compares the total, the ring share
 * and the malformed flag with worked figures. Small builders frame the records, join them into one
 * blob per input and wrap the blobs in a transaction. The first test uses the network defaults;
 * the second changes settings on a local copy of the parameters to reach the fallbacks.
 */
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "wire/varint.h"

namespace kwo::policy {
namespace {

// The layout is a two-byte little-endian type followed by a length-prefixed value, so appending
// one result to another gives a blob with several records.
Bytes Record(uint16_t type, ByteSpan value) {
  Bytes out;
  PutU16LE(out, type);
  wire::AppendVarBytes(out, value);
  return out;
}

// A ring record that passes the cheap check: head, member count, key image, members in
// increasing order, signature.
Bytes Ring(uint64_t members) {
  Bytes v{0, 0, 0, 0};
  wire::AppendVarInt(v, members);
  v.insert(v.end(), 32, 0x5a);
  // The one-byte member values start at 1 and rise by one, so the order holds only up to 255
  // members.
  for (uint64_t i = 0; i < members; ++i) wire::AppendVarBytes(v, Bytes{uint8_t(i + 1)});
  wire::AppendVarBytes(v, Bytes{0xee});
  return Record(64, v);
}

wire::TxV1 TxWith(std::vector<Bytes> exts) {
  wire::TxV1 tx;
  tx.Version = 1;
  for (auto& e : exts) {
    wire::TxIn in;
    in.WitnessExt = std::move(e);
    tx.TxIn.push_back(std::move(in));
  }
  return tx;
}

struct Want {
  uint32_t total, ring;
  bool malformed;
};

void Expect(const VerifyCosts& got, Want want, const char* name) {
  EXPECT_EQ(got.Total, want.total) << name;
  EXPECT_EQ(got.Ring, want.ring) << name;
  EXPECT_EQ(got.Malformed, want.malformed) << name;
}

TEST(EstimateVerifyCosts, NetworkDefaults) {
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  const int64_t h = 10;
  struct Case {
    const char* name;
    std::vector<Bytes> exts;
    Want want;
  };
  // Two records of the same type in one blob, which the estimate refuses.
  Bytes dup = Record(258, Bytes{1});
  Append(dup, Record(258, Bytes{2}));
  Bytes ringAnd258 = Ring(16);
  Append(ringAnd258, Record(258, Bytes(3, 0)));
  // A plain input costs 200000. A ring costs 200000 plus 2500 per member: 240000 for 16 and 205000
  // for 2. A refused blob ends the count but keeps what came before it: 240000 + 200000 = 440000
  // in the row with the refused third input, whose fourth input adds nothing.
  const Case cases[] = {
      {"no inputs", {}, {0, 0, false}},
      {"two inputs without records", {{}, {}}, {400000, 0, false}},
      {"ring of 16 members", {Ring(16)}, {240000, 240000, false}},
      {"ring of 2 plus a plain input", {Ring(2), {}}, {405000, 205000, false}},
      {"ring and a 258 record", {ringAnd258}, {240000, 240000, false}},
      {"258 record", {Record(258, Bytes{1})}, {200000, 0, false}},
      {"ignored kinds", {Record(7, Bytes{1})}, {200000, 0, false}},
      {"513 on the second input", {{}, Record(513, Bytes{}), {}}, {200000, 0, true}},
      {"refused blob on the third input", {Ring(16), {}, dup, {}}, {440000, 240000, true}},
      {"broken ring record", {Record(64, Bytes(36, 1))}, {0, 0, true}},
  };
  for (const auto& c : cases) {
    const wire::TxV1 tx = TxWith(c.exts);
    Expect(EstimateVerifyCosts(&tx, h, &p), c.want, c.name);
  }
  Expect(EstimateVerifyCosts(nullptr, h, &p), {0, 0, false}, "missing tx");
}

TEST(EstimateVerifyCosts, ActivationAndParameterFallbacks) {
  params::ChainParams p = params::Active(std::string(params::Mainnet));
  const wire::TxV1 ring = TxWith({Ring(16)});

  p.Deploy.Ring = 11;  // not yet active at height 10: the ring record costs nothing extra
  // An inactive ring record leaves the input at the plain cost and the ring share at 0.
  Expect(EstimateVerifyCosts(&ring, 10, &p), {200000, 0, false}, "ring inactive");
  Expect(EstimateVerifyCosts(&ring, 11, &p), {240000, 240000, false}, "ring active");
  p.Deploy.Ring = 0;

  // Missing record: every feature active, no byte limit, base 1, unit 1/4 -> 1.
  Expect(EstimateVerifyCosts(&ring, 10, nullptr), {200000, 17, false}, "no record");

  p.RingVerifyCostBase = 400000;
  p.RingVerifyCostPerMember = 0;  // falls back to base / 4
  // The unit is 400000 / 4 = 100000, so 16 members give 400000 + 1600000 = 2000000.
  Expect(EstimateVerifyCosts(&ring, 10, &p), {2000000, 2000000, false}, "unit from base");

  p.RingVerifyCostBase = 0xFFFFFFFF;  // uint32 arithmetic wraps
  p.RingVerifyCostPerMember = 1;
  const wire::TxV1 ring2 = TxWith({Ring(2)});
  // 0xFFFFFFFF + 2 * 1 wraps to 1. The ring share reports that 1, while the total stays at the
  // plain 200000.
  Expect(EstimateVerifyCosts(&ring2, 10, &p), {200000, 1, false}, "wrapping");

  p = params::Active(std::string(params::Mainnet));
  // The key image alone takes 32 bytes, so the ring blob is well over this limit.
  p.MaxWitnessExtBytes = 10;  // the cheap check enforces the byte limit
  Expect(EstimateVerifyCosts(&ring, 10, &p), {0, 0, true}, "over the byte limit");
}

}  // namespace
}  // namespace kwo::policy

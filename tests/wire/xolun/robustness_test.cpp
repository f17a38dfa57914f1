// Damaged encodings from a peer: every decoder must answer with a value or an error, never crash or read
// outside its input. Deterministic byte flips and cuts over valid encodings of each form.
#include <gtest/gtest.h>

#include "support/wire_xolun_fixture.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/verify_msg.h"

namespace kwo::wire {
namespace {

using namespace testfx;

struct Rng {
  uint64_t x;
  uint64_t Next() {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

void Damage(const Bytes& good, const std::function<void(const Bytes&)>& decode, uint64_t seed) {
  Rng rng{seed};
  for (int k = 0; k < 300; ++k) {
    Bytes b = good;
    int flips = 1 + int(rng.Next() % 3);
    for (int f = 0; f < flips; ++f) {
      // Bias towards the first bytes, where counts, lengths and keys live.
      size_t pos = rng.Next() % 2 ? rng.Next() % std::min<size_t>(b.size(), 64) : rng.Next() % b.size();
      b[pos] = uint8_t(rng.Next());
    }
    if (rng.Next() % 4 == 0) b.resize(rng.Next() % b.size());
    decode(b);
  }
}

TEST(Robustness, DamagedEncodingsNeverCrash) {
  Bytes full = Transfer(1, 1, 9).Build();
  Damage(full, [](const Bytes& b) { (void)ParseXolunArtifactSummary(b); }, 1);
  Damage(full, [](const Bytes& b) { (void)ParseXolunArtifactSummaryCompactStrippedR1C20(b); }, 2);
  Damage(full, [](const Bytes& b) { (void)ParseXolunVerifyTransferResponse(b); }, 3);

  XolunNativeTxV1 v3;
  v3.Version = 3;
  v3.Fee = 9;
  v3.RangeProof = full;
  Damage(v3.SerializeFull(), [](const Bytes& b) { (void)ParseXolunNativeTxV1(b); }, 4);

  auto st = StripXolunArtifactInputRingsR1C20(full);
  ASSERT_TRUE(st);
  XolunNativeTxV1 v20 = v3;
  v20.Version = 20;
  v20.CompactRef = st->Payload;
  for (uint64_t j = 0; j < 64; ++j) v20.CompactRef->RingGidxRefs[0].push_back(j * 977);
  MapResolver res;
  for (uint32_t j = 0; j < 64; ++j) res.Put(j * 977, Commitment(1000 + j));
  Damage(
      v20.SerializeFull(),
      [&](const Bytes& b) {
        auto d = ParseXolunNativeTxV1(b);
        if (d) (void)ReconstructXolunCompactReferenceArtifactR1C20(d->Tx, &res);
      },
      5);

  XolunNativeTxV1 v2;
  v2.Version = 2;
  v2.Vin = {{{}, {1, 2, 3}, {}}};
  v2.Vout = {{{}, {}, {1, 2}}};
  v2.RangeProof = {1};
  v2.XolunMembershipProofs = {{2}};
  v2.KWOAuth = KWOAuthData{1, {2}, {3}};
  Damage(v2.SerializeFull(), [](const Bytes& b) { (void)ParseXolunNativeTxV1(b); }, 6);
}

}  // namespace
}  // namespace kwo::wire

// Test pieces for the privacy pool: an in-memory chain-state view, consensus rules whose pieces can
// be replaced one at a time, and builders of v3-family transactions (real artifacts from the wire
// fixture, or synthetic ones of an exact encoded size for checks the real rules would stop sooner).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "support/wire_xolun_fixture.h"
#include "base/error.h"
#include "mempool/mempool_v21.h"
#include "params/params.h"
#include "wire/varint.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

namespace kwo::mempool {

// The pool's internals, for the tests that set up a state no sequence of public calls reaches
// (entries of chosen fee and weight, totals out of step) or that look at the internal steps.
class MempoolV21TestPeer {
 public:
  explicit MempoolV21TestPeer(MempoolV21& mp) : mp_(mp) {}
  std::map<Hash32, EntryV21>& TxMap() { return mp_.TxMap; }
  std::map<Hash32, Hash32>& KeyImageSpend() { return mp_.KeyImageSpend; }
  RejectMemory& Rejects() { return mp_.Rejects; }
  void SetTotals(uint64_t bytes, uint64_t weight, uint64_t vweight) {
    mp_.TotalBytes = bytes;
    mp_.TotalWeight = weight;
    mp_.TotalVWeight = vweight;
  }
  int largeTxCount() const { return mp_.largeTxCount(); }
  std::optional<Hash32> lowestFeeRateTxID() const { return mp_.lowestFeeRateTxID(); }

 private:
  MempoolV21& mp_;
};

}  // namespace kwo::mempool

namespace kwo::mempool::testpool {

// The privacy chain state as a few maps.
class FakeChain : public ChainStateReader {
 public:
  std::set<Hash32> spent;
  std::optional<Error> keyImageErr;
  std::map<uint64_t, wire::TxOutXolunNative> outs;
  bool allMembersExist = true;
  std::set<Hash32> members;
  std::optional<Error> memberErr;
  int keyImageCalls = 0;

  Result<bool> HasKeyImage(const Hash32& ki) override {
    ++keyImageCalls;
    if (keyImageErr) return Fail(*keyImageErr);
    return spent.contains(ki);
  }
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    auto it = outs.find(gidx);
    if (it == outs.end()) return std::optional<wire::TxOutXolunNative>();
    return std::optional<wire::TxOutXolunNative>(it->second);
  }
  Result<bool> HasOutputCommitmentHash(const Hash32& h) override {
    if (memberErr) return Fail(*memberErr);
    return allMembersExist || members.contains(h);
  }
};

// The real consensus rules, except that the proof is accepted (no real proofs here) and that each
// piece can be replaced.
class TestRules : public ConsensusRules {
 public:
  std::optional<Error> artifactErr;
  // When set, the precheck accepts any v3-family transaction and returns a summary with its key
  // images as linking tags; the cost is then fixedCost.
  bool fakePrecheck = false;
  uint64_t fixedCost = 1000;
  mutable int artifactCalls = 0;

  Result<wire::XolunArtifactSummary> PrecheckTxV3(const wire::XolunNativeTxV1& tx,
                                                  const xolunconsensus::ConsensusLimits& lim) const override {
    if (!fakePrecheck) return ConsensusRules::PrecheckTxV3(tx, lim);
    wire::XolunArtifactSummary s;
    for (const auto& in : tx.Vin) s.LinkingTagHashes.push_back(in.KeyImage);
    s.InputCount = uint32_t(tx.Vin.size());
    s.Fee = tx.Fee;
    return s;
  }
  uint64_t Cost(const wire::XolunNativeTxV1& tx) const override {
    return fakePrecheck ? fixedCost : ConsensusRules::Cost(tx);
  }
  Status VerifyArtifact(const wire::XolunArtifactSummary&, ByteSpan) const override {
    ++artifactCalls;
    if (artifactErr) return Fail(*artifactErr);
    return Ok();
  }
};

// A fee above the default floor for the test transfers: 250 per 1000 of virtual weight, and a
// one-input transfer weighs about 5.8 million.
inline constexpr uint64_t kFee = 2'000'000;

inline Hash32 H(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// Parameters with the privacy versions active from height 0, archived version 2 never allowed and
// a chain id outside the release profile (so its byte gates stay off unless a test turns them on).
inline params::ChainParams TestParams() {
  params::ChainParams p = params::Active(std::string(params::Mainnet));
  p.ChainID = "kwo-test-chain";
  p.Deploy = params::Deployments{.KWO = 0, .Ring = 0, .XolunV3 = 0, .XolunNativeSunset = 0};
  return p;
}

// A version 3 transfer with a real (well-formed, unproven) artifact: one input whose linking tag
// comes from tagSeed, two outputs. artifactBytes 0 keeps the natural size (about 59 KB).
inline wire::XolunNativeTxV1 RealV3(uint32_t tagSeed, uint64_t fee, size_t artifactBytes = 0) {
  using namespace wire::testfx;
  Parts p = Transfer(1, 2, fee);
  p.tags = {LinkingTag(tagSeed)};
  Bytes art = artifactBytes ? BuildWithSize(p, artifactBytes) : p.Build();
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.Fee = fee;
  tx.RangeProof = std::move(art);
  auto dec = wire::ParseXolunNativeTxV1(tx.SerializeFull());
  if (!dec) throw std::runtime_error(dec.error().message());
  return dec->Tx;
}

// The ring members of RealV3/RealV20 (seeds 1000..1063), placed at global index = seed.
inline void PutRingMembers(wire::testfx::MapResolver& res) {
  for (uint32_t j = 0; j < 64; ++j) res.Put(1000 + j, wire::testfx::Commitment(1000 + j));
}

// A version 20 transfer: the full artifact is 100,000 bytes so that both the stripped artifact and
// the rebuilt one fall inside the release byte window; its ring names global indexes 1000..1063.
inline wire::XolunNativeTxV1 RealV20(uint32_t tagSeed, uint64_t fee) {
  using namespace wire::testfx;
  Parts p = Transfer(1, 2, fee);
  p.tags = {LinkingTag(tagSeed)};
  wire::XolunNativeTxV1 tx;
  tx.Version = 20;
  tx.Fee = fee;
  tx.RangeProof = BuildWithSize(p, 100'000);
  auto s = wire::ParseXolunArtifactSummary(tx.RangeProof);
  if (!s) throw std::runtime_error(s.error().message());
  std::vector<uint64_t> refs;
  for (uint64_t j = 0; j < 64; ++j) refs.push_back(1000 + j);
  tx.Vin.push_back({s->LinkingTagHashes[0], refs, {}});
  auto dec = wire::ParseXolunNativeTxV1(tx.SerializeFull());
  if (!dec) throw std::runtime_error(dec.error().message());
  return dec->Tx;
}

// A version 3 transaction whose encoding is exactly rawBytes long (at least 20), spending the
// given key images. Its artifact is filler: only for pools whose rules use fakePrecheck.
inline wire::XolunNativeTxV1 SyntheticV3(size_t rawBytes, uint64_t fee, std::vector<Hash32> keyImages,
                                         uint8_t fill = 0xAB) {
  size_t n = 0;
  bool found = false;
  for (size_t k : {1, 3, 5, 9}) {
    if (rawBytes > 16 + k && wire::VarIntSize(rawBytes - 16 - k) == k) {
      n = rawBytes - 16 - k;
      found = true;
      break;
    }
  }
  if (!found) throw std::runtime_error("no exact synthetic size");
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.Fee = fee;
  tx.RangeProof = Bytes(n, fill);
  for (const auto& ki : keyImages) tx.Vin.push_back({ki, {}, {}});
  return tx;
}

// A pool over fake chain state with the test rules.
struct Pool {
  params::ChainParams params = TestParams();
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<TestRules> rules = std::make_shared<TestRules>();
  std::unique_ptr<MempoolV21> mp;

  Pool() {
    mp = NewMempoolV21(&params, chain);
    mp->Rules = rules;
  }
  MempoolV21* operator->() { return mp.get(); }
  MempoolV21TestPeer peer() { return MempoolV21TestPeer(*mp); }
};

}  // namespace kwo::mempool::testpool

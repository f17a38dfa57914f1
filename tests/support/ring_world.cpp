/*
 * Mines blocks that commit to a ring payload and hands both to a test node, block first.
 * MintBlocks feeds its blocks one at a time and records the mints, whose notes Transfer can then
 * spend against the toy output set. This holds together while toy indices and chain output indices
 * agree, so outputs must reach both in the same order.
 */
#include "support/ring_world.h"

#include <stdexcept>

#include "base/rand.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "consensus/consensus.h"

namespace kwo::chain::testing {

PayloadBlock MineWithPayload(const params::ChainParams& p, const BlockIndex& parent, uint64_t tag,
                             RingPayload payload) {
  BlockSpec spec = Spec(tag);
  if (!payload.empty()) spec.Commit(ringPayloadCommitmentHex(payload));
  return PayloadBlock{Mine(p, parent, spec), std::move(payload)};
}

void Feed(Node& n, const PayloadBlock& pb, bool holdPayload) {
  n.Store(pb.block);
  if (holdPayload || pb.payload.empty()) return;
  if (auto st = DeliverPayload(n, pb); !st) throw std::runtime_error("payload: " + st.error().message());
}

Status DeliverPayload(Node& n, const PayloadBlock& pb) {
  // Stored first, because the application on the next line works from the stored payload.
  KWO_TRY(n->StoreXolunNativeBlockPayload(pb.Hash(), pb.payload));
  return n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(pb.Hash()));
}

params::ChainParams HalvingEveryBlock() {
  params::ChainParams p = EasyParams();
  p.HalvingInterval = 1;
  return p;
}

wire::XolunNativeTxV1 RingWorld::Transfer(const lattice_test::OwnedNote& in, uint64_t fee, bool confirm) {
  lattice_test::BindWalletRuntime();
  std::vector<uint64_t> ring;
  for (uint64_t g = 0; g < 64; ++g) {
    if (g != in.gidx) ring.push_back(g);
  }
  const size_t real = size_t(RandomBelow(64));
  // Gives 63 other members plus the spent note at a random place. This needs in.gidx below 64:
  // with index 70 the loop skips nothing and the ring gets 65 members.
  ring.insert(ring.begin() + ptrdiff_t(real), in.gidx);
  const uint64_t toAlice = 1'000'000;
  // The change is computed unsigned, so the note must cover 1,000,000 plus the fee or it wraps;
  // with kFee that is 3,000,000.
  const auto req = lattice_test::WriteTransferRequest(toy, in, ring, real,
                                                      {{&alice, toAlice}, {&miner, in.amount - toAlice - fee}}, fee);
  const auto answer = lattice_test::Prove(req.bytes);
  if (answer.rc != XOLUN_OK || answer.status != XOLUN_STATUS_OK) throw std::runtime_error("prove: " + answer.message);
  if (confirm) lattice_test::Confirm(toy, answer.artifact);
  return lattice_test::TxV3(answer.artifact, ring);
}

std::vector<PayloadBlock> RingWorld::MintBlocks(Node& n, int count) {
  std::vector<PayloadBlock> out;
  for (int i = 0; i < count; ++i) {
    // Read afresh on each pass, so that the new block extends the one just fed and its subsidy
    // matches its height.
    const BlockIndex tip = n.TipBI();
    mints.push_back(Mint(uint64_t(consensus::Subsidy(n.params, tip.Height + 1))));
    out.push_back(MineWithPayload(n.params, tip, 500 + uint64_t(i), {mints.back().tx}));
    Feed(n, out.back());
  }
  return out;
}

}  // namespace kwo::chain::testing

// Blocks with real ring payloads: coinbase mints and transfers from the lattice library's proof
// fixture. A toy output set mirrors the chain's privacy outputs in the order the chain numbers
// them, so that rings can be written against it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/lattice_proof_fixture.h"
#include "chain/payload.h"
#include "support/node_fixture.h"

namespace kwo::chain::testing {

// The fee of the transfers the chain tests spend their ring world's notes with.
inline constexpr uint64_t kFee = 2'000'000;

// A block and the payload its coinbase commits to (empty: no commitment).
struct PayloadBlock {
  wire::BlockV1 block;
  RingPayload payload;
  Hash32 Hash() const { return block.Header.HashLE(); }
};

// A solved block on parent committing to payload.
PayloadBlock MineWithPayload(const params::ChainParams& p, const BlockIndex& parent, uint64_t tag,
                             RingPayload payload);

// Stores the block, then (unless holdPayload) its payload, and asks for the application, the way a
// node that receives a block and then its sidecar does.
void Feed(Node& n, const PayloadBlock& pb, bool holdPayload = false) REQUIRES(n->engineMu);
// Stores a held payload and asks for its application; the status of the application.
Status DeliverPayload(Node& n, const PayloadBlock& pb) REQUIRES(n->engineMu);

// Easy parameters whose subsidy halves every block (0 from height 33 on: 5e9 < 2^33).
params::ChainParams HalvingEveryBlock();

class RingWorld {
 public:
  lattice_test::Chain toy;  // global output index = toy index
  lattice_test::Recipient miner, alice;

  // A mint of `amount` to the miner, its output appended to the toy set.
  lattice_test::Mint Mint(uint64_t amount) { return lattice_test::MintTo(toy, miner, amount); }
  // A transfer of `in` (a 64-member ring over the first 64 outputs) paying alice 1,000,000 and the
  // rest back to the miner, with the given fee; its outputs are appended to the toy set only when
  // confirm is true.
  wire::XolunNativeTxV1 Transfer(const lattice_test::OwnedNote& in, uint64_t fee, bool confirm);

  // 64 blocks on the tip of n, each minting its subsidy; afterwards the toy set holds the 64 mint
  // outputs. Returns the blocks.
  std::vector<PayloadBlock> MintBlocks(Node& n, int count = 64) REQUIRES(n->engineMu);
  std::vector<lattice_test::Mint> mints;  // in chain order
};

}  // namespace kwo::chain::testing

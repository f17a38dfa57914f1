// A chain of real encoded blocks for the public chain view, served from FakeNode: a reward in every
// block, and from height 2 on a plain spend, a witness spend and one with extension records (block
// 1 also holds a two-input spend of which one input is a null reference). Blocks are 480 s apart.
#pragma once

#include <cstdint>

#include "product/support/chain_capture.h"
#include "wire/tx.h"

namespace kwo::product::testing {

inline constexpr uint32_t kGylTestGenesisTime = 1'700'000'000;

// The block of height h on top of prev (nullptr for the first).
wire::BlockV1 GylTestBlock(int64_t h, const wire::BlockV1* prev);

// Blocks 0..tip as a node gives them, and a fee estimate; no records or wallets.
SharedChain GylTestChain(int64_t tip);

}  // namespace kwo::product::testing

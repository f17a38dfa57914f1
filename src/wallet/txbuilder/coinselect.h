// First half of a build: which owned outputs are spent, their reservation in the wallet store,
// the change or padding output, and the decoys and ring of each input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "wallet/store/store.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::wallet::txbuilder {

using store::OwnedOutput;

// Fee plus every output currently in the build state; ErrAmountOverflow past 64 bits.
Result<uint64_t> sessionNeed(const TxSession& s);

// Chooses the inputs, appends them to s.Inputs and freezes each in the store. Outputs frozen
// before a failure stay frozen; the caller's bookkeeping releases them.
Status selectCoins(TxBuilder& b, TxSession& s, const SendRequest& req);

// Appends one output to the change address when the inputs exceed the need, or when the build
// has fewer than two outputs (a zero-amount padding output), so every transfer has at least two.
Status addChangeOutput(TxBuilder& b, TxSession& s, const SendRequest& req);

// Fills Decoys (63 per input, the input itself excluded) and Ring of every input.
Status fetchRings(TxBuilder& b, TxSession& s);

// The outputs a v3 spend can use, order kept. A raw commitment of one packed polynomial
// (911 bytes) is accepted beside the 1819-byte form.
std::vector<OwnedOutput> filterXolunV3Spendable(std::span<const OwnedOutput> outs);
bool xolunV3ProofSpendable(const OwnedOutput& o);

// Lower is better: 0 for an exact single input; a change below 2,000,000,000 units counts as
// worse than a change of exactly that; each extra input costs 100,000,000; a short total scores
// the largest value.
uint64_t selectionWasteScore(uint64_t sum, uint64_t need, size_t inputs);

// Uniform in [0, n) from rnd (the OS CSPRNG when empty); "empty random index range" for n <= 0.
Result<int> cryptoRandIndex(int n, const decoy::RandFunc& rnd = {});

// Strict v3 policy: one output covering need, drawn uniformly among the 8 best by waste score.
std::vector<OwnedOutput> pickSingleSpendableOutput(std::span<const OwnedOutput> outs, uint64_t need,
                                                   const decoy::RandFunc& rnd = {});
// Non-strict policy: best single output, then scored combinations, best pair, bounded
// combinations, and finally the largest outputs in turn (which may stay short).
std::vector<OwnedOutput> pickSpendableOutputs(std::span<const OwnedOutput> outs, uint64_t need);

// Both searches take the list ordered by Amount descending (ties by lower GIDX) and consider its
// first min(limit, size) entries; results are in that order. Scored: lowest waste score over all
// counts. Bounded: the smallest count with any covering combination, lowest total within it.
std::vector<OwnedOutput> findScoredBestCombination(std::span<const OwnedOutput> desc, uint64_t need, int minCount,
                                                   int maxCount, int limit);
std::vector<OwnedOutput> findBoundedBestCombination(std::span<const OwnedOutput> desc, uint64_t need, int minCount,
                                                    int maxCount, int limit);

// Tie-break between two combinations: at the first position where they differ, the larger
// Amount wins, else the lower GIDX; a proper prefix wins over the longer list.
bool lexicographicallyBetter(std::span<const OwnedOutput> a, std::span<const OwnedOutput> b);

}  // namespace kwo::wallet::txbuilder

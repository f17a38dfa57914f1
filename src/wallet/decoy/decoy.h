// Decoys: the chain outputs that hide a spend's real output inside its ring. This package holds
// the decoy record, the selector interface the transfer builder draws from, the CSPRNG helpers
// every selector uses, the age filter that keeps decoys plausible, and a selector over a fixed pool.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wallet::decoy {

// A chain output that may stand in a ring.
struct DecoyRef {
  uint64_t GIDX = 0;  // global output index
  Hash32 TxID{};      // transaction that created it
  uint64_t Height = 0;  // height of the block holding that transaction

  friend bool operator==(const DecoyRef&, const DecoyRef&) = default;
};

inline const ErrorId ErrInsufficientDecoys{"insufficient decoys"};
inline const ErrorId ErrEmptyRandomRange{"empty random range"};
inline const ErrorId ErrRandomOutOfRange{"random source returned a value out of range"};

// A source of uniform integers in [0, n). Production code leaves it empty, which means
// CryptoRandUint64; tests hand in a scripted source to drive each branch.
using RandFunc = std::function<Result<uint64_t>(uint64_t n)>;

// Uniform in [0, n) from the OS CSPRNG (rejection sampling, no modulo bias);
// "empty random range" when n is 0.
Result<uint64_t> CryptoRandUint64(uint64_t n);

// Draws from rnd (CryptoRandUint64 when empty) and refuses an answer outside [0, n), so a faulty
// source can never index past a list.
Result<uint64_t> DrawBelow(const RandFunc& rnd, uint64_t n);

// Fisher-Yates from the last position down. A random failure stops at once (the list is then
// partly permuted and must be discarded).
Status CryptoShuffleUint64(std::vector<uint64_t>& list, const RandFunc& rnd = {});
Status cryptoShuffleRefs(std::vector<DecoyRef>& list, const RandFunc& rnd = {});

// Whether an output at height may serve as a decoy against the chain tip: 20% of draws accept
// any age, 70% accept only recent outputs (age at most two fifths of the tip plus 128 blocks),
// 10% accept only old ones (age at least a quarter of the tip, once that reaches 128 blocks).
// A tip of 0 or a height above the tip is accepted without drawing.
Result<bool> AcceptsHeightByAgeMixture(uint64_t height, uint64_t tipHeight, const RandFunc& rnd = {});

// Source of decoys for the transfer builder. A successful call returns exactly count references
// with pairwise different GIDX, none of them excluded, in random order; a selector that cannot
// supply that many fails (ErrInsufficientDecoys for the built-in ones).
class Selector {
 public:
  virtual ~Selector() = default;
  virtual Result<std::vector<DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) = 0;
};

// Selector over a pool fixed at construction; safe for concurrent calls when rnd is.
class StaticSelector final : public Selector {
 public:
  explicit StaticSelector(std::vector<DecoyRef> pool, RandFunc rnd = {})
      : Pool(std::move(pool)), rnd_(std::move(rnd)) {}

  Result<std::vector<DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) override;

  const std::vector<DecoyRef> Pool;

 private:
  RandFunc rnd_;
};

}  // namespace kwo::wallet::decoy

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "hash/hash.h"
#include "pow/nonce_scan.h"

namespace kwo::pow {
namespace {

// Every scan path this CPU can run; each test runs on all of them in turn.
std::vector<ScanPath> Paths() {
  std::vector<ScanPath> out;
  for (ScanPath p : {ScanPath::Portable, ScanPath::ShaNi, ScanPath::Avx512}) {
    if (ScanPathAvailable(p)) out.push_back(p);
  }
  return out;
}

class PathGuard {
 public:
  explicit PathGuard(ScanPath p) : saved_(ActiveScanPath()) { EXPECT_TRUE(SetScanPath(p)); }
  ~PathGuard() { SetScanPath(saved_); }

 private:
  ScanPath saved_;
};

HeaderV1 SampleHeader(uint8_t tag) {
  HeaderV1 h;
  h.Version = 1;
  for (int i = 0; i < 32; ++i) {
    h.PrevHash[i] = uint8_t(i * 7 + tag);
    h.MerkleRoot[i] = uint8_t(0xa0 + i * 3 + tag);
  }
  h.Time = 1736640000u + tag;
  h.Bits = 0x1e0fffff;
  return h;
}

// The first hit found by hashing each nonce with the plain header hash.
std::optional<uint32_t> PlainFirst(HeaderV1 h, const Target& t, uint32_t first, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    h.Nonce = uint32_t(first + i);
    if (hash::CmpHashLEToTarget(h.HashLE(), t)) return h.Nonce;
  }
  return std::nullopt;
}

Target MinusOne(Target t) {
  t.Sub(Target(1));
  return t;
}

Target FromU256(const hash::U256& v) {
  Target t;
  for (size_t i = 0; i < hash::U256::kWords; ++i) t.SetWord(i, v.Word(i));
  return t;
}

// About one nonce in sixteen meets 0x0fff..ff: walking from hit to hit classifies every nonce of
// the range, at both interleaved positions and across several 16-lane groups.
TEST(NonceScan, EveryHitMatchesThePlainHashOverThousandsOfNonces) {
  const Target loose = MinusOne(Target(1) << 252);
  for (ScanPath path : Paths()) {
    PathGuard g(path);
    for (uint8_t tag : {1, 2}) {
      const HeaderV1 h = SampleHeader(tag);
      const NonceScanner scanner(h, loose);
      const uint32_t start = 1000u * tag;
      const uint32_t end = start + 4096;
      uint32_t at = start;
      int hits = 0;
      while (at < end) {
        const auto want = PlainFirst(h, loose, at, end - at);
        const auto got = scanner.FindFirst(at, end - at);
        ASSERT_EQ(got, want) << ScanPathName(path) << " from " << at;
        if (!got) break;
        ++hits;
        at = *got + 1;
      }
      EXPECT_GT(hits, 100) << ScanPathName(path);
    }
  }
}

TEST(NonceScan, RangeWrapsPastTheLastNonce) {
  const Target loose = MinusOne(Target(1) << 252);
  const HeaderV1 h = SampleHeader(3);
  const NonceScanner scanner(h, loose);
  for (ScanPath path : Paths()) {
    PathGuard g(path);
    uint32_t at = 0xffffff00u;
    uint64_t left = 512;  // runs to 0x000000ff
    bool wrappedHit = false;
    while (left > 0) {
      const auto want = PlainFirst(h, loose, at, left);
      const auto got = scanner.FindFirst(at, left);
      ASSERT_EQ(got, want) << ScanPathName(path) << " from " << at;
      if (!got) break;
      wrappedHit |= *got < 0x100u;
      left -= uint64_t(uint32_t(*got - at)) + 1;
      at = *got + 1;
    }
    EXPECT_TRUE(wrappedHit) << ScanPathName(path);
  }
}

// A target equal to a hash admits that hash; one less refuses it. Ranges of one and two nonces
// put the nonce in each interleaved position and check that nonces past the range are not reported.
TEST(NonceScan, TargetBoundaryAndRangeEnds) {
  HeaderV1 h = SampleHeader(4);
  for (ScanPath path : Paths()) {
    PathGuard g(path);
    for (uint32_t n : {0u, 1u, 77u, 0xffffffffu}) {
      h.Nonce = n;
      const Target exact = FromU256(hash::HashLEToBig(h.HashLE()));
      const NonceScanner at(h, exact);
      const NonceScanner below(h, MinusOne(exact));
      EXPECT_EQ(at.FindFirst(n, 1), n) << ScanPathName(path) << " " << n;
      EXPECT_EQ(below.FindFirst(n, 1), std::nullopt) << ScanPathName(path) << " " << n;
      EXPECT_EQ(at.FindFirst(n - 1, 2), PlainFirst(h, exact, n - 1, 2)) << ScanPathName(path) << " " << n;
      EXPECT_EQ(at.FindFirst(n + 1, 1), PlainFirst(h, exact, n + 1, 1)) << ScanPathName(path) << " " << n;
      EXPECT_EQ(at.FindFirst(n - 1, 1), PlainFirst(h, exact, n - 1, 1)) << ScanPathName(path) << " " << n;
      EXPECT_EQ(at.FindFirst(n, 0), std::nullopt);
    }
  }
}

TEST(NonceScan, ZeroAndUnboundedTargets) {
  const HeaderV1 h = SampleHeader(5);
  for (ScanPath path : Paths()) {
    PathGuard g(path);
    EXPECT_EQ(NonceScanner(h, Target()).FindFirst(9, 100), std::nullopt);
    EXPECT_EQ(NonceScanner(h, Target(1) << 256).FindFirst(9, 100), 9u);
    const Target allOnes = MinusOne(Target(1) << 256);
    EXPECT_EQ(NonceScanner(h, allOnes).FindFirst(0xffffffffu, 3), 0xffffffffu);
  }
}

// A header at the test network's difficulty: every path finds the same, real proof of work.
TEST(NonceScan, FindsTheSameProofOfWorkAsThePlainLoop) {
  HeaderV1 h = SampleHeader(6);
  h.Bits = 0x1f0fffff;  // about one hash in 4096 meets it
  const Target t = BitsToTarget(h.Bits);
  const auto want = PlainFirst(h, t, 0, 1u << 16);
  ASSERT_TRUE(want.has_value());
  for (ScanPath path : Paths()) {
    PathGuard g(path);
    const auto got = NonceScanner(h, t).FindFirst(0, 1u << 16);
    ASSERT_EQ(got, want) << ScanPathName(path);
    h.Nonce = *got;
    EXPECT_TRUE(ValidateHeaderPoWLimit(h, 0x2000ffff).has_value());
  }
}

}  // namespace
}  // namespace kwo::pow

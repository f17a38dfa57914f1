/*
 * Checks the release profile's identity and the size gate that artifacts and raw transactions
 * share. Both gates accept the same inclusive range and differ only in the field named in their
 * error text.
 */
#include "kwosolvane/kwosolvane.h"

#include <gtest/gtest.h>

namespace kwo::kwosolvane {
namespace {

TEST(Profile, IdentityAndCopy) {
  ReleaseProfile p = R1Profile();
  EXPECT_EQ(p.ChainID, "kwo-r1-solvane-halvern-mainnet");
  EXPECT_EQ(p.P2PPort, 33444);
  p.ChainID = "changed";  // a copy: the static record stays
  EXPECT_EQ(Profile.ChainID, "kwo-r1-solvane-halvern-mainnet");
  EXPECT_TRUE(IsR1ChainID("kwo-r1-solvane-halvern-mainnet"));
  // The chain id is compared exactly; a trailing space is not trimmed away.
  EXPECT_FALSE(IsR1ChainID("kwo-r1-solvane-halvern-mainnet "));
  EXPECT_FALSE(IsR1ChainID(""));
}

TEST(Profile, ByteGateBoundaries) {
  // The limits are 40 * 1024 = 40960 and 100 * 1024 = 102400, both accepted. The last row is 2^32
  // + 50000: cut to 32 bits it would read as 50000 and pass, so the check must use the full 64-bit
  // value.
  struct Case {
    int64_t n;
    bool ok;
  } cases[] = {{40959, false}, {40960, true}, {70000, true}, {102400, true}, {102401, false},
               {0, false},     {-1, false},   {int64_t(1) << 32 | 50000, false}};
  for (const auto& c : cases) {
    const auto art = EnforceArtifactBytes(c.n);
    const auto raw = EnforceRawTxBytes(c.n);
    EXPECT_EQ(art.has_value(), c.ok) << c.n;
    EXPECT_EQ(raw.has_value(), c.ok) << c.n;
  }
  // The whole text is compared, so changing a word, a number or the marker breaks this test.
  EXPECT_EQ(EnforceArtifactBytes(40959).error().message(),
            "kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=40959 min=40960 max=102400 "
            "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1");
  EXPECT_EQ(EnforceArtifactBytes(102401).error().message(),
            "kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=102401 min=40960 max=102400 "
            "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1");
  EXPECT_EQ(EnforceRawTxBytes(40959).error().message(),
            "kwo r1 raw_tx_bytes outside 40KB-100KB fail-closed gate: got=40959 min=40960 max=102400 "
            "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1");
  EXPECT_EQ(EnforceRawTxBytes(102401).error().message(),
            "kwo r1 raw_tx_bytes outside 40KB-100KB fail-closed gate: got=102401 min=40960 max=102400 "
            "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1");
}

}  // namespace
}  // namespace kwo::kwosolvane

// The submit's local pieces on their own: the size breakdown of a transaction's hex (the real
// transfer of the shared chain and every way the text can fail), the short recipient and the
// classification of node refusals.
#include <gtest/gtest.h>

#include "rig.h"

namespace kwo::product::testing {
namespace {

using store::PublicValue;

// Runs the breakdown through the public JSON conversion first, so the tests below check the
// members a client would see rather than the raw map.
json::Value Shown(const PublicValue::Map& m) { return service::publicForJSON(PublicValue::Of(m)); }

TEST(SizeBreakdown, TextFailuresAreNamed) {
  struct Case {
    std::string hex;
    std::string error;
    // Hex digits left once the surrounding blanks and the 0x prefix are gone: " 0x " leaves 0 and
    // "0x0000" leaves 4.
    int64_t chars;
  };
  const std::vector<Case> cases = {
      {"", "raw_tx_hex_empty_or_odd_length", 0},
      {" 0x ", "raw_tx_hex_empty_or_odd_length", 0},
      {"abc", "raw_tx_hex_empty_or_odd_length", 3},
      {"zz", "raw_tx_hex_decode_failed", 2},
      {"0x0000", "raw_tx_parse_failed: ", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto m = web::r1c21CArtifactSizeBreakdown(c.hex);
    const json::Value j = Shown(m);
    // Compared only as far as the expected text reaches, because the parse failure goes on after
    // its colon with the parser's own message.
    EXPECT_EQ(j.value("error", "").substr(0, c.error.size()), c.error);
    // The fallback of -1 matches no case, so a missing member fails even where 0 is expected.
    EXPECT_EQ(j.value("raw_tx_hex_chars_internal", -1), c.chars);
    // The byte count is half the digits rounded down, even when nothing could be decoded: "abc"
    // gives 1 and "zz" gives 1.
    EXPECT_EQ(j.value("raw_tx_bytes", -1), c.chars / 2);
    EXPECT_EQ(j.value("profile_available", true), false);
    EXPECT_FALSE(j.contains("marker"));
  }
}

TEST(SizeBreakdown, RealTransferProfile) {
  auto t = BuildTransferAToB(CaptureSharedChain());
  ASSERT_TRUE(t) << t.error().message();
  // The blanks, the prefix and the line end must not count: the sizes below are those of the bare
  // hex, two digits to a byte.
  const auto m = web::r1c21CArtifactSizeBreakdown("  0x" + t->rawHex + "\n");
  const json::Value j = Shown(m);
  ASSERT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j.value("raw_tx_bytes", 0), int64_t(t->rawHex.size() / 2));
  EXPECT_EQ(j.value("parsed_bytes", 0), int64_t(t->rawHex.size() / 2));
  EXPECT_EQ(j.value("input_count", 0), int64_t(t->tx.Vin.size()));
  EXPECT_EQ(j.value("output_count", 0), int64_t(t->tx.Vout.size()));
  // The typed zero makes the JSON library return 64 bits; a plain 0 would read the member as an
  // int.
  EXPECT_EQ(j.value("fee", uint64_t(0)), t->fee);
  // Weight is expected to equal the full serialized size, with no part of the transaction
  // discounted.
  EXPECT_EQ(j.value("weight", uint64_t(0)), t->tx.SerializeFull().size());
  // Version members and markers never reach a client.
  for (const char* k : {"tx_version", "wire_tx_version", "marker", "profile_marker"}) EXPECT_FALSE(j.contains(k)) << k;
  EXPECT_EQ(j.value("diagnosis", ""), "kwoR1-solvane-halvern-xolun");
  // Both outcomes are accepted, but a missing profile must be named. The section checks below run
  // only when there is a profile.
  if (!j.value("profile_available", false)) {
    EXPECT_EQ(j.value("profile_error", ""), "xolun_artifact_size_profile_missing_or_unparseable");
    return;
  }
  // The largest section is named once, without its unit, and the first of equal sizes wins.
  const char* sections[] = {"public_preimage_bytes", "compact_proof_bytes", "native_proof_bytes",
                            "extra_public_data_bytes", "action_commitment_bytes", "input_rings_bytes",
                            "linking_tags_bytes", "outputs_bytes", "fee_block_bytes", "header_bytes",
                            "artifact_digest_bytes", "size_profile_bytes"};
  std::string largest;
  uint64_t most = 0;
  for (const char* s : sections) {
    // A missing section reads as 0 and can't win. If all were 0, the expected name would stay
    // empty.
    const uint64_t v = j.value(s, uint64_t(0));
    // Strictly greater, so the earlier of two equal sections stays; the order of the array above
    // is therefore part of the expectation.
    if (v > most) {
      most = v;
      // Drops the six characters of "_bytes", so "header_bytes" becomes "header".
      largest = std::string(s).substr(0, std::string(s).size() - 6);
    }
  }
  EXPECT_EQ(j.value("largest_component", ""), largest);
  EXPECT_EQ(j.value("largest_component_bytes", uint64_t(0)), most);
  EXPECT_GT(j.value("artifact_bytes", uint64_t(0)), most);
}

// Blanks are trimmed before the length is measured: 28 characters with a blank on each side come
// back whole. The 36-character text keeps its first 14 and last 10 characters around a single
// ellipsis.
TEST(ShortAddress, CutAfterTwentyEightBytes) {
  const std::string a28(28, 'a');
  const std::string a29 = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  kwo1short\t", "kwo1short"},
      {" " + a28 + " ", a28},
      {a29, "0123456789abcd\u2026qrstuvwxyz"},
  };
  for (const Case& c : cases) EXPECT_EQ(web::shortAddressR1C21C(c.in), c.out) << c.in;
}

// The second text matches both the conflict words and the weight words, and the conflict must win.
// The last three cases share one status, so only the root cause tells a weight refusal from a
// timeout or payload error.
TEST(NodeRefusals, ConflictBeforeWeightAndLetterCase) {
  struct Case {
    std::string text;
    std::string status, rootCause;
  } cases[] = {
      {"KEY_IMAGE_CHAIN_CONFLICT", "key_image_conflict_fail_fast", "selected_output_already_spent_key_image_conflict"},
      {"linking tag seen; tx too large", "key_image_conflict_fail_fast",
       "selected_output_already_spent_key_image_conflict"},
      {"weight: 5", "node_broadcast_rejected", "node_mempool_xolun_v3_rawtx_weight_cap_too_low_or_tx_exceeds_4mb"},
      // The weight words are matched in their own letter case.
      {"TX TOO LARGE", "node_broadcast_rejected", "node_rpc_rawtx_submit_timeout_or_payload_error"},
      {"context deadline exceeded", "node_broadcast_rejected", "node_rpc_rawtx_submit_timeout_or_payload_error"},
  };
  for (const Case& c : cases) {
    const auto k = web::classifyClientSubmitNodeError(c.text);
    EXPECT_EQ(k.status, c.status) << c.text;
    EXPECT_EQ(k.rootCause, c.rootCause) << c.text;
  }
}

}  // namespace
}  // namespace kwo::product::testing

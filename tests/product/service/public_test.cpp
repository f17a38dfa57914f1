// The sanitiser of answers and event payloads: states, raw hex, release keys and values, by the
// kind of value handed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product/service/public.h"
#include "product/store/stored_json.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;

// Fixes the exact public form of records and JSON values by comparing encoded output with literal
// strings, so key order and wording count as behaviour. Inputs come either from store records or
// from JSON text, and publicForJSON picks its rules by the kind of value it gets. Event payloads
// pass through two stages, redaction of the raw hex and then the rules for map keys and values,
// and the redaction is also tested alone. The last cases call the key and text predicates
// directly, which helps to tell a wrong predicate from a wrong traversal.
PublicValue decoded(const std::string& text) { return PublicValue::FromJSON(json::Value::parse(text)); }

// Fills a record with two probes besides the state: raw hex that must not reach the output, and a
// nested note of "=1". The same text under a note key in a decoded map is replaced, so its
// survival shows that the record's inner JSON is left alone.
store::Transfer transferIn(const std::string& state) {
  store::Transfer t;
  t.ID = "tr_1";
  t.State = state;
  t.RawTxHex = "deadbeef";
  t.MinerInclusionDiagnostics = json::Value{{"note", "=1"}};  // not visited: inside a transfer record
  return t;
}

// Expected output is compared as text with keys in byte order, so the three release keys are split
// into two fragments. Keys such as "ok" and "raw_tx_hex_bytes" sort after "kwo_current_release"
// but before "single_current_release_marker", and have to be placed between kRelease and kMarker.
const std::string kRelease = "\"current_release\":\"kwoR1-solvane-halvern-xolun\","
                             "\"kwo_current_release\":\"kwoR1-solvane-halvern-xolun\"";
const std::string kMarker =
    "\"single_current_release_marker\":\"KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun\"";

// Known states match after trimming and lower-casing, so "Rejected " becomes "failed". An unknown
// state comes back with its own spaces and capitals, which means the normalised copy serves for
// the lookup and is not what gets returned. The empty state counts as "queued".
TEST(PublicTransferState, PublicWords) {
  EXPECT_EQ(publicTransferState("built"), "sending");
  EXPECT_EQ(publicTransferState("Rejected "), "failed");
  EXPECT_EQ(publicTransferState(" Lost In Space "), " Lost In Space ");
  EXPECT_EQ(publicTransferState(""), "queued");
  EXPECT_EQ(publicTransferState("CANCELLED"), "canceled");
  EXPECT_EQ(publicTransferState("mempool"), "mempool");  // not a public word: kept as received
}

// The meaning of want depends on the kind of in: the public state for a transfer, the payload text
// for an event, and the whole encoded value for anything else.
struct Case {
  const char* name;
  PublicValue in;
  std::string want;
};

TEST(PublicForJSON, EdgeCases) {
  store::Event evt;
  evt.ID = "evt_1";
  evt.Type = "transfer.pending";
  // Four hex characters stand for two bytes, which gives the counts 4 and 2 expected in the last
  // case. The payload has no status of its own, so the one in the expected text is added by the
  // redaction.
  evt.PayloadJSON = "{\"raw_tx_hex\":\"abcd\",\"txid\":\"t1\"}";
  // The three release keys appear in a decoded map where a key was dropped or a version was
  // forced, but not where only a note, label or policy text was replaced. Each map is judged by
  // itself: in the nested case both inner maps gain the keys while the outer one, holding just
  // "items", does not. A null version is neither forced nor a reason to add them.
  const std::vector<Case> cases = {
      {"built transfer", PublicValue::Of(transferIn("built")), "sending"},
      {"rejected transfer", PublicValue::Of(transferIn(" Rejected ")), "failed"},
      {"unknown state kept exactly", PublicValue::Of(transferIn(" Lost In Space ")), " Lost In Space "},
      {"marker key dropped, release keys added", decoded("{\"ok\":true,\"build_marker\":\"x\"}"),
       "{" + kRelease + ",\"ok\":true," + kMarker + "}"},
      {"keys matched trimmed and lower-cased", decoded("{\" Build_MARKER \":1,\"ok\":true,\"NOTE\":\"x=1\"}"),
       "{\"NOTE\":\"current release kwoR1-solvane-halvern-xolun; internal audit details are hidden from public "
       "obrins\"," + kRelease + ",\"ok\":true," + kMarker + "}"},
      {"=1 under note and label", decoded("{\"note\":\"flag=1\",\"label\":\"flag=1\"}"),
       "{\"label\":\"kwoR1-solvane-halvern-xolun\",\"note\":\"current release kwoR1-solvane-halvern-xolun; "
       "internal audit details are hidden from public obrins\"}"},
      {"version forced", decoded("{\"version\":\"0.9.1\"}"),
       "{" + kRelease + "," + kMarker + ",\"version\":\"kwoR1-solvane-halvern-xolun\"}"},
      {"security-policy keys kept unchanged", decoded("{\"mnemonic_marker\":\"r1c=1\",\"vault_version\":\"kwo_r1\"}"),
       "{\"mnemonic_marker\":\"r1c=1\",\"vault_version\":\"kwo_r1\"}"},
      {"links and challenge texts kept",
       decoded("{\"canonical\":\"kwo_r1 =1\",\"otpauth_url\":\"otpauth://x?r1c=1\",\"windows_protocol_url\":\"kwo:=1\"}"),
       "{\"canonical\":\"kwo_r1 =1\",\"otpauth_url\":\"otpauth://x?r1c=1\",\"windows_protocol_url\":\"kwo:=1\"}"},
      {"install command and release signature kept, other policy texts not",
       decoded("{\"frontend_cache_policy\":\"use ?v=r1c2u\",\"one_line_windows_install_command\":\"x?r1c2u=1\","
               "\"release_signature_b64\":\"aR1C=\",\"release_statement\":\"sha256=1\\n\"}"),
       "{\"frontend_cache_policy\":\"kwoR1-solvane-halvern-xolun\",\"one_line_windows_install_command\":\"x?r1c2u=1\","
       "\"release_signature_b64\":\"aR1C=\",\"release_statement\":\"sha256=1\\n\"}"},
      {"proof profile and submit path", decoded("{\"proof_profile\":\"a\",\"raw_tx_submit_path\":\"b\"}"),
       "{\"proof_profile\":\"current_release_privacy_transfer\",\"raw_tx_submit_path\":\"current_release_raw_tx_b64_"
       "only\"}"},
      {"nested maps in lists in maps", decoded("{\"items\":[{\"x_marker\":1,\"status\":\"a r1\"},[{\"r1old\":2}]]}"),
       "{\"items\":[{" + kRelease + "," + kMarker +
           ",\"status\":\"current release kwoR1-solvane-halvern-xolun; internal audit details are hidden from "
           "public obrins\"},[{" + kRelease + "," + kMarker + "}]]}"},
      {"null version is absent", decoded("{\"version\":null,\"n\":1}"), "{\"n\":1,\"version\":null}"},
      {"other record untouched", PublicValue::Record(json::Value::parse("{\"version\":\"old\",\"x_marker\":\"=1\"}")),
       "{\"version\":\"old\",\"x_marker\":\"=1\"}"},
      {"scalar untouched", PublicValue::Scalar("kwo_r1"), "\"kwo_r1\""},
      {"absent", PublicValue::Absent(), "null"},
      {"event payload redacted then sanitised", PublicValue::Of(evt),
       "{\"broadcast_privacy_model\":\"raw transaction is one-shot relay input only; merchant ledger/events keep "
           "txid/status and redact raw_tx_hex\",\"confirmation_latency_hint\":\"accepted_to_mempool_is_immediate; "
           "confirmed_waits_for_next_mined_block_and_runtime_refresh\"," + kRelease + ",\"raw_tx_hex_bytes\":2,"
           "\"raw_tx_hex_hex_chars\":4,\"raw_tx_hex_redacted\":true," + kMarker +
           ",\"status\":\"broadcast_accepted_pending_confirmation\",\"target_spacing_seconds\":480,\"txid\":\"t1\"}"},
  };
  for (const Case& c : cases) {
    const json::Value out = publicForJSON(c.in);
    std::string got;
    // Only the state is compared with want here, because the full record has many more fields. The
    // two extra checks cover the probes set by transferIn.
    if (c.in.kind == PublicValue::Kind::Transfer) {
      got = out.at("state").get<std::string>();
      EXPECT_FALSE(out.contains("raw_tx_hex")) << c.name;
      EXPECT_EQ(out.at("miner_inclusion_diagnostics").at("note"), "=1") << c.name;
    } else if (c.in.kind == PublicValue::Kind::Event) {
      // The payload stays a JSON string inside the event object, so it is read back as text and
      // compared without decoding.
      got = out.at("payload_json").get<std::string>();
      EXPECT_EQ(out.at("id"), "evt_1");
    } else {
      got = json::Marshal(out);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Lists apply the rule of their element kind one by one and keep the order. An empty list of
// records must encode as "[]" and not as null, so that clients can iterate over it.
TEST(PublicForJSON, ListsOfRecordsAndValues) {
  const json::Value transfers =
      publicForJSON(PublicValue::Of(std::vector<store::Transfer>{transferIn("built"), transferIn("chain")}));
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].at("state"), "sending");
  EXPECT_EQ(transfers[1].at("state"), "chain");
  store::Event e;
  e.PayloadJSON = "{\"a\":\"b\"}";
  const json::Value events = publicForJSON(PublicValue::Of(std::vector<store::Event>{e, e}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("payload_json"), "{\"a\":\"b\"}");
  EXPECT_EQ(json::Marshal(publicForJSON(PublicValue::Of(std::vector<store::Transfer>{}))), "[]");
  // A list holding a map: the map rule applies inside.
  const json::Value mixed =
      publicForJSON(PublicValue::Of(PublicValue::List{PublicValue::Scalar(1), decoded("{\"r1x\":1}")}));
  EXPECT_EQ(json::Marshal(mixed), "[1,{" + kRelease + "," + kMarker + "}]");
}

// Only a non-empty string under raw_tx_hex leaves the summary keys behind; an empty string,
// number, null or object is removed without trace. Text that is not JSON comes back unchanged even
// though it contains the key's name.
TEST(RedactRawTxHex, PayloadRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"raw_tx_hex\":\"\",\"a\":1}", "{\"a\":1}"},
      {"{\"raw_tx_hex\":7,\"a\":1}", "{\"a\":1}"},
      {"{\"raw_tx_hex\":null}", "{}"},
      {"[{\"raw_tx_hex\":{\"x\":1}},2]", "[{},2]"},
      {"not json raw_tx_hex", "not json raw_tx_hex"},
      {"{\"b\":1, \"a\":2}", "{\"b\":1, \"a\":2}"},  // no raw_tx_hex: untouched, not even re-encoded
      {"  ", "  "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactEventPayloadRawTxHex(in), want) << in;

  // The status "mine" sent with the hex is overwritten, not kept. Six hex characters give a byte
  // count of 3.
  const std::string out = redactEventPayloadRawTxHex("{\"status\":\"mine\",\"raw_tx_hex\":\"abcdef\"}");
  const json::Value v = json::Value::parse(out);
  EXPECT_EQ(v.at("raw_tx_hex_hex_chars"), 6);
  EXPECT_EQ(v.at("raw_tx_hex_bytes"), 3);
  EXPECT_EQ(v.at("status"), "broadcast_accepted_pending_confirmation");
  EXPECT_FALSE(v.contains("raw_tx_hex"));
}

// Payloads nested beyond the decoder's limit stay exactly as stored and never reach a recursion.
TEST(RedactRawTxHex, DeepPayloadsStayAsStored) {
  // The object inside the brackets is a level of its own, so the text is depth + 1 levels deep.
  auto nestedHex = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "[";
    s += "{\"raw_tx_hex\":\"abcd\"}";
    for (size_t i = 0; i < depth; ++i) s += "]";
    return s;
  };
  // With kMaxJSONDepth - 1 brackets the total is exactly the limit and the hex is still removed.
  // The loop below starts one level higher, where the payload must come back as it was.
  const std::string shallow = nestedHex(store::kMaxJSONDepth - 1);
  // The closing quote belongs to the search text; without it the summary keys such as
  // "raw_tx_hex_bytes" would match too.
  EXPECT_EQ(redactEventPayloadRawTxHex(shallow).find("\"raw_tx_hex\""), std::string::npos);
  for (size_t depth : {size_t(store::kMaxJSONDepth), size_t(200000)}) {
    const std::string deep = nestedHex(depth);
    EXPECT_EQ(redactEventPayloadRawTxHex(deep), deep);
    store::Event e;
    // The ending resembles "release R1", which the archived-text predicate accepts, so equality
    // also shows that publicEvent does not replace an undecodable payload as if it were a plain
    // text value.
    e.PayloadJSON = deep + " r1";
    EXPECT_EQ(publicEvent(e).PayloadJSON, e.PayloadJSON);
  }
}

// The current release name contains "R1" yet must not count as archived, with or without spaces or
// its marker prefix. Position matters for a bare "R1": it matches at the end of a text but not at
// the start. Dropping a key and rewriting its value are separate decisions: "version" is not
// dropped although its value gets forced, and the spendability marker is dropped although its
// value passes unchanged.
TEST(PublicPredicates, Rules) {
  EXPECT_FALSE(publicLooksArchivedVersionTextR1C22R1CE(" kwoR1-solvane-halvern-xolun "));
  EXPECT_FALSE(publicLooksArchivedVersionTextR1C22R1CE("KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun"));
  EXPECT_TRUE(publicLooksArchivedVersionTextR1C22R1CE("KWO_R1 build"));
  EXPECT_TRUE(publicLooksArchivedVersionTextR1C22R1CE("release R1"));
  EXPECT_FALSE(publicLooksArchivedVersionTextR1C22R1CE("R1 first"));
  EXPECT_TRUE(publicDropArchivedObrinKeyR1C22R1CE(" R1_Old "));
  EXPECT_TRUE(publicDropArchivedObrinKeyR1C22R1CE("archived_at"));
  EXPECT_FALSE(publicDropArchivedObrinKeyR1C22R1CE(" Version "));
  EXPECT_FALSE(publicDropArchivedObrinKeyR1C22R1CE("companion_redownload_marker"));
  EXPECT_TRUE(publicDropArchivedObrinKeyR1C22R1CE("companion_spendability_marker"));
  EXPECT_TRUE(publicCompanionArtifactObrinKeyR1CN("Companion_Spendability_Marker"));
  EXPECT_TRUE(publicSecurityPolicyKeyR1C22R1CG("user_TOTP_enabled"));
  EXPECT_EQ(publicSanitizeSingleReleaseValueR1C22R1CE("companion_spendability_marker", "x=1"), "x=1");
  // Under this key any number stays as it is while even a harmless text such as "ok" becomes the
  // release name, so the type of the value decides as well as the key.
  EXPECT_EQ(publicSanitizeSingleReleaseValueR1C22R1CE("admin_release_check", 5), 5);
  EXPECT_EQ(publicSanitizeSingleReleaseValueR1C22R1CE("admin_release_check", "ok"), "kwoR1-solvane-halvern-xolun");
}

}  // namespace
}  // namespace kwo::product::service

/*
 * Checks how companion answers are cleaned of old release texts, and how an error answer is
 * written. JSON text is parsed into a free value, passed through the filter and marshalled again,
 * so the expectations cover member order as well as content. Values declared as records take the
 * same path but must come out untouched. The key and text predicates are then checked directly,
 * apart from the filter, so a wrong rule shows up by key.
 */
#include "companion/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace kwo::companion {
namespace {

// Most expectations are put together from this constant, but some inputs and results spell the
// release text out and do not follow a change to it.
const std::string kID(kReleaseID);
// The five members that stamping adds, already in sorted key order and without braces, so a case
// can wrap them or splice other members in between.
const std::string kStamp = std::string(R"("canonical_companion_version":")") + kID + R"(","current_release":")" +
                           kID + R"(","kwo_current_release":")" + kID + R"(","single_current_release_marker":")" +
                           std::string(kReleaseMarker) + R"(","version":")" + kID + R"(")";

// Makes a value the filter may look into, unlike AnswerValue::Record, whose content it must leave
// alone.
AnswerValue Free(const char* jsonText) { return AnswerValue::FromJSON(json::Value::parse(jsonText)); }

std::string Filtered(const AnswerValue& v) { return json::Marshal(answerJSON(clientSanitizeSingleReleaseJSONR1C22R1CE(v))); }

TEST(AnswerFilter, FreeValues) {
  struct Case {
    const char* name;
    const char* in;
    std::string want;
  };
  // Expected members must be in key order. In the dropped-marker case "ok" sorts after
  // "kwo_current_release" and before "single_current_release_marker", so kStamp is cut at the
  // latter and "ok" goes into the gap.
  const Case cases[] = {
      {"release text in a plain member is rewritten, nothing stamped",
       R"({"ok":true,"note":"KWO_R1C19I_CHAIN_RECORDS_QUERY=1"})", R"({"note":")" + kID + R"(","ok":true})"},
      {"a dropped marker stamps the release", R"({"ok":true,"marker":"KWO_R1C19I_CHAIN_RECORDS_QUERY=1"})",
       "{" + kStamp.substr(0, kStamp.find(R"("single)")) + R"("ok":true,)" + kStamp.substr(kStamp.find(R"("single)")) +
           "}"},
      {"only the nested object that dropped is stamped", R"({"inner":{"x_marker":"a"},"k":1})",
       R"({"inner":{)" + kStamp + R"(},"k":1})"},
      {"a parent with version is stamped on its own", R"({"version":"old","inner":{}})",
       R"({"canonical_companion_version":")" + kID + R"(","current_release":")" + kID + R"(","inner":{},)" +
           R"("kwo_current_release":")" + kID + R"(","single_current_release_marker":")" + std::string(kReleaseMarker) +
           R"(","version":")" + kID + R"("})"},
      {"a vault marker stays with its value rewritten",
       R"({"r1c19i_new_wallet_multi_vault_marker":"KWO_R1C19I_NEW_WALLET_MULTI_VAULT=1"})",
       R"({"r1c19i_new_wallet_multi_vault_marker":")" + kID + R"("})"},
      {"error texts and diagnostics keep their value",
       R"({"error":"KWO_X=1","raw_error":"r1c","build_diagnostic_note":"A=1"})",
       R"({"build_diagnostic_note":"A=1","error":"KWO_X=1","raw_error":"r1c"})"},
      {"last_ with marker is dropped before the value-kept test", R"({"last_build_marker":"A=1"})", "{" + kStamp + "}"},
      {"a version look-alike survives without stamping", R"({" Version ":"r1c9","VERSION":"1.0"})",
       R"({" Version ":")" + kID + R"(","VERSION":"1.0"})"},
      {"a null version stamps nothing", R"({"version":null})", R"({"version":null})"},
      {"artifact members pass unchanged", R"({"companion_artifact_marker":"A=1","companion_pending_miner_marker":"B=1"})",
       R"({"companion_artifact_marker":"A=1","companion_pending_miner_marker":"B=1"})"},
      {"free lists are filtered element by element", R"({"items":["A=1",{"m_marker":1},"plain"]})",
       R"({"items":[")" + kID + R"(",{)" + kStamp + R"(},"plain"]})"},
      {"the release texts themselves stay", R"([" kwoR1-solvane-halvern-xolun ","KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun",1,true])",
       R"([" kwoR1-solvane-halvern-xolun ","KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun",1,true])"},
      {"a top-level text", R"("Kwo_R1 build")", "\"" + kID + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Filtered(Free(c.in)), c.want) << c.name;
}

// The same content in a free value would change: "A=1" in a free list becomes the release id, and
// a free object loses a member such as "x_marker" and gets stamped.
TEST(AnswerFilter, DeclaredValuesAreNotLookedInto) {
  AnswerValue::Map m;
  m["names"] = AnswerValue::Record(json::Value::parse(R"(["A=1","r1c"])"));
  m["record"] = AnswerValue::Record(json::Value::parse(R"({"z_marker":"A=1","version":"old"})"));
  const AnswerValue in = AnswerValue::Of(m);
  EXPECT_EQ(Filtered(in), R"({"names":["A=1","r1c"],"record":{"z_marker":"A=1","version":"old"}})");
  // The filter builds a new value; the input is as it was.
  EXPECT_EQ(json::Marshal(answerJSON(in)), R"({"names":["A=1","r1c"],"record":{"z_marker":"A=1","version":"old"}})");
}

TEST(AnswerFilter, KeyAndTextTests) {
  struct Case {
    const char* key;
    bool artifact, security, drop, valueKept;
  };
  // The predicates overlap: "last_seen_marker" is both dropped and value-kept, so the order in
  // which a caller asks them decides the result. "uris" beside "uri" guards against a prefix
  // match, and "single_current_release_marker" must not count as dropped because stamping writes
  // that very key.
  const Case cases[] = {
      {"companion_redownload_recommended", true, false, false, false},
      {"companion_spendability_marker", true, false, true, false},
      {"single_current_release_marker", false, false, false, false},
      {"r1c19i_new_wallet_multi_vault_marker", false, true, false, false},
      {"two_factor_marker", false, true, false, false},
      {"archived_outputs", false, false, true, false},
      {"wallet_version", false, false, true, false},
      {"r1_anything", false, false, true, false},
      {"last_seen_marker", false, false, true, true},
      {"last_seen", false, false, false, true},
      {"http_status_code", false, false, false, true},
      {"uri", false, false, false, true},
      {"uris", false, false, false, false},
      {"balance", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientCompanionArtifactObrinKeyR1CN(c.key), c.artifact) << c.key;
    EXPECT_EQ(clientSecurityPolicyKeyR1C22R1CG(c.key), c.security) << c.key;
    EXPECT_EQ(clientDropArchivedObrinKeyR1C22R1CE(c.key), c.drop) << c.key;
    EXPECT_EQ(clientDiagnosticObrinKeyR1C22R1CJ(c.key), c.valueKept) << c.key;
  }

  // Whitespace around a release text is ignored and the archived prefix matches in either case, as
  // "r1C7" shows. "x=1" counts as archived while "x=2" does not.
  const std::pair<const char*, bool> texts[] = {
      {"kwoR1-solvane-halvern-xolun", false}, {"  KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun\t", false},
      {"kwoR1-solvane-halvern-xolun-2", false}, {"KWO_R1_OLD", true}, {"r1C7", true}, {"x=1", true},
      {"x=2", false}, {"", false}};
  for (const auto& [text, archived] : texts) EXPECT_EQ(clientLooksArchivedVersionTextR1C22R1CE(text), archived) << text;
}

TEST(AnswerWriter, ErrorBodyAndFormat) {
  const http::Response r = writeClientErr(400, "bad <input> & KWO_X=1");
  EXPECT_EQ(r.status, 400);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Content-Type");
  EXPECT_EQ(r.headers[0].second, "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"bad \\u003cinput\\u003e \\u0026 KWO_X=1\"}\n");
}

}  // namespace
}  // namespace kwo::companion

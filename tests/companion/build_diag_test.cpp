// Reading a build child's leftovers: the crash test and summary, the error classes, the tests on a
// candidate's answer object, the short hash and the success answer's hex cleaning.
#include <gtest/gtest.h>

#include <string>

#include "companion/build_child.h"
#include "companion/build_diag.h"
#include "companion/candidate_isolation.h"

namespace kwo::companion {
namespace {

using kwo::json::Value;

// One known fragment anywhere in the text is enough. The table fixes harmless words that match by
// accident too, so tightening a fragment will fail here.
TEST(NativeCrash, HardCrashTable) {
  struct Case {
    std::string stderrText;
    bool crash;
  } cases[] = {
      {"", false},
      {" \n\t\r\n", false},
      {"fatal error: SIGSEGV\n", true},
      {"Unhandled Exception 0xc00000fd", true},
      {"received SIGSEGV", true},
      {"access violation at 0x0", true},
      {"panic: runtime error", true},
      {"frame " + std::string(kBuildThreadFrame), true},
      {"frame " + std::string(kFatalHandlerFrame), true},
      {"error description follows", true},  // "description" holds "rip"
      {"thorax", true},                      // "rax" inside a word counts too
      {"FATAL ERROR", false},                // case-sensitive
      {"proof took 3s", false},
  };
  for (const Case& c : cases) EXPECT_EQ(clientIsHardNativeCrash(c.stderrText), c.crash) << c.stderrText;
}

// Matching lines are trimmed and joined with " | ", at most six of them. "xrip no" is left out, so
// the register name counts only at the start of a trimmed line. Text with no line to pick falls
// back to its beginning: 300 "x" give 240.
TEST(NativeCrash, SummaryTable) {
  std::string seven;
  // The lines are numbered so that the result shows which one is lost: the first six stay and the
  // seventh goes.
  for (int i = 1; i <= 7; ++i) seven += "fatal error: line" + std::to_string(i) + "\n";
  const std::string longPlain = std::string(300, 'x') + "  \n";
  struct Case {
    std::string stderrText;
    std::string summary;
  } cases[] = {
      {"fatal error: SIGSEGV\n", "fatal error: SIGSEGV"},
      {"noise\r\n  fatal error: SIGBUS  \r\nrip 0x00000000000000ff\r\n  rax=1\nxrip no\n",
       "fatal error: SIGBUS | rip 0x00000000000000ff | rax=1"},
      {"error description follows\n", "error description follows"},
      {seven,
       "fatal error: line1 | fatal error: line2 | fatal error: line3 | fatal error: line4 | fatal error: line5 | "
       "fatal error: line6"},
      {longPlain, std::string(240, 'x')},
      {"x frame " + std::string(kFatalHandlerFrame) + "\n", "x frame " + std::string(kFatalHandlerFrame)},
  };
  for (const Case& c : cases) EXPECT_EQ(clientSummarizeNativeCrash(c.stderrText), c.summary) << c.stderrText;
  // Picked lines longer than 480 bytes together keep their last 480.
  const std::string big = "fatal error: " + std::string(600, 'y') + "\n";
  // The line has 13 + 600 = 613 bytes, so keeping the last 480 cuts away the "fatal error: "
  // prefix and leaves only "y".
  EXPECT_EQ(clientSummarizeNativeCrash(big), std::string(480, 'y'));
}

// Several rows contain the same phrase, so the narrower class has to be tested first: the rc=-4
// domain text also says "verify_transfer_tx failed". "Crash" with a capital stays a plain build
// error because matching respects case.
TEST(BuildErrorClass, Table) {
  struct Case {
    const char* error;  // nullptr: no error
    const char* cls;
  } cases[] = {
      {nullptr, "none"},
      {"xolun verify_transfer_tx failed: rc=-4 domain", "xolun_verify_transfer_tx_rc_minus_4_domain"},
      {"verify_transfer_tx failed: rc=-2", "xolun_verify_transfer_tx_failed"},
      {"duplicate xolun ring member at 3", "duplicate_xolun_ring_member"},
      {"candidate timed out", "candidate_timeout"},
      {"prover crash", "native_crash"},
      {"status 0xc00000fd", "native_crash"},
      {"Crash", "candidate_build_error"},
      {"insufficient ring", "candidate_build_error"},
  };
  for (const Case& c : cases) {
    const std::string text = c.error ? c.error : "";
    // No error is passed as a null pointer, not as an empty text; the empty string made for that
    // row serves only the failure message.
    EXPECT_EQ(clientTransferErrorClass(c.error ? &text : nullptr), c.cls) << text;
  }
}

// Members of an unexpected kind are ignored and do not throw: "timed_out":"yes" and "error":7 both
// count as absent. A bare "verify_transfer_tx" is no reject without "failed" after it.
TEST(CandidateAnswer, TestsOnTheObject) {
  EXPECT_TRUE(clientCandidateTimedOut(Value::parse(R"({"timed_out":true})")));
  EXPECT_TRUE(clientCandidateTimedOut(Value::parse(R"({"error":"build timed out after 0s"})")));
  EXPECT_FALSE(clientCandidateTimedOut(Value::parse(R"({"timed_out":"yes","error":7})")));
  EXPECT_FALSE(clientCandidateTimedOut(Value::parse("[1]")));
  EXPECT_TRUE(clientCandidateVerifierReject(Value::parse(R"({"error_class":"xolun_verify_transfer_tx_failed"})")));
  EXPECT_TRUE(clientCandidateVerifierReject(Value::parse(R"({"error":"verify_transfer_tx failed: rc=-1"})")));
  EXPECT_FALSE(clientCandidateVerifierReject(Value::parse(R"({"error":"verify_transfer_tx"})")));
  // Keys come in byte order, so "B" precedes "a", and a member whose value is null is still
  // listed.
  EXPECT_EQ(clientMapKeysCSV(Value::parse(R"({"b":1,"B":2,"a":null})")), "B,a,b");
  EXPECT_EQ(clientMapKeysCSV(Value::parse("{}")), "");
  EXPECT_EQ(clientMapKeysCSV(Value::parse("null")), "");
}

// A member with an empty text or the wrong kind, such as the index given as "7", is skipped, and
// when nothing remains the wrapper goes as well. Numbers are cut to unsigned integers: 7.9 becomes
// 7 and -3 becomes 0.
TEST(CandidateAnswer, SummaryTable) {
  struct Case {
    const char* answer;
    const char* summary;
  } cases[] = {
      {"{}", ""},
      {R"({"error_class":"","selected_gidx":"7","selected_in_decoy_pool":1})", ""},
      {R"({"error_class":"x","selected_gidx":7.9,"ring_unique_commitments":-3,"ring_duplicate_commitments":2})",
       "verifier_diag{error_class=x selected_gidx=7 ring_unique_commitments=0 ring_duplicate_commitments=2}"},
      {R"({"selected_wire_commitment_hash":"w","selected_wire_raw_commitment_hash":"","selected_in_decoy_pool":false})",
       "verifier_diag{selected_in_decoy_pool=false selected_wire_commitment_hash=w}"},
      {R"({"r1o_public_input_hash_marker":"m2","r1o_native_transcript_marker":"m1","selected_derived_equals_wire_raw":true,
          "selected_raw_equals_wire_raw":false,"selected_store_commitment_hash":"s","selected_wire_raw_commitment_hash":"r",
          "selected_wire_commitment_hash":"w","selected_raw_commitment_hash":"h"})",
       "verifier_diag{selected_raw_commitment_hash=h selected_wire_raw_commitment_hash=r "
       "selected_store_commitment_hash=s selected_raw_equals_wire_raw=false selected_derived_equals_wire_raw=true "
       "r1o_native_transcript_marker=m1 r1o_public_input_hash_marker=m2}"},
  };
  // The order is the function's own and not the input's, as the reversed r1o members show. The
  // plain wire hash stands in only when the raw one is empty: with both "r" and "w" given, just
  // "r" is printed.
  for (const Case& c : cases) EXPECT_EQ(clientCandidateDiagSummary(Value::parse(c.answer)), c.summary) << c.answer;
}

TEST(DiagHash, FirstTwelveBytesOfSHA256) {
  // Empty input gives empty text, not the digest of zero bytes, so a missing value cannot pass for
  // a hashed one.
  EXPECT_EQ(clientDiagHashHex({}), "");
  const std::string abc = "abc";
  EXPECT_EQ(clientDiagHashHex(ByteSpan(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de");
}

TEST(SuccessAnswer, HexCleanedAndBothForms) {
  clientTransferRequest req;
  struct Case {
    // All whitespace goes, but only one leading "0x": "\n0x0x12" keeps its second prefix.
    std::string raw, clean;
  } cases[] = {
      {"  0x ab cd\r\n ef 01\n", "abcdef01"},
      {"abc", "abc"},
      {"\n0x0x12", "0x12"},
  };
  for (const Case& c : cases) {
    const Value v = clientBuildTransferSuccessResponseR1C20G(c.raw, "t", "w", 5, 9, req, false);
    EXPECT_EQ(v["raw_tx_hex"], c.clean);
    EXPECT_EQ(v["raw_tx_hex_chars"], c.clean.size());
    // Integer division: the three characters of "abc" count as 1 byte.
    EXPECT_EQ(v["raw_tx_bytes"], c.clean.size() / 2);
  }
  // The last argument selects the form. False gives the one-shot answer; true gives the
  // candidate's, whose hex is marked as meant for the parent process only.
  const Value one = clientBuildTransferSuccessResponseR1C20G("ab", "t", "w", 5, 9, req, false);
  EXPECT_EQ(one["build_transfer_subprocess"], true);
  EXPECT_FALSE(one.contains("raw_tx_hex_parent_ipc_only"));
  EXPECT_EQ(one["tx_version"], 20);
  const Value cand = clientBuildTransferSuccessResponseR1C20G("ab", "t", "w", 5, 9, req, true);
  EXPECT_FALSE(cand.contains("build_transfer_subprocess"));
  EXPECT_EQ(cand["build_transfer_candidate_subprocess"], true);
  EXPECT_EQ(cand["raw_tx_hex_parent_ipc_only"], true);
}

// The mnemonic and the selected index stay out of the digest, so candidates that differ only in
// their selection share one value. Its 24 characters are hexadecimal text for 12 bytes.
TEST(PublicInputHash, CoversTheTransferMembersNotTheSelection) {
  clientTransferRequest a;
  a.amount = 5;
  a.to_address = "to";
  const std::string h = clientQuoteBuildPublicInputHashR1C19L(a);
  EXPECT_EQ(h.size(), 24u);
  clientTransferRequest b = a;
  b.selected_gidx = 3;
  b.mnemonic = "other words";
  EXPECT_EQ(clientQuoteBuildPublicInputHashR1C19L(b), h);
  // Text members end in a zero byte, so moving bytes between two members changes the digest.
  clientTransferRequest c = a;
  c.to_address = "t";
  c.from_address = "o";
  EXPECT_NE(clientQuoteBuildPublicInputHashR1C19L(c), h);
  clientTransferRequest d = a;
  // One output with nothing filled in is enough to change the digest.
  d.outputs.resize(1);
  EXPECT_NE(clientQuoteBuildPublicInputHashR1C19L(d), h);
  // The diagnostics get a single request, so the quote and build digests are both that request's
  // and must agree.
  const Value doc = clientTransferCandidateDiagnostics(Error("x"), a);
  EXPECT_EQ(doc["quote_public_input_hash"], h);
  EXPECT_EQ(doc["build_public_input_hash"], h);
  EXPECT_EQ(doc["quote_build_public_input_hash_match"], true);
  EXPECT_EQ(doc["error_class"], "candidate_build_error");
  // An index that was not set is left out of the document instead of appearing as null or 0.
  EXPECT_FALSE(doc.contains("selected_gidx"));
  EXPECT_FALSE(doc.contains("decrypted_outputs"));
}

}  // namespace
}  // namespace kwo::companion

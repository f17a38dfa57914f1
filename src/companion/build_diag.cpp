/*
 * Turns what a build child left behind into verdicts and short texts: standard error is searched
 * for crash markers and cut down to a few lines, and an answer object is probed for a time-out, a
 * verifier reject and diagnostic members. The functions work from their arguments alone and share
 * no state, so no order of calls is needed. The member lookups give null for a missing name, a
 * wrong type or a value that is no object, so a malformed answer reads as false or empty. The
 * classes made here are also read here: the verifier test looks for its text in error_class as
 * well as in the raw error.
 */
#include "companion/build_diag.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/hex.h"
#include "base/strings.h"
#include "hash/hash.h"

namespace kwo::companion {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The result is a view into s and lives no longer than s does.
std::string_view lastBytes(std::string_view s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// The pointer leads into obj, so it is good only while obj lives unchanged.
const json::Value* member(const json::Value& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* textMember(const json::Value& obj, const char* name) {
  const json::Value* v = member(obj, name);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool clientIsHardNativeCrash(std::string_view stderrText) {
  if (TrimSpace(stderrText).empty()) return false;
  for (std::string_view marker : {std::string_view("fatal error"), std::string_view("Exception"),
                                  std::string_view("SIGSEGV"), std::string_view("access violation"),
                                  std::string_view("panic:"), kBuildThreadFrame, kFatalHandlerFrame,
                                  std::string_view("rip"), std::string_view("rax")}) {
    if (contains(stderrText, marker)) return true;
  }
  return false;
}

std::string clientSummarizeNativeCrash(std::string_view stderrText) {
  std::vector<std::string_view> picked;
  size_t pos = 0;
  // pos may equal the size for one last pass: after a final line feed that pass sees an empty
  // piece, skips it and moves pos past the size. For "a\n" pos goes 0, 2, 3.
  while (pos <= stderrText.size() && picked.size() < 6) {
    size_t end = stderrText.find('\n', pos);
    if (end == std::string_view::npos) end = stderrText.size();
    std::string_view line = stderrText.substr(pos, end - pos);
    // A "\r\n" pair counts as one line end; TrimSpace takes the carriage return with it.
    line = TrimSpace(line);
    pos = end + 1;
    if (line.empty()) continue;
    // Here rip and rax count only at the start of a line, while the crash test takes them
    // anywhere. Text whose only marker is SIGSEGV picks no line and gets the tail below.
    if (contains(line, "fatal error") || contains(line, "Exception") || contains(line, "panic:") ||
        contains(line, kFatalHandlerFrame) || contains(line, kBuildThreadFrame) || line.starts_with("rip") ||
        line.starts_with("rax"))
      picked.push_back(line);
  }
  if (!picked.empty()) {
    std::string joined;
    for (size_t i = 0; i < picked.size(); ++i) {
      if (i > 0) joined += " | ";
      joined += picked[i];
    }
    // When the joined lines are longer than 480 bytes, the earliest ones are lost.
    return std::string(lastBytes(joined, 480));
  }
  // Trimmed before the cut so that trailing blank lines do not use up the 240 bytes, and again
  // after it because the cut may start in white space.
  return std::string(TrimSpace(lastBytes(TrimSpace(stderrText), 240)));
}

std::string clientTransferErrorClass(const std::string* errorText) {
  if (errorText == nullptr) return "none";
  const std::string& e = *errorText;
  // The narrower text must be tested first: an rc=-4 failure also contains the general text below
  // and would get the general class.
  if (contains(e, "verify_transfer_tx failed: rc=-4")) return "xolun_verify_transfer_tx_rc_minus_4_domain";
  if (contains(e, "verify_transfer_tx failed")) return "xolun_verify_transfer_tx_failed";
  if (contains(e, "duplicate xolun ring member")) return "duplicate_xolun_ring_member";
  if (contains(e, "timed out")) return "candidate_timeout";
  if (contains(e, "crash") || contains(e, "0xc00000fd")) return "native_crash";
  return "candidate_build_error";
}

bool clientCandidateTimedOut(const json::Value& answer) {
  const json::Value* t = member(answer, "timed_out");
  // A flag of another type, such as the text "true", is ignored, and the error text decides.
  if (t != nullptr && t->is_boolean() && t->get<bool>()) return true;
  const std::string* e = textMember(answer, "error");
  return e != nullptr && contains(*e, "timed out");
}

bool clientCandidateVerifierReject(const json::Value& answer) {
  const std::string* c = textMember(answer, "error_class");
  // Both verifier classes of clientTransferErrorClass contain this text, so one test covers them
  // even when the answer has no error member.
  if (c != nullptr && contains(*c, "verify_transfer_tx")) return true;
  const std::string* e = textMember(answer, "error");
  return e != nullptr && contains(*e, "verify_transfer_tx failed");
}

std::string clientMapKeysCSV(const json::Value& answer) {
  if (!answer.is_object()) return "";
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Sorted so that the list does not depend on the order in which the object keeps its members.
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ",";
    out += keys[i];
  }
  return out;
}

uint64_t clientAnswerUnsigned(const json::Value& v) {
  // Tested first because is_number_integer also holds for unsigned numbers, and a value of 2^63 or
  // more would turn negative as int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n < 0 ? 0 : uint64_t(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is 2^64; converting a double that large to uint64_t is undefined. Below it the
    // fraction is cut off: 7.9 gives 7.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return 0;
    return uint64_t(d);
  }
  return 0;
}

// The calls below fix the order of the summary, and a member that is missing, of the wrong type or
// an empty text leaves no trace. An answer with error_class "native_crash" and selected_gidx 7
// gives "verifier_diag{error_class=native_crash selected_gidx=7}".
std::string clientCandidateDiagSummary(const json::Value& answer) {
  std::vector<std::string> parts;
  auto text = [&](const char* name, std::string_view label) {
    const std::string* s = textMember(answer, name);
    if (s != nullptr && !s->empty()) {
      parts.push_back(std::string(label) + *s);
      return true;
    }
    return false;
  };
  auto number = [&](const char* name) {
    const json::Value* v = member(answer, name);
    if (v != nullptr && v->is_number()) parts.push_back(std::string(name) + "=" + std::to_string(clientAnswerUnsigned(*v)));
  };
  auto boolean = [&](const char* name) {
    const json::Value* v = member(answer, name);
    if (v != nullptr && v->is_boolean()) parts.push_back(std::string(name) + "=" + (v->get<bool>() ? "true" : "false"));
  };
  text("error_class", "error_class=");
  number("selected_gidx");
  number("ring_unique_commitments");
  number("ring_duplicate_commitments");
  boolean("selected_in_decoy_pool");
  text("selected_raw_commitment_hash", "selected_raw_commitment_hash=");
  // The second name is only a substitute: it is read when the first is missing, not text or empty,
  // so at most one of the two appears.
  if (!text("selected_wire_raw_commitment_hash", "selected_wire_raw_commitment_hash="))
    text("selected_wire_commitment_hash", "selected_wire_commitment_hash=");
  text("selected_store_commitment_hash", "selected_store_commitment_hash=");
  boolean("selected_raw_equals_wire_raw");
  boolean("selected_derived_equals_wire_raw");
  text("r1o_native_transcript_marker", "r1o_native_transcript_marker=");
  text("r1o_public_input_hash_marker", "r1o_public_input_hash_marker=");
  if (parts.empty()) return "";
  std::string out = "verifier_diag{";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " ";
    out += parts[i];
  }
  return out + "}";
}

std::string clientDiagHashHex(ByteSpan b) {
  // SHA-256 of nothing is a valid digest, so without this test absent data would look like a real
  // value.
  if (b.empty()) return "";
  const Hash32 h = hash::Sha256(b);
  return HexEncode(ByteSpan(h.data(), 12));
}

}  // namespace kwo::companion

// Outside bytes as what a build child left behind: the input is both the text of its standard
// error (the crash test and summary) and, when it decodes, its answer object (the diagnostics
// summary, the member list and the time-out and verifier tests). What must hold for any input: a
// text without any crash marker is no crash, the summary is bounded and well-formed, and the member
// list names exactly the object's members in order.
#include <algorithm>
#include <string>
#include <vector>

#include "companion/build_diag.h"
#include "companion/read_json.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const bool crash = companion::clientIsHardNativeCrash(text);
  const std::string summary = companion::clientSummarizeNativeCrash(text);
  FUZZ_CHECK(summary.size() <= 480);
  if (text.find("fatal error") != std::string_view::npos && crash) {
    // A "fatal error" line is always picked, so the summary holds one.
    FUZZ_CHECK(!summary.empty());
  }
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) FUZZ_CHECK(!crash);

  auto v = companion::decodeFirstJSONValue(text);
  if (!v) return 0;
  const std::string diag = companion::clientCandidateDiagSummary(*v);
  FUZZ_CHECK(diag.empty() || (diag.starts_with("verifier_diag{") && diag.ends_with("}")));
  const std::string keys = companion::clientMapKeysCSV(*v);
  if (v->is_object()) {
    std::vector<std::string> names;
    for (auto it = v->begin(); it != v->end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? "," : "") + names[i];
    FUZZ_CHECK(keys == joined);
  } else {
    FUZZ_CHECK(keys.empty());
    FUZZ_CHECK(!companion::clientCandidateTimedOut(*v));
    FUZZ_CHECK(!companion::clientCandidateVerifierReject(*v));
  }
  (void)companion::clientCandidateTimedOut(*v);
  (void)companion::clientCandidateVerifierReject(*v);
  return 0;
}

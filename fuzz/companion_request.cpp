// Outside bytes as a companion request body: read with the body reader into a record with every
// member kind, then the record's free object through the answer filter. The filter's output may
// hold no member the drop rule removes and no release-looking text outside the members whose
// values it keeps.
#include <string>
#include <vector>

#include "base/strings.h"
#include "companion/answer.h"
#include "companion/read_json.h"
#include "fuzz.h"

using namespace kwo;
using companion::AnswerValue;

namespace {

struct Probe {
  std::string text;
  int64_t signedValue = 0;
  uint32_t small = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<uint64_t> list;
  json::Value free;
  void bindJSON(companion::JSONFields& f) {
    f.Text("text", text);
    f.Int("signed", signedValue);
    f.Int("small", small);
    f.Bool("flag", flag);
    f.Float("ratio", ratio);
    f.IntList("list", list);
    f.Any("free", free);
  }
};

// Output depth is at most the decoded input's, which the reader bounds. Members the filter keeps
// with their value untouched (artifact and diagnostic names) are not looked into.
void check(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string key = ToLowerASCII(TrimSpace(it.key()));
      if (companion::clientCompanionArtifactObrinKeyR1CN(key)) continue;
      FUZZ_CHECK(!companion::clientDropArchivedObrinKeyR1C22R1CE(key));
      if (companion::clientDiagnosticObrinKeyR1C22R1CJ(key)) continue;
      check(it.value());
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v) check(e);
  } else if (v.is_string()) {
    FUZZ_CHECK(!companion::clientLooksArchivedVersionTextR1C22R1CE(v.get_ref<const std::string&>()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  Probe p;
  companion::JSONFields fields;
  p.bindJSON(fields);
  if (!companion::decodeClientJSON(body, fields)) return 0;
  const json::Value out = companion::answerJSON(
      companion::clientSanitizeSingleReleaseJSONR1C22R1CE(AnswerValue::FromJSON(p.free)));
  check(out);
  return 0;
}

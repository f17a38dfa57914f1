// The lattice library's two configuration readers, behind xolun_init and xolun_load_crs, and the
// entry points themselves (this target builds the set-up code in, so the calls stay in process).
#include "fuzz.h"
#include "internal/state.h"
#include "internal/support.h"
#include "wire/proto/proto.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

namespace {

// The status field of an answer.
uint64_t AnswerStatus(const XolunByteBuffer& out) {
  auto fields = wire::parseProtoFields(ByteSpan(out.ptr, size_t(out.len)));
  FUZZ_CHECK(fields && fields->size() == 2 && (*fields)[0].num == 1 && (*fields)[1].num == 2);
  return (*fields)[0].u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = size ? data : nullptr;
  auto fields = ReadConfig(p, size, "fuzz config");
  if (fields) {
    FUZZ_CHECK(fields->varints[3] == kParameterSet);
  } else {
    FUZZ_CHECK(fields.error().rc != XOLUN_OK && fields.error().message.starts_with("fuzz config: "));
  }

  XolunByteBuffer out{};
  const uint32_t rc = xolun_init(p, size, &out);
  FUZZ_CHECK((rc == XOLUN_OK) == bool(fields));
  FUZZ_CHECK(AnswerStatus(out) == (rc == XOLUN_OK ? XOLUN_STATUS_OK : rc));
  ReleaseBuffer(&out);
  if (rc == XOLUN_OK) {
    auto cfg = LoadedInitConfig();
    FUZZ_CHECK(cfg && cfg->parameter_set == kParameterSet);
  }

  auto crs = ReadCrsConfig(p, size);
  if (!crs) {
    FUZZ_CHECK(crs.error().rc != XOLUN_OK);
    return 0;
  }
  FUZZ_CHECK(fields);
  // Every loaded CRS stays in the process; a bounded number of loads keeps the run's memory flat.
  static int loads = 0;
  if (loads >= 4096) return 0;
  ++loads;
  out = {};
  const uint32_t lrc = xolun_load_crs(p, size, &out);
  FUZZ_CHECK(AnswerStatus(out) == (lrc == XOLUN_OK ? XOLUN_STATUS_OK : lrc));
  ReleaseBuffer(&out);
  auto known = FindCrs(crs->id);
  FUZZ_CHECK(known);
  // Refused only for an id already loaded with other seeds.
  const bool same = known->seed_a == crs->seed_a && known->seed_h == crs->seed_h;
  FUZZ_CHECK((lrc == XOLUN_OK) == same);
  return 0;
}

// The lattice library's verify request reader followed by the whole artifact verification, directly
// and through xolun_verify_transfer_tx (set up as the node sets it up), which must give the same
// answer. An artifact the verifier accepts must re-encode byte for byte.
#include "fuzz.h"
#include "internal/artifact.h"
#include "internal/codec.h"
#include "internal/verify.h"
#include "wire/proto/proto.h"
#include "xolun_lattice.h"
#include "xolunconsensus/verifier.h"

using namespace kwo;
using namespace kwo::lattice;

namespace {

// Runs one set-up entry point and gives its answer buffer back to the library that filled it. Only
// the return code is looked at. A refusal aborts, because inputs run against a half configured
// library would say nothing about verification.
void Call(uint32_t (*fn)(const uint8_t*, uint64_t, XolunByteBuffer*), const Bytes& msg) {
  XolunByteBuffer out{};
  if (fn(msg.data(), msg.size(), &out) != XOLUN_OK) std::abort();
  xolun_free_byte_buffer(out);
}

}  // namespace

// libFuzzer calls this once before the first input, so all inputs meet the same configuration, CRS
// and runtime mode.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (xolun_global_init() != XOLUN_OK) std::abort();
  Call(xolun_init, xolunconsensus::buildXolunConsensusInitConfigPB());
  Call(xolun_load_crs, xolunconsensus::buildXolunConsensusDefaultCrsConfigPB(xolunconsensus::ConsensusCRSID()));
  if (xolun_set_runtime_mode(XOLUN_RUNTIME_MODE_PQPROD) != XOLUN_OK) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto req = ReadVerifyRequest(in);
  bool valid = false;
  if (req) {
    // The direct verdict is kept in valid, which stays false for an unreadable request, and is
    // held against the C entry point's answer below.
    const Verdict v = VerifyTransferArtifact(req->artifact, req->binding);
    valid = v.valid();
    if (valid) {
      auto a = ParseTransferArtifact(req->artifact);
      FUZZ_CHECK(a && fuzz::SameBytes(WriteFields(*a, kFAll), req->artifact));
      FUZZ_CHECK(req->binding.crs_id && req->binding.context.size() == kVerifierContextBytes);
    } else {
      FUZZ_CHECK(!v.reason().empty());
    }
  } else {
    FUZZ_CHECK(req.error().rc != XOLUN_OK && !req.error().message.empty());
  }

  XolunByteBuffer out{};
  const uint32_t rc = xolun_verify_transfer_tx(size ? data : nullptr, size, &out);
  // Copied out first, because the next line releases the memory behind out.ptr and the parsing
  // comes after it.
  Bytes answer(out.ptr, out.ptr + out.len);
  xolun_free_byte_buffer(out);
  // The return code tells only whether the request could be read. A readable request with a
  // refused artifact still returns XOLUN_OK, and the refusal shows in the status field.
  FUZZ_CHECK((rc == XOLUN_OK) == bool(req));
  auto fields = wire::parseProtoFields(answer);
  FUZZ_CHECK(fields && fields->size() >= 2);
  const uint64_t status = (*fields)[0].u;
  if (!req) {
    FUZZ_CHECK(status == rc);
    return 0;
  }
  // A readable request gets three fields. An accepted artifact gives XOLUN_STATUS_OK with a third
  // field of 1, a refused one XOLUN_STATUS_REFUSED with 0.
  FUZZ_CHECK(fields->size() == 3);
  FUZZ_CHECK(status == (valid ? XOLUN_STATUS_OK : XOLUN_STATUS_REFUSED) && (*fields)[2].u == (valid ? 1u : 0u));
  return 0;
}

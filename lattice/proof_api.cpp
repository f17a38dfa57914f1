// The transfer proof entry points. Both need xolun_init and a loaded CRS; neither depends on which
// CRS was loaded last (wallets load theirs before every proof, the node its own once), so the CRS id
// an artifact names is bound data, and proof generation only requires that its CRS was loaded.
#include "internal/codec.h"
#include "internal/prover.h"
#include "internal/state.h"
#include "internal/support.h"
#include "internal/verify.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

namespace {

uint32_t AnswerRefusal(XolunByteBuffer* out, const Refusal& r) {
  return r.rc != XOLUN_OK ? Answer(out, r.rc, r.message) : AnswerStatus(out, XOLUN_STATUS_REFUSED, r.message);
}

constexpr const char kNotReady[] = "library not initialised (xolun_init and xolun_load_crs first)";

}  // namespace

extern "C" {

XOLUN_API uint32_t xolun_transfer_proof_gen(const uint8_t* request, uint64_t request_len, XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  if (!InputOk(request, request_len)) {
    return Answer(out, XOLUN_ERR_NULL_ARGUMENT, "xolun transfer proof request: bad input");
  }
  auto req = ReadTransferRequest(Input(request, request_len));
  if (!req) return AnswerRefusal(out, req.error());
  if (!ProofSystemReady())
    return Answer(out, XOLUN_ERR_NOT_INITIALIZED, std::string("xolun transfer proof: ") + kNotReady);
  if (!FindCrs(req->crs_id)) {
    return Answer(out, XOLUN_ERR_NOT_INITIALIZED, "xolun transfer proof: the request's crs id was never loaded");
  }
  auto artifact = ProveTransfer(*req);
  if (!artifact) return AnswerRefusal(out, artifact.error());
  return AnswerStatus(out, XOLUN_STATUS_OK, "ok", *artifact);
} catch (...) {
  return CodeOfCurrentException();
}

XOLUN_API uint32_t xolun_verify_transfer_tx(const uint8_t* request, uint64_t request_len, XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  if (!InputOk(request, request_len)) return Answer(out, XOLUN_ERR_NULL_ARGUMENT, "xolun verify request: bad input");
  auto req = ReadVerifyRequest(Input(request, request_len));
  if (!req) return AnswerRefusal(out, req.error());
  if (!ProofSystemReady()) return Answer(out, XOLUN_ERR_NOT_INITIALIZED, std::string("xolun verify: ") + kNotReady);
  const Verdict verdict = VerifyTransferArtifact(req->artifact, req->binding);
  const std::string message = verdict.valid() ? std::string("ok") : verdict.reason();
  Bytes msg;
  PutVarintField(msg, 1, verdict.valid() ? XOLUN_STATUS_OK : XOLUN_STATUS_REFUSED);
  PutBytesField(msg, 2, AsBytes(message));
  PutVarintField(msg, 3, verdict.valid() ? 1 : 0);
  return FillBuffer(out, msg) ? XOLUN_OK : XOLUN_ERR_OUT_OF_MEMORY;
} catch (...) {
  return CodeOfCurrentException();
}

}  // extern "C"

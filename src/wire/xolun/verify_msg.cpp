/*
 * Translates between the verifier and the library's protobuf messages: one function packs the
 * artifact with the parameters from its summary, the other unpacks the library's verdict.
 */
#include "wire/xolun/verify_msg.h"

#include "wire/domain.h"
#include "wire/proto/proto.h"
#include "wire/varint.h"
#include "wire/xolun/labels.h"

namespace kwo::wire {

Bytes BuildXolunVerifyTransferRequest(const XolunArtifactSummary& s, ByteSpan artifact, ByteSpan context) {
  Bytes out;
  out.reserve(artifact.size() + context.size() + 80);
  protoAppendVarintField(out, 1, 1);
  if (s.NetworkID != 0) protoAppendVarintField(out, 2, s.NetworkID);
  if (s.ParameterSet != 0) protoAppendVarintField(out, 3, s.ParameterSet);
  if (s.HasCRSID) protoAppendBytesField(out, 4, protoBytesValue(s.CRSID));
  protoAppendBytesField(out, 10, artifact);
  if (s.Epoch != 0) protoAppendVarintField(out, 20, s.Epoch);
  if (!context.empty()) protoAppendBytesField(out, 21, context);
  return out;
}

Result<XolunVerifyTransferResponse> ParseXolunVerifyTransferResponse(ByteSpan b) {
  auto fields = KWO_TRY(parseProtoFields(b));
  XolunVerifyTransferResponse r;
  // Fields may come in any order and unknown ones are skipped. An absent field keeps its default,
  // so a message without fields 1 and 3 reads as status 0 and not valid.
  for (const auto& f : fields) {
    switch (f.num) {
      case 1: r.Status = uint32_t(f.u); break;
      case 2: r.Message.assign(f.bytes.begin(), f.bytes.end()); break;
      case 3: r.Valid = f.u != 0; break;
      default: break;
    }
  }
  return r;
}

}  // namespace kwo::wire

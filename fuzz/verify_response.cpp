// The lattice library's answers to a verify request and to a proof request, and the artifact's own small messages that the
// library and the node exchange (size profile, fixed 32-byte values, fee block, proof header).
#include <algorithm>

#include "fuzz.h"
#include "wallet/txbuilder/proofreq.h"
#include "wire/proto/proto.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/verify_msg.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto fields = wire::parseProtoFields(in);
  auto resp = wire::ParseXolunVerifyTransferResponse(in);
  // Only a malformed message is an error.
  FUZZ_CHECK(bool(fields) == bool(resp));

  // A proof answer hands back an artifact only when that artifact reads.
  if (auto art = wallet::txbuilder::parseTransferProofGenResponse(in)) {
    FUZZ_CHECK(bool(wire::ParseXolunArtifactSummary(*art)));
  }
  (void)wallet::txbuilder::transferProofStatusDetail(in);

  if (auto p = wire::parseXolunArtifactSizeProfile(in)) {
    Bytes enc = wire::encodeXolunArtifactSizeProfile(*p);
    auto back = wire::parseXolunArtifactSizeProfile(enc);
    FUZZ_CHECK(back && *back == *p);
  }
  if (auto v = wire::parseXolunFixed32Value(in); v && *v) {
    auto back = wire::parseXolunFixed32Value(wire::protoBytesValue(**v));
    FUZZ_CHECK(back && *back == *v);
  }
  (void)wire::parseXolunFeeBlock(in);
  wire::XolunArtifactSummary s;
  if (wire::parseXolunProofHeader(in, s)) {
    // A request written for this header carries the same identifiers back.
    Bytes req = wire::BuildXolunVerifyTransferRequest(s, in, {});
    auto rf = wire::parseProtoFields(req);
    FUZZ_CHECK(rf && !rf->empty() && (*rf)[0].num == 1 && (*rf)[0].u == 1);
  }
  (void)wire::validateXolunCommitment(in);
  (void)wire::validateXolunLinkingTag(in);
  if (auto out = wire::parseXolunEncryptedOutput(in)) {
    FUZZ_CHECK(fuzz::SameBytes(out->Out.ECDHInfo, in));
    auto raw = wire::ExtractXolunOutputRawCommitmentR1P(in);
    // The stored output's raw commitment is its first field 2, the output's Commitment hashes its last;
    // both are filed by the commitment index.
    FUZZ_CHECK(raw && *raw);
    auto hashes = wire::XolunOutputCommitmentHashesR1P(out->Out);
    FUZZ_CHECK(hashes[0] == out->Out.Commitment);
    FUZZ_CHECK(std::find(hashes.begin(), hashes.end(), wire::HashXolunCommitment(**raw)) != hashes.end());
  }
  return 0;
}

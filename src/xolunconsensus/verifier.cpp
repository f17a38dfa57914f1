/*
 * Checks a proof artifact against the consensus profile by way of the lattice library.
 * VerifyArtifact tests the size, makes sure the library is set up, checks the shape of the parsed
 * summary, and then sends the artifact with a context that binds its public inputs. Setup goes
 * through one process-wide guard and feeds the library configuration built from fixed labels and
 * constants.
 */
#include "xolunconsensus/verifier.h"

#include "base/gofmt.h"
#include "base/once.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "hash/hash.h"
#include "kwosolvane/kwosolvane.h"
#include "wire/proto/proto.h"
#include "wire/xolun/verify_msg.h"
#include "xolunconsensus/labels.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::xolunconsensus {
namespace ffi = crypto::backend::xolunffi;

namespace {

// Fields 1 to 3, common to both configuration messages.
void appendProfileHead(Bytes& buf) {
  wire::protoAppendVarintField(buf, 1, 1);
  wire::protoAppendVarintField(buf, 2, 1);
  wire::protoAppendVarintField(buf, 3, kConsensusParameterSet);
}

// The first failure ends setup, so the CRS is loaded only after a successful init, and the runtime
// mode is set only once the CRS is bound.
Status runSetup() {
  KWO_TRY(ffi::GlobalInit());
  if (auto out = ffi::Init(buildXolunConsensusInitConfigPB()); !out.status) {
    return Fail(Errorf("xolun consensus init failed: %w", out.status.error()));
  }
  if (auto out = ffi::LoadCRS(buildXolunConsensusDefaultCrsConfigPB(ConsensusCRSID())); !out.status) {
    return Fail(Errorf("xolun consensus CRS bind failed: %w", out.status.error()));
  }
  return ffi::SetRuntimeMode(kRuntimeModePQProd);
}

OnceStatus& setupGuard() {
  static OnceStatus guard;
  return guard;
}

}  // namespace

Hash32 ConsensusCRSID() { return hash::Sha256(AsBytes(labels::kCRSBinding)); }
Hash32 ConsensusCRSSeedA() { return hash::Sha256(AsBytes(labels::kCRSSeedA)); }
Hash32 ConsensusCRSSeedH() { return hash::Sha256(AsBytes(labels::kCRSSeedH)); }

Bytes buildXolunConsensusInitConfigPB() {
  Bytes out;
  out.reserve(kInitConfigBytes);
  appendProfileHead(out);
  wire::protoAppendBytesField(out, 4, AsBytes(kRuntimeModeWord));
  wire::protoAppendVarintField(out, 7, kInitMaxProofBytes);
  return out;
}

// The seeds go in as plain bytes fields, while the id is wrapped in a message of its own, the form
// the verify request also uses for its CRS id.
Bytes buildXolunConsensusDefaultCrsConfigPB(const Hash32& crsID) {
  Bytes out;
  out.reserve(kCrsConfigBytes);
  appendProfileHead(out);
  wire::protoAppendBytesField(out, 4, ConsensusCRSSeedA());
  wire::protoAppendBytesField(out, 5, ConsensusCRSSeedH());
  wire::protoAppendBytesField(out, 6, wire::protoBytesValue(crsID));
  return out;
}

Status ensureXolunConsensusBackend() { return setupGuard().Get(runSetup); }

Status verifyR1OTranscriptShape(const wire::XolunArtifactSummary& s) {
  if (s.ParameterSet != kConsensusParameterSet) {
    return Fail(Errorf("R1O verifier transcript parameter_set mismatch: got=%d want=%d marker=%s", s.ParameterSet,
                       kConsensusParameterSet, kTranscriptAlignmentMarker));
  }
  if (!s.HasCRSID) {
    return Fail(Errorf("R1O verifier transcript missing CRS id marker=%s", kTranscriptAlignmentMarker));
  }
  if (s.ProofSystem != kNativeProofSystem || s.NativeProof.empty()) {
    return Fail(Errorf("R1O verifier transcript requires native proof system and native proof bytes marker=%s",
                       kTranscriptAlignmentMarker));
  }
  if (s.RingSize != kConsensusRingSize) {
    return Fail(Errorf("R1O verifier ring size mismatch: got=%d want=%d marker=%s", s.RingSize, kConsensusRingSize,
                       kTranscriptAlignmentMarker));
  }
  // The declared counts must equal the lengths of the parsed lists: two inputs need two raw rings
  // and two linking tags. An artifact whose rings were cut out must therefore be rebuilt before it
  // comes here.
  if (s.InputRingsRaw.size() != s.InputCount || s.InputCount != s.LinkingTagsRaw.size() ||
      s.OutputCount != s.OutputsRaw.size()) {
    return Fail(Errorf(
        "R1O verifier raw public-input shape mismatch: input_rings_raw=%d linking_tags_raw=%d outputs_raw=%d "
        "input_count=%d output_count=%d marker=%s",
        s.InputRingsRaw.size(), s.LinkingTagsRaw.size(), s.OutputsRaw.size(), s.InputCount, s.OutputCount,
        kTranscriptAlignmentMarker));
  }
  return Ok();
}

// Each label is closed by a zero byte, so the three take 34 + 43 + 48 + 3 = 128 bytes, and the
// public-input hash follows. A change of label, order or separator changes the context the library
// receives.
Bytes buildR1OVerifierContext(const wire::XolunArtifactSummary& s) {
  Bytes out;
  out.reserve(kVerifierContextBytes);
  Append(out, AsBytes(labels::kTransferDomain));
  out.push_back(0);
  Append(out, AsBytes(labels::kTranscriptAlignment));
  out.push_back(0);
  Append(out, AsBytes(labels::kPublicInputHash));
  out.push_back(0);
  Append(out, wire::XolunArtifactPublicInputHashR1O(s));
  return out;
}

// Precondition: s is the summary of these same artifact bytes, since the request's parameters and
// the context come from s and the proof from artifact.
Status VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact) {
  KWO_TRY(kwosolvane::EnforceArtifactBytes(int64_t(artifact.size())));
  KWO_TRY(ensureXolunConsensusBackend());
  KWO_TRY(verifyR1OTranscriptShape(s));
  const Bytes context = buildR1OVerifierContext(s);
  const Bytes request = wire::BuildXolunVerifyTransferRequest(s, artifact, context);
  // answer.status tells whether the call itself worked; the verdict is in the answer's bytes.
  auto answer = ffi::VerifyTransferTx(request);
  if (!answer.status) return Fail(answer.status.error());
  auto resp = KWO_TRY(wire::ParseXolunVerifyTransferResponse(answer.bytes));
  // Both fields must agree: status 1 with Valid false or left out is refused, and so is Valid with
  // another status.
  if (resp.Status == 1 && resp.Valid) return Ok();
  const std::string message = resp.Message.empty() ? std::string("invalid xolun artifact") : resp.Message;
  return Fail(Errorf("xolun verifier rejected artifact: status=%d valid=%v message=%q", resp.Status, resp.Valid,
                     message));
}

}  // namespace kwo::xolunconsensus

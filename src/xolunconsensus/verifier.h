// The pieces of artifact verification: the library's once-per-process set-up with its two
// configuration messages, the transcript shape the verifier expects, and the verifier context
// that binds an artifact's public-input hash. Exposed for tests and for code that must produce the
// same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/proto/proto.h"
#include "wire/xolun/artifact.h"

namespace kwo::xolunconsensus {

inline constexpr std::string_view kTranscriptAlignmentMarker = "KWO_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_R1O=1";
inline constexpr uint32_t kConsensusParameterSet = 19;
inline constexpr uint32_t kConsensusRingSize = 64;
inline constexpr uint32_t kNativeProofSystem = 1;
inline constexpr uint32_t kRuntimeModePQProd = 100;
inline constexpr std::string_view kRuntimeModeWord = "pqprod";
inline constexpr uint64_t kInitMaxProofBytes = 33554432;
inline constexpr size_t kInitConfigBytes = 19;
inline constexpr size_t kCrsConfigBytes = 110;
inline constexpr size_t kVerifierContextBytes = 160;

// {1: v}: 0x0A, the minimal varint length of v, then v. The configuration messages are written
// with the shared protobuf writer; their bytes are fixed by the tests of this module.
using wire::protoBytesValue;

// The consensus CRS id and seeds: SHA-256 of their labels.
Hash32 ConsensusCRSID();
Hash32 ConsensusCRSSeedA();
Hash32 ConsensusCRSSeedH();

// {1: 1, 2: 1, 3: 19, 4: "pqprod", 7: 33554432}: 19 bytes.
Bytes buildXolunConsensusInitConfigPB();
// {1: 1, 2: 1, 3: 19, 4: seed A, 5: seed H, 6: {1: crsID}}: 110 bytes.
Bytes buildXolunConsensusDefaultCrsConfigPB(const Hash32& crsID);

// Global init, init message, CRS message, runtime mode; run by the first caller of the process,
// whose result (success or error) every later caller gets without the library being called again.
Status ensureXolunConsensusBackend();

// What the library's verifier requires of the public statement before it is asked.
Status verifyR1OTranscriptShape(const wire::XolunArtifactSummary& s);

// transfer domain label, 0, transcript-alignment label, 0, public-input-hash label, 0, then the
// artifact's public-input hash: 160 bytes.
Bytes buildR1OVerifierContext(const wire::XolunArtifactSummary& s);

}  // namespace kwo::xolunconsensus

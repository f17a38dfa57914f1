// The release profile of this build and the two fail-closed byte-size gates derived from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::kwosolvane {

struct ReleaseProfile {
  std::string Name;
  std::string ChainID;
  std::string AddressPrefix;
  int P2PPort = 0;
  int RPCPort = 0;
  int MerchantPort = 0;
  int USTunnelPort = 0;
  int CompanionPort = 0;
  int TargetMinBytes = 0;
  int TargetMaxBytes = 0;
  int ModuleRankK = 0;
  int ModuleRankL = 0;
  int CyclotomicDegree = 0;
  int RingSize = 0;
  std::string ProofVersion;
  bool ProductionAudited = false;
};

// The one static profile. ChainID, P2PPort and the byte window are read by code; the other
// fields document the release (default ports, lattice dimensions, ring size, proof version).
inline const ReleaseProfile Profile{
    .Name = "KWO R1 Solvane Halvern Xolun",
    .ChainID = "kwo-r1-solvane-halvern-mainnet",
    .AddressPrefix = "kwo1",
    .P2PPort = 33444,
    .RPCPort = 33555,
    .MerchantPort = 8390,
    .USTunnelPort = 18390,
    .CompanionPort = 28999,
    .TargetMinBytes = 40960,
    .TargetMaxBytes = 102400,
    .ModuleRankK = 3,
    .ModuleRankL = 2,
    .CyclotomicDegree = 1024,
    .RingSize = 64,
    .ProofVersion = "kwoR1-halvern-v1",
    .ProductionAudited = false,
};

inline constexpr std::string_view kByteGateMarker = "KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1";

// A copy of the static profile.
ReleaseProfile R1Profile();

bool IsR1ChainID(std::string_view chain_id);

// Lengths are 64-bit so that a huge size can never wrap into the window.
// Both gates accept TargetMinBytes <= n <= TargetMaxBytes (inclusive at both ends).
// EnforceArtifactBytes takes the byte length of a proof artifact.
Status EnforceArtifactBytes(int64_t n);
// EnforceRawTxBytes takes the length of a privacy transaction's full encoding.
Status EnforceRawTxBytes(int64_t n);

}  // namespace kwo::kwosolvane

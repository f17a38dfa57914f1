#include "cmd/kwo/kwo_r1_profile_gate.h"

#include "base/gofmt.h"
#include "base/process.h"
#include "kwosolvane/kwosolvane.h"

namespace kwo::cmd {
namespace {

// The gate keeps its own copy of the genesis constants on purpose: a change to the parameter
// package alone cannot produce an executable that starts on a different chain.
constexpr std::string_view kGateGenesisCoinbaseTxHex =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff244b574f20523120536f"
    "6c76616e652048616c7665726e20586f6c756e2067656e65736973ffffffff0100f2052a01000000015100000000";
constexpr std::string_view kGateGenesisMerkleRootHex =
    "87603646a19179333aadd4e84a37e9d0d1a3e9a0eb83baa53583ad234864c6c0";
constexpr uint32_t kGateGenesisNonce = 212185;
constexpr std::string_view kGateGenesisHashHex = "5394e5a47f90a91a90b996764b078d3b0e042763b8a4dd555ead133c860b0000";

}  // namespace

Status CheckReleaseProfile(const params::ChainParams& p) {
  const auto& profile = kwosolvane::Profile;
  if (p.ChainID != profile.ChainID || p.DefaultPort != profile.P2PPort || p.Bech32HRP != "kwo") {
    return Fail(Errorf("KWO R1 node profile mismatch: chain=%s port=%d hrp=%s", p.ChainID, p.DefaultPort, p.Bech32HRP));
  }
  if (p.GenesisCoinbaseTxHex != kGateGenesisCoinbaseTxHex || p.GenesisMerkleRootHex != kGateGenesisMerkleRootHex ||
      p.GenesisNonce != kGateGenesisNonce || p.GenesisHashHex != kGateGenesisHashHex) {
    return Fail("KWO R1 genesis constants mismatch");
  }
  return Ok();
}

void RunReleaseProfileGate() {
  if (auto st = CheckReleaseProfile(params::Active(std::string(params::Mainnet))); !st) Abort(st.error().message());
}

}  // namespace kwo::cmd

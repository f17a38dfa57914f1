// Parameters of the one network ("mainnet"): every consensus and policy value the node needs,
// the activation heights of the privacy rules, soft-fork rows, checkpoints and the genesis
// constants. Every command builds its own record once at start-up with Active().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::params {

// A network name; the only network is "mainnet".
using Network = std::string;
inline constexpr std::string_view Mainnet = "mainnet";

// Activation heights of the privacy rules. A feature is active at height h when its height is
// 0 or more and h is at least that height; a negative height never activates.
struct Deployments {
  int64_t KWO = 0;                // Dilithium2 witness records and hybrid signature entries
  int64_t Ring = 0;               // ring records and archived privacy transactions
  int64_t XolunV3 = 0;            // privacy transactions of versions 3 and 20
  int64_t XolunNativeSunset = 0;  // archived v2 privacy transactions end here; negative: never
};

// A version-bit soft-fork row.
struct Deployment {
  std::string Name;
  uint8_t Bit = 0;
  int64_t StartHeight = 0;
  int64_t Timeout = 0;
  int64_t Period = 0;
  int64_t Threshold = 0;

  // StartHeight >= 0, 0 < Threshold <= Period, Bit <= 28.
  bool Enabled() const;
};

enum class DeploymentState : uint8_t { Defined = 0, Started = 1, LockedIn = 2, Active = 3, Failed = 4 };
// "DEFINED", "STARTED", "LOCKED_IN", "ACTIVE", "FAILED", or "UNKNOWN(%d)" for other values.
std::string String(DeploymentState s);
inline std::string ToString(DeploymentState s) { return String(s); }

// One row of a checkpoint table: HashLE is 64 hex characters of the block hash in internal order.
struct CheckpointEntry {
  int64_t Height = 0;
  std::string HashLE;
};

// A snapshot checkpoint: the block hash and the unspent-output set hash at a height.
struct CheckpointInfo {
  Hash32 BestHash{};
  Hash32 UTXOSetHash{};
};

using CheckpointMap = std::map<int64_t, Hash32>;

// The features whose activation IsFeatureActive answers for (one per activation field).
enum class Feature { KWO, Ring, XolunV3 };

struct ChainParams {
  Network Net;
  std::string ChainID;
  uint32_t Magic = 0;
  uint16_t DefaultPort = 0;
  uint32_t PowLimitBits = 0;
  uint32_t TargetSpacing = 0;
  uint32_t RetargetInterval = 0;
  uint32_t ASERTHalfLife = 0;
  uint32_t MaxFutureDrift = 0;
  int64_t MaxReorgDepth = 0;
  // Expected block hash by height; absent (not merely empty) until a map is installed.
  std::optional<CheckpointMap> Checkpoints;
  bool AssumeValid = false;
  int64_t AssumeValidHeight = 0;
  uint32_t CoinbaseMaturity = 0;
  uint32_t MaxBlockWeight = 0;
  uint32_t MaxTxWeight = 0;
  uint32_t MaxWitnessExtBytes = 0;
  uint64_t MinRelayFeeRate = 0;
  uint64_t VerifyCostToWeight = 0;
  uint64_t VerifyBudgetMax = 0;
  uint64_t VerifyBudgetRefillPerS = 0;
  bool VerifyBudgetMaxOverridden = false;
  bool VerifyBudgetRefillOverridden = false;
  uint32_t RingVerifyCostBase = 0;
  uint32_t RingVerifyCostPerMember = 0;
  uint32_t RingQuotaPct = 0;
  bool RingQuotaPctOverridden = false;
  bool RingCostBaseOverridden = false;
  bool RingCostUnitOverridden = false;
  uint32_t MaxMempoolWeight = 0;
  uint32_t MaxMempoolTxs = 0;
  uint64_t MaxMempoolBytes = 0;
  uint32_t PeerTxRateLimitPerS = 0;
  uint32_t PeerTxRateBurst = 0;
  int64_t DustThreshold = 0;
  uint32_t MinTxOutputs = 0;
  uint32_t MaxTxOutputs = 0;
  int64_t InitialSubsidy = 0;
  int64_t HalvingInterval = 0;
  std::string Bech32HRP;
  uint8_t P2PKHVersion = 0;
  std::vector<std::string> Seeds;
  std::vector<std::string> DNSSeeds;
  std::vector<std::string> RelayGateways;
  Deployments Deploy;
  std::vector<Deployment> SoftforkDeployments;
  uint32_t GenesisTime = 0;
  uint32_t GenesisBits = 0;
  uint32_t GenesisNonce = 0;
  std::string GenesisCoinbaseTxHex;
  std::string GenesisMerkleRootHex;
  std::string GenesisHashHex;

  // Moves the activation and sunset heights from the environment (see params.cpp); in clean
  // mode any override ends the process. Active() runs it while every Deploy field is 0.
  void applyNativeOpeningRelationsActivationEnv();

  bool IsFeatureActive(int64_t height, Feature f) const;
  // The same rule; consensus checks call this one.
  bool IsFeatureActiveConsensus(int64_t height, Feature f) const;
  // Whether archived version-2 privacy transactions are still allowed at height.
  bool IsXolunNativeAllowed(int64_t height) const;
  // The first soft-fork row with that name.
  std::optional<Deployment> GetDeployment(std::string_view name) const;
};

// Forms that accept a missing record (nullptr): every feature counts as active, v2 is allowed.
bool IsFeatureActive(const ChainParams* p, int64_t height, Feature f);
bool IsFeatureActiveConsensus(const ChainParams* p, int64_t height, Feature f);
bool IsXolunNativeAllowed(const ChainParams* p, int64_t height);

// A new record of the one network, whatever net says. Broken built-in constants and refused
// overrides end the process (Abort); it never returns an error.
ChainParams Active(const Network& net);

// Trimmed and lower-cased: "" or "mainnet" gives Active's record; anything else fails with
// "unsupported network %q: this build is mainnet-only" (the name as given).
Result<ChainParams> FromString(std::string_view net);

// Checks and sorts a checkpoint table; the result must hold height 0.
Result<CheckpointMap> BuildCheckpointMap(const std::vector<CheckpointEntry>& entries);

// "nil ChainParams", "nil checkpoints map", "missing genesis checkpoint (height 0)" or
// "checkpoint height must be >=0 (got %d)".
Status ValidateCheckpoints(const ChainParams* p);
inline Status ValidateCheckpoints(const ChainParams& p) { return ValidateCheckpoints(&p); }

// Removes one leading "0x", then surrounding white space, and decodes exactly 32 bytes
// (kept in text order).
Result<Hash32> decodeHashLEHex(std::string_view s);
// The same; ends the process on error.
Hash32 mustDecodeHashLEHex(std::string_view s);

// The trimmed value as a signed 64-bit decimal; nullopt when unset, empty or unparsable.
std::optional<int64_t> envInt64(const char* name);
// True for "1", "y", "on", "yes", "true" (trimmed, any case).
bool envBool(const char* name);

// Largest height in the record's checkpoint map; 0 when it is missing or empty.
int64_t LatestCheckpointHeight(const ChainParams* p);
inline int64_t LatestCheckpointHeight(const ChainParams& p) { return LatestCheckpointHeight(&p); }
// override when it is 0 or more, else LatestCheckpointHeight.
int64_t InferAssumeValidHeight(const ChainParams* p, int64_t override_height);
inline int64_t InferAssumeValidHeight(const ChainParams& p, int64_t override_height) {
  return InferAssumeValidHeight(&p, override_height);
}

// The process-wide snapshot checkpoint table (network -> height -> CheckpointInfo), for
// snapshot imports. It is empty in this release; generated checkpoint sources add rows to it from
// static initialisers, before any command runs, and afterwards it is only read.
using CheckpointTable = std::map<Network, std::map<int64_t, CheckpointInfo>, std::less<>>;
CheckpointTable& checkpoints();
// Adds the rows of every generated checkpoint source of the build (written by the build).
void addEmbeddedCheckpoints(CheckpointTable& table);
// The row of net at height, if the table holds one.
std::optional<CheckpointInfo> Checkpoint(std::string_view net, int64_t height);
// 64 hex digits to 32 bytes (internal order); ends the process on error. For generated sources.
Hash32 mustHex32(std::string_view s);

}  // namespace kwo::params

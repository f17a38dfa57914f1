/*
 * Builds the mainnet parameter set and answers questions about it: which features are active at a
 * height, which checkpoints exist, what height to assume valid. Active() fills in the constants,
 * lets environment variables move the deployment heights, then builds and validates the checkpoint
 * map, ending the process if any of this fails. The height queries only read the resulting
 * Deployments, where a negative height means the event never happens. A separate table, filled
 * once on first use, serves checkpoint look-ups by network name.
 */
#include "params/params.h"

#include <algorithm>
#include <cstdlib>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/process.h"
#include "base/strings.h"
#include "kwosolvane/kwosolvane.h"
#include "params/genesis.h"

namespace kwo::params {
namespace {

// The built-in checkpoint table: only the genesis block. Active() installs the genesis hash at
// height 0 in any case, so this row and the genesis constant can never disagree.
const std::vector<CheckpointEntry>& BuiltinCheckpoints() {
  static const std::vector<CheckpointEntry> rows{{0, std::string(kGenesisHashHex)}};
  return rows;
}

// Unset and blank variables both give an empty string, so callers treat them alike.
std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// Signed decimal with an optional sign, no other characters, within int64.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto m = CheckedMul<int64_t>(v, 10);
    if (!m) return std::nullopt;
    // Negative numbers are built by subtracting digits, because the int64 minimum has no positive
    // counterpart: "-9223372036854775808" parses, while the same digits without the sign overflow
    // on the last step and give nullopt.
    auto a = neg ? CheckedSub<int64_t>(*m, c - '0') : CheckedAdd<int64_t>(*m, c - '0');
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

// Activation 0 covers the chain from genesis, and a negative one is never reached. With activation
// 500, height 499 is inactive and 500 is active.
bool ActiveFrom(int64_t activation, int64_t height) { return activation >= 0 && height >= activation; }

int64_t FeatureHeight(const Deployments& d, Feature f) {
  switch (f) {
    case Feature::KWO:
      return d.KWO;
    case Feature::Ring:
      return d.Ring;
    case Feature::XolunV3:
      return d.XolunV3;
  }
  // Reached only by a value outside the enumerators; ActiveFrom takes -1 as never active.
  return -1;
}

constexpr const char* kEnvCleanMode = "KWO_CLEAN_LATEST_CANONICAL_ONLY_R1";
constexpr const char* kEnvOpeningActivation = "KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT";
constexpr const char* kEnvOpeningRequire = "KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION";
constexpr const char* kEnvV3Activation = "KWO_XOLUN_V3_ACTIVATION_HEIGHT";
constexpr const char* kEnvV2Sunset = "KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT";
constexpr std::string_view kCleanChainID = "kwo-v3-pq-clean-mainnet";
constexpr std::string_view kCleanMarker = "KWO_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_R1F=1";

[[noreturn]] void RefuseCleanOverride(const char* name, std::string_view value) {
  Abort(Sprintf("clean mainnet refuses activation/sunset override %s=%s marker=%s", name, value, kCleanMarker));
}

}  // namespace

bool Deployment::Enabled() const {
  return StartHeight >= 0 && Period > 0 && Threshold > 0 && Threshold <= Period && Bit <= 28;
}

std::string String(DeploymentState s) {
  switch (s) {
    case DeploymentState::Defined:
      return "DEFINED";
    case DeploymentState::Started:
      return "STARTED";
    case DeploymentState::LockedIn:
      return "LOCKED_IN";
    case DeploymentState::Active:
      return "ACTIVE";
    case DeploymentState::Failed:
      return "FAILED";
  }
  return Sprintf("UNKNOWN(%d)", static_cast<unsigned>(s));
}

void ChainParams::applyNativeOpeningRelationsActivationEnv() {
  // Either the chain id or the switch is enough to select clean mode. Every override is checked
  // before the heights are set, and the return keeps the ordinary override path below from
  // running.
  if (ChainID == kCleanChainID || envBool(kEnvCleanMode)) {
    // Clean mode: the activation heights are fixed at genesis; any attempt to move them is an
    // operator error that must stop the node rather than silently fork it.
    const auto require_zero = [](const char* name) {
      const std::string v = EnvTrimmed(name);
      // Compared as text, not as a number: unset, blank and "0" pass, while "00" or "+0" stops the
      // node.
      if (!v.empty() && v != "0") RefuseCleanOverride(name, v);
    };
    require_zero(kEnvOpeningActivation);
    // Only a value that envBool does not read as true is refused. Unset or "yes" passes; "0",
    // "false" or a misspelling aborts.
    if (const std::string v = EnvTrimmed(kEnvOpeningRequire); !v.empty() && !envBool(kEnvOpeningRequire)) {
      RefuseCleanOverride(kEnvOpeningRequire, v);
    }
    require_zero(kEnvV3Activation);
    require_zero(kEnvV2Sunset);
    Deploy.XolunV3 = 0;
    Deploy.XolunNativeSunset = 0;
    return;
  }
  // One variable sets both heights. Activation 500 with the require flag on gives XolunV3 = 500
  // and a sunset at 500; with the flag off the sunset becomes -1, meaning none. Unparsable or
  // negative values leave both untouched.
  if (auto h = envInt64(kEnvOpeningActivation); h && *h >= 0) {
    Deploy.XolunV3 = *h;
    Deploy.XolunNativeSunset = envBool(kEnvOpeningRequire) ? *h : -1;
  }
  // Applied after the combined variable, so it wins for XolunV3 but leaves the sunset chosen above
  // as it is.
  if (auto h = envInt64(kEnvV3Activation); h && *h >= 0) Deploy.XolunV3 = *h;
  // Negative values are accepted here, unlike above, so "-1" removes a sunset set by the previous
  // steps.
  if (auto v = envInt64(kEnvV2Sunset)) Deploy.XolunNativeSunset = *v;
}

bool ChainParams::IsFeatureActive(int64_t height, Feature f) const {
  return ActiveFrom(FeatureHeight(Deploy, f), height);
}

bool ChainParams::IsFeatureActiveConsensus(int64_t height, Feature f) const { return IsFeatureActive(height, f); }

bool ChainParams::IsXolunNativeAllowed(int64_t height) const {
  // The sunset height itself is already refused: with a sunset of 500, the last allowed height is
  // 499. A sunset of 0 refuses every height from genesis on.
  return Deploy.XolunNativeSunset < 0 || height < Deploy.XolunNativeSunset;
}

std::optional<Deployment> ChainParams::GetDeployment(std::string_view name) const {
  for (const auto& d : SoftforkDeployments) {
    if (d.Name == name) return d;
  }
  return std::nullopt;
}

bool IsFeatureActive(const ChainParams* p, int64_t height, Feature f) {
  // Without parameters every feature counts as active, whatever the height.
  return p == nullptr || p->IsFeatureActive(height, f);
}

bool IsFeatureActiveConsensus(const ChainParams* p, int64_t height, Feature f) {
  return p == nullptr || p->IsFeatureActiveConsensus(height, f);
}

bool IsXolunNativeAllowed(const ChainParams* p, int64_t height) {
  return p == nullptr || p->IsXolunNativeAllowed(height);
}

// The argument is ignored. Each call builds a new object and reads the environment again, so a
// variable changed between two calls can give different deployment heights.
ChainParams Active(const Network& /*net*/) {
  ChainParams p;
  p.Net = std::string(Mainnet);
  p.ChainID = "kwo-r1-solvane-halvern-mainnet";
  p.Magic = 0x51c0a9d1;
  p.DefaultPort = 33444;
  p.PowLimitBits = 0x1f00ffff;
  p.TargetSpacing = 480;
  p.RetargetInterval = 1;
  p.ASERTHalfLife = 2880;
  p.MaxFutureDrift = 3600;
  p.MaxReorgDepth = 144;
  p.AssumeValid = false;
  p.AssumeValidHeight = 0;
  p.CoinbaseMaturity = 100;
  p.MaxBlockWeight = 4'000'000;
  p.MaxTxWeight = 150'000;
  p.MaxWitnessExtBytes = 120'000;
  p.MinRelayFeeRate = 250;
  p.VerifyCostToWeight = 50;
  p.VerifyBudgetMax = 5'000'000;
  p.VerifyBudgetRefillPerS = 2'500'000;
  p.RingVerifyCostBase = 200'000;
  p.RingVerifyCostPerMember = 2500;
  p.RingQuotaPct = 20;
  p.MaxMempoolWeight = 20'000'000;
  p.MaxMempoolTxs = 512;
  p.MaxMempoolBytes = 67'108'864;
  p.PeerTxRateLimitPerS = 40;
  p.PeerTxRateBurst = 200;
  p.DustThreshold = 1000;
  p.MinTxOutputs = 1;
  p.MaxTxOutputs = 256;
  p.InitialSubsidy = 5'000'000'000;
  p.HalvingInterval = 210'000;
  p.Bech32HRP = "kwo";
  p.P2PKHVersion = 0;
  // No seed, DNS seed or relay gateway is built in: a deployment supplies them by option or
  // configuration, and a node without them never sends a look-up off the machine.
  p.Seeds = {};
  p.DNSSeeds = {};
  p.RelayGateways = {};
  p.Deploy = Deployments{};
  p.GenesisTime = kGenesisTime;
  p.GenesisBits = kGenesisBits;
  p.GenesisNonce = kGenesisNonce;
  p.GenesisCoinbaseTxHex = std::string(kGenesisCoinbaseTxHex);
  p.GenesisMerkleRootHex = std::string(kGenesisMerkleRootHex);
  p.GenesisHashHex = std::string(kGenesisHashHex);

  // Must come after ChainID and Deploy are assigned: it tests the first and edits the second, and
  // a later Deploy assignment would wipe the overrides. The id set above is not the clean one, so
  // from here clean mode depends on the environment switch.
  p.applyNativeOpeningRelationsActivationEnv();

  auto cps = BuildCheckpointMap(BuiltinCheckpoints());
  if (!cps) Abort(cps.error().message());
  (*cps)[0] = mustDecodeHashLEHex(p.GenesisHashHex);
  p.Checkpoints = std::move(*cps);
  if (auto st = ValidateCheckpoints(&p); !st) Abort(st.error().message());
  return p;
}

Result<ChainParams> FromString(std::string_view net) {
  const std::string n = ToLowerASCII(TrimSpace(net));
  if (n.empty() || n == Mainnet) return Active(std::string(Mainnet));
  return Fail(Errorf("unsupported network %q: this build is mainnet-only", net));
}

Result<CheckpointMap> BuildCheckpointMap(const std::vector<CheckpointEntry>& entries) {
  CheckpointMap out;
  // An empty table succeeds with an empty map; the genesis requirement at the end applies only to
  // tables that have rows.
  if (entries.empty()) return out;
  // Sorting a copy leaves the caller's rows alone and puts equal heights side by side, so
  // comparing each row with the one before finds every duplicate.
  std::vector<CheckpointEntry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Height < b.Height; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& e = sorted[i];
    if (e.Height < 0) return Fail(Errorf("checkpoint height must be >= 0 (got %d)", e.Height));
    if (i > 0 && e.Height == sorted[i - 1].Height) return Fail(Errorf("duplicate checkpoint height %d", e.Height));
    // A "0x" prefix is not accepted here, as it would make the text 66 characters long.
    if (e.HashLE.size() != 64) {
      return Fail(Errorf("checkpoint hash must be 32-byte hex (64 chars) at height %d", e.Height));
    }
    auto h = HexDecode32(e.HashLE);
    if (!h) return Fail(Errorf("invalid checkpoint hash hex at height %d: %v", e.Height, h.error()));
    out[e.Height] = *h;
  }
  if (!out.contains(0)) return Fail("checkpoint table must include genesis (height 0)");
  return out;
}

Status ValidateCheckpoints(const ChainParams* p) {
  if (p == nullptr) return Fail("nil ChainParams");
  if (!p->Checkpoints) return Fail("nil checkpoints map");
  if (!p->Checkpoints->contains(0)) return Fail("missing genesis checkpoint (height 0)");
  for (const auto& [h, _] : *p->Checkpoints) {
    if (h < 0) return Fail(Errorf("checkpoint height must be >=0 (got %d)", h));
  }
  return Ok();
}

// Bytes keep the order of the text, with no reversal: a string starting "5394" gives h[0] = 0x53
// and h[1] = 0x94. One leading "0x" is optional.
Result<Hash32> decodeHashLEHex(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  s = TrimSpace(s);
  Bytes b = KWO_TRY(HexDecode(s));
  if (b.size() != 32) return Fail("hash hex must be 32 bytes");
  Hash32 h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Bad text ends the process, so this fits built-in constants rather than input that may be wrong.
Hash32 mustDecodeHashLEHex(std::string_view s) {
  auto h = decodeHashLEHex(s);
  if (!h) Abort(h.error().message());
  return *h;
}

std::optional<int64_t> envInt64(const char* name) {
  const std::string v = EnvTrimmed(name);
  if (v.empty()) return std::nullopt;
  // Malformed or out-of-range text also gives nullopt, so callers cannot tell it from an unset
  // variable.
  return ParseInt64(v);
}

bool envBool(const char* name) {
  const std::string v = ToLowerASCII(EnvTrimmed(name));
  // Anything else, including unset, reads as false; case and surrounding blanks do not matter.
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

int64_t LatestCheckpointHeight(const ChainParams* p) {
  if (p == nullptr || !p->Checkpoints || p->Checkpoints->empty()) return 0;
  // Relies on the map being ordered by height, so the last entry is the highest.
  return std::max<int64_t>(0, p->Checkpoints->rbegin()->first);
}

int64_t InferAssumeValidHeight(const ChainParams* p, int64_t override_height) {
  // Zero is a real override: with a checkpoint at 5000, an override of 0 yields 0 and -1 yields
  // 5000.
  return override_height >= 0 ? override_height : LatestCheckpointHeight(p);
}

CheckpointTable& checkpoints() {
  // Declared before the flag whose initialiser fills it. Both are function statics, so the rows
  // are added once, on the first call, even when threads race to make it.
  static CheckpointTable table;
  // The generated rows are added through a call the build writes, so the linker keeps every
  // generated source of the package even though nothing else refers to it.
  static const bool added = (addEmbeddedCheckpoints(table), true);
  (void)added;
  return table;
}

// Searches the embedded table, not the Checkpoints map of a ChainParams. An unknown network and an
// unknown height both give nullopt.
std::optional<CheckpointInfo> Checkpoint(std::string_view net, int64_t height) {
  const auto& table = checkpoints();
  auto it = table.find(net);
  if (it == table.end()) return std::nullopt;
  auto row = it->second.find(height);
  if (row == it->second.end()) return std::nullopt;
  return row->second;
}

// Unlike mustDecodeHashLEHex, it strips no "0x" or blanks before decoding.
Hash32 mustHex32(std::string_view s) {
  auto h = HexDecode32(s);
  if (!h) Abort(Sprintf("mustHex32: %v", h.error()));
  return *h;
}

}  // namespace kwo::params

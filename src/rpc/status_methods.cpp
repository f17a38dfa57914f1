// Node status, peers, random keys, the miner's view of the privacy pool and the fee quote. Missing
// parts of the node (chain, parameters, store, pools, peer node, head) read as zero values, nulls
// and empty lists, never as errors.
#include <algorithm>
#include <map>
#include <optional>

#include "base/hex.h"
#include "base/mutex.h"
#include "chain/chain.h"
#include "chain/engine_calls.h"
#include "chain/engine_lock.h"
#include "dbkeys/dbkeys.h"
#include "mempool/fee_unit.h"
#include "mempool/mempool_v21.h"
#include "mempool/transparent.h"
#include "p2p/node.h"
#include "p2p/policy.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "rpc/status.h"

namespace kwo::rpc {

namespace {

constexpr uint64_t kSoftVWeight = 8'000'000;
constexpr uint64_t kHardTxVWeight = 75'000'000;
constexpr uint64_t kMinerCostBudgetFloor = 5'000'000;
constexpr uint32_t kRawTxWeightCap = 4'000'000;
// A bound far above what the engine can find in its 2,000-block look-back, so an absurd count
// never reaches it.
constexpr int64_t kMaxRandomKeys = 4096;
constexpr int64_t kDefaultRandomKeys = 3;
const char* const kGatefixMarker = "KWO_R1C22F_MINER_MEMPOOL_V21_INCLUSION_GATEFIX=1";
const char* const kSoftWarningMarker = "KWO_R1C22F_SOFT_VWEIGHT_WARNING_ONLY=1";

const params::ChainParams* chainParams(Server& s) { return s.Chain != nullptr ? s.Chain->Params : nullptr; }

// The all-zero hash stands for a missing chain or a failed Head() call; tipHeightOf turns it into
// -1.
Hash32 headHash(Server& s) {
  if (s.Chain == nullptr) return Hash32{};
  chain::ReaderLock lock(s.Chain->engineMu);
  auto h = s.Chain->Head();
  return h ? *h : Hash32{};
}

// The tip height of a head taken once: -1 without a head or its index record.
int64_t tipHeightOf(Server& s, const Hash32& head) {
  if (s.Chain == nullptr || head == Hash32{}) return -1;
  chain::ReaderLock lock(s.Chain->engineMu);
  auto bi = s.Chain->GetBI(head);
  return bi && bi->has_value() ? (*bi)->Height : -1;
}

// Takes no lock itself; the caller holds the engine lock when there is a chain. The result is
// nullopt for a failed read, an absent key, a value not of 8 bytes and a rate of zero or less.
std::optional<int64_t> sampleAt(store::DB* db, const std::string& key) {
  auto v = db->Get(key);
  if (!v || !v->has_value() || (*v)->size() != 8) return std::nullopt;
  uint64_t u = 0;
  // Little-endian: the loop starts at the last byte, so the first ends up lowest. Bytes 10 27
  // (hex) and six zeros read as 0x2710, a rate of 10000.
  for (int i = 7; i >= 0; --i) u = (u << 8) | (**v)[size_t(i)];
  const auto rate = int64_t(u);
  if (rate <= 0) return std::nullopt;
  return rate;
}

}  // namespace

json::Value FeeQuote::ToJSON() const {
  json::Value v = json::Value::object();
  v["min_relay_per_kb"] = MinRelayPerKB;
  v["target_p75_per_kb"] = TargetP75PerKB;
  v["mempool_bytes"] = MempoolBytes;
  v["congestion_mult"] = CongestionMult;
  v["final_per_kb"] = FinalPerKB;
  return v;
}

double congestionMultiplier(uint64_t poolBytes) {
  if (poolBytes <= kCongestionLowBytes) return 1.0;
  if (poolBytes >= kCongestionHighBytes) return 5.0;
  // The divisor is the width of the ramp, high mark minus low mark, which here equals the low
  // mark; moving either mark alone would break the join with 5.0. At 150 MiB the fraction is 0.5
  // and the result 3.0.
  return 1.0 + 4.0 * double(poolBytes - kCongestionLowBytes) / double(kCongestionLowBytes);
}

// Works with parts of the node missing: no parameters give a minimum of 0, no samples a target of
// 0, no pools a multiplier of 1. Locks are taken and dropped inside, one short hold after another.
FeeQuote computeFeeQuote(Server& s, int64_t height) {
  FeeQuote q;
  // Every rate here (samples, minimum, final) is in the unit of mempool/fee_unit.h.
  if (const auto* p = chainParams(s)) q.MinRelayPerKB = mempool::MinRelayPerUnit(p->MinRelayFeeRate);

  std::vector<int64_t> samples;
  if (s.DB != nullptr && height >= 0) {
    // At most ten heights from the tip down, stopping at 0: a tip of 3 reads heights 3, 2, 1 and
    // 0. Both keys of a height feed one list, so there are at most 20 samples.
    for (int64_t h = height; h > height - kFeeSampleHeights && h >= 0; --h) {
      for (const std::string& key : {dbkeys::FeeRateHeight(h), dbkeys::RingFeeRateHeight(h)}) {
        std::optional<int64_t> r;
        if (s.Chain != nullptr) {
          chain::ReaderLock lock(s.Chain->engineMu);
          r = sampleAt(s.DB, key);
        } else {
          r = sampleAt(s.DB, key);
        }
        if (r) samples.push_back(*r);
      }
    }
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    // The rank is cut, not rounded: 20 samples give 14.25 and so index 14, 4 give index 2, and 1
    // gives index 0. The empty test above matters, since size() - 1 would wrap for an empty list.
    q.TargetP75PerKB = samples[size_t(0.75 * double(samples.size() - 1))];
  }

  uint64_t poolBytes = 0;
  if (s.MP != nullptr) {
    ReaderLock lock(s.MP->mu);
    // Weight becomes bytes at four to one, rounded up: 4001 gives 1001.
    poolBytes = uint32_t(s.MP->TotalWeight + 3) / 4;
  }
  if (s.MP21 != nullptr && s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    poolBytes += s.MP21->Stats().Bytes;
  } else if (s.MP21 != nullptr) {
    poolBytes += s.MP21->Stats().Bytes;
  }
  q.MempoolBytes = int64_t(poolBytes);
  q.CongestionMult = congestionMultiplier(poolBytes);
  // A minimum of 1000, a target of 2500 and a multiplier of 3.0 give 7500; a fraction is cut off.
  q.FinalPerKB = int64_t(double(std::max(q.MinRelayPerKB, q.TargetP75PerKB)) * q.CongestionMult);
  // The multiplier is at least 1, but a double holds every integer exactly only up to 2^53, so a
  // very large rate could come back slightly smaller; this restores the minimum.
  if (q.FinalPerKB < q.MinRelayPerKB) q.FinalPerKB = q.MinRelayPerKB;
  return q;
}

DeploymentStatusRPC deploymentRow(const chain::DeploymentResult& r) {
  return chain::NewDeploymentStatusRPC(r.State, r.Stat);
}

std::optional<std::vector<DeploymentStatusRPC>> deploymentStatusSnapshot(Server& s, const Hash32& head) {
  const auto* p = chainParams(s);
  if (p == nullptr || p->SoftforkDeployments.empty()) return std::nullopt;
  std::optional<chain::BlockIndex> tip;
  {
    // Parameters are reached through the chain, so a non-null p means s.Chain is set. The record
    // is copied out so that tip outlives this hold.
    chain::ReaderLock lock(s.Chain->engineMu);
    auto bi = s.Chain->GetBI(head);
    if (bi && bi->has_value()) tip = **bi;
  }
  if (!tip) return std::nullopt;
  std::vector<DeploymentStatusRPC> rows;
  for (const auto& d : p->SoftforkDeployments) {
    chain::ReaderLock lock(s.Chain->engineMu);
    auto r = s.Chain->GetDeploymentStateDashboard(*tip, d.Name);
    // A deployment whose state cannot be worked out is skipped, so there may be fewer rows than
    // deployments, even an empty list, which getstatus still writes as a list and not as null.
    if (r) rows.push_back(deploymentRow(*r));
  }
  return rows;
}

json::Value NodeResourceConfigRPC::ToJSON() const {
  json::Value v = json::Value::object();
  v["verify_budget_max"] = VerifyBudgetMax;
  v["verify_budget_refill_per_s"] = VerifyBudgetRefillPerS;
  v["max_source"] = MaxSource;
  v["refill_source"] = RefillSource;
  v["ring_quota_pct"] = RingQuotaPct;
  v["ring_budget_max"] = RingBudgetMax;
  v["ring_budget_refill_per_s"] = RingBudgetRefillPerS;
  v["ring_quota_source"] = RingQuotaSource;
  v["ring_cost_base"] = RingCostBase;
  v["ring_cost_unit"] = RingCostUnit;
  v["ring_cost_base_source"] = RingCostBaseSource;
  v["ring_cost_unit_source"] = RingCostUnitSource;
  return v;
}

// The budgets and the quota are the current values held by the p2p layer, while the source labels
// and the ring costs come from the chain parameters.
NodeResourceConfigRPC nodeResourceConfig(Server& s) {
  NodeResourceConfigRPC c;
  c.VerifyBudgetMax = p2p::VerifyBudgetMax.load();
  c.VerifyBudgetRefillPerS = p2p::VerifyBudgetRefillPerS.load();
  c.RingQuotaPct = p2p::RingQuotaPct.load();
  c.RingBudgetMax = p2p::RingBudgetMax.load();
  c.RingBudgetRefillPerS = p2p::RingBudgetRefillPerS.load();
  const auto* p = chainParams(s);
  const auto src = [](bool cli) { return std::string(cli ? "cli" : "default"); };
  c.MaxSource = src(p != nullptr && p->VerifyBudgetMaxOverridden);
  // Three outcomes, tested in this order: "cli" when overridden, "default" when the parameters
  // carry a non-zero refill, "derived" for a zero refill or no parameters.
  c.RefillSource = p != nullptr && p->VerifyBudgetRefillOverridden ? "cli"
                   : p != nullptr && p->VerifyBudgetRefillPerS != 0 ? "default"
                                                                     : "derived";
  c.RingQuotaSource = src(p != nullptr && p->RingQuotaPctOverridden);
  c.RingCostBase = p != nullptr ? p->RingVerifyCostBase : 0;
  c.RingCostUnit = p != nullptr ? p->RingVerifyCostPerMember : 0;
  c.RingCostBaseSource = src(p != nullptr && p->RingCostBaseOverridden);
  c.RingCostUnitSource = src(p != nullptr && p->RingCostUnitOverridden);
  return c;
}

Reply getstatus(Server& s, const Params&) {
  // One head for the height, the hash, the quote and the deployment rows.
  const Hash32 head = headHash(s);
  // Without a head this is -1, which makes computeFeeQuote skip the stored samples; the reply then
  // shows height -1 beside an all-zero "bestblockhash".
  const int64_t height = tipHeightOf(s, head);
  const FeeQuote q = computeFeeQuote(s, height);
  std::map<std::string, json::Value> m;
  m["status"] = "online";
  m["xolun_v3_native_rawtx_weight_cap_bytes"] = kRawTxWeightCap;
  m["xolun_v3_native_rawtx_weight_cap_marker"] = "KWO_XOLUN_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1";
  m["xolun_v3_native_rawtx_weight_policy_marker"] = "KWO_MEMPOOL_XOLUN_V3_RAWTX_WEIGHT_POLICY_CB=1";
  m["node_rpc_large_rawtx_json_marker"] = "KWO_NODE_RPC_LARGE_RAWTX_JSON_CA=1";
  // Release markers the merchant service and the tools read; the server's own body ceiling is
  // not reported here.
  m["node_rpc_body_limit_removed"] = true;
  m["node_rpc_body_limit_removed_marker"] = "KWO_R1C22H_NODE_RPC_BODY_LIMIT_REMOVED=1";
  m["node_rpc_body_limit_bytes"] = 0;
  m["height"] = height;
  m["bestblockhash"] = HexEncode(head);
  m["fee_per_kb"] = q.FinalPerKB;
  m["fee_quote"] = q.ToJSON();
  m["net"] = chainParams(s) != nullptr ? chainParams(s)->Net : std::string();
  if (s.P2P != nullptr) {
    json::Value peers = json::Value::array();
    for (auto& v : s.P2P->PeerVerifyBudgets()) peers.push_back(std::move(v));
    std::map<std::string, json::Value> b;
    b["max"] = p2p::VerifyBudgetMax.load();
    b["refill_per_s"] = p2p::VerifyBudgetRefillPerS.load();
    b["peers"] = std::move(peers);
    m["peer_verify_budget"] = json::SortedObject(b);
  } else {
    m["peer_verify_budget"] = nullptr;
  }
  m["node_resource_config"] = nodeResourceConfig(s).ToJSON();
  if (auto rows = deploymentStatusSnapshot(s, head)) {
    json::Value list = json::Value::array();
    for (const auto& r : *rows) list.push_back(r.ToJSON());
    m["deployments"] = std::move(list);
  } else {
    m["deployments"] = nullptr;
  }
  m["adoption"] = s.Chain != nullptr ? s.Chain->RollingStatsSnapshot().ToJSON() : json::Value(nullptr);
  m["shadow_ring_verify"] =
      s.Chain != nullptr ? s.Chain->RingVerifyTelemetrySnapshot().ToJSON() : json::Value(nullptr);
  // The map sorts the top-level keys, so the order of the assignments above does not show in the
  // reply.
  return json::SortedObject(m);
}

Reply getpeers(Server& s, const Params&) {
  json::Value out = json::Value::array();
  if (s.P2P == nullptr) return out;
  for (const auto& p : s.P2P->PeersSnapshot()) out.push_back(p.ToJSON());
  return out;
}

// [], [0], [-5] and ["x"] all give 3, the last because Int64s reads a wrong type as 0; [1000000]
// gives 4096. The cap comes before the cast, so the value fits an int.
int randomKeysCount(const Params& p) {
  const auto ints = p.Int64s();
  int64_t n = ints.empty() ? kDefaultRandomKeys : ints[0];
  if (n < 1) n = kDefaultRandomKeys;
  return int(std::min(n, kMaxRandomKeys));
}

Reply getrandomkeys(Server& s, const Params& p) {
  const int count = randomKeysCount(p);
  json::Value out = json::Value::array();
  if (s.Chain == nullptr) return out;
  // Declared outside the block so that the reply is built after the lock is released; the empty
  // list is overwritten by the call.
  Result<std::vector<std::string>> keys = std::vector<std::string>{};
  {
    chain::ReaderLock lock(s.Chain->engineMu);
    keys = s.Chain->GetRandomPublicKeys(count);
  }
  if (!keys) return std::unexpected(RpcErr{kOperationFailed, keys.error().message()});
  for (auto& k : *keys) out.push_back(std::move(k));
  return out;
}

Reply getmininginfo(Server& s, const Params&) {
  const int64_t height = tipHeightOf(s, headHash(s));
  json::Value diags = json::Value::array();
  json::Value info;
  const auto* prm = chainParams(s);
  const uint32_t maxWeight = prm != nullptr ? prm->MaxBlockWeight : 0;
  // A configured budget below the floor is raised: 2,000,000 becomes 5,000,000. Without parameters
  // both limits are 0.
  const uint64_t maxCost = prm != nullptr ? std::max(prm->VerifyBudgetMax, kMinerCostBudgetFloor) : 0;
  // The pool info and the selection share one hold of the engine lock. Without a chain the same
  // steps run with no lock, so a change to one branch belongs in the other too.
  if (s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    info = mempool::Info(s.MP21).ToJSON();
    // A trial selection: nothing is built and the pool is not touched.
    if (s.MP21 != nullptr) {
      for (const auto& d : s.MP21->SelectForBlockV21WithDiagnostics(maxWeight, maxCost).Diagnostics) {
        diags.push_back(d.ToJSON());
      }
    }
  } else {
    info = mempool::Info(s.MP21).ToJSON();
    if (s.MP21 != nullptr) {
      for (const auto& d : s.MP21->SelectForBlockV21WithDiagnostics(maxWeight, maxCost).Diagnostics) {
        diags.push_back(d.ToJSON());
      }
    }
  }
  std::map<std::string, json::Value> m;
  m["height"] = height;
  m["mempool_v21"] = std::move(info);
  // This flag and the count are taken from diags before it is moved below; a later read would see
  // a moved-from value. False means no diagnostics came back, not that the pool is empty.
  m["mempool_v21_seen"] = !diags.empty();
  m["miner_considered_count"] = diags.size();
  m["miner_inclusion_diagnostics"] = std::move(diags);
  m["skipped_by_soft_vweight"] = false;
  m["soft_vweight"] = kSoftVWeight;
  m["hard_tx_vweight"] = kHardTxVWeight;
  m["miner_cost_budget_floor"] = kMinerCostBudgetFloor;
  m["miner_cost_budget_floor_marker"] = "KWO_CURRENT_RELEASE_MINER_COST_BUDGET_FLOOR_R1CO=1";
  m["r1c22f_miner_mempool_v21_inclusion_gatefix_marker"] = kGatefixMarker;
  m["r1c22f_miner_inclusion_diagnostics_marker"] = "KWO_R1C22F_MINER_INCLUSION_DIAGNOSTICS=1";
  m["r1c22f_soft_vweight_warning_only_marker"] = kSoftWarningMarker;
  m["marker"] = "KWO_MEMPOOL_AND_MINER_DIAGNOSTICS_R1S=1";
  m["note"] =
      "read-only mining/mempool diagnostics; enable node with -mine to actually mine; R1C22F makes soft 8M vweight "
      "warning-only and hard tx vweight 75M";
  return json::SortedObject(m);
}

Reply estimatefee(Server& s, const Params&) {
  const FeeQuote q = computeFeeQuote(s, tipHeightOf(s, headHash(s)));
  std::map<std::string, json::Value> policy;
  // Without this pool the map stays empty and "ring_policy" is written with no members.
  if (s.MP21 != nullptr) {
    const mempool::PolicyV21 pol = s.MP21->Policy;
    policy["cost_to_weight"] = pol.CostToWeight;
    policy["max_tx_vweight"] = pol.MaxTxVWeight;
    policy["hard_tx_vweight"] = kHardTxVWeight;
    policy["soft_tx_vweight"] = kSoftVWeight;
    policy["max_tx_cost"] = pol.MaxTxCost;
    policy["r1c22f_miner_mempool_v21_inclusion_gatefix_marker"] = kGatefixMarker;
    policy["r1c22f_soft_vweight_warning_only_marker"] = kSoftWarningMarker;
  }
  std::map<std::string, json::Value> m;
  m["fee_per_kb"] = q.FinalPerKB;
  m["fee_quote"] = q.ToJSON();
  // The parameter as configured, whereas "min_relay_per_kb" in the quote has been through
  // MinRelayPerUnit; the two need not be equal.
  m["min_relay_feerate"] = chainParams(s) != nullptr ? chainParams(s)->MinRelayFeeRate : 0;
  m["ring_policy"] = json::SortedObject(policy);
  return json::SortedObject(m);
}

}  // namespace kwo::rpc

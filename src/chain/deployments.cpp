/*
 * Derives a deployment's state by walking the periods from its start height to the tip and
 * counting the canonical headers that set its bit. The dashboard call answers from a cache held
 * for one tip height under depMu, or else runs computeDeploymentState, which has countSignals
 * judge past periods and count the tip's own. NewDeploymentStatusRPC and ToJSON turn such
 * statistics into the status row.
 */
#include "chain/deployments.h"

#include <algorithm>

#include "base/checked.h"
#include "base/gofmt.h"
#include "chain/chain.h"

namespace kwo::chain {
namespace {

constexpr std::string_view kDepCacheKey = "_v1";

// Window bounds and counts stay 0: the whole answer for a deployment that is not evaluated, the
// starting point for one that is.
DeploymentStats ZeroWindowStats(const params::Deployment& d, DeploymentState st) {
  DeploymentStats s;
  s.Name = d.Name;
  s.Bit = d.Bit;
  s.State = st;
  s.Period = d.Period;
  s.Threshold = d.Threshold;
  return s;
}

}  // namespace

std::string DeploymentStats::GoFormat(bool plus) const {
  return RecordFormatter(plus)
      .Field("Name", Name)
      .Field("Bit", Bit)
      .Field("State", State)
      .Field("Period", Period)
      .Field("Threshold", Threshold)
      .Field("WindowStart", WindowStart)
      .Field("WindowEnd", WindowEnd)
      .Field("Count", Count)
      .Field("CountEnd", CountEnd)
      .Done();
}

Result<DeploymentResult> Chain::GetDeploymentStateDashboard(const BlockIndex& tip, std::string_view name) const {
  if (!Params) return Fail(ErrNilChain);
  const std::optional<params::Deployment> d = Params->GetDeployment(name);
  if (!d) return Fail(ErrUnknownDeployment);
  if (!d->Enabled()) return DeploymentResult{DeploymentState::Defined, ZeroWindowStats(*d, DeploymentState::Defined)};

  {
    MutexLock lk(depMu);
    auto it = depCache.find(kDepCacheKey);
    if (it != depCache.end() && it->second.TipHeight == tip.Height) {
      auto e = it->second.ByName.find(name);
      if (e != it->second.ByName.end()) return DeploymentResult{e->second.State, e->second.Stat};
    }
  }

  // Computed without depMu: it reads the store. Two callers may compute the same entry; both
  // store the same value.
  const DeploymentResult r = KWO_TRY(computeDeploymentState(tip, *d));

  MutexLock lk(depMu);
  deploymentCache& c = depCache[std::string(kDepCacheKey)];
  if (c.TipHeight != tip.Height) {
    c.ByName.clear();
    c.TipHeight = tip.Height;
  }
  c.ByName.insert_or_assign(std::string(name), deploymentCacheEntry{r.State, r.Stat});
  return r;
}

Result<DeploymentResult> Chain::computeDeploymentState(const BlockIndex& tip, const params::Deployment& d) const {
  const int64_t P = d.Period, K = d.Threshold, S = d.StartHeight, E = d.Timeout;
  // Also keeps the divisions below from dividing by zero.
  if (P <= 0) return DeploymentResult{DeploymentState::Defined, ZeroWindowStats(d, DeploymentState::Defined)};
  const int64_t c = tip.Height / P;
  const int64_t s = S / P;
  if (s > c) return DeploymentResult{DeploymentState::Defined, ZeroWindowStats(d, DeploymentState::Defined)};

  DeploymentState st = DeploymentState::Started;
  // st is the state in force during period i. With P=100, K=75, S=200, no timeout and tip 450, s=2
  // and c=4: 80 signals in 200..299 lock it in, period 3 moves it to Active, and period 4 ends the
  // walk.
  for (int64_t i = s; i <= c; ++i) {
    const int64_t periodStart = i * P;
    // Tested before the period's signals are counted, so a period that starts at or after the
    // timeout cannot lock in. A timeout of 0 or less never expires.
    if (E > 0 && periodStart >= E) {
      if (st == DeploymentState::Started) st = DeploymentState::Failed;
      break;
    }
    // The tip's period does not move the state, even once its count reaches the threshold; that
    // count goes only into the statistics.
    if (i == c) break;
    switch (st) {
      case DeploymentState::Started: {
        const int64_t n = KWO_TRY(countSignals(d.Bit, periodStart, SaturatingAdd(periodStart, P - 1)));
        if (n >= K) st = DeploymentState::LockedIn;
        break;
      }
      case DeploymentState::LockedIn: st = DeploymentState::Active; break;
      default: break;
    }
  }

  DeploymentStats stats = ZeroWindowStats(d, st);
  stats.WindowStart = c * P;
  stats.WindowEnd = SaturatingAdd(stats.WindowStart, P - 1);
  stats.CountEnd = std::min(tip.Height, stats.WindowEnd);
  stats.Count = KWO_TRY(countSignals(d.Bit, stats.WindowStart, stats.CountEnd));
  return DeploymentResult{st, stats};
}

// Both ends are inclusive. One missing canonical hash or unreadable header fails the whole count
// rather than lowering it.
Result<int64_t> Chain::countSignals(uint8_t bit, int64_t from, int64_t to) const {
  int64_t n = 0;
  for (int64_t h = from; h <= to; ++h) {
    const auto canon = KWO_TRY(CanonHash(h));
    if (!canon) return Fail(ErrMissingCanonicalHash);
    const Bytes hb = KWO_TRY(HeaderBytes(*canon));
    const pow::HeaderV1 hdr = KWO_TRY(ParseHeader80(hb));
    // Shifting a 32-bit value by 32 or more is undefined, so the range test comes first.
    if (bit < 32 && ((uint32_t(hdr.Version) >> bit) & 1u)) ++n;
  }
  return n;
}

MigrationPolicy Chain::XolunMigrationPolicy(int64_t height) const {
  if (!Params) return MigrationPolicy{height, true, true};
  const params::Deployments& d = Params->Deploy;
  // A negative XolunV3 never starts and a negative XolunNativeSunset never ends; with a sunset of
  // 1000 the last flag is true at 999 and false at 1000.
  return MigrationPolicy{height, d.XolunV3 >= 0 && height >= d.XolunV3,
                         d.XolunNativeSunset < 0 || height < d.XolunNativeSunset};
}

DeploymentStatusRPC NewDeploymentStatusRPC(DeploymentState state, const DeploymentStats& s) {
  DeploymentStatusRPC r;
  r.Name = s.Name;
  r.Bit = s.Bit;
  switch (state) {
    case DeploymentState::Defined:
    case DeploymentState::Started:
    case DeploymentState::LockedIn:
    case DeploymentState::Active:
    case DeploymentState::Failed: r.State = params::String(state); break;
    default: r.State = "UNKNOWN"; break;
  }
  if (s.Threshold > 0) r.Progress = Sprintf("%d/%d", s.Count, s.Threshold);
  r.Count = s.Count;
  r.Threshold = s.Threshold;
  r.WindowStart = s.WindowStart;
  r.WindowEnd = s.WindowEnd;
  // Tip 450 in window 400..499 leaves 49; zeroed statistics leave 0.
  r.Remaining = std::max<int64_t>(0, s.WindowEnd - s.CountEnd);
  return r;
}

json::Value DeploymentStatusRPC::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = Name;
  v["bit"] = Bit;
  v["state"] = State;
  v["progress"] = Progress;
  v["count"] = Count;
  v["threshold"] = Threshold;
  v["window_start"] = WindowStart;
  v["window_end"] = WindowEnd;
  v["remaining"] = Remaining;
  return v;
}

}  // namespace kwo::chain

// The stall watchdog: notices a tip that stopped moving while peers are connected and escalates,
// first asking every peer for headers, then replacing part of the outbound peers, then rewinding a
// few blocks so the next sync can fetch a better branch. Every step reads under its own short
// hold; the rewind takes the engine lock alone, and the sends and closes happen with no lock held.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/rand.h"
#include "chain/engine_calls.h"
#include "chain/engine_lock.h"
#include "log/log.h"
#include "p2p/codec.h"
#include "p2p/node.h"

namespace kwo::p2p {

namespace {

constexpr auto kDefaultCheckEvery = std::chrono::minutes(5);
constexpr int64_t kDefaultIBDLag = 200;
constexpr double kDefaultDropFrac = 0.5;
// Dropping nearly every outbound peer at once would leave the node cut off until the dialer
// catches up; larger fractions fall back to the default.
constexpr double kMaxDropFrac = 0.9;
constexpr int64_t kDefaultRollbackN = 1;
constexpr auto kDefaultRollbackMin = std::chrono::hours(6);

// Whether an action last taken at last may run again at now after gap (never taken: yes).
bool gapPassed(TimePoint last, TimePoint now, std::chrono::nanoseconds gap) {
  return last == TimePoint{} || now - last >= gap;
}

}  // namespace

void Node::watchdogBegin(TimePoint now) {
  if (WatchdogCheckEvery <= std::chrono::nanoseconds::zero()) WatchdogCheckEvery = kDefaultCheckEvery;
  if (WatchdogIBDLag <= 0) WatchdogIBDLag = kDefaultIBDLag;
  if (!(WatchdogDropFrac > 0) || WatchdogDropFrac > kMaxDropFrac) WatchdogDropFrac = kDefaultDropFrac;
  if (WatchdogRollbackN <= 0) WatchdogRollbackN = kDefaultRollbackN;
  if (WatchdogRollbackMin <= std::chrono::nanoseconds::zero()) WatchdogRollbackMin = kDefaultRollbackMin;
  watchdogLastHeight = -1;
  watchdogStallStart = now;
}

void Node::startWatchdog() {
  watchdogBegin(clock->Now());
  const std::chrono::nanoseconds every = WatchdogCheckEvery;
  tasks_.Start("watchdog", [this, every](const Context& stop) {
    while (!stop.WaitFor(every)) watchdogTick(clock->Now());
  });
}

void Node::watchdogTick(TimePoint now) {
  const int64_t tip = Chain != nullptr ? chain::HeadHeightOr(*Chain, -1) : -1;
  if (tip < 0) return;  // unreadable: the stall clock keeps running
  if (peerCount() == 0 || watchdogLastHeight < 0 || tip > watchdogLastHeight) {
    // Without peers nothing can arrive, so no stall is counted.
    watchdogLastHeight = tip;
    watchdogStallStart = now;
    return;
  }
  const auto stalledFor = now - watchdogStallStart;
  const int64_t remote = SyncSnapshot().RemoteTip;
  const bool ibd = remote <= 0 || std::max<int64_t>(0, remote - tip) > WatchdogIBDLag;

  if (stalledFor >= WatchdogLevel1After && gapPassed(watchdogLastKick, now, WatchdogCheckEvery)) {
    log::Infof("[Watchdog] level 1: tip %d still for %v, asking every peer for headers", tip, stalledFor);
    broadcastGetHeaders();
    watchdogLastKick = now;
  }
  if (!ibd && stalledFor >= WatchdogLevel2After && gapPassed(watchdogLastDrop, now, kWatchdogDropGap)) {
    log::Infof("[Watchdog] level 2: tip %d still for %v, dropping outbound peers frac=%v", tip, stalledFor,
               WatchdogDropFrac);
    dropOutboundFrac(WatchdogDropFrac);
    watchdogLastDrop = now;
  }
  if (!ibd && stalledFor >= WatchdogLevel3After && watchdogSafeToRollback(tip) &&
      gapPassed(watchdogLastRollback, now, WatchdogRollbackMin) && Chain != nullptr) {
    const int64_t target = std::max<int64_t>(0, tip - WatchdogRollbackN);
    Status st;
    {
      // The same exclusive hold as any block storage, so handlers storing blocks wait for it. The
      // detached blocks are kept whatever SyncPruneDetached says: the engine never rewinds deeper
      // than the reorganisation limit, and with the blocks kept the next sync can undo a rewind
      // that turns out to be wrong without fetching them again.
      chain::WriterLock lock(Chain->engineMu);
      st = Chain->RewindToHeight(target, false);
    }
    log::Infof("[Watchdog] level 3: tip %d still for %v, rewind to %d err=%v", tip, stalledFor, target,
               st ? std::string("none") : st.error().message());
    watchdogLastRollback = now;
    const TimePoint t = std::max(now, clock->Now());
    broadcastGetHeaders();
    // A failed rewind leaves the tip above target, which the next tick takes as movement.
    watchdogLastHeight = target;
    watchdogStallStart = t;
  }
}

void Node::broadcastGetHeaders() {
  if (Chain == nullptr) return;
  Bytes payload;
  {
    chain::ReaderLock lock(Chain->engineMu);
    auto locator = Chain->Locator();
    if (!locator) return;
    payload = EncodeGetHeaders(*locator, Hash32{});
  }
  for (const auto& [addr, conn] : peerTableCopy()) (void)sendGetHeaders(addr, *conn, payload);
}

void Node::dropOutboundFrac(double fraction) {
  if (!(fraction > 0)) return;
  std::vector<std::shared_ptr<net::Conn>> outbound;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, conn] : peers) {
      auto it = peerInbound.find(addr);
      if (it == peerInbound.end() || !it->second) outbound.push_back(conn);
    }
  }
  if (outbound.empty()) return;
  SecureShuffle(outbound);
  const auto count = int64_t(outbound.size());
  auto n = int64_t(std::floor(double(count) * fraction + 0.5));
  if (n <= 0) n = 1;
  if (n >= count) n = count - 1;  // the only outbound peer is never dropped
  // The handlers notice the closed links and unregister them; the dialer fills the places.
  for (int64_t i = 0; i < n; ++i) outbound[size_t(i)]->Close();
}

bool Node::watchdogSafeToRollback(int64_t height) {
  int64_t remote;
  {
    NodeLock lock(syncMu);
    remote = syncRemoteTip;
  }
  if (remote <= 0) return false;
  return std::max<int64_t>(0, remote - height) <= kWatchdogRollbackMaxLag;
}

}  // namespace kwo::p2p

/*
 * Meters one peer's traffic with token buckets and remembers what was asked of it, so that answers
 * can be told from unasked frames. Buckets start full and refill from elapsed clock time whenever
 * they are used. Asks are noted first, peeked at by awaitsAnswer while a frame is known only by
 * its prefix, and used up by the take methods. The peerPolicy methods lock mu themselves, except
 * refill, which runs under its caller's hold.
 */
#include "p2p/policy.h"

#include <algorithm>
#include <cstdint>

#include "base/gofmt.h"
#include "chain/chain.h"

namespace kwo::p2p {
namespace {

// A cap is the largest burst, a rate what returns each second: an empty byte budget is full again
// after 8 quiet seconds, the message budget after 2.
constexpr int64_t kBytesCap = 16'000'000;
constexpr int64_t kBytesPerS = 2'000'000;
constexpr int64_t kMsgCap = 400;
constexpr int64_t kMsgPerS = 200;
constexpr int64_t kDefaultTxRate = 40;
constexpr int64_t kDefaultTxBurst = 200;

double secondsBetween(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

// Tokens gained over d seconds at rate per second, truncated: the fraction is dropped, not carried.
int64_t gained(int64_t ratePerS, double d) { return static_cast<int64_t>(static_cast<double>(ratePerS) * d); }

// One budget's refill and take; the settings are read at each call.
bool consume(uint64_t& tokens, TimePoint& last, TimePoint now, uint64_t refillPerS, uint64_t max, uint32_t cost) {
  if (last != TimePoint{} && now > last) {
    const double d = secondsBetween(last, now);
    tokens += static_cast<uint64_t>(static_cast<double>(refillPerS) * d);
    if (tokens > max) tokens = max;
  }
  last = now;
  // A zero cost is charged as one, so no call is free. A refusal below takes no tokens but keeps
  // the refill.
  const uint64_t c = cost == 0 ? 1 : cost;
  if (tokens < c) return false;
  tokens -= c;
  return true;
}

}  // namespace

std::vector<CommandBucket> CommandBuckets(const params::ChainParams* p) {
  int64_t rate = kDefaultTxRate, burst = kDefaultTxBurst;
  // Zero in the params means unset and leaves the default.
  if (p != nullptr && p->PeerTxRateLimitPerS != 0) rate = p->PeerTxRateLimitPerS;
  if (p != nullptr && p->PeerTxRateBurst != 0) burst = p->PeerTxRateBurst;
  std::vector<CommandBucket> b = {
      {"inv", 200, 50},        {"getdata", 120, 25},  {"headers", 20, 5},        {"getheaders", 40, 10},
      {"getblocks", 40, 10},   {"getaddr", 10, 1},    {"addr", 10, 1},           {"tx", burst, rate},
      {"txxolunnativ", burst, rate}, {"block", 8, 1}, {"blockxolunna", 8, 1},   {"gettxproof", 60, 30},
      {"txproof", 60, 30},
  };
  // refill pairs these entries with cmdTokens by position, so they must be in key order and name
  // each command once.
  std::sort(b.begin(), b.end(), [](const CommandBucket& x, const CommandBucket& y) { return x.cmd < y.cmd; });
  return b;
}

std::shared_ptr<peerPolicy> newPeerPolicy(const params::ChainParams* p, const Clock& clock) {
  auto pp = std::make_shared<peerPolicy>();
  // Kept by address: the clock must outlive the policy.
  pp->clock = &clock;
  const TimePoint now = clock.Now();
  NodeLock lock(pp->mu);
  pp->net = p != nullptr ? p->Net : "";
  pp->params = p;
  pp->bytesTokens = kBytesCap;
  pp->msgTokens = kMsgCap;
  pp->limits_ = CommandBuckets(p);
  for (const auto& b : pp->limits_) pp->cmdTokens.emplace(std::string(b.cmd), b.cap);
  pp->lastRefill = pp->winStart = pp->verifyLastRefill = pp->ringLastRefill = now;
  pp->verifyTokens = VerifyBudgetMax.load();
  pp->ringTokens = RingBudgetMax.load();
  return pp;
}

void peerPolicy::refill(TimePoint now) {
  // A clock that stands still or steps back adds nothing and leaves lastRefill alone.
  if (now <= lastRefill) return;
  const double d = secondsBetween(lastRefill, now);
  bytesTokens = std::min(kBytesCap, bytesTokens + gained(kBytesPerS, d));
  msgTokens = std::min(kMsgCap, msgTokens + gained(kMsgPerS, d));
  // cmdTokens and limits_ hold the same commands in the same order.
  auto lim = limits_.begin();
  for (auto& [cmd, tokens] : cmdTokens) {
    // For inv, half a second adds 25 tokens, up to the cap of 200.
    tokens = std::min(lim->cap, tokens + gained(lim->refillPerS, d));
    ++lim;
  }
  lastRefill = now;
}

bool peerPolicy::allow(uint64_t payloadLen, std::string_view cmd) {
  const TimePoint now = clock->Now();
  NodeLock lock(mu);
  refill(now);
  // Clamped before the cast, since a negative length would pass the check and add tokens when
  // subtracted.
  const int64_t len = payloadLen > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(payloadLen);
  // The shared budgets are checked before the command's own, so a frame refused here or there
  // costs nothing. As bytesTokens is capped at kBytesCap, a longer payload is refused even by a
  // full bucket.
  if (bytesTokens < len || msgTokens <= 0) return false;
  // A command without a bucket is held only by the shared budgets.
  if (auto it = cmdTokens.find(cmd); it != cmdTokens.end()) {
    if (it->second <= 0) return false;
    it->second--;
  }
  bytesTokens -= len;
  msgTokens--;
  // The window is fixed, not sliding: the first frame to pass the budgets after it has run out
  // starts the next one. Frames refused by the counts below have already paid their tokens.
  if (now - winStart >= kCountWindow) {
    winStart = now;
    invCount = 0;
    getdataCount = 0;
  }
  if (cmd == "inv" && ++invCount > kMaxInvPerWindow) return false;
  if (cmd == "getdata" && ++getdataCount > kMaxGetdataPerWindow) return false;
  return true;
}

void peerPolicy::noteRequested(const std::vector<Hash32>& hashes) {
  const TimePoint now = clock->Now();
  NodeLock lock(mu);
  std::erase_if(requestedBlocks, [&](const auto& e) { return now - e.second.at >= kRequestedBlockTTL; });
  for (const Hash32& h : hashes) {
    // Asking again for a hash renews its time and adds to what is owed, up to kMaxAsksOwed, so
    // each repeated ask can be answered.
    requestedBlock& r = requestedBlocks[h];
    r.at = now;
    r.blocksOwed = std::min(r.blocksOwed + 1, kMaxAsksOwed);
    r.sidecarsOwed = std::min(r.sidecarsOwed + 1, kMaxAsksOwed);
    if (requestedBlocks.size() <= kMaxRequestedBlocks) continue;
    // Over the bound, the hash asked for longest ago is forgotten, and its answer will then count
    // as unasked.
    auto oldest = std::min_element(requestedBlocks.begin(), requestedBlocks.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    requestedBlocks.erase(oldest);
  }
}

// Uses up one owed frame and tells whether there was one. After a single ask, the block leaves 0
// blocks and 1 sidecar owed and the entry stays; the sidecar then removes it. After two asks, one
// such pair leaves 1 and 1.
bool peerPolicy::takeRequested(const Hash32& hash, bool sidecar) {
  const TimePoint now = clock->Now();
  NodeLock lock(mu);
  auto it = requestedBlocks.find(hash);
  if (it == requestedBlocks.end()) return false;
  if (now - it->second.at >= kRequestedBlockTTL) {
    requestedBlocks.erase(it);
    return false;
  }
  int& owed = sidecar ? it->second.sidecarsOwed : it->second.blocksOwed;
  if (owed == 0) return false;
  --owed;
  // The sidecar ends the ask: it follows its block.
  if (it->second.sidecarsOwed == 0 && (sidecar || it->second.blocksOwed == 0)) requestedBlocks.erase(it);
  return true;
}

void peerPolicy::noteHeadersRequested() {
  // The count stops at kMaxHeadersAsked, so further asks earn no more answers.
  NodeLock lock(mu);
  headersAsked = std::min(kMaxHeadersAsked, headersAsked + 1);
}

bool peerPolicy::takeHeadersRequested() {
  NodeLock lock(mu);
  if (headersAsked == 0) return false;
  --headersAsked;
  return true;
}

// Only looks: nothing is counted down, so the take methods must still be called for the frame
// itself. A prefix too short to hold the hash counts as not awaited, while headers needs no prefix
// at all.
bool peerPolicy::awaitsAnswer(std::string_view cmd, ByteSpan prefix) {
  const TimePoint now = clock->Now();
  Hash32 hash{};
  if ((cmd == "block" || cmd == "cmpctblock") && prefix.size() >= 80) {
    auto h = chain::ParseHeader80(prefix.first(80));
    if (!h) return false;
    hash = h->HashLE();
  } else if ((cmd == "blockxolunna" || cmd == "blocktxn") && prefix.size() >= 32) {
    std::copy_n(prefix.begin(), 32, hash.begin());
  } else if (cmd != "headers") {
    return false;
  }
  // Header parsing and hashing are done by now, so mu is held only for the lookups.
  NodeLock lock(mu);
  if (cmd == "headers") return headersAsked > 0;
  if (cmd == "blocktxn") return cmpctPending.count(hash) != 0;
  auto it = requestedBlocks.find(hash);
  if (it == requestedBlocks.end() || now - it->second.at >= kRequestedBlockTTL) return false;
  // One block frame and one sidecar per ask.
  return (cmd == "blockxolunna" ? it->second.sidecarsOwed : it->second.blocksOwed) > 0;
}

bool peerPolicy::repeatsBlock(const Hash32& hash) {
  NodeLock lock(mu);
  auto it = requestedBlocks.find(hash);
  // No block owed while the entry remains means its block was already taken and a sidecar is still
  // due. An unknown hash is not a repeat.
  return it != requestedBlocks.end() && it->second.blocksOwed == 0;
}

bool peerPolicy::addBan(int64_t points) {
  NodeLock lock(mu);
  banScore += points;
  lastBanTrigger = Sprintf("cmd=%s points=%d score=%d", lastCmd, points, banScore);
  // Stays true for each further charge while the score is at or over the threshold, not just for
  // the one that crosses it.
  return banScore >= kBanThreshold;
}

// Draws on its own tokens, apart from those of allow and of the ring budget, so spending here
// starves neither.
bool peerPolicy::ConsumeVerifyBudget(uint32_t cost) {
  const TimePoint now = clock->Now();
  NodeLock lock(mu);
  return consume(verifyTokens, verifyLastRefill, now, VerifyBudgetRefillPerS.load(), VerifyBudgetMax.load(), cost);
}

bool peerPolicy::ConsumeRingBudget(uint32_t cost) {
  const TimePoint now = clock->Now();
  NodeLock lock(mu);
  return consume(ringTokens, ringLastRefill, now, RingBudgetRefillPerS.load(), RingBudgetMax.load(), cost);
}

}  // namespace kwo::p2p

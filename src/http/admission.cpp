// Admission: connections accepted (on the loop, or by a thread of their own for a listener that
// cannot accept without waiting) only while the loop can start them at once, and who gives way
// when the table or the budget runs short. The kernel's accept queue is the only queue of new
// connections: what the loop cannot start within about a quarter second waits there. Room goes by
// age alone, never by how many connections an address holds or what a client chose to send: the
// connection idle the longest, then the request or handshake open the longest since it began; the
// lists by age (made by the sweep) find them without a walk of every connection.
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "http/server_impl.h"
#include "net/addr.h"
#include "net/layer.h"
#include "net/tcp.h"

namespace kwo::http {

using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// The host part of a peer address ("127.0.0.1:5000", "[::1]:5000"); the whole text when it has no port.
std::string peerHost(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// A refusal sent on a connection that is never served: a fresh socket's send buffer takes it at
// once, and nothing waits when it does not.
void refuseBusy(net::Conn& c) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: 25\r\n\r\ntoo many connections open";
  // Plain bytes only where the link carries them so (an encrypting link is closed unanswered).
  if (const int fd = c.PollFd(); fd >= 0 && !c.Encrypted())
    (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  c.Close();
}

}  // namespace

void ServerImpl::acceptLoop() {
  // Accepting never preempts the loop's threads: on a core they share, a flood of connections would
  // otherwise cost the loop two switches a connection. Accepts then come in batches, a scheduler
  // tick apart at most.
  sched_param batch{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
  for (;;) {
    {
      MutexLock lock(mu);
      // A full table still accepts while an idle connection (or a request that has been arriving
      // too long) can give up its place. The flag is up before the look at the table, so a
      // connection that turns idle after the look wakes the wait; a request turns stale with time
      // alone, so the wait also looks again now and then.
      acceptWaiting = true;
      while (!stopping && tableShut()) lock.WaitFor(cv, kSweepEvery);
      acceptWaiting = false;
      if (stopping) return;
    }
    auto c = listener->Accept();
    if (!c) {
      MutexLock lock(mu);
      if (stopping || c.error().Is(net::ErrClosed)) return;
      // A passing failure (out of descriptors): wait a little rather than spin.
      lock.WaitFor(cv, std::chrono::milliseconds(50));
      continue;
    }
    admit(std::shared_ptr<net::Conn>(std::move(*c)));
    {
      MutexLock lock(mu);
      if (stopping) return;
    }
  }
}

bool ServerImpl::tableShut() {
  if (unstarted.load(std::memory_order_relaxed) >= startable.load(std::memory_order_relaxed)) return true;
  return open >= maxConns && !(opts.reclaimIdleWhenFull && tableGiver() != nullptr);
}

void ServerImpl::connStarted() {
  started.fetch_add(1, std::memory_order_relaxed);
  unstarted.fetch_sub(1, std::memory_order_relaxed);
  if (acceptPaused.load(std::memory_order_relaxed)) resumeAccept();
}

void ServerImpl::armAccept() {
  acceptWait->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    if (ec) return;  // cancelled at the stop
    acceptNext();
  });
}

void ServerImpl::acceptNext() {
  // One connection a turn of the loop, then a look again behind the work queued meanwhile, as long
  // as the kernel's queue has more: the loop takes connections in as fast as it works, and the
  // kernel's queue frees its places one by one, evenly, as they are taken. Places freed several at
  // once let the SYNs then waiting in more than there are places for: their handshakes' last ACKs
  // overflow the queue, and each such half-open client keeps sending into it, so that a SYN arriving
  // later (an honest client's) finds the queue full the more often and waits for its retry a second
  // on. Under an open-loop flood of new connections even four a turn left an honest client's SYN
  // dropped half again as often as one a turn does.
  try {
    {
      MutexLock lock(mu);
      if (stopping) return;
      if (tableShut()) {
        // The kernel's queue holds the rest until a place comes back.
        acceptWaiting = true;
        acceptPaused = true;
        return;
      }
    }
    auto c = listener->TryAccept();
    if (!c) {
      if (c.error().Is(net::ErrClosed)) return;
      // A passing failure (out of descriptors): the sweep tries again.
      acceptPaused = true;
      return;
    }
    if (!*c) {
      // The queue is empty: wait until it is not.
      armAccept();
      return;
    }
    admit(std::shared_ptr<net::Conn>(std::move(*c)));
    asio::post(*acceptStrand, [this] { acceptNext(); });
  } catch (...) {
    // No memory for a connection: the sweep tries again.
    acceptPaused = true;
  }
}

void ServerImpl::resumeAccept() {
  if (!acceptStrand || !acceptPaused.exchange(false)) return;
  acceptWaiting = false;
  asio::post(*acceptStrand, [this] { acceptNext(); });
}

void ServerImpl::admit(std::shared_ptr<net::Conn> conn) {
  const std::string host = peerHost(conn->RemoteAddr());
  // Every per-address bound counts an IPv6 client by its /64.
  std::string peerName = net::ClientKey(host);
  const bool exempt = opts.peerCapExempt && opts.peerCapExempt(host);
  bool admitted = false;
  uint64_t id = 0;
  Live* l = nullptr;
  {
    MutexLock lock(mu);
    if (stopping) {
      conn->Close();
      return;
    }
    admitted = makeRoom(peerName, exempt);
    if (admitted) {
      id = nextId++;
      l = &live[id];
      l->conn = conn;
      l->peer = std::move(peerName);
      l->exempt = exempt;
      l->idleSince = nowTicks();
      l->requestSince = l->idleSince.load();
      ++open;
      if (capped(exempt)) countPeer(l->peer, 1);
    }
  }
  if (!admitted) {
    refuseBusy(*conn);
  } else {
    startOnLoop(id, *l);
  }
}

void ServerImpl::evictForRoom(uint64_t asker) {
  // One look per few milliseconds is enough: each eviction frees a whole request.
  const int64_t t = nowTicks();
  int64_t last = lastEviction.load();
  if (t - last < ticksOf(5ms) || !lastEviction.compare_exchange_strong(last, t)) return;
  MutexLock lock(mu);
  if (Live* l = roomGiver(asker)) markClosed(*l);
}

void ServerImpl::countPeer(const std::string& peer, int delta) {
  auto it = perPeer.try_emplace(peer, 0).first;
  it->second = delta < 0 ? (it->second > 0 ? it->second - 1 : 0) : it->second + 1;
  if (it->second == 0) perPeer.erase(it);
}

ServerImpl::Live* ServerImpl::liveAt(uint64_t id) {
  auto it = live.find(id);
  return it == live.end() || it->second.closed ? nullptr : &it->second;
}

ServerImpl::Live* ServerImpl::longestIdleOf(const std::string& peer) {
  // One address's own connections (a per-address cap bounds how many).
  auto own = byPeer.find(peer);
  if (own == byPeer.end()) return nullptr;
  Live* best = nullptr;
  for (Live* l : own->second)
    if (!l->closed && l->state == int(ConnState::Idle) && (best == nullptr || l->idleSince < best->idleSince)) best = l;
  return best;
}

// Entries found changed or gone at the front of a list are passed for good; past entries that
// hold nothing (a plain idle connection holds no buffer) or are the one to spare, a few looks.
constexpr int kLooksPast = 64;

ServerImpl::Live* ServerImpl::oldestIdle(uint64_t spare, bool withBytes) {
  int looks = 0;
  for (size_t at = idleAt; at < idleByAge.size() && looks < kLooksPast; ++at) {
    const auto [since, id] = idleByAge[at];
    Live* l = liveAt(id);
    if (l == nullptr || l->state != int(ConnState::Idle) || l->idleSince != since) {
      if (at == idleAt) ++idleAt;
      continue;
    }
    if (id != spare && (!withBytes || l->held > 0)) return l;
    ++looks;
  }
  return nullptr;
}

ServerImpl::Live* ServerImpl::oldestStale(uint64_t spare, bool withBytes) {
  const int64_t before = nowTicks() - ticksOf(opts.unfinishedRequestGrace);
  int looks = 0;
  for (size_t at = staleAt; at < unfinishedByAge.size() && looks < kLooksPast; ++at) {
    const auto [since, id] = unfinishedByAge[at];
    // The oldest still arriving: when it is within its grace, so is every later one.
    if (since > before) return nullptr;
    Live* l = liveAt(id);
    if (l == nullptr || (l->state != int(ConnState::Reading) && !l->waitingBody) || l->requestSince != since) {
      if (at == staleAt) ++staleAt;
      continue;
    }
    if (id != spare && (!withBytes || l->held > 0)) return l;
    ++looks;
  }
  return nullptr;
}

ServerImpl::Live* ServerImpl::tableGiver() {
  if (Live* v = oldestIdle(kNoConn, false)) return v;
  return oldestStale(kNoConn, false);
}

ServerImpl::Live* ServerImpl::roomGiver(uint64_t asker) {
  if (Live* v = oldestIdle(asker, true)) return v;
  return oldestStale(asker, true);
}

bool ServerImpl::makeRoom(const std::string& peerName, bool exempt) {
  const int64_t silentBefore = nowTicks() - ticksOf(opts.idleTimeoutNearCap);
  if (capped(exempt)) {
    auto it = perPeer.find(peerName);
    if (it != perPeer.end() && it->second >= opts.maxConnsPerAddr) {
      // Only a place its own connection has left silent for the short limit: an address that
      // re-opens connections as fast as they are refused costs one accept and one refusal each,
      // never a thread, and cannot churn its own places.
      Live* idle = longestIdleOf(peerName);
      if (idle == nullptr || idle->idleSince > silentBefore) return false;
      markClosed(*idle);
    }
  }
  // Near the cap (of the table the descriptors allow), connections silent for the short limit give
  // up their places first, the longest silent first, from the sweep's list; those that turned
  // silent since it was made give theirs at the next sweep.
  if (open + maxConns / 8 >= maxConns) {
    for (Live* idle; (idle = oldestIdle(kNoConn, false)) != nullptr && idle->idleSince <= silentBefore;) markClosed(*idle);
    arrivedNearCap = true;
  }
  if (open >= maxConns && opts.reclaimIdleWhenFull) {
    // With no connection that may give way, the newcomer is refused rather than let past the table.
    Live* victim = tableGiver();
    if (victim == nullptr) return false;
    markClosed(*victim);
  }
  return true;
}

bool ServerImpl::reclaimFor(uint64_t asker, uint64_t want) {
  // Each cut frees at least a connection's buffers; a few suffice for any one step's want.
  constexpr int kMostCuts = 16;
  MutexLock lock(mu);
  for (int cut = 0;; ++cut) {
    if (budget->RoomFor("").total >= want) return true;
    if (cut == kMostCuts) return false;
    Live* victim = roomGiver(asker);
    if (victim == nullptr) return false;
    markClosed(*victim);
    budget->Owe(victim->key, victim->held);
  }
}

void ServerImpl::markClosed(Live& l, bool shut) {
  if (l.closed) return;
  l.closed = true;
  if (shut) {
    l.shut = true;
    l.conn->Close();
  }
  --open;
  if (capped(l.exempt)) countPeer(l.peer, -1);
}

}  // namespace kwo::http

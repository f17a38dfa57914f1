#include "relay/gateway.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/signature.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "relay/client.h"
#include "relay/hello.h"
#include "relay/tls.h"
#include "relay/tls_listener.h"
#include "relay/ws.h"

namespace kwo::relay {
namespace {

using SysTime = std::chrono::system_clock::time_point;

int64_t UnixOf(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Gives back the count of a thread counted before it was started, however the thread ends.
struct CountedExit {
  std::atomic<size_t>& n;
  ~CountedExit() { n.fetch_sub(1); }
};

}  // namespace

// ---- budgets ----

TokenBucket TokenBucket::Full(int64_t bytesPerSec, SysTime now) {
  return TokenBucket{.Capacity = bytesPerSec, .Rate = bytesPerSec, .Tokens = bytesPerSec, .Last = now};
}

void TokenBucket::Refill(SysTime now) {
  if (Last == SysTime{}) {
    Last = now;
    return;
  }
  const auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - Last).count();
  if (dt <= 0) return;
  // 128 bits hold rate times any elapsed time a 64-bit clock can show.
  const __int128 add = __int128(Rate) * dt / 1'000'000'000;
  if (add <= 0) return;
  Tokens = int64_t(std::min<__int128>(__int128(Tokens) + add, Capacity));
  Last = now;
}

bool Gateway::admit(const std::string& client, const Hash32& id) {
  // Every bound per address counts an IPv6 client by its /64.
  const std::string ip = client.empty() ? client : net::ClientKey(client);
  const auto now = clock->Now();
  MutexLock lock(mu_);
  if (admitted_ >= kMaxGatewaySessions) return false;
  stat* ipStat = nullptr;
  if (!ip.empty()) {
    auto [it, fresh] = ipStats_.try_emplace(ip);
    if (fresh) it->second.bucket = TokenBucket::Full(BytesPerSecPerIP, now);
    if (MaxSessionsPerIP > 0 && it->second.active >= MaxSessionsPerIP) {
      if (it->second.active <= 0) ipStats_.erase(it);
      return false;
    }
    ipStat = &it->second;
  }
  auto [nit, nfresh] = nodeStats_.try_emplace(id);
  if (nfresh) nit->second.bucket = TokenBucket::Full(BytesPerSecPerNode, now);
  if (MaxSessionsPerNode > 0 && nit->second.active >= MaxSessionsPerNode) {
    if (nit->second.active <= 0) nodeStats_.erase(nit);
    if (ipStat != nullptr && ipStat->active <= 0) ipStats_.erase(ip);
    return false;
  }
  if (ipStat != nullptr) ipStat->active += 1;
  nit->second.active += 1;
  admitted_ += 1;
  return true;
}

void Gateway::release(const std::string& client, const Hash32& id) {
  const std::string ip = client.empty() ? client : net::ClientKey(client);
  MutexLock lock(mu_);
  if (!ip.empty()) {
    auto it = ipStats_.find(ip);
    if (it != ipStats_.end() && --it->second.active <= 0) ipStats_.erase(it);
  }
  auto nit = nodeStats_.find(id);
  if (nit != nodeStats_.end() && --nit->second.active <= 0) nodeStats_.erase(nit);
  if (admitted_ > 0) admitted_ -= 1;
}

bool Gateway::consume(const std::string& addrKey, const Hash32& id, int64_t n) {
  if (n <= 0) return true;
  const auto now = clock->Now();
  MutexLock lock(mu_);
  if (!addrKey.empty() && BytesPerSecPerIP > 0) {
    auto it = ipStats_.find(addrKey);
    if (it != ipStats_.end()) {
      auto& b = it->second.bucket;
      b.Refill(now);
      if (b.Tokens < n) return false;
      b.Tokens -= n;
    }
  }
  if (BytesPerSecPerNode > 0) {
    auto it = nodeStats_.find(id);
    if (it != nodeStats_.end()) {
      auto& b = it->second.bucket;
      b.Refill(now);
      if (b.Tokens < n) return false;
      b.Tokens -= n;
    }
  }
  return true;
}

// ---- registration ----

Status Gateway::register_(const std::shared_ptr<gwSess>& s) {
  MutexLock lock(mu_);
  sessions_[s->id] = s;
  return Ok();
}

void Gateway::unregister(const Hash32& id, const std::shared_ptr<gwSess>& s) {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

std::shared_ptr<gwSess> Gateway::get(const Hash32& id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Gateway::rememberHello(const Hash32& id, uint64_t nonce) {
  const auto now = clock->Now();
  auto skew = AnnounceSkew > std::chrono::nanoseconds::zero() ? AnnounceSkew : std::chrono::nanoseconds(kDefaultHelloSkew);
  // A hello stays valid while its time lies within the skew of the clock; it was within the skew
  // when it arrived, so twice the skew from now covers all of its life.
  const auto keep = std::chrono::duration_cast<std::chrono::system_clock::duration>(2 * skew);
  MutexLock lock(mu_);
  while (!seenOrder_.empty() && (seenOrder_.front().first <= now || seenOrder_.size() >= kMaxHelloReplay)) {
    seenHellos_.erase(seenOrder_.front().second);
    seenOrder_.pop_front();
  }
  auto key = std::make_pair(id, nonce);
  if (!seenHellos_.insert(key).second) return false;
  seenOrder_.emplace_back(now + keep, key);
  return true;
}

// ---- views ----

std::vector<MeshNode> Gateway::MeshSnapshot() {
  const auto now = clock->Now();
  std::vector<MeshNode> out;
  MutexLock lock(mu_);
  out.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) {
    auto sit = streams_.find(s.get());
    out.push_back(MeshNode{
        .NodeID = HexEncode(id),
        .IP = s->ip,
        .Streams = sit == streams_.end() ? 0 : sit->second,
        .ConnectedAt = UnixOf(s->connectedAt),
        .UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(now - s->connectedAt).count(),
    });
  }
  return out;
}

std::string Gateway::MeshJSON() {
  json::Value nodes = json::Value::array();
  for (auto& n : MeshSnapshot()) {
    json::Value o = json::Value::object();
    o["node_id"] = n.NodeID;
    o["ip"] = n.IP;
    o["streams"] = n.Streams;
    o["connected_at"] = n.ConnectedAt;
    o["uptime_sec"] = n.UptimeSec;
    nodes.push_back(std::move(o));
  }
  json::Value v = json::Value::object();
  v["magic"] = Magic;
  v["nodes"] = std::move(nodes);
  return json::Marshal(v);
}

std::vector<DirRecord> Gateway::DirectoryRecords(const Hash32& self) {
  std::vector<DirRecord> out;
  MutexLock lock(mu_);
  for (auto& [id, s] : sessions_) {
    if (id == self) continue;
    if (out.size() >= kMaxDirRecords) break;  // what every reader accepts
    out.push_back(DirRecord{.NodeID = id, .Addr = s->addr, .Caps = s->caps});
  }
  return out;
}

Bytes EncodeDirectory(const std::vector<DirRecord>& recs) {
  Bytes out;
  PutU32LE(out, uint32_t(recs.size()));
  for (auto& r : recs) {
    Append(out, r.NodeID);
    PutU16LE(out, uint16_t((r.Addr.empty() ? 0 : 1) | (r.Caps.empty() ? 0 : 2)));
    PutU16LE(out, uint16_t(r.Addr.size()));
    Append(out, AsBytes(r.Addr));
    PutU16LE(out, uint16_t(r.Caps.size()));
    Append(out, r.Caps);
  }
  return out;
}

Result<GatewayAnnounce> Gateway::buildSelfAnnounce() const {
  if (!GatewayIdent) return Fail(ErrMissingGatewayIdent);
  auto url = std::string(TrimSpace(AdvertiseURL));
  if (url.empty()) return Fail(ErrMissingAdvertiseURL);
  GatewayAnnounce a;
  a.URL = url;
  a.GwPub = GatewayIdent->Pub;
  a.UnixSec = uint64_t(clock->UnixSeconds());
  a.Sig = KWO_TRY(crypto::Dilithium2Sign(GatewayIdent->Priv, announceHash(Magic, a.URL, a.GwPub, a.UnixSec)));
  return a;
}

Result<GatewayMapAnnounce> Gateway::buildMapAnnounce() const {
  if (!GatewayIdent) return Fail(ErrMissingGatewayIdent);
  if (BroadcastMap.empty()) return Fail(ErrEmptyBroadcastMap);
  GatewayMapAnnounce m;
  for (auto& e : BroadcastMap) {
    auto name = TrimSpace(e.Name), host = TrimSpace(e.Host);
    if (name.empty() || host.empty()) continue;
    m.Entries.push_back(GatewayMapEntry{std::string(name), std::string(host), e.Flags});
  }
  m.GwPub = GatewayIdent->Pub;
  m.UnixSec = uint64_t(clock->UnixSeconds());
  m.Sig = KWO_TRY(crypto::Dilithium2Sign(GatewayIdent->Priv, gatewayMapHash(Magic, m.Entries, m.GwPub, m.UnixSec)));
  return m;
}

Bytes Gateway::DirectoryReply(const Hash32& self) {
  Bytes out = EncodeDirectory(DirectoryRecords(self));
  bool wroteAnnounces = false;
  if (GatewayIdent && !TrimSpace(AdvertiseURL).empty()) {
    auto a = buildSelfAnnounce();
    Result<Bytes> enc = a ? a->Encode() : Result<Bytes>(Fail(a.error()));
    if (enc) {
      PutU32LE(out, 1);
      Append(out, *enc);
      wroteAnnounces = true;
    }
  }
  if (GatewayIdent && !BroadcastMap.empty()) {
    auto m = buildMapAnnounce();
    Result<Bytes> enc = m ? m->Encode() : Result<Bytes>(Fail(m.error()));
    if (enc) {
      if (!wroteAnnounces) PutU32LE(out, 0);
      PutU32LE(out, 1);
      Append(out, *enc);
    }
  }
  return out;
}

size_t Gateway::Sessions() {
  MutexLock lock(mu_);
  return sessions_.size();
}
size_t Gateway::AdmittedSessions() {
  MutexLock lock(mu_);
  return admitted_;
}
size_t Gateway::AddressEntries() {
  MutexLock lock(mu_);
  return ipStats_.size();
}
size_t Gateway::NodeEntries() {
  MutexLock lock(mu_);
  return nodeStats_.size();
}
size_t Gateway::BridgeEntries() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [s, m] : bridges_) n += m.size();
  return n;
}
int Gateway::SessionStreams(const Hash32& id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return -1;
  auto sit = streams_.find(it->second.get());
  return sit == streams_.end() ? 0 : sit->second;
}

void Gateway::WaitIdle() const {
  while (threads_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Gateway::~Gateway() {
  Close();
  // The loop first: once it has ended no hello can start a session any more.
  std::unique_ptr<HelloLoop> loop;
  {
    MutexLock lock(sweepMu_);
    loop = std::move(helloLoop_);
  }
  loop.reset();
  WaitIdle();
  std::unique_ptr<SmallThread> sweeper;
  {
    MutexLock lock(sweepMu_);
    sweepStop_ = true;
    sweeper = std::move(sweeper_);
  }
  sweepCv_.notify_all();
  if (sweeper) sweeper->Join();
}

// ---- sessions ----

class Gateway::ThreadTicket {
 public:
  explicit ThreadTicket(std::atomic<size_t>& n) : n_(n) { n_.fetch_add(1); }
  ~ThreadTicket() { n_.fetch_sub(1); }
  ThreadTicket(const ThreadTicket&) = delete;
  ThreadTicket& operator=(const ThreadTicket&) = delete;

 private:
  std::atomic<size_t>& n_;
};

http::Response Gateway::ServeHTTP(http::Request& req) {
  const std::string ip = clientIP(req);
  bool handedOver = false;
  Bytes unsent;
  Result<std::unique_ptr<WSConn>> ws = Fail(ErrHandshakeFailed);
  try {
    ws = acceptWebSocket(req, &handedOver, &unsent);
  } catch (const std::exception&) {
    // The take-over found no thread or memory to give this connection: it is refused, the
    // gateway goes on.
    return http::Response{.status = 503, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = {}};
  }
  if (!ws) {
    return http::Response{.status = 400,
                          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                          .body = ws.error().message()};
  }
  // Every connection the server's loop serves, over TLS or not, waits for its hello on the hello
  // loop; only one served on a thread of its own (not the loop's) waits there.
  if (handedOver) {
    waitForHello(std::move(*ws), ip, std::move(unsent));
    return {};
  }
  try {
    serveUpgraded(std::move(*ws), ip);
  } catch (const std::exception&) {
    // No memory (or thread) for this session: it is refused and the gateway goes on; the server
    // closes the connection once this handler returns.
  }
  return {};
}

bool Gateway::hold(const std::shared_ptr<net::Conn>& c) {
  MutexLock lock(mu_);
  if (closing_) return false;
  held_[c.get()] = c;
  return true;
}

void Gateway::unhold(const net::Conn* c) {
  MutexLock lock(mu_);
  held_.erase(c);
}

void Gateway::Close() {
  std::vector<std::shared_ptr<net::Conn>> open;
  {
    MutexLock lock(mu_);
    closing_ = true;
    for (auto& [p, c] : held_) open.push_back(c);
  }
  for (auto& c : open) c->Close();
  MutexLock lock(sweepMu_);
  loopClosed_ = true;
  if (helloLoop_) helloLoop_->Close();
}

HelloLoop* Gateway::ensureHelloLoop() {
  MutexLock lock(sweepMu_);
  if (loopClosed_) return nullptr;
  if (helloLoop_) return helloLoop_.get();
  auto onHello = [this](std::shared_ptr<net::Conn> conn, Bytes rest, Bytes unsent, EarlyControl early,
                        const std::string& ip) {
    endHelloWait(ip);
    startSession(std::move(conn), std::move(rest), std::move(unsent), std::move(early), ip);
  };
  auto onEnd = [this](const std::shared_ptr<net::Conn>& conn, const std::string& ip) {
    endHelloWait(ip);
    unhold(conn.get());
  };
  auto loop = HelloLoop::Start(HelloLoop::Limits{.wait = HelloWait, .maxWaits = MaxHelloWaits, .maxBytes = HelloWaitBytes},
                               onHello, onEnd);
  if (!loop) return nullptr;
  helloLoop_ = std::move(*loop);
  return helloLoop_.get();
}

void Gateway::waitForHello(std::unique_ptr<WSConn> ws, const std::string& ip, Bytes unsent) {
  std::shared_ptr<net::Conn> conn = ws->SharedConn();
  try {
    Bytes buffered = ws->TakeBuffered();
    ws.reset();
    if (!hold(conn)) {
      conn->Close();
      return;
    }
    // Nothing is admitted without the sweeper; and one address may keep only so many waiting.
    HelloLoop* loop = ensureSweeper() ? ensureHelloLoop() : nullptr;
    if (loop == nullptr || !startHelloWait(ip)) {
      conn->Close();
      unhold(conn.get());
      return;
    }
    loop->Add(conn, std::move(buffered), ip, std::move(unsent));
  } catch (...) {
    // No memory to wait with: the connection, which no server closes any more, is refused here.
    LogCaught("relay hello wait");
    conn->Close();
    unhold(conn.get());
  }
}

void Gateway::startSession(std::shared_ptr<net::Conn> conn, Bytes rest, Bytes unsent, EarlyControl early,
                           const std::string& ip) {
  struct Begun {
    std::shared_ptr<net::Conn> conn;
    Bytes rest, unsent;
    EarlyControl early;
    std::string ip;
  };
  std::shared_ptr<Begun> b;
  try {
    b = std::make_shared<Begun>(Begun{conn, std::move(rest), std::move(unsent), std::move(early), ip});
  } catch (const std::exception&) {
    conn->Close();
    unhold(conn.get());
    return;
  }
  {
    // Counted under the lock that Close takes first, so a stop's WaitIdle waits for this thread.
    MutexLock lock(mu_);
    if (closing_) {
      b = nullptr;
    } else {
      threads_.fetch_add(1);
    }
  }
  if (b == nullptr) {
    conn->Close();
    unhold(conn.get());
    return;
  }
  auto t = SmallThread::Start(kSmallStack, [this, b] {
    CountedExit counted{threads_};
    try {
      Status sent = Ok();
      if (!b->unsent.empty()) {
        // The rest of a pong that left before the hello, so the session's frames follow it whole.
        b->conn->SetWriteDeadline(net::DeadlineIn(FrameWriteTimeout));
        sent = b->conn->Write(b->unsent);
        b->conn->SetWriteDeadline(net::NoDeadline());
      }
      if (sent) serveSession(std::make_unique<WSConn>(b->conn, std::move(b->rest), false), b->ip, b->early);
    } catch (...) {
      // No memory for this session: it alone ends, the gateway goes on.
      LogCaught("relay session");
    }
    b->conn->Close();
    unhold(b->conn.get());
  });
  if (!t) {
    // No thread for this session: it alone is refused.
    threads_.fetch_sub(1);
    conn->Close();
    unhold(conn.get());
    return;
  }
  (*t)->Detach();
}

size_t Gateway::HelloWaits() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [ip, k] : helloWaits_) n += k;
  return n;
}

bool Gateway::startHelloWait(const std::string& client) {
  const std::string ip = net::ClientKey(client);
  MutexLock lock(mu_);
  size_t& n = helloWaits_[ip];
  if (MaxHelloWaitsPerIP > 0 && n >= size_t(MaxHelloWaitsPerIP)) {
    if (n == 0) helloWaits_.erase(ip);
    return false;
  }
  n += 1;
  return true;
}

void Gateway::endHelloWait(const std::string& client) {
  const std::string ip = net::ClientKey(client);
  MutexLock lock(mu_);
  auto it = helloWaits_.find(ip);
  if (it != helloWaits_.end() && --it->second == 0) helloWaits_.erase(it);
}

Result<EarlyControl> Gateway::readHello(WSConn& ws) {
  // The whole wait, every frame before the hello included, runs against one deadline, and nothing
  // larger than a hello is read: a connection that says nothing costs a few buffers.
  ws.SetIdleReadDeadline(net::DeadlineIn(HelloWait));
  EarlyControl e;
  for (;;) {
    Bytes msg = KWO_TRY(ws.ReadBinary(kMaxHelloMessage));
    if (KWO_TRY(e.Take(msg))) return e;
  }
}

std::shared_ptr<gwSess> Gateway::admitHello(ByteSpan hello, const std::string& ip) {
  auto h = ParseHello(hello, Magic, clock->UnixSeconds(), AnnounceSkew);
  if (!h) return nullptr;
  if (!rememberHello(h->NodeID, h->Nonce)) return nullptr;
  if (PoWBits != 0 && !checkPoW(h->NodeID, h->UnixSec, h->Nonce, PoWBits)) return nullptr;
  if (Acl && !Acl->Allowed(h->NodeID)) return nullptr;
  // Stamped before the admission counts it: whoever sees the session counted sees its start too.
  const auto connectedAt = clock->Now();
  if (!admit(ip, h->NodeID)) return nullptr;
  auto g = std::make_shared<gwSess>();
  g->id = h->NodeID;
  g->pubKey = std::move(h->PubKey);
  g->ip = ip;
  g->connectedAt = connectedAt;
  g->addr = std::move(h->Addr);
  g->caps = std::move(h->Caps);
  return g;
}

void Gateway::serveUpgraded(std::unique_ptr<WSConn> ws, const std::string& ip) {
  ThreadTicket ticket(threads_);
  std::shared_ptr<net::Conn> conn = ws->SharedConn();
  if (!hold(conn)) return;
  struct Unhold {
    Gateway& gw;
    const net::Conn* c;
    ~Unhold() { gw.unhold(c); }
  } unholdAtEnd{*this, conn.get()};
  ws->SetWriteTimeout(FrameWriteTimeout);
  ws->SetFrameReadTimeout(FrameReadTimeout);
  if (!ensureSweeper()) return;  // no thread for the sweeper: nothing is admitted without it
  // A connection waiting for its hello holds this thread: one address may hold only so many.
  if (!startHelloWait(ip)) return;
  Result<EarlyControl> early = Fail(ErrHandshakeFailed);
  {
    struct HelloWaitEnd {
      Gateway& gw;
      const std::string& ip;
      ~HelloWaitEnd() { gw.endHelloWait(ip); }
    } waiting{*this, ip};
    early = readHello(*ws);
  }
  if (!early) return;  // a refused peer is told nothing; the server closes the connection
  serveSession(std::move(ws), ip, *early);
}

void Gateway::serveSession(std::unique_ptr<WSConn> ws, const std::string& ip, EarlyControl& early) {
  ws->SetWriteTimeout(FrameWriteTimeout);
  ws->SetFrameReadTimeout(FrameReadTimeout);
  auto g = admitHello(early.hello, ip);
  if (!g) return;
  // From here every way out releases the admission (a failed allocation below included), then
  // withdraws the registration and ends the session's streams.
  struct Admission {
    Gateway& gw;
    const std::shared_ptr<gwSess>& g;
    ~Admission() {
      gw.release(g->ip, g->id);
      gw.unregister(g->id, g);
      if (g->sess) (void)g->sess->Close();  // ending the session has no error to report
      gw.endSessionStreams(g.get());
    }
  } admission{*this, g};
  ws->SetIdleReadDeadline(net::NoDeadline());
  std::weak_ptr<gwSess> weak = g;
  auto lastDir = std::make_shared<std::optional<SysTimePoint>>();
  // The address's key is made once for the session, not for every frame.
  auto hook = [this, key = net::ClientKey(ip), id = g->id](uint32_t, size_t n) { return consume(key, id, int64_t(n)); };
  auto onOpen = [this, weak](const std::shared_ptr<Stream>& st) {
    if (auto src = weak.lock()) streamFrame(src, st);
  };
  auto onControl = [this, weak, lastDir](uint8_t op, ByteSpan payload) {
    auto src = weak.lock();
    return src && control(src, *lastDir, op, payload);
  };
  g->sess = Session::NewServedSession(std::move(ws), false, hook, onOpen, onControl);
  (void)register_(g);  // never fails
  if (early.dir) (void)control(g, *lastDir, kOpDirRequest, *early.dir);
  if (early.ping) (void)control(g, *lastDir, kOpPing, *early.ping);
  g->sess->Serve();
}

bool Gateway::control(const std::shared_ptr<gwSess>& g, std::optional<SysTimePoint>& lastDir, uint8_t op,
                      ByteSpan payload) {
  if (op == kOpPing) {
    (void)g->sess->send(kOpPong, 0, payload);  // a failed send ends the session's read side
    return true;
  }
  if (op != kOpDirRequest) return false;
  // Each reply signs up to two announcements: a session gets one every two seconds at most, and a
  // request sooner is left unanswered as if it had come while a reply was being built.
  const auto now = clock->Now();
  if (lastDir && now - *lastDir < kDirectoryInterval) return true;
  lastDir = now;
  Bytes reply = DirectoryReply(g->id);
  (void)g->sess->send(kOpDirReply, 0, reply);  // a failed send ends the session's read side
  return true;
}

// ---- streams ----

size_t Gateway::PendingOpens() {
  MutexLock lock(mu_);
  return waitingOpens_;
}

bool Gateway::countStream(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st, bool& fresh) {
  const openKey key{src.get(), st->ID()};
  MutexLock lock(mu_);
  auto it = opens_.find(key);
  fresh = it == opens_.end();
  if (!fresh) return it->second.waiting;
  int& n = streams_[src.get()];
  size_t& fromIP = ipWaitingOpens_[src->ip];
  if ((MaxStreams > 0 && n >= MaxStreams) || waitingOpens_ >= kMaxPendingOpens ||
      fromIP >= kMaxPendingOpensPerAddress) {
    if (fromIP == 0) ipWaitingOpens_.erase(src->ip);
    return false;
  }
  n += 1;
  fromIP += 1;
  waitingOpens_ += 1;
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(OpenRecordWait);
  opens_.emplace(key, openEntry{src, st, std::chrono::steady_clock::now() + wait, true});
  return true;
}

bool Gateway::stopWaiting(const gwSess* src, uint32_t id) {
  MutexLock lock(mu_);
  auto it = opens_.find(openKey{src, id});
  if (it == opens_.end() || !it->second.waiting) return false;
  it->second.waiting = false;
  waitingOpens_ -= 1;
  auto ip = ipWaitingOpens_.find(it->second.src->ip);
  if (ip != ipWaitingOpens_.end() && --ip->second == 0) ipWaitingOpens_.erase(ip);
  return true;
}

void Gateway::streamFrame(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) {
  bool fresh = false;
  if (!countStream(src, st, fresh)) {
    if (!fresh) return;  // its wait has ended: the sweeper or an earlier frame is closing it
    const uint8_t status = kStatusTooManyStreams;
    (void)src->sess->send(kOpOpenStatus, st->ID(), ByteSpan(&status, 1));  // a dead session ends anyway
    st->Close();
    return;
  }
  // The open request: op 0x20, length 33, then kind 1 and the target NodeID. Anything else is
  // known to be wrong from its first five bytes, so no more is read or held for it.
  uint8_t rec[5 + 33];
  const size_t have = st->Peek(rec);
  const bool wrongHead = have >= 5 && (rec[0] != kOpOpenRequest || GetU32LE(rec + 1) != 33);
  const bool whole = have == sizeof rec;
  if (!wrongHead && !whole && !st->RemoteClosed()) return;
  if (!stopWaiting(src.get(), st->ID())) return;
  if (wrongHead || !whole || rec[5] != 1) {
    cleanupBridge(src, st);
    return;
  }
  (void)net::ReadFull(*st, rec);  // buffered already: takes the request off the stream's bytes
  src->sess->Adopt(st);
  Hash32 target;
  std::copy(rec + 6, rec + sizeof rec, target.begin());
  startBridge(src, st, target);
}

void Gateway::startBridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st,
                          const Hash32& target) {
  auto dst = get(target);
  if (!dst) {
    const uint8_t status = kStatusNoTarget;
    (void)src->sess->send(kOpOpenStatus, st->ID(), ByteSpan(&status, 1));  // the close follows anyway
    cleanupBridge(src, st);
    return;
  }
  threads_.fetch_add(1);
  auto t = SmallThread::Start(kSmallStack, [this, src, st, dst] {
    CountedExit counted{threads_};
    bridge(src, st, dst);
  });
  if (!t) {
    // No thread for this bridge: the stream is refused as unreadable, the session goes on.
    threads_.fetch_sub(1);
    cleanupBridge(src, st);
    return;
  }
  (*t)->Detach();
}

void Gateway::endSessionStreams(const gwSess* g) {
  std::vector<std::pair<std::shared_ptr<gwSess>, std::shared_ptr<Stream>>> ended;
  {
    MutexLock lock(mu_);
    for (auto it = opens_.lower_bound(openKey{g, 0}); it != opens_.end() && it->first.first == g; ++it) {
      if (it->second.waiting) ended.emplace_back(it->second.src, it->second.st);
    }
  }
  for (auto& [src, st] : ended) {
    if (stopWaiting(src.get(), st->ID())) cleanupBridge(src, st);
  }
  // Bridges of this session end on their own; its stream count goes when the last one has.
  MutexLock lock(mu_);
  auto it = streams_.find(g);
  if (it != streams_.end() && it->second <= 0) streams_.erase(it);
}

Status Gateway::ensureSweeper() {
  MutexLock lock(sweepMu_);
  if (sweeper_) return Ok();
  sweeper_ = KWO_TRY(SmallThread::Start(kSmallStack, [this] { sweepLoop(); }));
  return Ok();
}

void Gateway::sweepLoop() {
  for (;;) {
    {
      MutexLock lock(sweepMu_);
      if (sweepStop_) return;
      // A tenth of the wait (at most a second) between looks: a stream is closed at most that late.
      auto step = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), OpenRecordWait / 10);
      lock.WaitFor(sweepCv_, std::max<std::chrono::nanoseconds>(step, std::chrono::milliseconds(10)));
      if (sweepStop_) return;
    }
    try {
      closeLateOpens();
    } catch (...) {
      // No memory for this round: the streams it missed are closed by the next one.
      LogCaught("relay open sweep");
    }
  }
}

void Gateway::closeLateOpens() {
  std::vector<std::pair<std::shared_ptr<gwSess>, std::shared_ptr<Stream>>> late;
  {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    for (auto& [key, e] : opens_) {
      if (e.waiting && e.deadline <= now) late.emplace_back(e.src, e.st);
    }
  }
  for (auto& [src, st] : late) {
    if (stopWaiting(src.get(), st->ID())) cleanupBridge(src, st);
  }
}

// ---- bridges ----

void Gateway::pump(const std::shared_ptr<Stream>& in, const std::shared_ptr<Session>& outSess, uint32_t outID) {
  // Budgets are charged as frames arrive (the session's data hook), so a stream the budget
  // refused reads as ended here and the close below passes the end on.
  Bytes buf(kPumpBuffer);
  for (;;) {
    auto n = in->Read(buf);
    if (!n || *n == 0) break;
    if (!outSess->send(kOpData, outID, ByteSpan(buf.data(), *n))) continue;  // the other read ends it
  }
  (void)outSess->send(kOpStreamClose, outID, {});  // a dead session needs no close
}

void Gateway::bridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st,
                     const std::shared_ptr<gwSess>& dst) {
  // Held outside the try: a failure below cleans the bridge up first, which ends this pump, and
  // only then waits for it.
  std::unique_ptr<SmallThread> up;
  try {
    auto out = dst->sess->Open();
    {
      MutexLock lock(mu_);
      bridges_[src.get()][st->ID()] = bridgeEnd{dst, out};
      bridges_[dst.get()][out->ID()] = bridgeEnd{src, st};
    }
    threads_.fetch_add(1);
    auto started = SmallThread::Start(kSmallStack, [this, st, dst, out] {
      CountedExit counted{threads_};
      try {
        pump(st, dst->sess, out->ID());
      } catch (...) {
        // No memory for this direction: the bridge ends (the other pump sees its stream closed
        // and cleans up), the sessions go on.
        LogCaught("relay bridge pump");
        st->Close();
        out->Close();
      }
    });
    if (started) {
      up = std::move(*started);
      // The target learns the source before the source learns the bridge is open.
      (void)dst->sess->send(kOpSource, out->ID(), src->id);  // a dead target ends the bridge by its read
      const uint8_t status = kStatusOpen;
      (void)src->sess->send(kOpOpenStatus, st->ID(), ByteSpan(&status, 1));
      pump(out, src->sess, st->ID());
    } else {
      // No thread for the other direction: the stream is refused before either side hears of it.
      threads_.fetch_sub(1);
    }
  } catch (...) {
    // No memory for the bridge: it alone ends, the sessions go on.
    LogCaught("relay bridge");
  }
  cleanupBridge(src, st);
  if (up) up->Join();
}

void Gateway::cleanupBridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) {
  std::shared_ptr<Stream> peerStream;
  {
    MutexLock lock(mu_);
    opens_.erase(openKey{src.get(), st->ID()});
    auto sit = streams_.find(src.get());
    if (sit != streams_.end()) {
      sit->second -= 1;
      if (sit->second <= 0 && src->sess->Done()) streams_.erase(sit);
    }
    auto bit = bridges_.find(src.get());
    if (bit != bridges_.end()) {
      auto e = bit->second.find(st->ID());
      if (e != bit->second.end()) {
        bridgeEnd end = std::move(e->second);
        bit->second.erase(e);
        if (bit->second.empty()) bridges_.erase(bit);
        auto pit = bridges_.find(end.peer.get());
        if (pit != bridges_.end()) {
          pit->second.erase(end.peerStream->ID());
          if (pit->second.empty()) bridges_.erase(pit);
        }
        peerStream = std::move(end.peerStream);
      }
    }
  }
  if (peerStream) peerStream->Close();
  st->Close();
}

// ---- HTTP ----

std::string clientIPFrom(std::string_view remote, std::string_view forwardedFor) {
  std::string host(remote);
  if (auto hp = net::SplitHostPort(remote)) host = hp->host;
  auto ip = net::ParseIP(host);
  if (ip && ip->IsLoopback() && !forwardedFor.empty()) {
    auto first = forwardedFor.substr(0, forwardedFor.find(','));
    return std::string(TrimSpace(first));
  }
  return host;
}

std::string clientIP(const http::Request& req) { return clientIPFrom(req.RemoteAddr(), req.Header("X-Forwarded-For")); }

http::Response Gateway::Route(http::Request& req, const std::string& wsPath) {
  std::string path = req.Target().substr(0, req.Target().find('?'));
  if (path == "/api/mesh") {
    return http::Response{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = MeshJSON()};
  }
  if (path == wsPath) return ServeHTTP(req);
  return http::Response{.status = 200,
                        .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                        .body = "kwo relay gateway\nendpoints: " + wsPath + ", /api/mesh\n"};
}

GatewayServer::~GatewayServer() {
  if (server_) server_->Stop();
  gw_.Close();
  gw_.WaitIdle();
}

Status GatewayServer::Listen(const std::string& addr, const std::string& wsPath, const std::string& certFile,
                             const std::string& keyFile) {
  path_ = wsPath.empty() ? "/ws" : wsPath;
  std::shared_ptr<TLSServerContext> ctx;
  if (!certFile.empty() && !keyFile.empty()) ctx = KWO_TRY(TLSServerContext::FromPEM(certFile, keyFile));
  auto l = KWO_TRY(http::ListenTCP(addr));
  if (ctx) {
    listener_ = std::make_unique<TLSListener>(std::move(l), std::move(ctx));
  } else {
    listener_ = std::move(l);
  }
  addr_ = listener_->Addr();
  return Ok();
}

std::string GatewayServer::Addr() const { return addr_; }

Status GatewayServer::Serve(const Context& ctx) {
  http::Options opts;
  // The mesh and the banner are reads of memory, answered on the loop's own threads; only the
  // WebSocket upgrade, which takes its connection over, goes to the handler pool.
  opts.quickRoute = [wsPath = path_](std::string_view, std::string_view target) {
    return target.substr(0, target.find('?')) != wsPath;
  };
  // The port faces anyone: a handshake in progress holds its state (about 50 KiB) until it finishes or
  // its time runs out, and a crowd of clients that stall theirs must fit beside the honest ones, or
  // each stalled one would be ended to make room and signed again when its client reopens. This
  // holds ten thousand at once, as a server of that many connections does.
  opts.memoryBudget = uint64_t{512} << 20;
  // A WebSocket session outlives any request; the server's own time-outs cover the request head.
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return gw_.Route(r, path_); }, opts);
  server_->Start(std::move(listener_));
  ctx.Wait();
  // No new connections; requests in progress get kShutdownWait to be answered. The gateway's own
  // connections (hello waits and sessions) are ended after that, so Serve leaves no session or
  // bridge thread behind.
  server_->Shutdown(kShutdownWait);
  gw_.Close();
  gw_.WaitIdle();
  return Fail(ErrServerClosed);
}

Status Run(const Context& ctx, const std::string& listenAddr, const std::string& wsPath, Gateway& gw,
           const std::string& certFile, const std::string& keyFile) {
  GatewayServer s(gw);
  KWO_TRY(s.Listen(listenAddr, wsPath, certFile, keyFile));
  return s.Serve(ctx);
}

}  // namespace kwo::relay

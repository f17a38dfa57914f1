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
#include "relay/ws.h"

namespace kwo::relay {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// Threads of sessions and bridges run on small stacks: a gateway holds thousands of them, and
// none recurses or keeps large buffers on the stack (pump buffers live on the heap). The directory
// responder signs announcements and gets more room.
constexpr size_t kSmallStack = 256u << 10;
constexpr size_t kSigningStack = 1u << 20;

class SmallThread {
 public:
  SmallThread(size_t stack, std::function<void()> fn) {
    auto* heapFn = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    if (pthread_create(&t_, &attr, &SmallThread::Main, heapFn) != 0) {
      // No small stack to be had: an ordinary thread (which throws when none can be made).
      started_ = false;
      fallback_ = std::thread([heapFn] { Main(heapFn); });
    }
    pthread_attr_destroy(&attr);
  }
  ~SmallThread() { Join(); }
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  void Join() {
    if (started_) pthread_join(t_, nullptr);
    if (fallback_.joinable()) fallback_.join();
    started_ = false;
  }
  void Detach() {
    if (started_) pthread_detach(t_);
    if (fallback_.joinable()) fallback_.detach();
    started_ = false;
  }

 private:
  static void* Main(void* p) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return nullptr;
  }
  pthread_t t_{};
  bool started_ = true;
  std::thread fallback_;
};

int64_t UnixOf(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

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

bool Gateway::admit(const std::string& ip, const Hash32& id) {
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

void Gateway::release(const std::string& ip, const Hash32& id) {
  MutexLock lock(mu_);
  if (!ip.empty()) {
    auto it = ipStats_.find(ip);
    if (it != ipStats_.end() && --it->second.active <= 0) ipStats_.erase(it);
  }
  auto nit = nodeStats_.find(id);
  if (nit != nodeStats_.end() && --nit->second.active <= 0) nodeStats_.erase(nit);
  if (admitted_ > 0) admitted_ -= 1;
}

bool Gateway::consume(const std::string& ip, const Hash32& id, int64_t n) {
  if (n <= 0) return true;
  const auto now = clock->Now();
  MutexLock lock(mu_);
  if (!ip.empty() && BytesPerSecPerIP > 0) {
    auto it = ipStats_.find(ip);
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

Gateway::~Gateway() { WaitIdle(); }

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

namespace {

// Who the data frames of a session are charged to, known once its hello is admitted. Before that
// nothing is charged: the multiplexer bounds what an unaccepted stream may buffer.
struct Payer {
  std::atomic<bool> ready{false};
  std::string ip;
  Hash32 id{};
};

constexpr uint8_t kExpectedOps[] = {kOpHello, kOpDirRequest, kOpPing};

}  // namespace

http::Response Gateway::ServeHTTP(http::Request& req) {
  auto ws = acceptWebSocket(req);
  if (!ws) {
    return http::Response{.status = 400,
                          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                          .body = ws.error().message()};
  }
  (*ws)->SetWriteTimeout(FrameWriteTimeout);
  ThreadTicket ticket(threads_);
  const std::string ip = clientIP(req);
  auto payer = std::make_shared<Payer>();
  auto hook = [this, payer](uint32_t, size_t n) {
    if (!payer->ready.load(std::memory_order_acquire)) return true;
    return consume(payer->ip, payer->id, int64_t(n));
  };
  auto sess = Session::NewSessionExpecting(std::move(*ws), false, hook, kExpectedOps);
  auto g = admitHello(sess, ip);
  if (!g) {
    (void)sess->Close();  // nothing to report: a refused peer is told nothing
    return {};
  }
  payer->ip = ip;
  payer->id = g->id;
  payer->ready.store(true, std::memory_order_release);
  serveSession(g);
  return {};
}

std::shared_ptr<gwSess> Gateway::admitHello(const std::shared_ptr<Session>& sess, const std::string& ip) {
  auto msg = sess->WaitExpected(kOpHello, kHelloWait);
  if (!msg) return nullptr;
  auto h = ParseHello(*msg, Magic, clock->UnixSeconds(), AnnounceSkew);
  if (!h) return nullptr;
  if (!rememberHello(h->NodeID, h->Nonce)) return nullptr;
  if (PoWBits != 0 && !checkPoW(h->NodeID, h->UnixSec, h->Nonce, PoWBits)) return nullptr;
  if (Acl && !Acl->Allowed(h->NodeID)) return nullptr;
  if (!admit(ip, h->NodeID)) return nullptr;
  auto g = std::make_shared<gwSess>();
  g->id = h->NodeID;
  g->sess = sess;
  g->pubKey = std::move(h->PubKey);
  g->ip = ip;
  g->connectedAt = clock->Now();
  g->addr = std::move(h->Addr);
  g->caps = std::move(h->Caps);
  return g;
}

void Gateway::serveSession(const std::shared_ptr<gwSess>& g) {
  (void)register_(g);  // never fails
  SmallThread dir(kSigningStack, [this, g] { directoryResponder(g); });
  SmallThread echo(kSmallStack, [this, g] { pingEcho(g); });
  for (;;) {
    auto st = g->sess->Accept();
    if (!st) break;
    bool refuse = false;
    {
      MutexLock lock(mu_);
      int& n = streams_[g.get()];
      n += 1;
      if (MaxStreams > 0 && n > MaxStreams) {
        n -= 1;
        refuse = true;
      }
    }
    if (refuse) {
      const uint8_t status = kStatusTooManyStreams;
      (void)g->sess->send(kOpOpenStatus, (*st)->ID(), ByteSpan(&status, 1));  // a dead session ends below
      (*st)->Close();
      continue;
    }
    threads_.fetch_add(1);
    SmallThread(kSmallStack, [this, g, s = *st] {
      handleStream(g, s);
      threads_.fetch_sub(1);
    }).Detach();
  }
  release(g->ip, g->id);
  unregister(g->id, g);
  (void)g->sess->Close();
  dir.Join();
  echo.Join();
  MutexLock lock(mu_);
  // Bridges of this session end on their own; its stream count goes when the last one has.
  auto it = streams_.find(g.get());
  if (it != streams_.end() && it->second <= 0) streams_.erase(it);
}

void Gateway::directoryResponder(const std::shared_ptr<gwSess>& g) {
  std::optional<SysTime> last;
  for (bool first = true;; first = false) {
    auto req = first ? g->sess->WaitExpected(kOpDirRequest, kControlWait)
                     : g->sess->WaitControl(kOpDirRequest, kControlWait);
    if (!req) return;
    // Each reply signs up to two announcements: a session gets one every two seconds at most,
    // and a request sooner is left unanswered as if it had come while a reply was being built.
    const auto now = clock->Now();
    if (last && now - *last < kDirectoryInterval) continue;
    last = now;
    Bytes reply = DirectoryReply(g->id);
    (void)g->sess->send(kOpDirReply, 0, reply);  // a failed send ends the session's read side
  }
}

void Gateway::pingEcho(const std::shared_ptr<gwSess>& g) {
  for (bool first = true;; first = false) {
    auto ping = first ? g->sess->WaitExpected(kOpPing, kControlWait) : g->sess->WaitControl(kOpPing, kControlWait);
    if (!ping) return;
    (void)g->sess->send(kOpPong, 0, *ping);  // a failed send ends the session's read side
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

void Gateway::handleStream(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) {
  auto rec = readPrefixed(*st);
  if (rec && rec->Type == kOpOpenRequest && rec->Content.size() == 33 && rec->Content[0] == 1) {
    Hash32 target;
    std::copy(rec->Content.begin() + 1, rec->Content.end(), target.begin());
    auto dst = get(target);
    if (!dst) {
      const uint8_t status = kStatusNoTarget;
      (void)src->sess->send(kOpOpenStatus, st->ID(), ByteSpan(&status, 1));  // the close follows anyway
    } else {
      auto out = dst->sess->Open();
      (void)dst->sess->send(kOpSource, out->ID(), src->id);  // a dead target ends the bridge by its read
      const uint8_t status = kStatusOpen;
      (void)src->sess->send(kOpOpenStatus, st->ID(), ByteSpan(&status, 1));
      {
        MutexLock lock(mu_);
        bridges_[src.get()][st->ID()] = bridgeEnd{dst, out};
        bridges_[dst.get()][out->ID()] = bridgeEnd{src, st};
      }
      threads_.fetch_add(1);
      SmallThread up(kSmallStack, [this, st, dst, out] {
        pump(st, dst->sess, out->ID());
        threads_.fetch_sub(1);
      });
      pump(out, src->sess, st->ID());
      cleanupBridge(src, st);
      up.Join();
      return;
    }
  }
  cleanupBridge(src, st);
}

void Gateway::cleanupBridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) {
  std::shared_ptr<Stream> peerStream;
  {
    MutexLock lock(mu_);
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

namespace {

// A TLS connection whose server handshake runs on its first read or write, on the connection's
// own thread, so one slow client never holds up the accept loop.
class LazyTLSConn final : public net::Conn {
 public:
  LazyTLSConn(std::shared_ptr<TLSServerContext> ctx, std::shared_ptr<net::Conn> inner)
      : ctx_(std::move(ctx)), inner_(std::move(inner)), remote_(inner_->RemoteAddr()), local_(inner_->LocalAddr()) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto* c = KWO_TRY(conn());
    return c->Read(buf);
  }
  Status Write(ByteSpan b) override {
    auto* c = KWO_TRY(conn());
    return c->Write(b);
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(net::Deadline d) override {
    rd_.store(d);
    inner_->SetReadDeadline(d);
  }
  void SetWriteDeadline(net::Deadline d) override {
    wd_.store(d);
    inner_->SetWriteDeadline(d);
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  Result<net::Conn*> conn() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!tls_ && !failed_) {
      // The handshake has its own limit; the deadlines the server set (its header time-out) apply
      // again afterwards.
      inner_->SetDeadline(net::DeadlineIn(kHelloWait));
      auto t = ctx_->Accept(inner_);
      inner_->SetReadDeadline(rd_.load());
      inner_->SetWriteDeadline(wd_.load());
      if (t) {
        tls_ = std::move(*t);
      } else {
        failed_ = true;
        inner_->Close();
      }
    }
    if (!tls_) return Fail(ErrTLS);
    return tls_.get();
  }

  std::shared_ptr<TLSServerContext> ctx_;
  std::shared_ptr<net::Conn> inner_;
  const std::string remote_, local_;
  std::atomic<net::Deadline> rd_{}, wd_{};
  Mutex mu_;
  std::unique_ptr<net::Conn> tls_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;
};

class TLSListener final : public http::Listener {
 public:
  TLSListener(std::unique_ptr<http::Listener> inner, std::shared_ptr<TLSServerContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  Result<std::unique_ptr<net::Conn>> Accept() override {
    auto c = KWO_TRY(inner_->Accept());
    return std::unique_ptr<net::Conn>(std::make_unique<LazyTLSConn>(ctx_, std::shared_ptr<net::Conn>(std::move(c))));
  }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<http::Listener> inner_;
  std::shared_ptr<TLSServerContext> ctx_;
};

}  // namespace

GatewayServer::~GatewayServer() {
  if (server_) server_->Stop();
  gw_.WaitIdle();
}

Status GatewayServer::Listen(const std::string& addr, const std::string& wsPath, const std::string& certFile,
                             const std::string& keyFile) {
  path_ = wsPath.empty() ? "/ws" : wsPath;
  std::shared_ptr<TLSServerContext> ctx;
  if (!certFile.empty() && !keyFile.empty()) ctx = KWO_TRY(TLSServerContext::FromPEM(certFile, keyFile));
  auto l = KWO_TRY(http::ListenTCP(addr));
  listener_ = ctx ? std::make_unique<TLSListener>(std::move(l), std::move(ctx)) : std::move(l);
  addr_ = listener_->Addr();
  return Ok();
}

std::string GatewayServer::Addr() const { return addr_; }

Status GatewayServer::Serve(const Context& ctx) {
  http::Options opts;
  // A WebSocket session outlives any request; the server's own time-outs cover the request head.
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return gw_.Route(r, path_); }, opts);
  server_->Start(std::move(listener_));
  ctx.Wait();
  // No new connections; requests in progress get kShutdownWait to be answered. Sessions taken over
  // by ServeHTTP are ended after that, so Serve leaves no session or bridge thread behind.
  server_->Shutdown(kShutdownWait);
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

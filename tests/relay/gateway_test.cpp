#include "relay/gateway.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/hex.h"
#include "base/json.h"
#include "crypto/signature.h"
#include "http/server.h"
#include "net/layer.h"
#include "net/tcp.h"
#include "opener.h"
#include "relay/e2e.h"
#include "relay/hello.h"
#include "relay/threads.h"
#include "relay/tls.h"
#include "relay/ws.h"
#include "support/alloc_probe.h"
#include "support/time_scale.h"
#include "test_pki.h"
#include "test_magic.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;
using testing::OpenThrough;

Identity NewIdentity(uint8_t seed) {
  auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, seed));
  return Identity{nodeIDFromPub(kp.Pub), kp.Pub, kp.Priv};
}

// Polls cond for up to 10 s.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A gateway served on a loopback port with a clock the test moves.
struct Rig {
  ManualClock clock{std::chrono::system_clock::now()};
  Gateway gw;
  std::unique_ptr<GatewayServer> srv;
  Context ctx = Context::WithCancel(Context::Background());
  std::future<Status> serving;
  std::string url;

  explicit Rig(const std::function<void(Gateway&)>& setup = {}, const std::string& cert = "",
               const std::string& key = "") {
    gw.Magic = kMagic;
    gw.clock = &clock;
    if (setup) setup(gw);
    srv = std::make_unique<GatewayServer>(gw);
    auto st = srv->Listen("127.0.0.1:0", "", cert, key);
    EXPECT_TRUE(st) << st.error().message();
    url = (cert.empty() ? "ws://" : "wss://") + srv->Addr() + "/ws";
    serving = std::async(std::launch::async, [this] { return srv->Serve(ctx); });
  }
  ~Rig() {
    ctx.Cancel();
    auto st = serving.get();
    EXPECT_TRUE(!st && Is(st.error(), ErrServerClosed));
    EXPECT_EQ(gw.LiveThreads(), 0u);
  }

  // A client session with its hello sent, not yet known to be admitted.
  std::unique_ptr<Client> Dial(const Identity& id, uint8_t powBits = 0) {
    DialOptions o;
    o.PoWBits = powBits;
    o.Timeout = 5s;
    auto c = DialWithOptions(url, &id, kMagic, o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // A client session that sends hello bytes of the test's own making.
  std::unique_ptr<Client> DialRaw(const Identity& id, const Bytes& hello) {
    auto ws = dialWebSocket(url, 5s);
    EXPECT_TRUE(ws) << ws.error().message();
    auto c = std::make_unique<Client>(url, id, kMagic, std::move(*ws));
    EXPECT_TRUE(c->session().send(kOpHello, 0, hello));
    return c;
  }
  // Waits until the gateway holds n admitted sessions.
  bool AwaitAdmitted(size_t n) {
    return Eventually([&] { return gw.AdmittedSessions() == n; });
  }
  // The session was admitted (true) or closed by the gateway (false).
  bool Admitted(Client& c, size_t before) {
    bool done = Eventually([&] { return gw.AdmittedSessions() > before || c.session().Done(); });
    EXPECT_TRUE(done);
    return gw.AdmittedSessions() > before;
  }
  // A client session admitted and reachable by its node ID (the gateway counts a session as
  // admitted a little before it routes to it).
  std::unique_ptr<Client> Connect(const Identity& id) {
    size_t before = gw.AdmittedSessions();
    auto c = Dial(id);
    EXPECT_TRUE(c && Admitted(*c, before));
    EXPECT_TRUE(c && Eventually([&] { return gw.get(id.NodeID) != nullptr || c->session().Done(); }));
    return c;
  }
};

struct Counts {
  size_t admitted, addrs, nodes, listed;
  friend bool operator==(const Counts&, const Counts&) = default;
};
Counts CountsOf(Gateway& gw) {
  return Counts{gw.AdmittedSessions(), gw.AddressEntries(), gw.NodeEntries(), gw.MeshSnapshot().size()};
}

Bytes HelloAt(const Identity& id, int64_t unix, std::string_view addr = "", uint8_t pow = 0) {
  return *buildHello(id, kMagic, uint64_t(unix), DefaultCapsV1, addr, pow);
}

// A target that says its hello as id and then never reads its connection: whatever is forwarded
// to it stays in the socket buffers, and once they are full the gateway's writes to it wait. Null
// (with a test failure) when the gateway does not admit it.
std::unique_ptr<WSConn> StuckTarget(Rig& r, const Identity& id) {
  const size_t before = r.gw.AdmittedSessions();
  auto ws = dialWebSocket(r.url, 5s);
  if (!ws) {
    ADD_FAILURE() << ws.error().message();
    return nullptr;
  }
  EXPECT_TRUE((*ws)->WriteBinary(EncodeMuxFrame(kOpHello, 0, HelloAt(id, r.clock.UnixSeconds()))));
  if (!r.AwaitAdmitted(before + 1)) {
    ADD_FAILURE() << "the stuck target was not admitted";
    return nullptr;
  }
  return std::move(*ws);
}

TEST(GatewayHello, Table) {
  Rig r;
  const Identity id = NewIdentity(1);
  const int64_t now = r.clock.UnixSeconds();
  const size_t fixed = kHelloFixed + id.Pub.size() + crypto::kDilithium2SigBytes;
  auto with = [&](std::function<void(Bytes&)> f, int64_t t = 0, std::string_view addr = "") {
    Bytes h = HelloAt(id, t == 0 ? now : t, addr);
    f(h);
    return h;
  };
  Identity wrongID = id;
  wrongID.NodeID[0] ^= 1;
  struct Case {
    const char* name;
    Bytes hello;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"exact fixed, key and signature", with([&](Bytes& h) { h.resize(fixed); }), true},
      {"one stray byte", with([&](Bytes& h) { h.resize(fixed + 1); }), true},
      {"caps past the end", with([&](Bytes& h) { h.resize(fixed + 2 + 3); }), false},
      {"address past the end", with([&](Bytes& h) { h.pop_back(); }, 0, "10.0.0.1:33444"), false},
      {"wrong magic", with([&](Bytes& h) { h[32] ^= 1; }), false},
      {"wrong scheme", with([&](Bytes& h) { h[52] ^= 1; }), false},
      {"zero key length", with([&](Bytes& h) { h[54] = h[55] = 0; }), false},
      {"zero signature length", with([&](Bytes& h) { h[56] = h[57] = 0; }), false},
      {"short", with([&](Bytes& h) { h.resize(fixed - 1); }), false},
      {"nodeid of another key", HelloAt(wrongID, now), false},
      {"bad signature", with([&](Bytes& h) { h[fixed - 5] ^= 1; }), false},
      {"601 s ahead", HelloAt(id, now + 601), false},
      {"601 s behind", HelloAt(id, now - 601), false},
      {"600 s ahead", HelloAt(id, now + 600), true},
      {"600 s behind", HelloAt(id, now - 600), true},
  };
  for (auto& c : cases) {
    Counts before = CountsOf(r.gw);
    auto cl = r.DialRaw(id, c.hello);
    EXPECT_EQ(r.Admitted(*cl, 0), c.admitted) << c.name;
    if (c.admitted) {
      const bool bare = c.hello.size() <= fixed + 1;
      // The session is counted once admitted and listed a moment later, on its own thread.
      std::vector<MeshNode> mesh;
      EXPECT_TRUE(Eventually([&] { return !(mesh = r.gw.MeshSnapshot()).empty(); })) << c.name;
      ASSERT_EQ(mesh.size(), 1u) << c.name;
      EXPECT_EQ(mesh[0].NodeID, HexEncode(id.NodeID));
      auto recs = r.gw.DirectoryRecords(Hash32{});
      ASSERT_EQ(recs.size(), 1u);
      if (bare) {
        EXPECT_TRUE(recs[0].Addr.empty() && recs[0].Caps.empty()) << c.name;
      }
    } else {
      EXPECT_EQ(CountsOf(r.gw), before) << c.name;
    }
    cl->Close();
    ASSERT_TRUE(r.AwaitAdmitted(0)) << c.name;
  }

  // A hello admitted once is refused when it comes again.
  Bytes h = HelloAt(id, now, "10.0.0.1:33444");
  auto first = r.DialRaw(id, h);
  ASSERT_TRUE(r.Admitted(*first, 0));
  // Listed a moment after it is counted, as above.
  std::vector<DirRecord> recs;
  EXPECT_TRUE(Eventually([&] { return !(recs = r.gw.DirectoryRecords(Hash32{})).empty(); }));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Addr, "10.0.0.1:33444");
  EXPECT_EQ(recs[0].Caps, DefaultCapsV1);
  first->Close();
  ASSERT_TRUE(r.AwaitAdmitted(0));
  Counts before = CountsOf(r.gw);
  auto replay = r.DialRaw(id, h);
  EXPECT_FALSE(r.Admitted(*replay, 0));
  EXPECT_EQ(CountsOf(r.gw), before);
}

TEST(GatewayHello, ParserRefusesWithReasons) {
  const Identity id = NewIdentity(2);
  Bytes h = HelloAt(id, 1000, "a:1");
  auto ok = ParseHello(h, kMagic, 1000, 0s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Addr, "a:1");
  EXPECT_EQ(ok->PubKey, id.Pub);
  EXPECT_TRUE(Is(ParseHello(h, kMagic, 1601, 0s).error(), ErrHelloSkew));
  EXPECT_TRUE(ParseHello(h, kMagic, 1601, 601s));
  // A time near the top of the u64 range must not wrap into the window.
  Bytes far = HelloAt(id, int64_t(-1));
  EXPECT_TRUE(Is(ParseHello(far, kMagic, 1000, 0s).error(), ErrHelloSkew));
}

TEST(GatewayHello, ProofOfWorkAndAccessLists) {
  const Identity a = NewIdentity(3), b = NewIdentity(4);
  {
    Rig r([](Gateway& g) { g.PoWBits = 16; });
    auto c = r.Dial(a, kDefaultPoWBits);
    EXPECT_TRUE(r.Admitted(*c, 0));
  }
  {
    Rig r([](Gateway& g) { g.PoWBits = 24; });
    auto c = r.Dial(a, 0);
    EXPECT_FALSE(r.Admitted(*c, 0));
    EXPECT_EQ(CountsOf(r.gw), (Counts{0, 0, 0, 0}));
  }
  {
    Rig r([&](Gateway& g) { g.Acl = ACL{.Allow = {}, .Deny = {a.NodeID}}; });
    auto ca = r.Dial(a);
    EXPECT_FALSE(r.Admitted(*ca, 0));
    auto cb = r.Dial(b);
    EXPECT_TRUE(r.Admitted(*cb, 0));
  }
  {
    Rig r([&](Gateway& g) { g.Acl = ACL{.Allow = {b.NodeID}, .Deny = {}}; });
    auto ca = r.Dial(a);
    EXPECT_FALSE(r.Admitted(*ca, 0));
    auto cb = r.Dial(b);
    EXPECT_TRUE(r.Admitted(*cb, 0));
  }
}

TEST(GatewayLimits, PerNodeAndPerAddress) {
  Rig r([](Gateway& g) {
    g.MaxSessionsPerNode = 2;
    g.MaxSessionsPerIP = 16;
  });
  const Identity a = NewIdentity(5), other = NewIdentity(6);
  auto older = r.Connect(a);
  auto newer = r.Connect(a);
  Counts two = CountsOf(r.gw);
  EXPECT_EQ(two, (Counts{2, 1, 1, 1}));
  auto third = r.Dial(a);
  EXPECT_FALSE(r.Admitted(*third, 2));
  EXPECT_EQ(CountsOf(r.gw), two);

  // The newer session is the one bridges reach.
  auto o = r.Connect(other);
  auto accepted = std::async(std::launch::async, [&] { return newer->Accept(); });
  auto op = OpenThrough(*o, a.NodeID);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, kStatusOpen);
  auto acc = accepted.get();
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Source, other.NodeID);
  op->stream->Close();
  acc->Conn->Close();

  // The older ending leaves the newer registered.
  older->Close();
  ASSERT_TRUE(r.AwaitAdmitted(2));
  EXPECT_NE(r.gw.get(a.NodeID), nullptr);
  // The newer ending first unregisters the NodeID although the older session stays.
  auto newest = r.Connect(a);
  newest->Close();
  ASSERT_TRUE(r.AwaitAdmitted(2));
  EXPECT_EQ(r.gw.get(a.NodeID), nullptr);
  EXPECT_FALSE(newer->session().Done());
  EXPECT_EQ(r.gw.Sessions(), 1u);  // only the other node

  // Sixteen sessions from one address; the seventeenth is refused.
  std::vector<std::unique_ptr<Client>> many;
  for (uint8_t i = 0; i < 14; ++i) many.push_back(r.Connect(NewIdentity(uint8_t(40 + i))));
  ASSERT_TRUE(r.AwaitAdmitted(16));
  // Each listed a moment after it is counted: the other node and the fourteen (a's older session
  // is no longer listed).
  ASSERT_TRUE(Eventually([&] { return r.gw.MeshSnapshot().size() == 1 + many.size(); }));
  Counts full = CountsOf(r.gw);
  auto seventeenth = r.Dial(NewIdentity(99));
  EXPECT_FALSE(r.Admitted(*seventeenth, 16));
  EXPECT_EQ(CountsOf(r.gw), full);
}

TEST(GatewayBridge, OpenStatusAndClose) {
  Rig r;
  const Identity a = NewIdentity(7), b = NewIdentity(8);
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);

  auto accepted = std::async(std::launch::async, [&] { return cb->Accept(); });
  auto op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, kStatusOpen);
  auto acc = accepted.get();
  ASSERT_TRUE(acc) << acc.error().message();
  EXPECT_EQ(acc->Source, a.NodeID);
  ASSERT_TRUE(op->stream->Write(ToBytes("ping")));
  uint8_t buf[4];
  ASSERT_TRUE(net::ReadFull(*acc->Conn, buf));
  EXPECT_EQ(AsString(buf), "ping");
  ASSERT_TRUE(acc->Conn->Write(ToBytes("pong")));
  ASSERT_TRUE(net::ReadFull(*op->stream, buf));
  EXPECT_EQ(AsString(buf), "pong");
  // Closing the source closes the target.
  op->stream->Close();
  EXPECT_TRUE(Is(acc->Conn->Read(buf).error(), net::ErrEOF));
  acc->Conn->Close();

  // Closing the target closes the source.
  accepted = std::async(std::launch::async, [&] { return cb->Accept(); });
  op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  acc = accepted.get();
  ASSERT_TRUE(acc);
  acc->Conn->Close();
  EXPECT_TRUE(Is(op->stream->Read(buf).error(), net::ErrEOF));
  op->stream->Close();

  // Unknown target: status 1, then the close.
  auto unknown = OpenThrough(*ca, NewIdentity(9).NodeID);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, kStatusNoTarget);
  EXPECT_TRUE(Is(unknown->stream->Read(buf).error(), net::ErrEOF));
  unknown->stream->Close();

  // An open request of another kind: closed with no status.
  auto other = OpenThrough(*ca, b.NodeID, 2);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), testing::ErrNoStatus));

  // A stream to the opener's own NodeID comes back on the same session.
  accepted = std::async(std::launch::async, [&] { return ca->Accept(); });
  op = OpenThrough(*ca, a.NodeID);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, kStatusOpen);
  acc = accepted.get();
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Source, a.NodeID);
  ASSERT_TRUE(op->stream->Write(ToBytes("self")));
  ASSERT_TRUE(net::ReadFull(*acc->Conn, buf));
  EXPECT_EQ(AsString(buf), "self");
  op->stream->Close();
  acc->Conn->Close();

  EXPECT_TRUE(Eventually([&] { return r.gw.BridgeEntries() == 0 && r.gw.SessionStreams(a.NodeID) == 0; }));
}

TEST(GatewayBridge, StreamLimitAndNothingLeftBehind) {
  Rig r([](Gateway& g) { g.MaxStreams = 64; });
  const Identity a = NewIdentity(10), b = NewIdentity(11);
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);
  const size_t sessionThreads = r.gw.LiveThreads();

  // 64 streams opened in one burst, none with its open request finished, all count.
  std::vector<std::shared_ptr<Stream>> pending;
  for (int i = 0; i < 64; ++i) {
    pending.push_back(ca->session().Open());
    ASSERT_TRUE(pending.back()->Write(Bytes{kOpOpenRequest}));
  }
  ASSERT_TRUE(Eventually([&] { return r.gw.SessionStreams(a.NodeID) == 64; }));
  auto refused = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, kStatusTooManyStreams);
  refused->stream->Close();
  EXPECT_EQ(r.gw.SessionStreams(a.NodeID), 64);
  pending.back()->Close();
  pending.pop_back();
  ASSERT_TRUE(Eventually([&] { return r.gw.SessionStreams(a.NodeID) == 63; }));
  auto accepted = std::async(std::launch::async, [&] { return cb->Accept(); });
  auto op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, kStatusOpen);
  auto acc = accepted.get();
  ASSERT_TRUE(acc);
  op->stream->Close();
  acc->Conn->Close();
  for (auto& s : pending) s->Close();
  pending.clear();

  // Fifty bridges, each opened, used and closed, leave no thread, count or entry behind.
  for (int i = 0; i < 50; ++i) {
    accepted = std::async(std::launch::async, [&] { return cb->Accept(); });
    op = OpenThrough(*ca, b.NodeID);
    ASSERT_TRUE(op);
    ASSERT_EQ(op->status, kStatusOpen);
    acc = accepted.get();
    ASSERT_TRUE(acc);
    ASSERT_TRUE(op->stream->Write(ToBytes("x")));
    uint8_t one[1];
    ASSERT_TRUE(net::ReadFull(*acc->Conn, one));
    (i % 2 ? op->stream : acc->Conn)->Close();
    (i % 2 ? acc->Conn : op->stream)->Close();
  }
  EXPECT_TRUE(Eventually([&] {
    return r.gw.LiveThreads() == sessionThreads && r.gw.BridgeEntries() == 0 && r.gw.SessionStreams(a.NodeID) == 0 &&
           r.gw.SessionStreams(b.NodeID) == 0 && ca->session().StreamCount() == 0 && cb->session().StreamCount() == 0;
  }));
}

TEST(GatewayBridge, EndToEndRecordsPassUnread) {
  Rig r;
  const Identity a = NewIdentity(12), b = NewIdentity(13);
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);
  auto responder = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<SecureConn>> {
    auto acc = KWO_TRY(cb->Accept());
    return SecureWrap(std::make_unique<NamedConn>(acc.Conn, "relay", "relay"), false, &b, b.NodeID, acc.Source, kMagic);
  });
  // A failed check ends the test here: the responder's wait for a stream then ends with b's session
  // instead of holding the test open for ever.
  struct CloseAtEnd {
    Client& c;
    ~CloseAtEnd() { c.Close(); }
  } closeB{*cb};
  auto op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  ASSERT_EQ(op->status, kStatusOpen);
  auto init = SecureWrap(std::make_unique<NamedConn>(op->stream, "relay", "relay"), true, &a, a.NodeID, b.NodeID, kMagic);
  ASSERT_TRUE(init) << init.error().message();
  auto resp = responder.get();
  ASSERT_TRUE(resp) << resp.error().message();
  Bytes big(200'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  auto w = std::async(std::launch::async, [&] { return (*init)->Write(big); });
  Bytes got(big.size());
  ASSERT_TRUE(net::ReadFull(**resp, got));
  ASSERT_TRUE(w.get());
  EXPECT_EQ(got, big);
  ASSERT_TRUE((*resp)->Write(ToBytes("back")));
  uint8_t buf[4];
  ASSERT_TRUE(net::ReadFull(**init, buf));
  EXPECT_EQ(AsString(buf), "back");
  (*init)->Close();
  (*resp)->Close();
}

// A target that stops reading: once the socket buffers toward it are full the gateway's frame
// write to it waits, and at the write limit the gateway fails that connection. The target's session
// ends, the bridge closes back to the source, nothing of either stays behind, and the gateway's
// other sessions go on. No byte budget is set, so only the write limit can end the bridge.
TEST(GatewayBridge, TargetThatStopsReadingIsFailedAtTheWriteLimit) {
  Rig r([](Gateway& g) { g.FrameWriteTimeout = 500ms; });
  const Identity a = NewIdentity(23), b = NewIdentity(24), c = NewIdentity(25);
  auto ca = r.Connect(a);
  auto cc = r.Connect(c);
  const size_t threadsBefore = r.gw.LiveThreads();
  auto stuck = StuckTarget(r, b);
  ASSERT_TRUE(stuck);
  auto op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  ASSERT_EQ(op->status, kStatusOpen);
  // 24 MiB: more than loopback socket buffers hold, less than a stream may buffer at the gateway.
  const Bytes chunk(65536, 0x44);
  for (int i = 0; i < 384; ++i) {
    if (!op->stream->Write(chunk)) break;  // the gateway may close the stream before the end
  }
  EXPECT_TRUE(Eventually([&] { return r.gw.get(b.NodeID) == nullptr; }));
  op->stream->SetReadDeadline(net::DeadlineIn(20s));  // only keeps a failure from hanging
  uint8_t buf[4];
  auto rd = op->stream->Read(buf);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(Is(rd.error(), net::ErrEOF)) << rd.error().message();
  op->stream->Close();
  EXPECT_TRUE(Eventually([&] { return r.gw.BridgeEntries() == 0 && r.gw.AdmittedSessions() == 2; }));

  // The reading sessions are untouched.
  auto accepted = std::async(std::launch::async, [&] { return cc->Accept(); });
  auto other = OpenThrough(*ca, c.NodeID);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, kStatusOpen);
  auto acc = accepted.get();
  ASSERT_TRUE(acc);
  ASSERT_TRUE(other->stream->Write(ToBytes("ping")));
  ASSERT_TRUE(net::ReadFull(*acc->Conn, buf));
  EXPECT_EQ(AsString(buf), "ping");
  other->stream->Close();
  acc->Conn->Close();
  stuck->Close();
  EXPECT_TRUE(Eventually([&] { return r.gw.BridgeEntries() == 0 && r.gw.LiveThreads() == threadsBefore; }));
}

// ---- hostile clients ----

// Threads of this process now.
size_t ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The head of a binary frame announcing len payload bytes, masked as a client sends it.
Bytes FrameHead(uint64_t len) {
  Bytes b{0x82, 0x80 | 127};
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(len >> (8 * i)));
  Append(b, Bytes{1, 2, 3, 4});
  return b;
}

// Whether the gateway ends the connection within wait: reading gives no bytes.
bool ClosedWithin(WSConn& ws, std::chrono::nanoseconds wait) {
  ws.UnderlyingConn().SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(wait)));
  uint8_t buf[64];
  for (;;) {
    auto n = ws.UnderlyingConn().Read(buf);
    if (!n) return !Is(n.error(), net::ErrTimeout);
  }
}
// The same within a generous wait.
bool ClosedByGateway(WSConn& ws) { return ClosedWithin(ws, std::chrono::seconds(10)); }

// A bridge from one client to another opens and carries bytes.
void ExpectBridge(Client& from, Client& to, const Hash32& target) {
  auto accepted = std::async(std::launch::async, [&] { return to.Accept(); });
  auto op = OpenThrough(from, target);
  if (!op || op->status != kStatusOpen) {
    // Nothing will come to the target: its accept ends with its session, and the test with a failure.
    to.Close();
    (void)accepted.get();
  }
  ASSERT_TRUE(op);
  ASSERT_EQ(op->status, kStatusOpen);
  auto acc = accepted.get();
  ASSERT_TRUE(acc);
  ASSERT_TRUE(op->stream->Write(ToBytes("ok")));
  uint8_t buf[2];
  ASSERT_TRUE(net::ReadFull(*acc->Conn, buf));
  op->stream->Close();
  acc->Conn->Close();
}

// Every stream was closed by the gateway: reading it gives the end.
void ExpectAllEnded(const std::vector<std::shared_ptr<Stream>>& streams) {
  for (auto& st : streams) {
    st->SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(std::chrono::seconds(10))));
    uint8_t buf[1];
    auto n = st->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), net::ErrEOF)) << n.error().message();
    st->Close();
  }
}

// Before its hello a connection gets no more room than a hello needs, and only as its bytes come:
// frames announcing almost 4 MB end their connections before anything is reserved for them, and
// honest clients are served meanwhile.
TEST(GatewayHostile, FramesBeforeTheHelloTakeNoAnnouncedMemory) {
  Rig r;
  std::vector<std::unique_ptr<WSConn>> conns;
  for (int i = 0; i < 8; ++i) {
    auto ws = dialWebSocket(r.url, 5s);
    ASSERT_TRUE(ws) << ws.error().message();
    conns.push_back(std::move(*ws));
  }
  kwo::testing::ResetLargestAllocation();
  for (auto& ws : conns) {
    Bytes head = FrameHead(3'999'999);
    head.resize(head.size() + 100, 0x11);
    ASSERT_TRUE(ws->UnderlyingConn().Write(head));
  }
  for (auto& ws : conns) EXPECT_TRUE(ClosedByGateway(*ws));
  EXPECT_LT(kwo::testing::LargestAllocation(), size_t(256) << 10);
  const Identity a = NewIdentity(40);
  auto ca = r.Connect(a);
  ASSERT_TRUE(ca);
  EXPECT_TRUE(ca->Ping(5s));
}

// Every read runs against a deadline: a connection that never says its hello is closed at the
// hello wait, and an admitted session that begins a frame and stalls is closed at the frame read
// limit, while the other sessions go on.
TEST(GatewayHostile, SilentAndStalledPeersAreClosedAtTheirDeadlines) {
  Rig r([](Gateway& g) {
    g.HelloWait = 1s;
    g.FrameReadTimeout = 1s;
  });
  auto silent = dialWebSocket(r.url, 5s);
  ASSERT_TRUE(silent);
  const Identity a = NewIdentity(41), b = NewIdentity(42);
  auto ca = r.Connect(a);
  auto stalled = StuckTarget(r, b);
  ASSERT_TRUE(stalled);
  Bytes head = FrameHead(1000);
  head.resize(head.size() + 10, 0x22);
  ASSERT_TRUE(stalled->UnderlyingConn().Write(head));
  EXPECT_TRUE(ClosedByGateway(**silent));
  EXPECT_TRUE(ClosedByGateway(*stalled));
  EXPECT_TRUE(Eventually([&] { return r.gw.get(b.NodeID) == nullptr && r.gw.AdmittedSessions() == 1; }));
  EXPECT_TRUE(ca->Ping(5s));
}

// Connections of one address waiting for their hello are capped: one more is closed at once, and
// the address is served again once its waits have ended.
TEST(GatewayHostile, HelloWaitsPerAddressAreCapped) {
  Rig r([](Gateway& g) { g.MaxHelloWaitsPerIP = 4; });
  std::vector<std::unique_ptr<WSConn>> silent;
  for (int i = 0; i < 4; ++i) {
    auto ws = dialWebSocket(r.url, 5s);
    ASSERT_TRUE(ws);
    silent.push_back(std::move(*ws));
  }
  ASSERT_TRUE(Eventually([&] { return r.gw.HelloWaits() == 4; }));
  auto extra = dialWebSocket(r.url, 5s);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(ClosedByGateway(**extra));
  EXPECT_EQ(r.gw.HelloWaits(), 4u);
  for (auto& ws : silent) ws->Close();
  ASSERT_TRUE(Eventually([&] { return r.gw.HelloWaits() == 0; }));
  auto ca = r.Connect(NewIdentity(49));
  ASSERT_TRUE(ca);
  EXPECT_TRUE(ca->Ping(5s));
}

// A frame as a client writes it: masked, with a zero key so the payload reads as it is.
Bytes ClientFrame(uint8_t opcode, ByteSpan payload) {
  Bytes b{uint8_t(0x80 | opcode), 0x80 | 126, uint8_t(payload.size() >> 8), uint8_t(payload.size()), 0, 0, 0, 0};
  Append(b, payload);
  return b;
}

// Connections waiting for their hello wait on the gateway's loop, not on a thread each; honest
// clients are admitted and bridged meanwhile, and the waits end with their clients.
TEST(GatewayHostile, ConnectionsWaitingForTheirHelloHoldNoThread) {
  Rig r([](Gateway& g) { g.MaxHelloWaitsPerIP = 0; });
  const Identity a = NewIdentity(52), b = NewIdentity(53);
  auto ca = r.Connect(a);
  ASSERT_TRUE(ca);
  const size_t threadsBefore = ProcessThreads();
  std::vector<std::unique_ptr<WSConn>> silent;
  for (int i = 0; i < 200; ++i) {
    auto ws = dialWebSocket(r.url, 5s);
    ASSERT_TRUE(ws) << i << ": " << ws.error().message();
    silent.push_back(std::move(*ws));
  }
  ASSERT_TRUE(Eventually([&] { return r.gw.HelloWaits() == 200; }));
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  auto cb = r.Connect(b);
  ASSERT_TRUE(cb);
  ExpectBridge(*ca, *cb, b.NodeID);
  for (auto& ws : silent) ws->Close();
  EXPECT_TRUE(Eventually([&] { return r.gw.HelloWaits() == 0; }));
}

// Frames before the hello are taken as their bytes come: a ping is answered before the hello, a
// hello trickled in pieces is admitted, and a session ping sent in the same write as the hello's
// last bytes is answered by the session.
TEST(GatewayHello, TrickledHelloWithPingsIsAdmitted) {
  Rig r;
  const Identity a = NewIdentity(54);
  auto ws = dialWebSocket(r.url, 5s);
  ASSERT_TRUE(ws) << ws.error().message();
  net::Conn& raw = (*ws)->UnderlyingConn();
  ASSERT_TRUE(raw.Write(ClientFrame(kWSPing, AsBytes(std::string_view("p1")))));
  raw.SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(std::chrono::seconds(10))));
  uint8_t first = 0;
  ASSERT_TRUE((*ws)->readFull(std::span<uint8_t>(&first, 1)));
  auto pong = (*ws)->readFrameRest(first, 1024);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->first, kWSPong);
  EXPECT_EQ(pong->second, Bytes({0x70, 0x31}));
  const Bytes hello = ClientFrame(kWSBinary, EncodeMuxFrame(kOpHello, 0, HelloAt(a, r.clock.UnixSeconds())));
  const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const size_t cut1 = 5, cut2 = hello.size() / 2;
  ASSERT_TRUE(raw.Write(ByteSpan(hello).first(cut1)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(raw.Write(ByteSpan(hello).subspan(cut1, cut2 - cut1)));
  std::this_thread::sleep_for(50ms);
  Bytes tail(hello.begin() + std::ptrdiff_t(cut2), hello.end());
  Append(tail, ClientFrame(kWSBinary, EncodeMuxFrame(kOpPing, 0, nonce)));
  ASSERT_TRUE(raw.Write(tail));
  ASSERT_TRUE(r.AwaitAdmitted(1));
  auto msg = (*ws)->ReadBinary(1 << 20);
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_GE(msg->size(), kMuxHeader);
  EXPECT_EQ((*msg)[0], kOpPong);
  EXPECT_EQ(Bytes(msg->begin() + kMuxHeader, msg->end()), nonce);
}

// Waits are bounded in all, by count and by bytes, and what gives way is what a cheap hold costs
// least to lose: a new connection ends the oldest wait, and past the byte budget the wait holding
// the most ends, so an honest client's hello always gets through.
TEST(GatewayHostile, FullHelloTableGivesWayAtTheOldestAndHeaviest) {
  Rig r([](Gateway& g) {
    g.MaxHelloWaits = 4;
    g.HelloWaitBytes = 32u << 10;
    g.MaxHelloWaitsPerIP = 0;
  });
  std::vector<std::unique_ptr<WSConn>> silent;
  for (int i = 0; i < 4; ++i) {
    auto ws = dialWebSocket(r.url, 5s);
    ASSERT_TRUE(ws) << ws.error().message();
    silent.push_back(std::move(*ws));
    ASSERT_TRUE(Eventually([&] { return r.gw.HelloWaits() == silent.size(); }));
  }
  const Identity a = NewIdentity(55), b = NewIdentity(56);
  auto ca = r.Connect(a);
  ASSERT_TRUE(ca);
  EXPECT_TRUE(ClosedByGateway(*silent[0]));
  // Two of the waits hold most of the budget with frames begun and never finished.
  Bytes partial{0x82, 0x80 | 126, uint8_t(16000 >> 8), uint8_t(16000 & 0xff), 0, 0, 0, 0};
  partial.resize(partial.size() + 15000, 0x33);
  for (int i : {2, 3}) ASSERT_TRUE(silent[i]->UnderlyingConn().Write(partial));
  std::this_thread::sleep_for(100ms);
  auto cb = r.Connect(b);
  ASSERT_TRUE(cb);
  EXPECT_TRUE(ClosedByGateway(*silent[3]) || ClosedByGateway(*silent[2]));
  ExpectBridge(*ca, *cb, b.NodeID);
}

std::string HTTP(const std::string& addr, const std::string& request);

// The socket of this process whose own address is the client's peer and whose peer is the client:
// the server's end of a loopback connection; -1 until the server has accepted it.
int ServerEndOf(const net::Conn& client) {
  auto name = [](const sockaddr_in& sa) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
  };
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in self{}, peer{};
    socklen_t n1 = sizeof self, n2 = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n1) != 0 || self.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n2) != 0) continue;
    if (name(self) == client.RemoteAddr() && name(peer) == client.LocalAddr()) return fd;
  }
  return -1;
}

// The upgrade's answer never holds a handler thread: with a pool of one, a client whose receive
// window is full when its answer is due waits for its hello on the loop, the next request is
// served, and the answer leaves, whole and first, once the client reads.
TEST(GatewayHostile, UpgradeAnswerToAClientThatDoesNotReadHoldsNoHandlerThread) {
  ManualClock clock{std::chrono::system_clock::now()};
  Gateway gw;
  gw.Magic = kMagic;
  gw.clock = &clock;
  http::Options o;
  o.handlerThreads = 1;
  o.queueTimeout = 1s;
  http::Server server([&gw](http::Request& req) { return gw.Route(req, "/ws"); }, o);
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  server.Start(std::move(*l));
  auto c = net::Dial(server.Addr(), 5s);
  ASSERT_TRUE(c) << c.error().message();
  // The server's count of open connections is read under its lock, taken after the accept: the
  // descriptor is known to be the server's socket before this thread writes on it, and its own
  // reads come after these writes (ThreadSanitizer sees both orders).
  ASSERT_TRUE(Eventually([&] { return server.Counts().open == 1; }));
  const int fd = ServerEndOf(**c);
  ASSERT_GE(fd, 0);
  // The server's send buffer and the client's window are filled behind the server's back, as a
  // client that never reads would leave them: the buffer's size fixed first (so the kernel does not
  // grow it), then sends of ever smaller pieces (the last one fills the tail of the queue) until
  // three rounds in a row, a pause apart, take nothing.
  const int sndbuf = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  const std::string junk(65536, 'x');
  size_t filled = 0;
  for (int idle = 0; idle < 3;) {
    size_t round = 0;
    for (size_t piece : {size_t(65536), size_t(4096), size_t(256), size_t(16), size_t(1)}) {
      for (ssize_t n; (n = send(fd, junk.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) round += size_t(n);
    }
    filled += round;
    idle = round == 0 ? idle + 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(filled, 0u);
  ASSERT_TRUE((*c)->Write(AsBytes(std::string_view(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))));
  EXPECT_TRUE(Eventually([&] { return gw.HelloWaits() == 1; }));
  auto mesh = HTTP(server.Addr(), "GET /api/mesh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mesh.substr(0, 12), "HTTP/1.1 200");
  // The client reads at last: the filler, then the whole answer, and its hello is admitted.
  (*c)->SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
  std::string got;
  size_t skipped = 0;
  uint8_t buf[65536];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    size_t from = 0;
    while (skipped < filled && from < *n) {
      ASSERT_EQ(buf[from], 'x');
      ++from, ++skipped;
    }
    got.append(reinterpret_cast<char*>(buf) + from, *n - from);
  }
  EXPECT_EQ(got.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  const Identity a = NewIdentity(59);
  const size_t end = got.find("\r\n\r\n") + 4;
  WSConn ws(std::shared_ptr<net::Conn>(std::move(*c)), ToBytes(got.substr(end)), true);
  ASSERT_TRUE(ws.WriteBinary(EncodeMuxFrame(kOpHello, 0, HelloAt(a, clock.UnixSeconds()))));
  EXPECT_TRUE(Eventually([&] { return gw.AdmittedSessions() == 1; }));
  ws.Close();
  server.Shutdown(1s);
  gw.Close();
  gw.WaitIdle();
}

// A session outlives the request that upgraded it, so sessions are bounded by the gateway's own
// caps, not by the HTTP server's handler pool: with a pool of two, a dozen connections waiting for
// their hello leave upgrades served, and honest clients admitted and bridged.
TEST(GatewayHostile, SessionsAreNotBoundedByTheHandlerPool) {
  ManualClock clock{std::chrono::system_clock::now()};
  Gateway gw;
  gw.Magic = kMagic;
  gw.clock = &clock;
  http::Options o;
  o.ioThreads = 1;
  o.handlerThreads = 1;
  o.queueTimeout = 1s;
  http::Server server([&gw](http::Request& req) { return gw.Route(req, "/ws"); }, o);
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  server.Start(std::move(*l));
  const std::string url = "ws://" + server.Addr() + "/ws";
  std::vector<std::unique_ptr<WSConn>> silent;
  for (int i = 0; i < 12; ++i) {
    auto ws = dialWebSocket(url, 5s);
    ASSERT_TRUE(ws) << i << ": " << ws.error().message();
    silent.push_back(std::move(*ws));
  }
  ASSERT_TRUE(Eventually([&] { return gw.HelloWaits() == 12; }));
  const Identity a = NewIdentity(50), b = NewIdentity(51);
  std::vector<std::unique_ptr<Client>> honest;
  for (const Identity* id : {&a, &b}) {
    DialOptions d;
    d.Timeout = 5s;
    auto c = DialWithOptions(url, id, kMagic, d);
    ASSERT_TRUE(c) << c.error().message();
    honest.push_back(std::move(*c));
    const size_t n = honest.size();
    ASSERT_TRUE(Eventually([&] { return gw.AdmittedSessions() == n; }));
  }
  ExpectBridge(*honest[0], *honest[1], b.NodeID);
  for (auto& c : honest) c->Close();
  for (auto& ws : silent) ws->Close();
  server.Shutdown(1s);
  gw.WaitIdle();
}

// The open request of a stream takes neither a thread nor the memory its length announces: one
// announcing 1,000,000 bytes is closed at its five-byte head, and the session's streams are free
// again for an honest bridge.
TEST(GatewayHostile, OpenRequestsAnnouncingMuchAreClosedAtTheirHead) {
  Rig r([](Gateway& g) { g.MaxStreams = 64; });
  const Identity a = NewIdentity(43), b = NewIdentity(44);
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);
  const size_t threadsBefore = ProcessThreads();
  kwo::testing::ResetLargestAllocation();
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < 64; ++i) {
    Bytes head{kOpOpenRequest};
    PutU32LE(head, 1'000'000);
    opened.push_back(ca->session().Open());
    ASSERT_TRUE(opened.back()->Write(head));
  }
  EXPECT_TRUE(Eventually([&] { return r.gw.SessionStreams(a.NodeID) == 0; }));
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  EXPECT_LT(kwo::testing::LargestAllocation(), size_t(256) << 10);
  ExpectAllEnded(opened);
  ExpectBridge(*ca, *cb, b.NodeID);
}

// Streams whose open requests never finish wait on the session's own reading, not on threads, and
// are closed at the open request's deadline.
TEST(GatewayHostile, UnfinishedOpenRequestsHoldNoThreadAndEndInTime) {
  Rig r([](Gateway& g) {
    g.MaxStreams = 64;
    g.OpenRecordWait = 1s;
  });
  const Identity a = NewIdentity(45);
  auto ca = r.Connect(a);
  const size_t threadsBefore = ProcessThreads();
  const Bytes request = testing::OpenRequest(a.NodeID);
  const Bytes unfinished(request.begin(), request.begin() + 6);
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < 64; ++i) {
    opened.push_back(ca->session().Open());
    ASSERT_TRUE(opened.back()->Write(unfinished));
  }
  ASSERT_TRUE(Eventually([&] { return r.gw.PendingOpens() == 64 || r.gw.SessionStreams(a.NodeID) == 0; }));
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  EXPECT_TRUE(Eventually([&] { return r.gw.PendingOpens() == 0 && r.gw.SessionStreams(a.NodeID) == 0; }));
  ExpectAllEnded(opened);
}

// A thread that cannot be started refuses the one session or stream it was for: the gateway goes
// on and serves the next as before.
TEST(GatewayHostile, NoThreadRefusesOnlyWhatItWasFor) {
  Rig r;
  const Identity a = NewIdentity(46), b = NewIdentity(47);
  FailThreadStartsForTest(1);
  {
    // The session is refused: closed before or after its hello is sent.
    DialOptions o;
    o.PoWBits = 0;
    o.Timeout = 5s;
    auto refused = DialWithOptions(r.url, &a, kMagic, o);
    if (refused) {
      EXPECT_FALSE(r.Admitted(**refused, 0));
      (*refused)->Close();
    }
  }
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);
  ASSERT_TRUE(ca && cb);
  struct Case {
    int fail, after;
  };
  for (Case c : {Case{1, 0}, Case{1, 1}, Case{3, 0}}) {
    FailThreadStartsForTest(c.fail, c.after);
    for (int i = 0; i < c.fail; ++i) {
      auto op = OpenThrough(*ca, b.NodeID);
      ASSERT_FALSE(op) << "fail " << c.fail << " after " << c.after;
      EXPECT_TRUE(Is(op.error(), testing::ErrNoStatus));
    }
    FailThreadStartsForTest(0);
    ExpectBridge(*ca, *cb, b.NodeID);
  }
  EXPECT_TRUE(Eventually([&] { return r.gw.BridgeEntries() == 0 && r.gw.SessionStreams(a.NodeID) == 0; }));
  EXPECT_EQ(r.gw.AdmittedSessions(), 2u);
}

// A pump that finds no memory ends its own bridge alone: the source hears the stream end, and the
// next bridge between the same sessions opens and carries bytes.
TEST(GatewayHostile, NoMemoryForAPumpEndsItsBridgeAlone) {
  Rig r;
  const Identity a = NewIdentity(57), b = NewIdentity(58);
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);
  ASSERT_TRUE(ca && cb);
  // Both directions of the next bridge find no memory for their buffers.
  kwo::testing::FailAllocationsForTest(kPumpBuffer, 2);
  auto op = OpenThrough(*ca, b.NodeID);
  if (op) ExpectAllEnded({op->stream});
  kwo::testing::FailAllocationsForTest(0, 0);
  // The target heard of the stream before it ended; it lets it go. (Not heard within the wait, its
  // session is closed so the accept ends, and the test fails instead of waiting for ever.)
  auto accepting = std::async(std::launch::async, [&] { return cb->Accept(); });
  if (accepting.wait_for(kwo::testing::Scaled(std::chrono::seconds(10))) != std::future_status::ready) cb->Close();
  auto offered = accepting.get();
  ASSERT_TRUE(offered) << offered.error().message();
  offered->Conn->Close();
  EXPECT_TRUE(Eventually([&] { return r.gw.BridgeEntries() == 0 && r.gw.SessionStreams(a.NodeID) == 0; }));
  ExpectBridge(*ca, *cb, b.NodeID);
  EXPECT_EQ(r.gw.AdmittedSessions(), 2u);
}

TEST(GatewayBudget, OneSecondPassesABurstCloses) {
  Rig r([](Gateway& g) { g.BytesPerSecPerNode = 1'048'576; });
  const Identity a = NewIdentity(14), b = NewIdentity(15);
  auto ca = r.Connect(a);
  auto cb = r.Connect(b);
  auto accepted = std::async(std::launch::async, [&] { return cb->Accept(); });
  auto op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  auto acc = accepted.get();
  ASSERT_TRUE(acc);
  // The open request (38 bytes) was charged too; the clock stands still, so nothing refills.
  Bytes second(1'048'576 - 38, 0x5a);
  ASSERT_TRUE(op->stream->Write(second));
  Bytes got(second.size());
  ASSERT_TRUE(net::ReadFull(*acc->Conn, got));
  EXPECT_EQ(got, second);
  (void)op->stream->Write(Bytes(65536, 1));  // the gateway refuses it; the write itself may pass
  uint8_t buf[1];
  EXPECT_FALSE(acc->Conn->Read(buf));
  EXPECT_FALSE(op->stream->Read(buf));
  acc->Conn->Close();
  op->stream->Close();
  EXPECT_TRUE(Eventually([&] { return r.gw.BridgeEntries() == 0; }));
}

TEST(GatewayBudget, ChargedOnArrivalWhileTheTargetReadsNothing) {
  Rig r([](Gateway& g) { g.BytesPerSecPerNode = 1'048'576; });
  const Identity a = NewIdentity(21), b = NewIdentity(22);
  auto ca = r.Connect(a);
  auto stuck = StuckTarget(r, b);
  ASSERT_TRUE(stuck);
  auto op = OpenThrough(*ca, b.NodeID);
  ASSERT_TRUE(op);
  ASSERT_EQ(op->status, kStatusOpen);
  // Two seconds' worth with the clock standing still: what arrives past the first second cannot be
  // paid for and closes the stream back to the sender, however long the writes to the target wait.
  // The deadline only keeps a failure from hanging; the close comes long before it.
  op->stream->SetReadDeadline(net::DeadlineIn(20s));
  const Bytes chunk(65536, 0x33);
  for (int i = 0; i < 32; ++i) (void)op->stream->Write(chunk);  // the gateway refuses the tail; writes may pass
  uint8_t buf[1];
  auto rd = op->stream->Read(buf);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(Is(rd.error(), net::ErrEOF)) << rd.error().message();
  // The target's session is still there: the close came from the budget, not from its end.
  EXPECT_NE(r.gw.get(b.NodeID), nullptr);
  op->stream->Close();
  stuck->Close();
}

TEST(GatewayBudget, RefillTable) {
  using Sys = std::chrono::system_clock;
  const Sys::time_point t0 = Sys::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    int64_t rate, tokens;
    std::vector<std::chrono::nanoseconds> gaps;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"one second fills one second's worth", 1000, 0, {1s}, 1000},
      {"short gaps add up", 1000, 0, {400us, 400us, 400us}, 1},
      {"half a second", 1'048'576, 0, {500ms}, 524'288},
      {"never past capacity", 1000, 900, {1s}, 1000},
      {"hours idle", 2'097'152, 5, {std::chrono::hours(5)}, 2'097'152},
      {"years idle with the largest rate", INT64_MAX, 0, {std::chrono::hours(24 * 365 * 200)}, INT64_MAX},
      {"clock going back", 1000, 7, {-5s}, 7},
  };
  for (auto& c : cases) {
    TokenBucket b = TokenBucket::Full(c.rate, t0);
    b.Tokens = c.tokens;
    auto t = t0;
    for (auto g : c.gaps) {
      t += std::chrono::duration_cast<Sys::duration>(g);
      b.Refill(t);
    }
    EXPECT_EQ(b.Tokens, c.want) << c.name;
  }
  TokenBucket never{.Capacity = 10, .Rate = 10, .Tokens = 0, .Last = {}};
  never.Refill(t0);
  EXPECT_EQ(never.Tokens, 0);
  EXPECT_EQ(never.Last, t0);
}

TEST(GatewayControl, DirectoryAndPing) {
  const Identity a = NewIdentity(16), b = NewIdentity(17);
  {
    Rig r;
    auto ca = r.Connect(a);
    auto raw = ca->session().request(kOpDirRequest, kOpDirReply, {}, 5s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, (Bytes{0, 0, 0, 0}));
    // A second request within two seconds is not answered.
    DirReply out;
    auto st = ca->DirectoryEx2(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "relay: control timeout");
    // Pings echo any payload, the empty one first.
    auto pong = ca->session().request(kOpPing, kOpPong, {}, 5s);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->empty());
    Bytes odd{1, 2, 3};
    Result<Bytes> pong2 = Fail(ErrControlTimeout);
    for (int i = 0; i < 20 && !pong2; ++i) pong2 = ca->session().request(kOpPing, kOpPong, odd, 500ms);
    ASSERT_TRUE(pong2);
    EXPECT_EQ(*pong2, odd);
  }
  auto gid = crypto::Dilithium2KeyGenDeterministic(Bytes(32, 77));
  ASSERT_TRUE(gid);
  const std::vector<GatewayMapEntry> map = {{" gw1 ", " gw1.example:443 ", 1}, {"", "skipped", 0}};
  {
    Rig r([&](Gateway& g) {
      g.GatewayIdent = GatewayIdentity{gid->Pub, gid->Priv};
      g.AdvertiseURL = " wss://gw1.example/ws ";
      g.BroadcastMap = map;
    });
    auto ca = r.Connect(a);
    auto cb = r.Connect(b);
    // A session is counted at its admission and listed a step later.
    ASSERT_TRUE(Eventually([&] { return r.gw.MeshSnapshot().size() == 2; }));
    DirReply out;
    auto st = ca->DirectoryEx2(out);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(out.NodeIDs.size(), 1u);
    EXPECT_EQ(out.NodeIDs[0], b.NodeID);
    ASSERT_EQ(out.Announces.size(), 1u);
    EXPECT_EQ(out.Announces[0].URL, "wss://gw1.example/ws");
    ASSERT_EQ(out.Maps.size(), 1u);
    EXPECT_EQ(out.Maps[0].Entries, (std::vector<GatewayMapEntry>{{"gw1", "gw1.example:443", 1}}));
    EXPECT_TRUE(out.Maps[0].Verify(kMagic, 0s, {gid->Pub}));
  }
  {
    Rig r([&](Gateway& g) {
      g.GatewayIdent = GatewayIdentity{gid->Pub, gid->Priv};
      g.BroadcastMap = map;
    });
    EXPECT_EQ(r.gw.buildSelfAnnounce().error().message(), "relay: missing advertise url");
    auto ca = r.Connect(a);
    auto raw = ca->session().request(kOpDirRequest, kOpDirReply, {}, 5s);
    ASSERT_TRUE(raw);
    ASSERT_GE(raw->size(), 12u);
    EXPECT_EQ(Bytes(raw->begin(), raw->begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    DirReply out;
    ASSERT_TRUE(parseDirPayload(*raw, out));
    EXPECT_EQ(out.Announces.size(), 0u);
    EXPECT_EQ(out.Maps.size(), 1u);
  }
  Gateway bare;
  EXPECT_EQ(bare.buildSelfAnnounce().error().message(), "relay: missing gateway ident");
  EXPECT_EQ(bare.buildMapAnnounce().error().message(), "relay: missing gateway ident");
  bare.GatewayIdent = GatewayIdentity{gid->Pub, gid->Priv};
  EXPECT_EQ(bare.buildMapAnnounce().error().message(), "relay: empty broadcast map");
}

// One HTTP exchange on a fresh connection; the whole answer.
std::string HTTP(const std::string& addr, const std::string& request) {
  auto c = net::Dial(addr, 5s);
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->Write(AsBytes(request)));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}
std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }

TEST(GatewayHTTP, MeshBannerAndUpgradeFailure) {
  Rig r;
  const std::string addr = r.srv->Addr();
  auto mesh = HTTP(addr, "GET /api/mesh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(mesh.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(Body(mesh), "{\"magic\":" + std::to_string(kMagic) + ",\"nodes\":[]}");
  auto banner = HTTP(addr, "DELETE /anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(banner.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(Body(banner), "kwo relay gateway\nendpoints: /ws, /api/mesh\n");
  auto bad = HTTP(addr, "POST /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(bad.substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(Body(bad), "relay: not websocket upgrade");

  const Identity a = NewIdentity(18), b = NewIdentity(19);
  auto ca = r.Connect(a);
  r.clock.Advance(3s);
  auto cb = r.Connect(b);
  r.clock.Advance(2500ms);
  auto v = nlohmann::ordered_json::parse(Body(HTTP(addr, "PUT /api/mesh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  ASSERT_EQ(v["nodes"].size(), 2u);
  std::map<std::string, nlohmann::ordered_json> byID;
  for (auto& n : v["nodes"]) {
    std::vector<std::string> keys;
    for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "ip", "streams", "connected_at", "uptime_sec"}));
    byID[n["node_id"]] = n;
  }
  EXPECT_EQ(byID[HexEncode(a.NodeID)]["uptime_sec"], 5);
  EXPECT_EQ(byID[HexEncode(b.NodeID)]["uptime_sec"], 2);
  EXPECT_EQ(byID[HexEncode(a.NodeID)]["ip"], "127.0.0.1");
  EXPECT_EQ(byID[HexEncode(a.NodeID)]["streams"], 0);
}

TEST(GatewayHTTP, ContextEndStopsServingAndEndsSessions) {
  auto r = std::make_unique<Rig>();
  auto c = r->Connect(NewIdentity(23));
  ASSERT_TRUE(c);
  // The rig cancels the context, expects the server-closed error and no thread left behind.
  r.reset();
  EXPECT_TRUE(Eventually([&] { return c->session().Done(); }));
}

TEST(GatewayHTTP, ClientIPTable) {
  struct Case {
    const char* remote;
    const char* xff;
    const char* want;
  };
  const Case cases[] = {
      {"198.18.0.5:4000", "", "198.18.0.5"},
      {"198.18.0.5:4000", "1.2.3.4", "198.18.0.5"},
      {"127.0.0.1:4000", " 1.2.3.4 , 5.6.7.8", "1.2.3.4"},
      {"127.9.9.9:1", "9.9.9.9", "9.9.9.9"},
      {"[::1]:4000", "2001:db8::1", "2001:db8::1"},
      {"[::1]:4000", "", "::1"},
      {"noport", "", "noport"},
  };
  for (auto& c : cases) EXPECT_EQ(clientIPFrom(c.remote, c.xff), c.want) << c.remote << " " << c.xff;
}

TEST(GatewayHTTP, SecureWebSocket) {
  TestPKI pki("IP:127.0.0.1");
  Rig r({}, pki.certFile, pki.keyFile);
  const Identity a = NewIdentity(20);
  TLSConfig tls;
  tls.RootCAFile = pki.caFile;
  auto ws = dialWebSocket(r.url, 5s, &tls);
  ASSERT_TRUE(ws) << ws.error().message();
  Client c(r.url, a, kMagic, std::move(*ws));
  ASSERT_TRUE(c.sendHello(0));
  EXPECT_TRUE(r.Admitted(c, 0));
  auto rtt = c.Ping(5s);
  EXPECT_TRUE(rtt) << rtt.error().message();
}

// Silent handshakes on the TLS port wait on the listener's loop, not on a thread each, and so do
// connections that finish their handshake and then say nothing. Those end at their head's
// deadline, while a silent handshake keeps its place for the handshake's own, longer time. A TLS
// client is served meanwhile, and a garbage handshake is closed.
TEST(GatewayHTTP, SilentTLSHandshakesHoldNoThread) {
  TestPKI pki("IP:127.0.0.1");
  Rig r([](Gateway& g) { g.HelloWait = 2s; }, pki.certFile, pki.keyFile);
  TLSConfig tls;
  tls.RootCAFile = pki.caFile;
  const size_t threadsBefore = ProcessThreads();
  std::vector<std::unique_ptr<net::Conn>> silent;
  for (int i = 0; i < 64; ++i) {
    auto c = net::Dial(r.srv->Addr(), 5s);
    ASSERT_TRUE(c) << c.error().message();
    silent.push_back(std::move(*c));
  }
  std::vector<std::unique_ptr<net::Conn>> established;
  for (int i = 0; i < 64; ++i) {
    auto c = net::Dial(r.srv->Addr(), 5s);
    ASSERT_TRUE(c) << c.error().message();
    std::shared_ptr<net::Conn> raw(std::move(*c));
    raw->SetDeadline(net::DeadlineIn(5s));
    auto t = TLSClient(raw, "127.0.0.1", tlsConfOrDefault(&tls));
    ASSERT_TRUE(t) << t.error().message();
    raw->SetDeadline(net::NoDeadline());
    established.push_back(std::move(*t));
  }
  auto garbage = net::Dial(r.srv->Addr(), 5s);
  ASSERT_TRUE(garbage);
  ASSERT_TRUE((*garbage)->Write(Bytes(512, 0x16)));
  const Identity a = NewIdentity(48);
  auto ws = dialWebSocket(r.url, 5s, &tls);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  Client c(r.url, a, kMagic, std::move(*ws));
  ASSERT_TRUE(c.sendHello(0));
  EXPECT_TRUE(r.Admitted(c, 0));
  EXPECT_TRUE(c.Ping(5s));
  for (auto* conn : {garbage->get(), established.front().get(), established.back().get()}) {
    conn->SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(std::chrono::seconds(10))));
    uint8_t buf[64];
    Result<size_t> n = size_t(0);
    while ((n = conn->Read(buf))) {
    }
    EXPECT_FALSE(Is(n.error(), net::ErrTimeout)) << "not closed at its deadline";
  }
  for (auto* conn : {silent.front().get(), silent.back().get()}) {
    conn->SetReadDeadline(net::DeadlineIn(100ms));
    uint8_t buf[64];
    auto n = conn->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), net::ErrTimeout)) << "a silent handshake was ended before its time";
  }
}


// One answer read off c (Content-Length framed), with in holding what came after it: its status,
// or 0 when the connection ends or stalls first.
int ReadStatus(net::Conn& c, std::string& in) {
  c.SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(std::chrono::seconds(10))));
  auto fill = [&] {
    uint8_t buf[4096];
    auto n = c.Read(buf);
    if (n) in.append(reinterpret_cast<const char*>(buf), *n);
    return bool(n);
  };
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return 0;
  const std::string head = in.substr(0, end);
  const int status = std::stoi(head.substr(head.find(' ') + 1, 3));
  size_t length = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  while (in.size() < end + 4 + length)
    if (!fill()) return 0;
  in.erase(0, end + 4 + length);
  return status;
}

// TLS connections kept alive and quiet after an answer hold no thread each, and each is answered
// when it speaks again: also when its next request came in the record of the last one, so that
// it waits decrypted above the socket and never shows on it.
TEST(GatewayHTTP, QuietKeptAliveTLSConnectionsHoldNoThread) {
  TestPKI pki("IP:127.0.0.1");
  Rig r({}, pki.certFile, pki.keyFile);
  TLSConfig tls;
  tls.RootCAFile = pki.caFile;
  const std::string get = "GET /api/mesh HTTP/1.1\r\nHost: t\r\n\r\n";
  const size_t threadsBefore = ProcessThreads();
  struct Quiet {
    std::unique_ptr<net::Conn> conn;
    std::string in;
  };
  std::vector<Quiet> quiet;
  for (int i = 0; i < 64; ++i) {
    auto c = net::Dial(r.srv->Addr(), 5s);
    ASSERT_TRUE(c) << c.error().message();
    std::shared_ptr<net::Conn> raw(std::move(*c));
    auto t = TLSClient(raw, "127.0.0.1", tlsConfOrDefault(&tls));
    ASSERT_TRUE(t) << t.error().message();
    Quiet q{std::move(*t), {}};
    ASSERT_TRUE(q.conn->Write(AsBytes(get)));
    ASSERT_EQ(ReadStatus(*q.conn, q.in), 200) << i;
    quiet.push_back(std::move(q));
  }
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  for (auto& q : quiet) {
    ASSERT_TRUE(q.conn->Write(AsBytes(get)));
    EXPECT_EQ(ReadStatus(*q.conn, q.in), 200);
  }
  // The first request of each pair fills the server's reads exactly, for some size of them.
  size_t k = 0;
  for (size_t size : {512u, 1024u, 2048u, 4096u}) {
    const std::string base = "GET /api/mesh HTTP/1.1\r\nHost: t\r\nX-Pad: \r\n\r\n";
    const std::string padded = "GET /api/mesh HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(size - base.size(), 'p') +
                               "\r\n\r\n";
    Quiet& q = quiet[k++];
    ASSERT_TRUE(q.conn->Write(AsBytes(padded + get)));
    EXPECT_EQ(ReadStatus(*q.conn, q.in), 200) << size;
    EXPECT_EQ(ReadStatus(*q.conn, q.in), 200) << size;
  }
}

// A TLS connection to the rig's port from a chosen loopback address, its handshake done.
std::shared_ptr<net::Conn> TLSFrom(const Rig& r, const std::string& fromIP, const TLSConfig& tls) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromIP.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  const std::string addr = r.srv->Addr();
  dst.sin_port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ADD_FAILURE() << "connect from " << fromIP << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto raw = std::make_shared<net::SocketConn>(fd, "tcp", fromIP, addr);
  raw->SetDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
  auto t = TLSClient(raw, "127.0.0.1", tlsConfOrDefault(&tls));
  if (!t) {
    ADD_FAILURE() << t.error().message();
    return nullptr;
  }
  raw->SetDeadline(net::NoDeadline());
  return std::shared_ptr<net::Conn>(std::move(*t));
}

// A WebSocket over TLS from fromIP, upgraded and silent: null (with a failure) when not upgraded.
std::unique_ptr<WSConn> SilentTLSUpgrade(const Rig& r, const std::string& fromIP, const TLSConfig& tls) {
  auto c = TLSFrom(r, fromIP, tls);
  if (!c) return nullptr;
  auto ws = std::make_unique<WSConn>(c, Bytes{}, true);
  c->SetDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
  if (auto st = clientHandshake(*ws, "127.0.0.1", "/ws"); !st) {
    ADD_FAILURE() << fromIP << ": " << st.error().message();
    return nullptr;
  }
  c->SetDeadline(net::NoDeadline());
  return ws;
}

// Whether the gateway ended the TLS connection c with its close_notify: the socket's bytes up to
// its end, opened by the client's own layer, end in the orderly close.
bool EndedWithCloseNotify(net::Conn& c) {
  auto* layer = dynamic_cast<net::MemoryLayer*>(&c);
  if (layer == nullptr) return false;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{c.PollFd(), POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kwo::testing::Scaled(10s)).count())) != 1) return false;
    const ssize_t n = ::recv(c.PollFd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    layer->Feed(ByteSpan(buf, size_t(n)));
  }
  auto ready = layer->Ready();
  return !ready && Is(ready.error(), net::ErrEOF);
}

// An honest session over TLS from 127.0.0.1, admitted.
std::unique_ptr<Client> ConnectTLS(Rig& r, const Identity& id, const TLSConfig& tls) {
  const size_t before = r.gw.AdmittedSessions();
  auto ws = dialWebSocket(r.url, 5s, &tls);
  if (!ws) {
    ADD_FAILURE() << ws.error().message();
    return nullptr;
  }
  auto c = std::make_unique<Client>(r.url, id, kMagic, std::move(*ws));
  EXPECT_TRUE(c->sendHello(0));
  EXPECT_TRUE(r.Admitted(*c, before));
  return c;
}

// Upgrades over TLS wait for their hello on the gateway's hello loop as plain ones do: silent ones
// from several addresses hold no thread, count in the loop's totals (the per-address cap, and the
// table's size past which the oldest gives way), and honest sessions and pages are served meanwhile.
TEST(GatewayHTTP, SilentTLSUpgradesHoldNoThread) {
  TestPKI pki("IP:127.0.0.1");
  Rig r(
      [](Gateway& g) {
        g.MaxHelloWaitsPerIP = 12;
        g.MaxHelloWaits = 40;
      },
      pki.certFile, pki.keyFile);
  TLSConfig tls;
  tls.RootCAFile = pki.caFile;
  const Identity a = NewIdentity(60), b = NewIdentity(61);
  auto ca = ConnectTLS(r, a, tls);
  ASSERT_TRUE(ca);
  const size_t threadsBefore = ProcessThreads();
  std::vector<std::unique_ptr<WSConn>> silent;
  for (int host = 2; host <= 5; ++host) {
    for (int i = 0; i < 12; ++i) {
      auto ws = SilentTLSUpgrade(r, "127.0.0." + std::to_string(host), tls);
      ASSERT_TRUE(ws);
      silent.push_back(std::move(ws));
    }
  }
  // 48 upgrades into a table of 40: the oldest 8 gave way.
  EXPECT_TRUE(Eventually([&] { return r.gw.HelloWaits() == 40; })) << r.gw.HelloWaits();
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  EXPECT_TRUE(EndedWithCloseNotify(silent.front()->UnderlyingConn()));
  // One address past its cap is closed at once (with its answer, or before it); another is
  // still served.
  {
    auto c = TLSFrom(r, "127.0.0.5", tls);
    ASSERT_TRUE(c);
    WSConn extra(c, Bytes{}, true);
    c->SetDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    auto st = clientHandshake(extra, "127.0.0.1", "/ws");
    if (st) {
      EXPECT_TRUE(ClosedByGateway(extra));
    } else {
      EXPECT_FALSE(Is(st.error(), net::ErrTimeout));
    }
  }
  auto cb = ConnectTLS(r, b, tls);
  ASSERT_TRUE(cb);
  ExpectBridge(*ca, *cb, b.NodeID);
  auto page = TLSFrom(r, "127.0.0.6", tls);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->Write(AsBytes(std::string_view("GET /api/mesh HTTP/1.1\r\nHost: t\r\n\r\n"))));
  std::string in;
  EXPECT_EQ(ReadStatus(*page, in), 200);
  EXPECT_LT(ProcessThreads(), threadsBefore + 16);
  for (auto& ws : silent) ws->Close();
  EXPECT_TRUE(Eventually([&] { return r.gw.HelloWaits() == 0; }));
}

// What a TLS wait holds (its TLS state among it) counts in the hello loop's byte budget: past it
// the wait holding the most gives way, the oldest of those holding alike, and an honest hello
// always gets through.
TEST(GatewayHTTP, TLSUpgradesCountInTheHelloBudget) {
  TestPKI pki("IP:127.0.0.1");
  Rig r(
      [](Gateway& g) {
        g.HelloWaitBytes = 512u << 10;
        g.MaxHelloWaitsPerIP = 0;
        g.HelloWait = 60s;
      },
      pki.certFile, pki.keyFile);
  TLSConfig tls;
  tls.RootCAFile = pki.caFile;
  std::vector<std::unique_ptr<WSConn>> silent;
  for (int i = 0; i < 32; ++i) {
    auto ws = SilentTLSUpgrade(r, "127.0.0.2", tls);
    ASSERT_TRUE(ws);
    silent.push_back(std::move(ws));
  }
  // Each wait holds a TLS state: not all of them fit, and the first ones gave way.
  const size_t fit = r.gw.HelloWaits();
  EXPECT_LT(fit, silent.size());
  EXPECT_GE(fit, 1u);
  EXPECT_TRUE(ClosedByGateway(*silent.front()));
  // The newest begins a frame and never ends it: now it holds the most, and it gives way.
  Bytes partial{0x82, 0x80 | 126, uint8_t(16000 >> 8), uint8_t(16000 & 0xff), 0, 0, 0, 0};
  partial.resize(partial.size() + 15000, 0x33);
  ASSERT_TRUE(silent.back()->UnderlyingConn().Write(partial));
  auto ca = ConnectTLS(r, NewIdentity(62), tls);
  ASSERT_TRUE(ca);
  EXPECT_TRUE(ClosedByGateway(*silent.back()));
  EXPECT_TRUE(ca->Ping(5s));
  EXPECT_LE(r.gw.HelloWaits(), fit);
}

// However the client cuts its upgrade, its frames and its hello into TLS records and writes, the
// session over TLS is admitted and answers: a ping before the hello is answered first, and bytes
// after the hello (in its record, or already taken off the socket with it) reach the session.
TEST(GatewayHTTP, TLSUpgradeRecordShapes) {
  TestPKI pki("IP:127.0.0.1");
  Rig r({}, pki.certFile, pki.keyFile);
  TLSConfig tls;
  tls.RootCAFile = pki.caFile;
  const Bytes upgrade = ToBytes(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const Bytes ping = ClientFrame(kWSPing, AsBytes(std::string_view("p1")));
  const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes session = ClientFrame(kWSBinary, EncodeMuxFrame(kOpPing, 0, nonce));
  auto join = [](std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (auto p : parts) Append(out, p);
    return out;
  };
  using Records = std::vector<Bytes>;  // one socket write: each piece its own record
  struct Shape {
    const char* name;
    bool pingFirst;
    std::function<std::vector<Records>(const Bytes& hello)> writes;
  };
  const Shape shapes[] = {
      {"upgrade, then hello, then ping", false,
       [&](const Bytes& h) { return std::vector<Records>{{upgrade}, {h}, {session}}; }},
      {"hello in the upgrade's record", false,
       [&](const Bytes& h) { return std::vector<Records>{{join({upgrade, h})}, {session}}; }},
      {"upgrade and hello as two records of one write", false,
       [&](const Bytes& h) { return std::vector<Records>{{upgrade, h}, {session}}; }},
      {"ping before the hello; hello and ping in one record", true,
       [&](const Bytes& h) { return std::vector<Records>{{upgrade}, {ping}, {join({h, session})}}; }},
      {"hello in 64-byte records, ping in the same write", false,
       [&](const Bytes& h) {
         Records rs;
         for (size_t at = 0; at < h.size(); at += 64)
           rs.emplace_back(h.begin() + std::ptrdiff_t(at), h.begin() + std::ptrdiff_t(std::min(at + 64, h.size())));
         rs.push_back(session);
         return std::vector<Records>{{upgrade}, rs};
       }},
      {"everything in one record", true,
       [&](const Bytes& h) { return std::vector<Records>{{join({upgrade, ping, h, session})}}; }},
  };
  uint8_t seed = 70;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Identity id = NewIdentity(seed++);
    const size_t before = r.gw.AdmittedSessions();
    auto c = TLSFrom(r, "127.0.0.1", tls);
    ASSERT_TRUE(c);
    auto* layer = dynamic_cast<net::MemoryLayer*>(c.get());
    ASSERT_NE(layer, nullptr);
    const int fd = c->PollFd();
    const Bytes hello = ClientFrame(kWSBinary, EncodeMuxFrame(kOpHello, 0, HelloAt(id, r.clock.UnixSeconds())));
    for (const Records& write : s.writes(hello)) {
      for (const Bytes& rec : write) ASSERT_TRUE(layer->Seal(rec));
      const ByteSpan out = layer->Outgoing();
      ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
      layer->Consume(out.size());
      std::this_thread::sleep_for(20ms);
    }
    c->SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    WSConn ws(c, Bytes{}, true);
    auto status = ws.readLine(1024);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->substr(0, 13), "HTTP/1.1 101 ");
    for (;;) {
      auto line = ws.readLine(1024);
      ASSERT_TRUE(line) << line.error().message();
      if (*line == "\r\n") break;
    }
    if (s.pingFirst) {
      uint8_t first = 0;
      ASSERT_TRUE(ws.readFull(std::span<uint8_t>(&first, 1)));
      auto pong = ws.readFrameRest(first, 1024);
      ASSERT_TRUE(pong) << pong.error().message();
      EXPECT_EQ(pong->first, kWSPong);
      EXPECT_EQ(pong->second, Bytes({0x70, 0x31}));
    }
    auto msg = ws.ReadBinary(1 << 20);
    ASSERT_TRUE(msg) << msg.error().message();
    ASSERT_GE(msg->size(), kMuxHeader);
    EXPECT_EQ((*msg)[0], kOpPong);
    EXPECT_EQ(Bytes(msg->begin() + kMuxHeader, msg->end()), nonce);
    EXPECT_EQ(r.gw.AdmittedSessions(), before + 1);
    ws.Close();
    ASSERT_TRUE(r.AwaitAdmitted(before));
  }
}

}  // namespace
}  // namespace kwo::relay

/*
 * Exercises the relay client: the bytes of its hello, the parser for directory replies, and live
 * requests over loopback. The first two work on plain buffers. For the rest, Pair joins a Client
 * to a gateway-side Session, and the test plays the gateway, usually from a std::async task. The
 * order there matters: the task must already be waiting for an opcode before the client sends it,
 * which AwaitWaiter ensures. Futures are declared after the Pair, so their destructors wait for
 * the tasks before the sessions go away.
 */
#include "relay/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/signature.h"
#include "hash/hash.h"
#include "net/tcp.h"
#include "test_magic.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

// The seed is fixed, so the key and the node ID derived from it are the same in every test.
Identity TestIdentity() {
  auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, 11));
  return Identity{nodeIDFromPub(kp.Pub), kp.Pub, kp.Priv};
}

TEST(RelayHello, LayoutSignatureAndProofOfWork) {
  Identity id = TestIdentity();
  auto h = buildHello(id, kMagic, 1'700'000'000, DefaultCapsV1, "", kDefaultPoWBits);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3802u);
  // The first 52 bytes are node ID (32), magic (4), time (8) and nonce (8). Scheme and the two
  // lengths fill 52 to 57, the key starts at 58, the signature at 1370 and the capabilities length
  // at 3790. With 8 capability bytes and a last 2-byte length this makes 3802.
  const uint8_t* p = h->data();
  EXPECT_TRUE(std::equal(id.NodeID.begin(), id.NodeID.end(), p));
  EXPECT_EQ(GetU32LE(p + 32), kMagic);
  EXPECT_EQ(GetU64LE(p + 36), 1'700'000'000u);
  EXPECT_EQ(GetU16LE(p + 52), 0x0102);
  EXPECT_EQ(GetU16LE(p + 54), 1312);
  EXPECT_EQ(GetU16LE(p + 56), 2420);
  EXPECT_TRUE(std::equal(id.Pub.begin(), id.Pub.end(), p + 58));
  Bytes sig(p + 58 + 1312, p + 58 + 1312 + 2420);
  // The signature covers the hash of exactly those 52 bytes. It includes the nonce, so the search
  // for the proof of work has to finish before signing.
  EXPECT_TRUE(crypto::Get(0x0102)->Verify(id.Pub, hash::Sha256(ByteSpan(p, 52)), sig));
  EXPECT_FALSE(crypto::Get(0x0102)->Verify(id.Pub, hash::Sha256(ByteSpan(p, 51)), sig));
  EXPECT_EQ(GetU16LE(p + 3790), 8);
  EXPECT_EQ(Bytes(p + 3792, p + 3800), DefaultCapsV1);
  EXPECT_EQ(GetU16LE(p + 3800), 0);
  // The proof is checked from the node ID, the time and the nonce alone, and must reach at least
  // 16 bits.
  EXPECT_TRUE(checkPoW(id.NodeID, 1'700'000'000, GetU64LE(p + 44), 16));

  // Without a search the nonce is just random: two hellos differ in it.
  auto a = buildHello(id, kMagic, 5, DefaultCapsV1, "", 0);
  auto b = buildHello(id, kMagic, 5, DefaultCapsV1, "", 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(GetU64LE(a->data() + 44), GetU64LE(b->data() + 44));
}

// Builds one directory record: 32 bytes of ID, flags, address length, address, capabilities
// length, capabilities. The capabilities length is written even when flag 2 is off and no
// capability bytes follow. Clearing writeAddr leaves a length without its address.
Bytes Record(const Hash32& id, uint16_t flags, ByteSpan addr, ByteSpan caps, bool writeAddr = true) {
  Bytes r(id.begin(), id.end());
  PutU16LE(r, flags);
  PutU16LE(r, uint16_t(addr.size()));
  if (writeAddr) Append(r, addr);
  PutU16LE(r, uint16_t(caps.size()));
  if (flags & 2) Append(r, caps);
  return r;
}

Bytes U32(uint32_t v) {
  Bytes b;
  PutU32LE(b, v);
  return b;
}

TEST(RelayDirectory, ParseTable) {
  Hash32 n1{}, n2{};
  n1[0] = 1;
  n2[0] = 2;
  GatewayAnnounce ann{"wss://gw", Bytes(3, 1), 7, Bytes(4, 2)};
  Bytes annEnc = *ann.Encode();
  GatewayMapAnnounce map{{{"n", "h", 0}}, Bytes(3, 1), 7, Bytes(4, 2)};
  Bytes mapEnc = *map.Encode();

  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
  };
  // Takes 55 bytes: the address is at 36 to 44, the capabilities length at 45 and the capabilities
  // from 47 on.
  Bytes rec1 = Record(n1, 3, ToBytes("1.2.3.4:5"), DefaultCapsV1);
  // Flags 0 with address length 5: no address bytes, the caps length sits at offset 36.
  Bytes rec2 = Record(n2, 0, ToBytes("abcde"), {}, false);
  Bytes two = cat({U32(2), rec1, rec2});

  struct Case {
    std::string name;
    Bytes in;
    const char* err;  // nullptr: no error
    size_t ids, anns, maps;
  };
  // The cuts follow the offsets of rec1: 40 bytes end inside the address, 46 split the
  // capabilities length, and one byte less than the whole cuts the capabilities. rec2 has the
  // minimum of 38 bytes, so 37 is too short for any record. Announcements come after the records
  // and maps after the announcements, so a map needs an announcement count before it, even a zero
  // one.
  std::vector<Case> cases = {
      {"empty count", U32(0), nullptr, 0, 0, 0},
      {"records end exactly", two, nullptr, 2, 0, 0},
      {"trailing bytes under 4 ignored", cat({two, Bytes{9, 9, 9}}), nullptr, 2, 0, 0},
      {"announce list", cat({two, U32(1), annEnc}), nullptr, 2, 1, 0},
      {"map after empty announce list", cat({U32(0), U32(0), U32(1), mapEnc}), nullptr, 0, 0, 1},
      {"both lists", cat({U32(0), U32(1), annEnc, U32(1), mapEnc}), nullptr, 0, 1, 1},
      {"short", Bytes{0, 0, 0}, "relay: bad dirresp", 0, 0, 0},
      {"too many records", U32(10001), "relay: dir too large", 0, 0, 0},
      {"truncated record", cat({U32(2), rec1, Bytes(rec2.begin(), rec2.begin() + 37)}), "relay: truncated dir record", 1, 0, 0},
      {"truncated addr", cat({U32(1), Bytes(rec1.begin(), rec1.begin() + 40)}), "relay: truncated addr", 0, 0, 0},
      {"truncated caps len", cat({U32(1), Bytes(rec1.begin(), rec1.begin() + 46)}), "relay: truncated caps len", 0, 0, 0},
      {"truncated caps", cat({U32(1), Bytes(rec1.begin(), rec1.end() - 1)}),
       "relay: truncated caps", 0, 0, 0},
      {"announce list too large", cat({U32(0), U32(1025)}), "relay: gw list too large", 0, 0, 0},
      {"announce list cut", cat({U32(0), U32(2), annEnc}), "relay: truncated gw list", 0, 1, 0},
      {"announce decode error", cat({U32(0), U32(1), Bytes(annEnc.begin(), annEnc.end() - 1)}),
       "relay: bad pq gw announce lengths", 0, 0, 0},
      {"map list too large", cat({U32(0), U32(0), U32(1025)}), "relay: gw map list too large", 0, 0, 0},
      {"map list cut", cat({U32(0), U32(0), U32(2), mapEnc}), "relay: truncated gw map list", 0, 0, 1},
      {"map decode error", cat({U32(0), U32(0), U32(1), Bytes{1}}), "relay: truncated pq gw map", 0, 0, 0},
  };
  for (const auto& c : cases) {
    DirReply out;
    auto st = parseDirPayload(c.in, out);
    if (c.err) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    }
    // The sizes are checked after errors too: whatever was parsed before the fault stays in out.
    // In "truncated record" that is the one node ID of rec1.
    EXPECT_EQ(out.NodeIDs.size(), c.ids) << c.name;
    EXPECT_EQ(out.Announces.size(), c.anns) << c.name;
    EXPECT_EQ(out.Maps.size(), c.maps) << c.name;
  }
}

// A client on one end of a loopback connection and the gateway's server-side Session on the other.
struct Pair {
  std::unique_ptr<Client> client;
  std::shared_ptr<Session> gw;
  // Port 0 lets the system choose a free port. Dial can finish before Accept is called because the
  // kernel completes the connection from the listen queue, so one thread is enough. Both ends are
  // wrapped directly in a WSConn, with the last argument true on the client's and false on the
  // gateway's.
  Pair() {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    auto c = net::Dial((*l)->Addr(), 5s);
    EXPECT_TRUE(c);
    auto s = (*l)->Accept();
    EXPECT_TRUE(s);
    client = std::make_unique<Client>("ws://127.0.0.1/ws", TestIdentity(), kMagic,
                                      std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*c)), Bytes{}, true));
    gw = Session::NewSession(std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*s)), Bytes{}, false), false);
  }
  ~Pair() {
    client->Close();
    (void)gw->Close();
  }
  // Returns once a gateway task waits for op: a control message nobody waits for is dropped, so
  // the client may send only after this. A probing wait is refused while the task's wait stands.
  void AwaitWaiter(uint8_t op) {
    // There is no time limit here: the loop ends only when another wait for op is found standing.
    // Start the waiting task before calling this.
    for (;;) {
      auto r = gw->WaitControl(op, std::chrono::nanoseconds(1));
      if (!r && Is(r.error(), ErrConcurrentWait)) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  // A gateway task's wait; a clash with a probe of AwaitWaiter is simply retried.
  Result<Bytes> Wait(uint8_t op) {
    for (;;) {
      // Any other error, a timeout after 5 seconds included, goes back to the caller, so a task
      // cannot hang on a message that never comes.
      auto r = gw->WaitControl(op, 5s);
      if (r || !Is(r.error(), ErrConcurrentWait)) return r;
    }
  }
  // Opens a stream towards the client whose first bytes are one prefixed record.
  std::shared_ptr<Stream> OpenWith(uint8_t type, ByteSpan content, uint32_t lenField) {
    // lenField is separate from content so that a test can announce a length it does not send. The
    // record is one type byte, the length in 4 bytes with the low one first, then the content.
    auto st = gw->Open();
    Bytes b{type};
    PutU32LE(b, lenField);
    Append(b, content);
    EXPECT_TRUE(st->Write(b));
    return st;
  }
};

TEST(RelayClient, HelloReachesGateway) {
  Pair p;
  auto hello = std::async(std::launch::async, [&] { return p.Wait(kOpHello); });
  // Without this the hello could arrive before the task waits for it, and would be dropped.
  p.AwaitWaiter(kOpHello);
  ASSERT_TRUE(p.client->sendHello(0));
  auto h = hello.get();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->size(), 3802u);
  EXPECT_TRUE(std::equal(p.client->NodeID.begin(), p.client->NodeID.end(), h->begin()));
}

TEST(RelayClient, AcceptPreambles) {
  Pair p;
  Hash32 src{};
  src[5] = 0x55;
  auto st = p.OpenWith(kOpSource, src, 32);
  // These bytes follow the preamble on the same stream. Accept must consume the preamble and
  // nothing more, or the read below would miss them.
  ASSERT_TRUE(st->Write(ToBytes("hi")));
  auto a = p.client->Accept();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Source, src);
  uint8_t buf[2];
  ASSERT_TRUE(net::ReadFull(*a->Conn, buf));
  EXPECT_EQ(AsString(buf), "hi");

  // A well-formed record of the wrong type is refused. The same client goes on to accept further
  // streams, so one bad stream does not end the session.
  p.OpenWith(kOpOpenStatus, Bytes{0}, 1);
  auto bad = p.client->Accept();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "relay: bad inbound preamble");

  // Only 32 bytes follow the announced 1,000,001: the length itself must be refused, without
  // waiting for the rest.
  p.OpenWith(kOpSource, Bytes(32, 1), 1'000'001);
  auto big = p.client->Accept();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "relay: bad preamble");

  // After Close, Accept reports the end of the stream, which lets an accept loop tell a shutdown
  // from a bad preamble.
  p.client->Close();
  auto end = p.client->Accept();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), net::ErrEOF)) << end.error().message();
}

TEST(RelayClient, PingAndPong) {
  Pair p;
  // gotFirst tells the test that the first ping has arrived, and release lets the task answer it.
  // Between the two, one ping is certain to be outstanding.
  std::promise<void> gotFirst, release;
  auto echo = std::async(std::launch::async, [&] {
    auto ping = p.Wait(kOpPing);
    gotFirst.set_value();
    release.get_future().wait();
    if (!ping) return;
    EXPECT_EQ(ping->size(), 8u);
    (void)p.gw->send(kOpPong, 0, *ping);
    auto ping2 = p.Wait(kOpPing);
    if (!ping2) return;
    // A pong must return the 8 bytes of the ping. The ninth byte makes this one invalid.
    Bytes nine = *ping2;
    nine.push_back(0);
    (void)p.gw->send(kOpPong, 0, nine);
  });
  p.AwaitWaiter(kOpPing);
  auto first = std::async(std::launch::async, [&] { return p.client->Ping(5s); });
  // The gateway holds the first ping unanswered: a second one on the same client is refused.
  gotFirst.get_future().wait();
  auto two = p.client->Ping(5s);
  // Released before the assertions: a failed ASSERT returns from the test, and the future of echo
  // would then block forever on a task still waiting for release.
  release.set_value();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "relay: concurrent control request");
  auto rtt = first.get();
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_GE(rtt->count(), 0);
  // The task answers the first ping before it waits again, so the second wait has to be awaited as
  // well.
  p.AwaitWaiter(kOpPing);
  auto bad = p.client->Ping(5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "relay: bad pong");
  echo.get();
}

TEST(RelayClient, DirectoryOverTheSession) {
  Pair p;
  Hash32 n{};
  n[0] = 9;
  auto responder = std::async(std::launch::async, [&] {
    auto req = p.Wait(kOpDirRequest);
    if (!req) return;
    // A count of 1 and one record with neither address nor capabilities: 4 + 38 = 42 bytes. The
    // reply stops there, as both lists after the records may be left out.
    Bytes reply = U32(1);
    Append(reply, Record(n, 0, {}, {}));
    (void)p.gw->send(kOpDirReply, 0, reply);
  });
  p.AwaitWaiter(kOpDirRequest);
  DirReply out;
  auto st = p.client->DirectoryEx2(out);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(out.NodeIDs.size(), 1u);
  EXPECT_EQ(out.NodeIDs[0], n);
  responder.get();
}

TEST(RelayClient, DialNeedsIdentity) {
  // The null identity is what gets reported, not a failed connection, so nothing has to listen on
  // port 1.
  auto c = DialWithOptions("ws://127.0.0.1:1/ws", nullptr, kMagic, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "relay: missing identity");
}

}  // namespace
}  // namespace kwo::relay

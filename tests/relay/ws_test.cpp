/*
 * Checks WebSocket framing and the upgrade handshake, from single frames up to whole connections.
 * Framing tests run a WSConn over a net::BufferConn, which serves preset input and records what is
 * written, so frames can be compared byte by byte without a socket. Client handshakes dial a
 * ScriptedServer, whose reply each test computes from the key the client sent. The server
 * handshake runs inside a real http::Server, where a frame arriving along with the request head
 * must still reach the WSConn that takes the connection over.
 */
#include "relay/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/server.h"
#include "net/tcp.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

// Bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, no value repeats within 256 positions, so
// a payload shifted by a few bytes or unmasked with the wrong key byte does not compare equal.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TEST(WebSocket, AcceptValueOfTheKnownKey) {
  EXPECT_EQ(computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(headerContains("keep-alive, UPGRADE", "Upgrade"));
  // Tokens are compared whole and without regard to case: a longer word that merely begins with
  // the token is no match.
  EXPECT_FALSE(headerContains("keep-alive, Upgraded", "Upgrade"));
}

// The four length forms, server (unmasked) and client (masked with a fresh key, caller's bytes kept).
TEST(WebSocket, FrameLengthFormsAndMasking) {
  struct Case {
    size_t n;
    Bytes header;  // without the mask bit and key
  } cases[] = {
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 0x7e}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes payload = Pattern(c.n);
    const Bytes original = payload;
    {
      // An empty input is enough here, since this connection is only written to; Written() then
      // holds exactly the frame.
      auto buf = std::make_shared<net::BufferConn>(ByteSpan{});
      WSConn server(buf, {}, false);
      ASSERT_TRUE(server.WriteBinary(payload));
      const Bytes& w = buf->Written();
      ASSERT_EQ(w.size(), c.header.size() + c.n);
      EXPECT_EQ(Bytes(w.begin(), w.begin() + std::ptrdiff_t(c.header.size())), c.header) << c.n;
      EXPECT_EQ(Bytes(w.begin() + std::ptrdiff_t(c.header.size()), w.end()), payload);
      // The counter covers payload bytes only, not the frame header.
      EXPECT_EQ(server.BytesWritten(), c.n);
    }
    Bytes keys[2];
    for (auto& key : keys) {
      auto buf = std::make_shared<net::BufferConn>(ByteSpan{});
      WSConn client(buf, {}, true);
      ASSERT_TRUE(client.WriteBinary(payload));
      EXPECT_EQ(payload, original) << "caller's buffer changed";
      const Bytes& w = buf->Written();
      ASSERT_EQ(w.size(), c.header.size() + 4 + c.n);
      Bytes hdr(w.begin(), w.begin() + std::ptrdiff_t(c.header.size()));
      EXPECT_EQ(hdr[1] & 0x80, 0x80);
      hdr[1] &= 0x7f;
      EXPECT_EQ(hdr, c.header);
      // The key follows the length field. For 125 bytes the header is 2 long, so the key is bytes
      // 2 to 5 and the masked body starts at byte 6; for 65,536 bytes the header is 10 long and
      // the body starts at 14.
      key.assign(w.begin() + std::ptrdiff_t(c.header.size()), w.begin() + std::ptrdiff_t(c.header.size()) + 4);
      Bytes body(w.begin() + std::ptrdiff_t(c.header.size()) + 4, w.end());
      for (size_t i = 0; i < body.size(); ++i) body[i] ^= key[i & 3];
      EXPECT_EQ(body, original);
      // And the server side reads the masked frame back.
      net::BufferConn* raw = buf.get();
      auto back = std::make_shared<net::BufferConn>(raw->Written());
      WSConn reader(back, {}, false);
      auto got = reader.ReadBinary(kMaxWSPayload);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, original);
    }
    EXPECT_NE(keys[0], keys[1]) << "masking key reused";
  }
}

TEST(WebSocket, OversizedWriteWritesNothing) {
  auto buf = std::make_shared<net::BufferConn>(ByteSpan{});
  WSConn c(buf, {}, true);
  // One byte over the 4,000,000 limit. The refusal has to come before the header goes out, or the
  // peer would wait for a payload that never follows; the same connection must still take a
  // full-size message afterwards.
  auto st = c.WriteBinary(Bytes(4'000'001));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay: payload too large");
  EXPECT_TRUE(buf->Written().empty());
  EXPECT_TRUE(c.WriteBinary(Bytes(4'000'000)));
}

// Builds an unmasked frame whose first byte the caller gives whole, flags and opcode together, so
// that malformed ones can be made too. It has the 7-bit and 16-bit length forms only, so payloads
// must stay under 65,536 bytes: 300 bytes gives 126, 0x01, 0x2c.
Bytes WsFrame(uint8_t b0, Bytes payload) {
  Bytes f{b0};
  if (payload.size() <= 125) {
    f.push_back(uint8_t(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(uint8_t(payload.size() >> 8));
    f.push_back(uint8_t(payload.size()));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(WebSocket, ReadingByOpcode) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;  // nullptr: the message "msg" comes back
    size_t pongs;
  };
  Bytes pingThenBinary = WsFrame(0x89, ToBytes("ping-data"));
  Append(pingThenBinary, WsFrame(0x82, ToBytes("msg")));
  Bytes pongThenBinary = WsFrame(0x8a, ToBytes("x"));
  Append(pongThenBinary, WsFrame(0x82, ToBytes("msg")));
  Bytes bigPing = WsFrame(0x89, Bytes(300, 1));  // control frames over 125 bytes are read like data
  Append(bigPing, WsFrame(0x82, ToBytes("msg")));
  Bytes rsvSet = WsFrame(0x82 | 0x70, ToBytes("msg"));
  Case cases[] = {
      {"ping then binary", pingThenBinary, nullptr, 1},
      {"pong skipped", pongThenBinary, nullptr, 0},
      {"long ping", bigPing, nullptr, 1},
      {"reserved bits ignored", rsvSet, nullptr, 0},
      {"text", WsFrame(0x81, ToBytes("hi")), "relay: unsupported opcode", 0},
      {"continuation", WsFrame(0x80, ToBytes("hi")), "relay: unsupported opcode", 0},
      {"close", WsFrame(0x88, {}), "EOF", 0},
      {"fin clear", WsFrame(0x02, ToBytes("hi")), "relay: fragmented frames unsupported", 0},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<net::BufferConn>(c.input);
    WSConn ws(buf, {}, false);
    auto got = ws.ReadBinary(kMaxWSPayload);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_TRUE(buf->Written().empty()) << c.name << ": a close is never answered";
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(AsString(*got), "msg") << c.name;
      // Only the message's three bytes count; the payload of a ping or pong read on the way does
      // not.
      EXPECT_EQ(ws.BytesRead(), 3u);
      if (c.pongs == 1) {
        // One pong, unmasked from the server, with the ping's payload.
        Bytes ping = c.input;
        Bytes expect = ping;
        expect[0] = 0x8a;
        // The last 5 bytes of the input are the binary frame, 2 of header and 3 of "msg". Dropping
        // them leaves the ping, which differs from its pong only in the first byte: for
        // "ping-data" that is 11 bytes starting 0x8a, 0x09.
        expect.resize(ping.size() - 5);
        EXPECT_EQ(buf->Written(), expect) << c.name;
      } else {
        EXPECT_TRUE(buf->Written().empty()) << c.name;
      }
    }
  }
}

TEST(WebSocket, OverlongFrameFailsBeforeItsPayload) {
  Bytes f{0x82, 127, 0, 0, 0, 0, 0, 0x3d, 0x09, 0x01};  // 4,000,001 declared
  f.resize(f.size() + 64, 0xaa);
  auto buf = std::make_shared<net::BufferConn>(f);
  WSConn ws(buf, {}, false);
  auto got = ws.ReadBinary(kMaxWSPayload);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "relay: frame too large");
  // The header went through the 4,096-byte reader; no payload byte was taken from it.
  Bytes rest(64);
  ASSERT_TRUE(ws.readFull(rest));
  EXPECT_EQ(rest, Bytes(64, 0xaa));
  // The largest 64-bit length: taken as signed it would be negative and pass a plain upper bound,
  // so it must be refused as too large just the same.
  Bytes huge{0x82, 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  WSConn ws2(std::make_shared<net::BufferConn>(huge), {}, false);
  EXPECT_EQ(ws2.ReadBinary(kMaxWSPayload).error().message(), "relay: frame too large");
}

// A loopback server that answers one upgrade with a scripted reply (built from the request's key).
class ScriptedServer {
 public:
  // The reply function runs on the server's thread. An empty string from it means no answer at
  // all, which leaves the client to run into its own timeout.
  explicit ScriptedServer(std::function<std::string(const std::string& key)> reply) : reply_(std::move(reply)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  std::string Request() {
    std::lock_guard<std::mutex> g(m_);
    return request_;
  }

 private:
  void serve() {
    auto c = listener_->Accept();
    if (!c) return;
    std::string req;
    uint8_t b[1];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(b);
      if (!n) return;
      req += char(b[0]);
    }
    {
      // The request is stored before any reply is sent, so once a dial has been answered,
      // Request() already returns the full head.
      std::lock_guard<std::mutex> g(m_);
      request_ = req;
    }
    std::string key;
    auto p = req.find("Sec-WebSocket-Key: ");
    if (p != std::string::npos) key = req.substr(p + 19, 24);
    std::string reply = reply_(key);
    if (reply.empty()) {
      // Never answers: wait for the client to give up.
      while ((*c)->Read(b)) {
      }
      return;
    }
    (void)(*c)->Write(AsBytes(reply));
    // Reading on until the client hangs up keeps the connection open while the client takes in the
    // reply.
    while ((*c)->Read(b)) {
    }
  }
  std::function<std::string(const std::string&)> reply_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::mutex m_;
  std::string request_;
};

TEST(WebSocket, ClientUpgrade) {
  auto ok = [](const std::string& key) {
    // The odd header case and the spaces around the value are deliberate: the client must match
    // the name in any case and trim the value.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-ACCEPT:  " + computeAccept(key) + " \r\n\r\n";
  };
  // target is the path expected in the request line: an empty path in the URL must be sent as "/",
  // and a query must be kept.
  struct Case {
    std::string path;  // appended to ws://host
    std::function<std::string(const std::string&)> reply;
    std::string target;
    std::string error;  // empty: success
  } cases[] = {
      {"", ok, "/", ""},
      {"/relay/v1?x=1&y=2", ok, "/relay/v1?x=1&y=2", ""},
      {"/p", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"); }, "/p",
       "relay: bad Sec-WebSocket-Accept"},
      {"/p", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); }, "/p",
       "relay: ws handshake failed: HTTP/1.1 403 Forbidden"},
      {"/p", [](const std::string& key) { return "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + computeAccept(key) + "x\r\n\r\n"; }, "/p",
       "relay: bad Sec-WebSocket-Accept"},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(c.reply);
    auto ws = dialWebSocket("ws://" + srv.Addr() + c.path, 5s);
    if (c.error.empty()) {
      ASSERT_TRUE(ws) << ws.error().message();
      EXPECT_TRUE((*ws)->IsClient());
      (*ws)->Close();
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().message(), c.error);
    }
    std::string req = srv.Request();
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET " + c.target + " HTTP/1.1");
    EXPECT_NE(req.find("\r\nHost: " + srv.Addr() + "\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "),
              std::string::npos);
  }
}

TEST(WebSocket, DialRefusesOtherSchemesAndTimesOut) {
  auto r = dialWebSocket("ftp://h/", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay: unsupported ws scheme \"ftp\"");
  // The connection and the request succeed here, so the 300 ms must also cover the wait for the
  // answer, not just the connect.
  ScriptedServer silent([](const std::string&) { return std::string(); });
  auto t = dialWebSocket("ws://" + silent.Addr() + "/", 300ms);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), net::ErrTimeout)) << t.error().message();
}

// The server side through the HTTP server's take-over, with a frame in the same packet as the request.
TEST(WebSocket, ServerUpgradeKeepsBufferedBytes) {
  std::atomic<int> served{0};
  http::Server server(
      [&](http::Request& req) -> http::Response {
        auto ws = acceptWebSocket(req);
        if (!ws) return {400, {}, ws.error().message()};
        ++served;
        auto msg = (*ws)->ReadBinary(kMaxWSPayload);
        if (msg) (void)(*ws)->WriteBinary(*msg);
        (*ws)->Close();
        // The connection has been taken over by now, so this empty response must add nothing to
        // the wire; the exact comparison of the reply below depends on that.
        return {};
      },
      http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  server.Start(std::move(*l));

  auto roundTrip = [&](const std::string& headers, ByteSpan extra) {
    auto c = net::Dial(server.Addr(), 5s);
    EXPECT_TRUE(c);
    std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
    Bytes packet = ToBytes(req);
    Append(packet, extra);
    EXPECT_TRUE((*c)->Write(packet));
    (*c)->SetReadDeadline(net::DeadlineIn(5s));
    std::string got;
    uint8_t b[4096];
    // Collects everything until the server closes the connection. The read deadline ends the loop
    // if it never does, and the comparisons then run on what has arrived.
    while (true) {
      auto n = (*c)->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<char*>(b), *n);
    }
    return got;
  };
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // A masked client frame, sent in the same write as the request head.
  Bytes frame{0x82, 0x85, 1, 2, 3, 4};
  std::string hello = "hello";
  // Masks with the key 1, 2, 3, 4 from the frame header, where 0x85 is the mask bit plus length 5.
  // The index wraps, so the final "o" at i = 4 is XORed with 1 again.
  for (size_t i = 0; i < hello.size(); ++i) frame.push_back(uint8_t(hello[i]) ^ uint8_t(i % 4 + 1));
  std::string got = roundTrip("Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: " + key + "\r\n", frame);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                     "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // The echo comes back unmasked: two header bytes and five of text, hence the length 7.
  EXPECT_EQ(got, head + std::string("\x82\x05hello", 7));
  EXPECT_EQ(served.load(), 1);

  // The Upgrade header alone is not enough; Connection must list the token as well. The handler
  // turns the refusal into a 400 carrying the error text.
  got = roundTrip("Connection: close\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key + "\r\n", {});
  EXPECT_NE(got.find("relay: not websocket upgrade"), std::string::npos) << got;
  // The added "close" lets the server end the connection after its 400, so that roundTrip need not
  // wait for its deadline.
  got = roundTrip("Connection: Upgrade, close\r\nUpgrade: websocket\r\n", {});
  EXPECT_NE(got.find("relay: missing Sec-WebSocket-Key"), std::string::npos) << got;
  server.Stop();
}

}  // namespace
}  // namespace kwo::relay

/*
 * Runs a real server on an unextended or short chain and compares what comes back over raw HTTP:
 * refusals made on the request head, whole JSON reply texts, and the effects of starting and
 * stopping. StartServer opens the chain if needed, and an empty token makes the server read-only.
 * Call does one exchange on a fresh connection; a RawClient is used where a test sends part of a
 * request, reuses the connection or waits for it to close. Tests of starting itself build servers
 * with New and stop those they started.
 */
#include "rpc/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/hex.h"
#include "chain/engine_lock.h"
#include "rpc_support.h"

namespace kwo::rpc {
namespace {

using namespace std::string_literals;

using testing::kToken;
using testing::Post;
using testing::RawClient;
using testing::RpcFixture;

// With no blocks in the chain the result is -1, so most tests can compare the whole reply with one
// fixed text and need no chain set up.
const std::string kCount = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";

// Adds nothing to the fixture but a suite name; the inherited TearDown stops whatever server a
// test leaves in srv_.
class RpcServerTest : public RpcFixture {};

// Both servers get the right token in the header, so the 405 can't stem from credentials. The GET
// that carries no token is sent at the end of HugeAnnouncedBodiesAre413.
TEST_F(RpcServerTest, GetIs405WithOrWithoutToken) {
  for (const std::string token : {"", kToken}) {
    StartServer(token);
    auto r = Send("GET / HTTP/1.1\r\nHost: t\r\nX-RPC-Token: " + std::string(kToken) + "\r\n\r\n");
    EXPECT_EQ(r.status, 405) << token;
    EXPECT_EQ(r.body, "");
    // The next round's StartServer assigns over srv_, so the current server is stopped first.
    srv_->Stop();
  }
}

// The announced 16000000 bytes are under the 32 MiB body ceiling, so the refusal here is about
// credentials and not about size.
TEST_F(RpcServerTest, MissingCredentialsAre401BeforeTheBodyIsRead) {
  StartServer(kToken);
  RawClient c(srv_->ListenAddr());
  // Only the head of a large body is sent; the answer comes without it.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 16000000\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
  // With the body unsent, the server couldn't tell where a next request on this connection begins,
  // so the refusal has to end it.
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(RpcServerTest, TokenPresentations) {
  // The token is configured with blanks and a tab around it, so the 200 rows also show that outer
  // white space is not part of it.
  StartServer("  " + std::string(kToken) + "\t");
  const struct {
    // The word "Bearer" matches in any case, the token only exactly: the refused rows change the
    // case of its last letter, drop one byte or add one.
    std::string headers;
    int status;
  } cases[] = {
      {"Authorization: BEARER s3cret-token\r\n", 200},
      {"Authorization: bearer   s3cret-token  \r\n", 200},
      {"Authorization: Bearer s3cret-token\r\n", 200},
      {"X-RPC-Token: s3cret-token\r\n", 200},
      {"X-RPC-Token:   s3cret-token \r\n", 200},
      // The word alone leaves nothing, so the other header is used.
      {"Authorization: Bearer\r\nX-RPC-Token: s3cret-token\r\n", 200},
      {"Authorization: Bearer \r\nX-RPC-Token: s3cret-token\r\n", 200},
      {"Authorization: Bearer\r\n", 401},
      {"Authorization: Bearer s3cret-tokeN\r\n", 401},
      {"X-RPC-Token: s3cret-toke\r\n", 401},
      {"X-RPC-Token: s3cret-token2\r\n", 401},
      {"Authorization: Basic s3cret-token\r\n", 401},
      {"Authorization: s3cret-token\r\n", 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    auto r = Call(kCount, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    // A JSON-RPC error also travels with status 200, so the body has to be compared to know that
    // the call went through.
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":-1})" "\n");
    }
  }
}

// Without a configured token there is nothing to compare credentials with, so wrong ones are
// ignored rather than refused.
TEST_F(RpcServerTest, ReadOnlyPassesWhateverHeadersButRefusesCrossSite) {
  StartServer("");
  for (const std::string h : {"", "Authorization: Bearer wrong\r\n", "X-RPC-Token: nope\r\n"}) {
    EXPECT_EQ(Call(kCount, h).status, 200) << h;
  }
  // A raw client is needed here because only the head is sent: the 403 must come on the Origin
  // header alone, before any body.
  RawClient c(srv_->ListenAddr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nOrigin: https://example.invalid\r\nContent-Length: 16000000\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c.WaitClosed());
}

// Counterpart of the read-only case above: where a token is configured and presented, an Origin
// header does not lead to 403.
TEST_F(RpcServerTest, TokenServerServesRequestsWithOrigin) {
  StartServer(kToken);
  auto r = Call(kCount, "Origin: http://localhost\r\nX-RPC-Token: s3cret-token\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":-1})" "\n");
}

// Whole reply texts: envelope member order, id echoed as written, escapes, the newline.
TEST_F(RpcServerTest, EnvelopeReplies) {
  // The id is null even if the text holds one: {"jsonrpc":2,"id":1,...} fails as a whole, so its 1
  // is not echoed. An "invalid request" differs, since that call was read: the row with version
  // "2.0 " gets its id 3 back.
  const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  // Longer than the loop reads itself: handed to the pool.
  const std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount")" + std::string(8192, ' ') + "}";
  const struct {
    // Picks the server the row runs on, as the same mistake reads differently on each: an unknown
    // method is "not available (read-only RPC)" without a token and "method not found" with one.
    bool token;
    std::string body;
    // Held without the closing newline, which the comparison below adds.
    std::string reply;
  } cases[] = {
      {false, R"([{"jsonrpc":"2.0","id":1,"method":"getblockcount"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {false, "not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {false, R"("text")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {false, R"({"jsonrpc":2,"id":1,"method":"getblockcount"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {false, R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {false, "{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {false, "null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {false, R"({"jsonrpc":"2.0 ","id":3,"method":"getblockcount"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request"}})"},
      {false, R"({"jsonrpc":"2.0","id":7,"method":"getblockcount"})", R"({"jsonrpc":"2.0","id":7,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":"x","method":"getblockcount"})", R"({"jsonrpc":"2.0","id":"x","result":-1})"},
      {false, R"({"jsonrpc":"2.0","method":"getblockcount"})", R"({"jsonrpc":"2.0","id":null,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":null,"method":"getblockcount"})", R"({"jsonrpc":"2.0","id":null,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":1.0,"method":"getblockcount"})", R"({"jsonrpc":"2.0","id":1.0,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"getblockcount"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":-1})"},
      {false, "{ \"id\" : [ 1 , {\"a b\" : \"<&> \\\" ]\"} ] ,\"jsonrpc\":\"2.0\",\"method\":\"getblockcount\"}",
       R"({"jsonrpc":"2.0","id":[1,{"a b":"\u003c\u0026\u003e \" ]"}],"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":1,"id":2,"method":"getblockcount"})", R"({"jsonrpc":"2.0","id":2,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","\u0069d":3,"i\"d":4,"method":"getblockcount"})", R"({"jsonrpc":"2.0","id":3,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":5,"method":[1],"x":{"method":5},"m\u0065thod":"getblockcount"})",
       R"({"jsonrpc":"2.0","id":5,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":6,"method":"getblockcount","method":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {false, R"({"jsonrpc":"2.0","id":7,"method":"getblockcount","params":[]})", R"({"jsonrpc":"2.0","id":7,"result":-1})"},
      {false, R"({"jsonrpc":"2.0","id":"<b>","method":"nosuch"})",
       R"j({"jsonrpc":"2.0","id":"\u003cb\u003e","error":{"code":-32601,"message":"method not available (read-only RPC)"}})j"},
      {true, R"({"jsonrpc":"2.0","id":1,"method":"GetBlockCount"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {true, R"({"jsonrpc":"2.0","id":1,"method":" getblockcount"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {false, R"({"jsonrpc":"2.0","id":1,"method":"sendrawxolunnativetransaction","params":["00"]})",
       R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not available (read-only RPC); the node runs without an RPC token: start it with -rpc-token-file (a file holding the token) to allow writing calls, and give the clients the same file"}})j"},
      {false, R"({"jsonrpc":"2.0","id":1,"method":"importv19migrationcredit"})",
       R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not available (read-only RPC); the node runs without an RPC token: start it with -rpc-token-file (a file holding the token) to allow writing calls, and give the clients the same file"}})j"},
      {true, R"({"jsonrpc":"2.0","id":1,"method":"importv19migrationcredit","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32010,"message":"pre-V19 migration credit import removed in R1 clean latest-canonical-only runtime; full-clean chains only accept fresh V19 canonical outputs"}})"},
      {true, R"({"jsonrpc":"2.0","id":1,"method":"getbestblockhash","params":"ignored"})",
       R"({"jsonrpc":"2.0","id":1,"result":"0000000000000000000000000000000000000000000000000000000000000000"})"},
      // Nothing but JSON white space may follow the call, a NUL least of all: on the loop's small
      // reading, with "params", and on the pool's reading of a body past the loop's size.
      {false, kCount + "\0"s, parseError},
      {false, kCount + "\0trailing"s, parseError},
      {false, kCount + "   \0"s, parseError},
      {false, kCount + "  x", parseError},
      {false, R"({"jsonrpc":"2.0","id":7,"method":"getblockcount","params":[]})" "\0"s, parseError},
      {false, padded + "\0"s, parseError},
      {false, kCount + " \t\r\n", R"({"jsonrpc":"2.0","id":1,"result":-1})"},
      {false, padded + " \t\r\n", R"({"jsonrpc":"2.0","id":1,"result":-1})"},
  };
  for (bool token : {false, true}) {
    StartServer(token ? kToken : "");
    for (const auto& c : cases) {
      if (c.token != token) continue;
      // Both paths must give the same bytes, so each row is sent to each of them.
      for (const std::string path : {"/", "/rpc"}) {
        auto r = Call(c.body, token ? "Authorization: Bearer s3cret-token\r\n" : "", path);
        // Errors of the call itself are told in the body; the HTTP status stays 200 for them too.
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.headers["content-type"], "application/json") << c.body;
        EXPECT_EQ(r.body, c.reply + "\n") << c.body << " at " << path;
      }
    }
    srv_->Stop();
  }
}

// A request is refused as unreadable once it opens more than 128 arrays and objects, however
// deep it goes, and the server keeps answering; with a token the same holds for a token holder.
TEST_F(RpcServerTest, DeeplyNestedRequestsAreParseErrors) {
  // nested(2) is "[[]]": each array holds the next, so the depth is also the number of arrays
  // opened.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto request = [&](std::string_view method, size_t paramsDepth) {
    return R"({"jsonrpc":"2.0","id":5,"method":")" + std::string(method) + R"(","params":)" + nested(paramsDepth) + "}";
  };
  const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" "\n";
  const struct {
    // Rows of 60000 levels are over 120000 bytes long, those of 127 and 128 under 400, so the
    // limit is tried on large bodies and on small ones.
    std::string body;
    std::string reply;
  } cases[] = {
      // The envelope is the first level, so params may open 127 more.
      {request("getblockcount", 127), R"({"jsonrpc":"2.0","id":5,"result":-1})" "\n"},
      {request("getblockcount", 128), parseError},
      {request("getblockcount", 60000), parseError},
      {request("nosuchmethod", 60000), parseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":" + nested(60000) + ",\"method\":\"getblockcount\"}", parseError},
      {nested(60000), parseError},
  };
  for (const std::string token : {"", kToken}) {
    StartServer(token);
    const std::string headers = token.empty() ? "" : "X-RPC-Token: " + token + "\r\n";
    for (const auto& c : cases) {
      auto r = Call(c.body, headers);
      // The failure message shows just the first 80 bytes, as the bodies can run to 120000
      // brackets.
      EXPECT_EQ(r.status, 200) << c.body.substr(0, 80);
      EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 80);
    }
    // The server shares the test's process, so a stack overrun would end the whole run; this call
    // shows in addition that ordinary requests still get through.
    EXPECT_EQ(Call(kCount, headers).body, R"({"jsonrpc":"2.0","id":1,"result":-1})" "\n");
    srv_->Stop();
  }
}

TEST_F(RpcServerTest, TipHeightAndHeadHashFollowTheChain) {
  StartServer("");
  const std::string hash = R"({"jsonrpc":"2.0","id":1,"method":"getbestblockhash"})";
  // Before the first block the tip height is -1 and the head hash is 64 zeros, not an error.
  EXPECT_EQ(Call(kCount).body, R"({"jsonrpc":"2.0","id":1,"result":-1})" "\n");
  EXPECT_EQ(Call(hash).body, R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(64, '0') + "\"}\n");
  // The first block sits on the zero hash at height 0, so the answer goes from -1 to 0: it is the
  // height of the tip, not the number of blocks.
  auto hashes = Extend(Hash32{}, 0, 1);
  EXPECT_EQ(Call(kCount).body, R"({"jsonrpc":"2.0","id":1,"result":0})" "\n");
  EXPECT_EQ(Call(hash).body, R"({"jsonrpc":"2.0","id":1,"result":")" + HexEncode(hashes[0]) + "\"}\n");
  // The second block builds on the first, and both answers must move to it while the same server
  // keeps running.
  auto more = Extend(hashes[0], 1, 1);
  EXPECT_EQ(Call(kCount).body, R"({"jsonrpc":"2.0","id":1,"result":1})" "\n");
  EXPECT_EQ(Call(hash).body, R"({"jsonrpc":"2.0","id":1,"result":")" + HexEncode(more[0]) + "\"}\n");
}

// Calls are taken up on the server's event loop, and one that cannot be answered at once waits on
// the handler pool, never on the loop: with the engine lock held by a writer and every handler
// thread waiting behind it, malformed calls and refusals are still answered, and the waiting tip
// reads once the writer lets go.
TEST_F(RpcServerTest, CallsWaitingForTheEngineLeaveTheLoopServing) {
  http::Options o;
  // One thread of each kind leaves no spare: a single call blocking the loop would hold up every
  // other connection, where a second loop thread could hide it.
  o.ioThreads = 1;
  o.handlerThreads = 1;
  StartServer("", o);
  // The clients are kept past the locked block, since their replies can be read only after it.
  std::vector<std::unique_ptr<RawClient>> waiting;
  {
    // Held until this block ends. A read of a waiting reply inside it would itself wait for the
    // lock's release.
    chain::WriterLock writer(chain_->engineMu);
    // With one handler thread, three calls leave one blocked on the lock and the others queued
    // behind it.
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<RawClient>(srv_->ListenAddr()));
      ASSERT_TRUE(waiting.back()->Send(Post("/", kCount)));
    }
    // Taken up before the calls below (they are answered either way once the fault is mended).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Neither answer needs the chain: the first body can't be parsed, and the second names an
    // unknown method.
    const struct {
      std::string body, reply;
    } now[] = {
        {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"nosuch"})",
         R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not available (read-only RPC)"}})j"},
    };
    // Call returns only once its reply has been read, so these exchanges finish while the writer
    // still holds the lock.
    for (const auto& c : now) EXPECT_EQ(Call(c.body).body, c.reply + "\n") << c.body;
  }
  // The lock is gone by now, so the one handler thread can work off the calls it was given.
  for (auto& c : waiting) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":1,"result":-1})" "\n");
  }
}

TEST_F(RpcServerTest, BodyCeilingAdmitsTheLargestTransaction) {
  StartServer("");
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[")";
  const std::string tail = "\"]}";
  const size_t ceiling = 32u << 20;
  // The filler makes the body exactly 33554432 bytes: 60 of head, 3 of tail and 33554369 letters
  // between them.
  std::string body = head + std::string(ceiling - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), ceiling);
  auto ok = Call(body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":1,"result":-1})" "\n");

  // The extra letter goes inside the string, so the text would still be a well-formed call. Only
  // its length, 33554433, is used below.
  body.insert(head.size(), "a");
  RawClient c(srv_->ListenAddr());
  // The head alone declares one byte too many: refused before any of the body is read.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "");
}

// A body announced at 2e18 bytes is refused on its head, with credentials or without, on the one
// route the RPC has and on any other path; the server goes on serving.
TEST_F(RpcServerTest, HugeAnnouncedBodiesAre413) {
  // The announced 2e18 still fits a signed 64-bit integer, so it is the comparison with the
  // ceiling that is tried, not the reading of an overflowing number.
  StartServer(kToken);
  for (const std::string target : {"/", "/wallet/x", "/any"}) {
    auto r = http::testing::AnnounceHugeBody(srv_->ListenAddr(), "POST", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 413) << target;
  }
  // No token is sent here, yet the answer is 405 and not 401: the method is judged before the
  // credentials.
  EXPECT_EQ(Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n").status, 405);
}

// Each call carries its own id, so a reply that is repeated or left over from an earlier call
// doesn't match.
TEST_F(RpcServerTest, ThousandCallsOnOneConnection) {
  StartServer(kToken);
  RawClient c(srv_->ListenAddr());
  for (int i = 0; i < 1000; ++i) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"getblockcount"})";
    ASSERT_TRUE(c.Send(Post("/", body, "X-RPC-Token: s3cret-token\r\n")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->body, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":-1})" "\n");
  }
}

TEST_F(RpcServerTest, IdleConnectionIsClosed) {
  http::Options o;
  // Short enough for the test to wait it out.
  o.idleTimeout = std::chrono::milliseconds(100);
  StartServer("", o);
  RawClient c(srv_->ListenAddr());
  ASSERT_TRUE(c.Send(Post("/", kCount)));
  // The reply is read first, so the close that follows comes after a finished exchange and not in
  // the middle of one.
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(RpcServerTest, StopWithRequestInFlightReturns) {
  StartServer("");
  RawClient c(srv_->ListenAddr());
  // The head announces 100 bytes and 10 follow, so the request stays unfinished and Stop can't
  // count on it to complete.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
  // A second exchange on another connection shows the first one has been taken up.
  EXPECT_EQ(Call(kCount).status, 200);
  srv_->Stop();
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(RpcServerTest, StartRefusals) {
  // New is given chain_ and db_, which StartServer would otherwise have opened.
  Open();
  for (const std::string addr : {"", "  "}) {
    // A real token is passed, so the refusal can only concern the blank address.
    auto s = New(addr, chain_.get(), nullptr, nullptr, db_.get(), kToken);
    auto st = s->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rpc addr empty");
  }
  for (const std::string addr : {":33555", "0.0.0.0:0", "LOCALHOST:0", "[::]:0", "localhost", "10.1.2.3:0"}) {
    // A token of one blank counts as none, which leaves the server read-only and so bound to
    // loopback addresses.
    auto s = New(addr, chain_.get(), nullptr, nullptr, db_.get(), " ");
    EXPECT_TRUE(s->ReadOnly);
    auto st = s->Start();
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().message(),
              "refusing to start read-only RPC on non-loopback address (set --rpc-token or --rpc-public-readonly to "
              "enable)");
    EXPECT_EQ(s->ListenAddr(), "");
  }
  // Loopback covers the lower-case name, the 127.x.x.x range and ::1. "LOCALHOST:0" above is
  // refused because the name is matched by case, and "localhost" because it has no port.
  for (const std::string addr : {"localhost:0", "127.0.0.1:0", "127.9.8.7:0", "[::1]:0"}) {
    auto s = New(addr, chain_.get(), nullptr, nullptr, db_.get(), "");
    auto st = s->Start();
    EXPECT_TRUE(st) << addr << ": " << (st ? "" : st.error().message());
    s->Stop();
  }
}

TEST_F(RpcServerTest, BusyPortThenStopFreesIt) {
  StartServer("");
  // The server was started on port 0, so the port it really got has to be asked for.
  const std::string addr = srv_->ListenAddr();
  auto busy = New(addr, chain_.get(), nullptr, nullptr, db_.get(), "");
  auto st = busy->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
  srv_->Stop();
  // The same address is bound right after Stop returns, so Stop must have let go of the port by
  // then.
  auto again = New(addr, chain_.get(), nullptr, nullptr, db_.get(), "");
  ASSERT_TRUE(again->Start());
  RawClient c(addr);
  ASSERT_TRUE(c.Send(Post("/", kCount)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // TearDown knows only srv_, so a server held in a local variable is stopped by the test.
  again->Stop();
}

TEST_F(RpcServerTest, TokenOffLoopbackWarnsWithoutTheToken) {
  Open();
  std::vector<std::string> lines;
  // The sink writes to the local vector by reference, so it must be removed before the vector goes
  // out of scope.
  console::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  auto s = New("0.0.0.0:0", chain_.get(), nullptr, nullptr, db_.get(), kToken);
  auto st = s->Start();
  s->Stop();
  auto local = New("127.0.0.1:0", chain_.get(), nullptr, nullptr, db_.get(), kToken);
  auto st2 = local->Start();
  local->Stop();
  // Removed before the first ASSERT: a failing one returns from the test at once and would leave
  // the sink pointing at a dead vector.
  console::SetSinkForTest(nullptr);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st2);
  // Comparing the whole list shows that the loopback server added no line and that the token
  // appears in none. The address is printed as configured, with port 0.
  ASSERT_EQ(lines, (std::vector<std::string>{"rpc warning addr=0.0.0.0:0 token sent without TLS\n"}));
}

}  // namespace
}  // namespace kwo::rpc

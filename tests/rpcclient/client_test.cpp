// The client against a fixture server that shows the exact bytes sent and answers with crafted
// replies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture_server.h"
#include "rpcclient/client.h"

namespace kwo::rpcclient {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;

// 64 hex digits, that is 32 bytes of 0xaa: a valid id or key for tests that need one member to
// pass so that a later one can fail.
const std::string kHex32(64, 'a');

TEST(RpcClientRequest, BodyHeadersAndToken) {
  FixtureServer srv(FixtureServer::Always(R"({"jsonrpc":"2.0","id":1,"result":7})"));
  // The padded URL and, below, the padded token must both be trimmed: the request reaches the
  // server, and " tok " goes out as "Bearer tok". An empty token sends no Authorization header at
  // all.
  auto anon = Client::New("  " + srv.URL() + " ", "", 5s);
  auto n = anon->GetBlockCount(Context::Background());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 7u);
  auto withTok = Client::New(srv.URL(), " tok ", 5s);
  ASSERT_TRUE(withTok->GetBlockCount(Context::Background()));

  // The server records a request before its handler replies, so once a call has returned, its
  // request is in this list, in the order of the calls.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
    // The body is compared as a whole, so the member order counts: nlohmann objects write their
    // keys sorted, which puts id before jsonrpc. Both clients send id 1.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), R"({"id":1,"jsonrpc":"2.0","method":"getblockcount","params":[]})");
  }
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
  EXPECT_NE(reqs[1].find("Authorization: Bearer tok\r\n"), std::string::npos);
}

TEST(RpcClientRequest, SettingsAndEnvelope) {
  // A zero or negative time-out is replaced by 10 s, so it can mean neither "no limit" nor "fail
  // at once"; a positive one is kept.
  EXPECT_EQ(Client::New("http://x/", "", 0s)->Timeout, 10s);
  EXPECT_EQ(Client::New("http://x/", "", -5s)->Timeout, 10s);
  EXPECT_EQ(Client::New("http://x/", "", 3s)->Timeout, 3s);

  // A URL of blanks trims to nothing. New still returns a client, and the error comes from each
  // call; GetBlockCount must pass on the same text and not hide it behind its own fallback.
  auto blank = Client::New("   ", "", 1s);
  EXPECT_EQ(blank->Call(Context::Background(), "getblockcount", nlohmann::json::array()).error().message(),
            "rpc url is empty");
  EXPECT_EQ(blank->GetBlockCount(Context::Background()).error().message(), "rpc url is empty");

  {  // 401 (a refused token, empty body): unauthorized, neither a decoding error nor an RPCError;
     // the readiness wait gives up at once instead of retrying until its deadline
    FixtureServer srv(FixtureServer::Always("", 401));
    auto c = Client::New(srv.URL(), "", 5s);
    auto st = c->Call(Context::Background(), "x", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrUnauthorized));
    EXPECT_EQ(st.error().message(), "unauthorized (pass -rpc-token-file)");
    EXPECT_FALSE(FindRPCError(st.error()));
    auto ready = c->WaitReady(Context::WithTimeout(Context::Background(), 60s), 10s);
    ASSERT_FALSE(ready);
    EXPECT_TRUE(Is(ready.error(), ErrUnauthorized));
  }
  {  // error code with an empty message; the code survives wrapping
    // With no message to show, the text is built from the code alone. The reply also lacks jsonrpc
    // and id, and its error is still recognised.
    FixtureServer srv(FixtureServer::Always(R"({"error":{"code":-32602,"message":""}})"));
    auto st = Client::New(srv.URL(), "", 5s)->Call(Context::Background(), "x", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rpc error code=-32602");
    // FindRPCError has to look through the added context, because callers wrap errors before
    // anyone asks for the code.
    auto re = FindRPCError(Wrap("outer", st.error()));
    ASSERT_TRUE(re);
    EXPECT_EQ(re->Code, -32602);
    EXPECT_EQ(re->Message, "");
  }
  {  // neither result nor error: no error, destination unchanged
    FixtureServer srv(FixtureServer::Always(R"({"jsonrpc":"2.0","id":1})"));
    EstimateFeeResult r;
    // 42 is a marker: a decoder that first reset the record, or filled in defaults for the absent
    // result, would leave 0 here.
    r.FeePerKB = 42;
    auto c = Client::New(srv.URL(), "", 5s);
    EXPECT_TRUE(c->EstimateFee(Context::Background(), r));
    EXPECT_EQ(r.FeePerKB, 42);
  }
}

// A minimum relay rate no node can have is refused with the reply, before any fee is built on it;
// the largest plausible one passes.
TEST(RpcClientRequest, EstimateFeeRefusesAnAbsurdMinimumRate) {
  // The bound is inclusive: 2100000000000000 passes and one more is refused. 18446744073709551615
  // is the largest uint64; taken as a signed number it would be -1 and slip under an upper bound.
  // The last row carries the rate only inside fee_quote, so both places have to be checked.
  struct Case {
    std::string result;
    bool ok;
  } cases[] = {
      {R"({"fee_per_kb":1024,"min_relay_feerate":250,"fee_quote":{"min_relay_feerate":250}})", true},
      {R"({"min_relay_feerate":2100000000000000})", true},
      {R"({"min_relay_feerate":2100000000000001})", false},
      {R"({"min_relay_feerate":2250000000000000})", false},
      {R"({"min_relay_feerate":18446744073709551615})", false},
      {R"({"fee_quote":{"min_relay_feerate":3000000000000000}})", false},
  };
  for (const Case& c : cases) {
    FixtureServer srv(FixtureServer::Always(R"({"jsonrpc":"2.0","id":1,"result":)" + c.result + "}"));
    EstimateFeeResult r;
    auto st = Client::New(srv.URL(), "", 5s)->EstimateFee(Context::Background(), r);
    EXPECT_EQ(st.has_value(), c.ok) << c.result;
    // EXPECT_EQ above does not end the test, so the error is read only when there is one; a
    // wrongly accepted rate has already been reported by then.
    if (!c.ok && !st) {
      EXPECT_TRUE(Is(st.error(), ErrAbsurdFeeRate)) << st.error().message();
      EXPECT_NE(st.error().message().find("min_relay_feerate"), std::string::npos) << st.error().message();
    }
  }
}

// Each unusable first answer costs a second request, and the server gives both the same reply. The
// final error still names getblockcount for a wrong type, and -1, though a valid integer, is
// reported as a node that is not ready.
TEST(RpcClientRequest, BlockCountFallback) {
  struct Case {
    std::string result;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"-1", "node not ready"},
                                         {R"("abc")", "unexpected getblockcount result type string"},
                                         {"true", "unexpected getblockcount result type boolean"}}) {
    FixtureServer srv(FixtureServer::Always(R"({"result":)" + c.result + "}"));
    auto n = Client::New(srv.URL(), "", 5s)->GetBlockCount(Context::Background());
    ASSERT_FALSE(n) << c.result;
    EXPECT_EQ(n.error().message(), c.want);
    // Two requests show that the client tried its fallback before giving up, and that it did not
    // go on retrying.
    EXPECT_EQ(srv.Requests().size(), 2u) << c.result;
  }
}

// In each row the members before the tested one are good and those after it are bad too, so the
// message shows which check ran first: txid, one_time_pub, commitment, ecdh_info. "zz" is not hex,
// "ab" is hex of the wrong length, and "abc" has an odd number of digits.
TEST(RpcClientRequest, OutputRecordMembersInOrder) {
  struct Case {
    std::string txid, otp, cm, ecdh, want;
  };
  for (const auto& c : std::vector<Case>{{"zz", "zz", "zz", "zz", "bad txid in output record"},
                                         {kHex32, "ab", "zz", "zz", "bad one_time_pub in output record"},
                                         {kHex32, kHex32, "abc", "zz", "bad commitment in output record"},
                                         {kHex32, kHex32, kHex32, "zz", "bad ecdh_info in output record"}}) {
    const std::string rec = R"({"gidx":3,"height":1,"txid":")" + c.txid + R"(","vout":0,"one_time_pub":")" + c.otp +
                            R"(","commitment":")" + c.cm + R"(","ecdh_info":")" + c.ecdh + "\"}";
    FixtureServer srv(FixtureServer::Always(R"({"result":)" + rec + "}"));
    auto r = Client::New(srv.URL(), "", 5s)->GetOutputByGIDX(Context::Background(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RpcClientRequest, DecoysInReplyOrder) {
  const std::string b(64, 'b');
  // The reply lists gidx 9 before gidx 2, so a client that sorted would fail below. It also holds
  // an unknown member, which is ignored, and a txid with blanks around it, which are trimmed.
  FixtureServer srv(FixtureServer::Always(R"({"result":[{"gidx":9,"height":4,"txid":")" + kHex32 +
                                          R"(","x":1},{"gidx":2,"height":1,"txid":" )" + b + R"( "}]})"));
  auto c = Client::New(srv.URL(), "", 5s);
  RPCDecoySelector sel(c);
  // The excluded index has to arrive at the node as the second parameter, giving [2,[5]].
  std::vector<uint64_t> ex{5};
  auto d = sel.SelectDecoys(2, ex);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].GIDX, 9u);
  EXPECT_EQ((*d)[0].Height, 4u);
  EXPECT_EQ((*d)[1].GIDX, 2u);
  EXPECT_EQ((*d)[1].TxID[0], 0xbb);
  EXPECT_NE(srv.Requests()[0].find(R"("params":[2,[5]])"), std::string::npos);
  // No exclusion list is sent as null, which keeps its place in the parameters and differs from an
  // empty list.
  ASSERT_TRUE(c->GetDecoys(Context::Background(), 1, std::nullopt));
  EXPECT_NE(srv.Requests()[1].find(R"("params":[1,null])"), std::string::npos);

  FixtureServer bad(FixtureServer::Always(R"({"result":[{"gidx":1,"height":1,"txid":"ab"}]})"));
  EXPECT_EQ(Client::New(bad.URL(), "", 5s)->GetDecoys(Context::Background(), 1, std::nullopt).error().message(),
            "bad decoy txid");
}

// Both adapters can be built on a null client; the error comes when they are used, in place of a
// null dereference.
TEST(RpcClientRequest, AdaptersWithoutClient) {
  RPCOutputResolver r(nullptr);
  RPCDecoySelector s(nullptr);
  EXPECT_EQ(r.GetOutputByGidx(0).error().message(), "nil rpc client");
  EXPECT_EQ(s.SelectDecoys(1, {}).error().message(), "nil rpc client");
}

TEST(RpcClientRequest, ParseHex32) {
  // 63 digits are odd and too short. 66 digits are well-formed hex for 33 bytes, so only a length
  // check can refuse them.
  EXPECT_EQ(ParseHex32(std::string(63, 'a')).error().message(), "bad 32-byte hex");
  EXPECT_EQ(ParseHex32(std::string(66, 'a')).error().message(), "bad 32-byte hex");
  auto h = ParseHex32(" " + kHex32 + "\n");
  ASSERT_TRUE(h);
  // The last byte shows that all 32 were filled after the blank and the newline were trimmed.
  EXPECT_EQ((*h)[31], 0xaa);
}

TEST(RpcClientFee, SuggestedFeeTable) {
  // The rate is perKB if it is at least 1, else finalPerKB, else minRelay. The rows fit a division
  // by 4096 for the first two and by 1000 for minRelay: 4096 * 4096 / 4096 = 4096, times 1.1 is
  // 4505.6, so 4506; 1500 * 1001 / 1000 = 1501.5, so 1502. Rounding up happens both before and
  // after the safety factor, and with no rate at all the fee is 0.
  struct Case {
    int64_t perKB, finalPerKB;
    uint64_t minRelay, vweight;
    double safety;
    uint64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {4096, 0, 0, 4096, 1.1, 4506},
           {4096, 0, 0, 4096, 0, 4506},     // safety 0 becomes 1.1
           {4096, 0, 0, 4096, -2, 4506},    // and so does a negative one
           {0, 4096, 0, 4096, 1.1, 4506},   // below 1 falls back to the final rate
           {-3, 1000, 0, 4096, 1.0, 1000},
           {0, 0, 1500, 1001, 1.0, 1502},   // ceil(1501.5) = 1502
           {0, 0, 1000, 1500, 1.5, 2250},   // ceil(ceil(1500) * 1.5)
           {0, 0, 1, 1, 1.1, 2},            // ceil(ceil(0.001) * 1.1)
           {0, 0, 0, 5000, 1.1, 0},
       }) {
    EstimateFeeResult r;
    r.FeePerKB = c.perKB;
    r.Quote.FinalPerKB = c.finalPerKB;
    r.MinRelayFeerate = c.minRelay;
    EXPECT_EQ(SuggestedFeeFromVWeight(r, c.vweight, c.safety), c.want)
        << c.perKB << " " << c.finalPerKB << " " << c.minRelay << " " << c.vweight << " " << c.safety;
  }
}

TEST(RpcClientTransport, StallFailsAtWholeExchangeTimeout) {
  // Sends the headers and a trickle of body bytes, each inside any per-read limit, never finishing.
  std::atomic<bool> quit{false};
  // The trickle can last 60 * 50 ms = 3 s, ten times the client's 300 ms, and at most 61 of the
  // promised 1000 bytes are sent, so the body cannot complete. A time-out that restarted with
  // every read would not fire while the bytes keep coming.
  FixtureServer srv([&](int fd, const std::string&) {
    FixtureServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{");
    for (int i = 0; i < 60 && !quit; ++i) {
      std::this_thread::sleep_for(50ms);
      FixtureServer::WriteAll(fd, " ");
    }
  });
  auto c = Client::New(srv.URL(), "", 300ms);
  auto st = c->Call(Context::Background(), "x", nullptr);
  // Set before the assertions, because a failing ASSERT returns at once and the server's
  // destructor then joins the thread running this handler. The flag is declared before the server,
  // so it outlives that thread.
  quit = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), httpclient::ErrTimeout)) << st.error().message();
}

TEST(RpcClientTransport, OversizedReplyRefused) {
  FixtureServer srv([](int fd, const std::string&) {
    // 65 MiB with no Content-Length: the client cannot refuse from the headers and has to count
    // what it reads. Once it hangs up, WriteAll returns on the failed send and the handler runs
    // out quickly.
    const size_t n = (size_t{65} << 20);
    FixtureServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string chunk(1 << 20, ' ');
    for (size_t sent = 0; sent < n; sent += chunk.size()) FixtureServer::WriteAll(fd, chunk);
  });
  auto st = Client::New(srv.URL(), "", 30s)->Call(Context::Background(), "x", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), httpclient::ErrReplyTooLarge)) << st.error().message();
}

// A reply nested past 128 levels is refused as undecodable however deep it goes (this one is
// 4 MB, well inside the reply ceiling), in the result or in the error; one level less is read.
TEST(RpcClientTransport, DeeplyNestedReplyRefused) {
  // nested(2) gives "[[]]". The envelope object is a level too, so nested(127) makes 128 levels
  // and is read, while nested(128) makes 129 and is refused.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":)" + nested(127) + "}", true},
      {R"({"jsonrpc":"2.0","id":1,"result":)" + nested(2000000) + "}", false},
      {R"({"jsonrpc":"2.0","id":1,"result":)" + nested(128) + "}", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","data":)" + nested(2000000) + "}}", false},
  };
  for (const auto& c : cases) {
    FixtureServer srv(FixtureServer::Always(c.body));
    // The destination shows that the accepted reply was really decoded, not just let through the
    // depth check.
    nlohmann::json dest;
    auto st = Client::New(srv.URL(), "", 30s)->Call(Context::Background(), "getblockcount", nlohmann::json::array(), &dest);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(dest.is_array());
      continue;
    }
    // Prints the size only, since a failing body can be 4 MB long.
    ASSERT_FALSE(st) << c.body.size();
    EXPECT_TRUE(Is(st.error(), ErrDecode)) << st.error().message();
    EXPECT_EQ(st.error().message(), "rpc reply: nesting deeper than 128 levels");
  }
}

TEST(RpcClientTransport, CancelledContextEndsCall) {
  std::atomic<bool> quit{false};
  // The handler holds the connection open without sending a byte, so the client is waiting for a
  // reply when the cancellation comes.
  FixtureServer srv([&](int, const std::string&) {
    while (!quit) std::this_thread::sleep_for(10ms);
  });
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // The client's own time-out is far away, so only the cancellation can end the call.
  auto st = Client::New(srv.URL(), "", 600s)->Call(ctx, "x", nullptr);
  canceller.join();
  // Releases the handler; without it the server's destructor would wait forever for its thread,
  // and the second call below would find the server still busy.
  quit = true;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrContextCanceled)) << st.error().message();

  // A context cancelled before the call gives the same error, not a transport error or a time-out.
  auto done = Context::WithCancel(Context::Background());
  done.Cancel();
  EXPECT_TRUE(Is(Client::New(srv.URL(), "", 1s)->Call(done, "x", nullptr).error(), ErrContextCanceled));
}

TEST(RpcClientTransport, RefusedConnectionPassesThroughResolver) {
  std::string url;
  {
    // The server is destroyed at the end of this block, which closes its socket; the URL then
    // names a port that was just in use and on which it no longer listens.
    FixtureServer gone(FixtureServer::Always("{}"));
    url = gone.URL();
  }
  RPCOutputResolver r(Client::New(url, "", 2s));
  // A failed connection must come back as an error. An empty success would tell the caller that
  // the output does not exist.
  auto got = r.GetOutputByGidx(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), httpclient::ErrTransport)) << got.error().message();
}

}  // namespace
}  // namespace kwo::rpcclient

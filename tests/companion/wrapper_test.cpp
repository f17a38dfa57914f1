// The request wrapper and the body reader over real HTTP on loopback, in process: the companion's
// own router plus test routes that read a record or throw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "companion/answer.h"
#include "companion/probe_record.h"
#include "companion/read_json.h"
#include "companion/server.h"
#include "http/server.h"
#include "product/support/http_call.h"

namespace kwo::companion {
namespace {

using product::testing::Headers;
using product::testing::HttpCall;
using product::testing::HttpReply;

// Runs a real server on loopback for each test. A request passes the wrapper first and then
// route(), which serves the test paths itself and hands the rest to the companion's router.
class Wrapped : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs do not collide. The listener has to
    // exist before the wrapper is configured, because the configuration needs the port it was
    // given.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    const std::string addr = (*l)->Addr();
    // The port is the text after the last colon of the address.
    port_ = addr.substr(addr.rfind(':') + 1);
    WrapperConfig cfg{.webOrigins = {"https://wallet.example"}, .listenFlag = "127.0.0.1:" + port_, .port = port_};
    http::Options opts;
    // A body limit of 1 GiB with memory budgets of 512 MiB: the limit on a single body is above
    // what may be held in memory at once.
    opts.maxBody = uint64_t(1) << 30;
    opts.memoryBudget = opts.memoryPerAddr = uint64_t(512) << 20;  // as the companion serves
    // The handler captures this fixture, so the fixture must outlive the server. server_ is
    // declared after companion_ and is therefore destroyed before the router it calls.
    server_ = std::make_unique<http::Server>(wrapRequests(cfg, [this](http::Request& req) { return route(req); }), opts);
    // The listener moves into the server; l must not be used after this.
    server_->Start(std::move(*l));
  }

  http::Response route(http::Request& req) {
    if (req.Path() == "/probe") {
      // Set before the body is read, so a refused request can be told from one that reached the
      // route and failed there.
      probed_ = true;
      testing::ProbeRecord p;
      // A failed read is answered with the reader's own message, which the body tests compare word
      // for word.
      if (auto st = readClientJSON(req, p); !st) return writeClientErr(400, st.error().message());
      // A long name is answered by its length only.
      return writeClientJSON(200, AnswerValue::Of(AnswerValue::Map{
                                      {"walletName", Text(p.walletName.size() < 64 ? p.walletName : "long")}}));
    }
    // Two kinds of failure: an exception that carries a message, and on the next path a plain int,
    // which a handler for std::exception alone would miss.
    if (req.Path() == "/throw") throw std::runtime_error("boom");
    if (req.Path() == "/throw-other") throw 42;
    return companion_.route(req);
  }

  HttpReply call(const std::string& method, const std::string& path, Headers h = {}, const std::string& body = "") {
    return HttpCall(method, "http://127.0.0.1:" + port_ + path, h, body);
  }

  std::string port_;
  // The router for the paths that are not test routes, such as "/health".
  clientScannerServer companion_{"mainnet"};
  std::unique_ptr<http::Server> server_;
  bool probed_ = false;
};

// Each row sends one origin and checks which headers come back. A pre-flight gets 204 whatever the
// path or the origin; a page is refused by leaving its origin out of the answer, not by the
// status.
TEST_F(Wrapped, CrossOriginHeaders) {
  struct Case {
    const char* method;
    const char* path;
    const char* origin;  // nullptr: none sent
    long status;
    bool echoed;
  };
  const Case cases[] = {
      {"OPTIONS", "/health", "http://localhost:5173", 204, true},
      {"OPTIONS", "/not-listed", "http://localhost:5173", 204, true},
      {"OPTIONS", "/not-listed", nullptr, 204, false},
      {"OPTIONS", "/health", "http://localhost.evil:1", 204, false},
      {"GET", "/health", "http://localhost.evil:1", 200, false},
      {"GET", "/health", "http://127.0.0.1:", 200, false},
      {"GET", "/health", "https://127.0.0.1", 200, false},
      {"GET", "/health", "http://127.0.0.1:8a", 200, false},
      {"GET", "/health", "http://127.0.0.1", 200, true},
      {"GET", "/health", "http://localhost", 200, true},
      {"GET", "/health", "https://wallet.example", 200, true},
      {"GET", "/health", "https://wallet.example:443", 200, false},
      {"GET", "/not-listed", "http://localhost:1", 404, true},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.origin != nullptr) h.emplace_back("Origin", c.origin);
    const HttpReply r = call(c.method, c.path, h);
    const std::string what = std::string(c.method) + " " + c.path + " " + (c.origin ? c.origin : "-");
    EXPECT_EQ(r.status, c.status) << what;
    // The method and header lists are sent to everyone; the headers checked after them depend on
    // the origin.
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Private-Network"), c.echoed ? "true" : "") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.echoed ? c.origin : "") << what;
    // The answer differs by origin once it is echoed, so caches are told to keep such answers
    // apart by origin.
    EXPECT_EQ(r.Header("Vary"), c.echoed ? "Origin" : "") << what;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << what;
    }
    if (c.status == 404) {
      // The router's plain 404 also passes through the wrapper, which is why the header checks
      // above hold for it.
      EXPECT_EQ(r.body, "404 page not found\n") << what;
    }
  }
}

TEST_F(Wrapped, PrivateNetworkPreflightOnlyForAllowedOrigins) {
  // A page on a public address asks before it may call a loopback one; only the listed origins and
  // the loopback pages are told yes.
  struct Case {
    const char* origin;
    bool granted;
  } cases[] = {
      {"https://wallet.example", true},
      {"http://127.0.0.1:8390", true},
      {"http://127.0.0.2:8390", false},
      {"https://evil.example", false},
  };
  for (const Case& c : cases) {
    // These are the headers a browser sends before a cross-origin JSON POST into a private
    // network.
    const HttpReply r = call("OPTIONS", "/scan-outputs",
                             {{"Origin", c.origin},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type"},
                              {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(r.status, 204) << c.origin;
    // Without this header and the echoed origin the browser stops the real request, even though
    // the pre-flight itself had status 204.
    EXPECT_EQ(r.Header("Access-Control-Allow-Private-Network"), c.granted ? "true" : "") << c.origin;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.granted ? c.origin : "") << c.origin;
  }
}

TEST_F(Wrapped, FailingHandlerAnswers500AndServingGoesOn) {
  for (const char* path : {"/throw", "/throw-other"}) {
    const HttpReply r = call("GET", path, {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(r.status, 500);
    // The origin must be echoed on the failure too, or the browser would hide the error body from
    // an allowed page.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
    const auto j = r.JSON();
    // The checks below name these twelve members one by one, so a member added to the failure
    // answer has to be added here as well.
    EXPECT_EQ(j.size(), 12u) << r.body;
    EXPECT_EQ(j["error"], "local_companion_handler_panic");
    EXPECT_EQ(j["status_title"], "Client-side preview failed");
    EXPECT_EQ(j["local_path"], path);
    // Only an exception derived from std::exception has a message to pass on; the thrown int gets
    // a fixed text.
    EXPECT_EQ(j["panic"], std::string(path) == "/throw" ? "boom" : "unknown exception");
    EXPECT_EQ(j["no_broadcast"], true);
    EXPECT_EQ(j["can_send"], false);
    EXPECT_TRUE(j.contains("status_detail"));
    for (const char* m : {"version", "canonical_companion_version", "current_release", "kwo_current_release"})
      EXPECT_EQ(j[m], std::string(kReleaseID)) << m;
    EXPECT_EQ(j["single_current_release_marker"], std::string(kReleaseMarker));
    // A request right after each failure shows that the exception ended one answer and not the
    // server.
    EXPECT_EQ(call("GET", "/health").status, 200);
  }
}

// The rules apply in turn: the Host header first, even for a pre-flight with a good origin, then
// for a POST the origin and the content type. The port in Host must be the server's own, so
// "localhost:1" is refused.
TEST_F(Wrapped, HostAndCrossSitePostRules) {
  const std::string json = "application/json";
  struct Case {
    const char* name;
    const char* method;
    std::string host;  // empty: the client's own (127.0.0.1:PORT)
    const char* origin;
    // JSON is required only when an origin is sent: the last row posts text without one and
    // passes. The type is compared without regard to case, and parameters such as the charset are
    // ignored.
    const char* contentType;
    long status;
    const char* error;  // nullptr when the probe route answers
  };
  const Case cases[] = {
      {"foreign host", "GET", "evil.example:" + port_, nullptr, nullptr, 403, "host not allowed"},
      {"foreign host, pre-flight", "OPTIONS", "evil.example:" + port_, "http://localhost:1", nullptr, 403,
       "host not allowed"},
      {"loopback name with another port", "GET", "localhost:1", nullptr, nullptr, 403, "host not allowed"},
      {"localhost", "POST", "localhost:" + port_, nullptr, "application/json", 200, nullptr},
      {"IPv6 loopback", "POST", "[::1]:" + port_, nullptr, "application/json", 200, nullptr},
      {"foreign origin", "POST", "", "https://evil.example", "application/json", 403, "origin not allowed"},
      {"allowed origin, text body", "POST", "", "http://localhost:5173", "text/plain", 415,
       "content type application/json required"},
      {"allowed origin, form body", "POST", "", "https://wallet.example", "application/x-www-form-urlencoded", 415,
       "content type application/json required"},
      {"allowed origin, JSON with parameters", "POST", "", "http://localhost:5173", "Application/JSON; charset=utf-8",
       200, nullptr},
      {"no origin, text body", "POST", "", nullptr, "text/plain", 200, nullptr},
  };
  for (const Case& c : cases) {
    Headers h;
    // This replaces the Host line the client would derive from the URL; the connection itself
    // still goes to 127.0.0.1.
    if (!c.host.empty()) h.emplace_back("Host", c.host);
    if (c.origin != nullptr) h.emplace_back("Origin", c.origin);
    if (c.contentType != nullptr) h.emplace_back("Content-Type", c.contentType);
    // The rows share one fixture, so a flag left from an earlier row would make a refusal look as
    // if it had reached the route.
    probed_ = false;
    // The member is spelled "walletname" here and is still read into walletName, so names match
    // without regard to case.
    const HttpReply r = call(c.method, "/probe", h, std::string(c.method) == "POST" ? R"({"walletname":"w"})" : "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.error != nullptr) {
      // The exact body, including the line feed at its end.
      EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}\n") << c.name;
      EXPECT_FALSE(probed_) << c.name << ": a refusal reached the route";
    } else {
      EXPECT_EQ(r.JSON()["walletName"], "w") << c.name;
    }
  }
}

TEST_F(Wrapped, BodyReader) {
  // The probe route does not check the method, so this refusal comes from the body reader.
  EXPECT_EQ(call("GET", "/probe").body, "{\"error\":\"POST required\"}\n");
  // No bytes at all is "EOF", while a value that breaks off is "unexpected EOF", as in the last
  // check.
  EXPECT_EQ(call("POST", "/probe", {{"Content-Type", "application/json"}}).body, "{\"error\":\"EOF\"}\n");

  // One value exactly at the limit is read whole; one byte more is cut and fails as truncated.
  const std::string head = R"({"walletName":")", tail = "\"}";
  // The opening text has 15 bytes and the closing text 2, so the name is filled with the limit
  // less 17 letters.
  std::string body = head + std::string(kClientBodyLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), kClientBodyLimit);
  HttpReply r = call("POST", "/probe", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200);
  // The extra letter pushes the closing brace past the limit, so the reader sees an object that
  // never ends.
  body.insert(head.size(), "a");
  r = call("POST", "/probe", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unexpected EOF\"}\n");
}

// A body of 1 MiB and more is read off the connection as it is decoded: every answer is the one
// the held body gives, with the wrapper's headers, and the connection closes after it.
TEST_F(Wrapped, StreamedBodiesAnswerAsHeldOnes) {
  // As long as the streaming threshold, so that every row built with it reaches that size. Blanks
  // are allowed before and after a JSON value and do not change its meaning.
  const std::string pad(kStreamedBodyFrom, ' ');
  const std::string longName(kStreamedBodyFrom, 'n');
  struct Case {
    const char* name;
    std::string body;
    Headers extra;
  };
  // The rows mix good and bad input. In the row with trailing bytes the reader stops after the
  // first complete value, so the broken "{[" behind it does no harm.
  const Case cases[] = {
      {"a value after white space", pad + R"({"walletName":"w"})", {}},
      {"a long member", R"({"walletName":")" + longName + R"("})", {}},
      {"a later duplicate wins", pad + R"({"walletName":"a","walletname":"b"})", {}},
      {"bytes after the value are not looked at", R"({"walletName":"w"})" + pad + "{[", {}},
      {"blank", pad, {}},
      {"cut short", pad + R"({"walletName":"ab)", {}},
      {"bad syntax", pad + R"({"a" 1})", {}},
      {"a member of the wrong kind", pad + R"({"walletName":3})", {}},
      {"nesting past the bound", pad + std::string(200, '['), {}},
      {"a client that waits to go ahead", pad + R"({"walletName":"c"})", {{"Expect", "100-continue"}}},
  };
  for (const Case& c : cases) {
    testing::ProbeRecord p;
    JSONFields fields;
    p.bindJSON(fields);
    // The same bytes are decoded in memory to get the expected result. The test thus compares the
    // two paths with each other and holds no error texts of its own.
    const Status held = decodeClientJSON(c.body, fields);
    Headers h = {{"Content-Type", "application/json"}};
    for (const auto& e : c.extra) h.push_back(e);
    const HttpReply r = call("POST", "/probe", h, c.body);
    if (held) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      // The route replaces a name of 64 bytes or more by "long", so the same rule is applied to
      // the expected value.
      EXPECT_EQ(r.JSON()["walletName"], p.walletName.size() < 64 ? p.walletName : "long") << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.JSON()["error"], held.error().message()) << c.name;
    }
    // The reader may stop before the end of the body, and bytes left on the connection would
    // otherwise be taken for the next request.
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_FALSE(r.Header("Access-Control-Allow-Methods").empty()) << c.name << ": the wrapper's headers";
  }
  // A client that declares 2 MiB and leaves after half of it: the read fails, the route gets no
  // value, and the server goes on serving.
  {
    // A raw socket is used because this client has to break its own promise and send less than its
    // Content-Length.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(port_)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // 2097152 bytes are declared, but the opening text and kStreamedBodyFrom letters are sent.
    // That is enough for the body to be read as a stream and leaves the name without its closing
    // quote.
    const std::string part = "POST /probe HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n" +
                             R"({"walletName":")" + std::string(kStreamedBodyFrom, 'h');
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; otherwise
    // SIGPIPE could end the whole test program.
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    ::shutdown(fd, SHUT_WR);
    // Just the sending side was shut, so the server sees the end of the input while its answer can
    // still be read here.
    std::string answer;
    char buf[4096];
    // The loop ends when recv returns 0, as the server closes, or a negative value on an error.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    ::close(fd);
    // A lost connection gets a message of its own, different from the "unexpected EOF" of a
    // complete body with broken JSON.
    EXPECT_NE(answer.find(R"({"error":"http: body read failed"})"), std::string::npos) << answer.substr(0, 400);
  }
  // The server still serves after them.
  EXPECT_EQ(call("POST", "/probe", {{"Content-Type", "application/json"}}, R"({"walletName":"x"})").JSON()["walletName"], "x");
}

}  // namespace
}  // namespace kwo::companion

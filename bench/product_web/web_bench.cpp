// The two costs of console authentication: one password hash (260,000 PBKDF2 rounds, which bounds
// logins, sign-ups and re-authentications per core) and finding the session of a request on a
// real store file (session, user and merchant look-ups and the sliding-expiry write).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/console.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/service.h"
#include "product/web/auth.h"
#include "product/web/front.h"

namespace kwo::product::web {
namespace {

void BM_DerivePasswordHash(benchmark::State& state) {
  // A fixed salt and password make each iteration hash the same input, so runs can be compared.
  const std::string salt = "00112233445566778899aabbccddeeff";
  for (auto _ : state) {
    auto h = derivePasswordHash("correct horse battery", salt);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DerivePasswordHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// Setup builds a service on a new directory, signs up an owner and opens a session for it, then
// the loop replays one request that carries the session's cookie. None of the setup is timed.
void BM_SessionFromRequest(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl names the created directory only after
  // this call.
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path dir(tmpl);
  service::Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.PublicRegistration = true;
  cfg.DataEncryptionKey = std::string(64, 'd');
  auto svc = service::NewService(cfg);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  Front front(**svc);
  auto signup = front.signupOwner({"owner@shop.test", "correct horse battery", "", "Shop", ""});
  if (!signup) {
    state.SkipWithError(signup.error().message().c_str());
    return;
  }
  std::string token;
  const std::string login = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\n\r\n";
  auto lc = std::make_shared<net::BufferConn>(ByteSpan(reinterpret_cast<const uint8_t*>(login.data()), login.size()),
                                              "127.0.0.1:1");
  // createUserSession takes a parsed request, so one is run through ServeConn just to get it. The
  // handler keeps the token, from which the cookie below is built.
  http::ServeConn(lc, [&](http::Request& r) -> http::Response {
    if (auto s = front.createUserSession(signup->owner, r)) token = s->token;
    return {};
  }, http::Options{});
  const std::string raw = "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nCookie: kwo_dashboard_session=" + token + "\r\n\r\n";
  auto conn = std::make_shared<net::BufferConn>(ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()),
                                                "127.0.0.1:2");
  bool found = true;
  const http::Handler h = [&](http::Request& r) -> http::Response {
    auto ac = front.sessionFromRequest(r);
    // The result has two layers: an error from the look-up, or success without a session. Both
    // turn found false, and it stays false, so one miss among many iterations is still reported
    // after the loop.
    found = found && ac && ac->has_value();
    return {};
  };
  for (auto _ : state) {
    // The connection is reused, so its bytes must be rewound before they can be parsed again.
    // Parsing the request is therefore part of the measured time.
    conn->Rewind();
    http::ServeConn(conn, h, http::Options{});
  }
  if (!found) state.SkipWithError("session not found");
  state.SetItemsProcessed(state.iterations());
  (void)(*svc)->Close();
  // The service is closed and destroyed before its directory is removed, so the database is not
  // deleted under an open store.
  svc->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SessionFromRequest)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web

// The console application served to a signed-in browser through the whole front, parsed from
// memory so no socket cost is counted: the session look-up and its expiry write, the console
// headers and the page, which is assembled once and then copied from memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/console.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/service.h"
#include "product/web/front.h"

namespace kwo::product::web {
namespace {

// Runs one request through the HTTP server code on an in-memory connection. The result is the raw
// response, status line and headers included, which is how the constructor below can find the
// session cookie in it. The bytes are copied out because they belong to the connection, which is
// released on return.
std::string Serve(const http::Handler& h, const std::string& request, const std::string& peer) {
  auto conn = std::make_shared<net::BufferConn>(
      ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()), peer);
  http::ServeConn(conn, h, http::Options{});
  const Bytes& out = conn->Written();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// A signed-up user and a ready-made request carrying that user's session. The constructor reports
// failure through error and may leave the later members empty, so error must be checked before
// handler or request is used.
struct ConsoleBench {
  std::filesystem::path dir;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<Front> front;
  http::Handler handler;
  std::string request;
  std::atomic<uint64_t> next{0};
  std::string error;

  ConsoleBench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp";
      return;
    }
    dir = tmpl;
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.DataEncryptionKey = std::string(64, 'd');
    cfg.PublicRegistration = true;
    auto s = service::NewService(cfg);
    if (!s) {
      error = s.error().message();
      return;
    }
    svc = std::move(*s);
    // The front works on the service by reference, so the service must outlive it; the destructor
    // releases them in that order.
    front = std::make_unique<Front>(*svc);
    handler = front->Handler();
    const std::string body = R"({"email":"owner@shop.test","password":"correct horse battery"})";
    const std::string signup = Serve(handler,
                                     "POST /kwoadmin/signup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                     "127.0.0.1:1");
    const size_t at = signup.find(std::string(kSessionCookie) + "=");
    if (at == std::string::npos) {
      error = "sign-up gave no session";
      return;
    }
    // Keeps only the name and value, up to the first semicolon: "name=abc; Path=/" gives
    // "name=abc". Attributes such as the path do not belong in a Cookie request header.
    const std::string cookie = signup.substr(at, signup.find(';', at) - at);
    request = "GET /kwoadmin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
    // What is measured must be the application, not the login page.
    if (Serve(handler, request, "127.0.0.1:1").find("kwo-security-centre") == std::string::npos)
      error = "the signed-in request was not given the application";
  }
  ~ConsoleBench() {
    front.reset();
    svc.reset();
    std::error_code ec;
    // The path is empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Shared by the threads of one run. setUp fills it before they start and tearDown clears it after
// they finish, so they read the pointer without a lock.
ConsoleBench* g_console = nullptr;

void setUp(const benchmark::State&) {
  console::SetSinkForTest([](const std::string&) {});
  g_console = new ConsoleBench;
}
void tearDown(const benchmark::State&) {
  delete g_console;
  g_console = nullptr;
  // The sink is reset last, so console lines written while the service shuts down are still
  // dropped.
  console::SetSinkForTest(nullptr);
}

void BM_ConsoleAppWithSession(benchmark::State& state) {
  ConsoleBench& b = *g_console;
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const uint64_t n = b.next.fetch_add(1);
    // The counter is shared, so each request gets its own n whichever thread sends it. The last
    // part of the peer address runs from 1 to 200: n = 0 gives 1, n = 199 gives 200 and n = 200
    // gives 1 again.
    const std::string out = Serve(b.handler, b.request, "127.0.0." + std::to_string(1 + n % 200) + ":1");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
// The runs with one thread and with eight each get their own setUp and tearDown, and so a new
// database and session.
BENCHMARK(BM_ConsoleAppWithSession)->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web

// The start shared by the benchmarks of requests through the whole front: a service on a real
// store file in a fresh directory, its front and handler, made once per run before any thread
// starts and dropped after all have ended. A failure is kept in error for the benchmark to report.
#pragma once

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

struct FrontRig {
  std::filesystem::path dir;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<Front> front;
  http::Handler handler;
  std::string request;
  std::atomic<uint64_t> next{0};
  std::string error;

  // The service on a fresh directory; false with error set when it could not be opened.
  bool openService(bool publicRegistration) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp";
      return false;
    }
    dir = tmpl;
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.DataEncryptionKey = std::string(64, 'd');
    cfg.PublicRegistration = publicRegistration;
    auto s = service::NewService(cfg);
    if (!s) {
      error = s.error().message();
      return false;
    }
    svc = std::move(*s);
    return true;
  }
  void openFront() {
    front = std::make_unique<Front>(*svc);
    handler = front->Handler();
  }
  ~FrontRig() {
    front.reset();
    svc.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The one rig of a run, with the console quiet while it lives.
template <class Rig>
struct RunRig {
  static inline Rig* rig = nullptr;
  static void SetUp(const benchmark::State&) {
    console::SetSinkForTest([](const std::string&) {});
    rig = new Rig;
  }
  static void TearDown(const benchmark::State&) {
    delete rig;
    rig = nullptr;
    console::SetSinkForTest(nullptr);
  }
};

// Serves request through the rig's handler once per iteration on an in-memory connection, the
// peer cycling over 50,000 loopback addresses so that no per-address limit is measured.
inline void ServeEachIteration(benchmark::State& state, FrontRig& b, const std::string& request) {
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const uint64_t n = b.next.fetch_add(1);
    auto conn = std::make_shared<net::BufferConn>(
        ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
        "127.0." + std::to_string(n / 200 % 250) + "." + std::to_string(1 + n % 200) + ":1");
    http::ServeConn(conn, b.handler, http::Options{});
    bytes += conn->Written().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}

}  // namespace kwo::product::web

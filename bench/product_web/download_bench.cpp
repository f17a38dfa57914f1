// The companion downloads over loopback: the public Windows ZIP when it must be built (a fresh
// front, so one read and deflate of both program files) and when the kept archive answers, and a
// 64 MiB merchant-guarded download (hashed, then streamed from the file); the Windows updater ZIP
// built and kept the same way, and the updater manifest (digests from the shared digest cache).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/server.h"
#include "net/tcp.h"
#include "product/service/service.h"
#include "product/web/front.h"

namespace kwo::product::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kZip = "/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip";
constexpr std::string_view kUpdaterZip =
    "/downloads/kwo-wallet-companion/windows-amd64/kwo_companion_autoupdater_windows_amd64.zip";
constexpr std::string_view kUpdaterManifest = "/api/v1/companion/updater-manifest";
constexpr std::string_view kExe = "/downloads/kwo-companion/windows-amd64/kwo_windows_amd64_companion.exe";

// Program-like bytes: repetitive enough to compress, not a single run.
void writeProgram(const fs::path& p, size_t size) {
  // The generator starts from a fixed value, so a given size yields the same bytes on each run.
  std::string b(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // In each 64-byte block the first 40 bytes are a fixed pattern (0 to 31, then 0 to 7) and the
    // other 24 come from the generator. The top byte is taken because the low bits of such a
    // generator repeat after short periods.
    b[i] = char((i % 64 < 40) ? (i & 0x1f) : (x >> 24));
  }
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

struct Rig {
  fs::path dir;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<Front> front;
  std::unique_ptr<http::Server> srv;
  std::string key;
  // Read by the handler on each ZIP request; set it after construction and before the first fetch.
  bool freshFront = false;

  explicit Rig(size_t exeSize) {
    std::string tmpl = (fs::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    ::setenv("KWO_COMPANION_DOWNLOAD_DIR", (dir / "companion").c_str(), 1);
    writeProgram(dir / "companion/windows-amd64/kwo_windows_amd64_companion.exe", exeSize);
    // This 4 MiB file goes into the ZIP beside the program, so a 16 MiB program means 20 MiB to
    // read and compress.
    writeProgram(dir / "companion/windows-amd64/xolun_lattice_phase2_ci.dll", 4u << 20);
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.DataEncryptionKey = std::string(64, 'd');
    auto s = service::NewService(cfg);
    if (!s) return;
    svc = std::move(*s);
    front = std::make_unique<Front>(*svc);
    service::RegisterMerchantRequest rr;
    rr.Name = "Shop";
    auto boot = svc->RegisterMerchant(rr);
    if (!boot) return;
    key = boot->APIKey.Plaintext;
    // The handler captures this, so the rig must stay at one address while the server exists.
    srv = std::make_unique<http::Server>(
        [this](http::Request& r) {
          if (r.Path() == kZip) {
            // The kept archive belongs to the front, so a new front forces a new build. The
            // assignment destroys the old front, which requires that no other request is using it:
            // runFetches sends one request at a time on one connection.
            if (freshFront) front = std::make_unique<Front>(*svc);
            return front->handleWalletLitePublicCompanionZipR1C19G(r);
          }
          if (r.Path() == kUpdaterZip) {
            if (freshFront) front = std::make_unique<Front>(*svc);
            return front->handleCompanionAutoUpdaterZipR1C2I(r);
          }
          if (r.Path() == kUpdaterManifest) return front->handleCompanionAutoUpdaterManifestR1C2I(r);
          // Other paths, kExe among them, end here; this is the download that needs the merchant's
          // key, which fetch sends with each request.
          return front->handleClientCompanionDownload(r);
        },
        http::Options{});
    // Port 0 lets the system choose a free port; runFetches asks the server for the address it
    // got.
    auto l = http::ListenTCP("127.0.0.1:0");
    if (!l) return;
    srv->Start(std::move(*l));
  }
  ~Rig() {
    // The server stops first because its handler uses the front, which in turn uses the service.
    if (srv) srv->Stop();
    srv.reset();
    front.reset();
    svc.reset();
    ::unsetenv("KWO_COMPANION_DOWNLOAD_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool ok() const { return srv != nullptr; }
};

// One GET on a kept connection; the body bytes received (discarded), or -1.
int64_t fetch(net::Conn& c, std::string_view path, const std::string& key) {
  const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: b\r\nX-API-Key: " + key + "\r\n\r\n";
  if (!c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) return -1;
  std::string head;
  std::vector<uint8_t> buf(1 << 20);
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Small reads until the blank line is found, so little of the body ends up in the head string.
    auto n = c.Read(std::span<uint8_t>(buf.data(), 4096));
    if (!n) return -1;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The three status digits follow "HTTP/1.1 ", which is nine characters long.
  if (head.compare(9, 3, "200") != 0) return -1;
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return -1;
  const uint64_t len = std::stoull(head.substr(at + 16));
  // Part of the body may have arrived with the head. With the blank line at 200 and 1,000 bytes
  // read, 1,000 - 200 - 4 = 796 body bytes are already here.
  uint64_t got = head.size() - end - 4;
  while (got < len) {
    // The read is capped at what is left of this body, and the buffer is overwritten each time, so
    // a 64 MiB download needs only 1 MiB of memory.
    auto n = c.Read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), len - got)));
    if (!n) return -1;
    got += *n;
  }
  return int64_t(len);
}

void runFetches(benchmark::State& state, Rig& rig, std::string_view path, bool warm = false) {
  if (!rig.ok()) {
    state.SkipWithError("rig");
    return;
  }
  // One connection serves the whole run, so the cost of connecting is outside the timing.
  auto c = net::Dial(rig.srv->Addr(), std::chrono::seconds(5));
  if (!c) {
    state.SkipWithError("dial");
    return;
  }
  // The kept archive is measured apart from the build that made it.
  if (warm && fetch(**c, path, rig.key) < 0) {
    state.SkipWithError("fetch failed");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    const int64_t n = fetch(**c, path, rig.key);
    if (n < 0) {
      state.SkipWithError("fetch failed");
      return;
    }
    bytes += n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

void BM_CompanionZipCold(benchmark::State& state) {
  Rig rig(16u << 20);
  // With a new front for each request and no warming fetch, each pass pays for a full build.
  rig.freshFront = true;
  runFetches(state, rig, kZip);
}
BENCHMARK(BM_CompanionZipCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompanionZipCached(benchmark::State& state) {
  Rig rig(16u << 20);
  // The front stays the same and the untimed first fetch builds the archive, so the loop measures
  // the kept copy.
  runFetches(state, rig, kZip, true);
}
BENCHMARK(BM_CompanionZipCached)->UseRealTime();

void BM_UpdaterZipCold(benchmark::State& state) {
  Rig rig(16u << 20);
  rig.freshFront = true;
  runFetches(state, rig, kUpdaterZip);
}
BENCHMARK(BM_UpdaterZipCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdaterZipCached(benchmark::State& state) {
  Rig rig(16u << 20);
  runFetches(state, rig, kUpdaterZip, true);
}
BENCHMARK(BM_UpdaterZipCached)->UseRealTime();

void BM_UpdaterManifest(benchmark::State& state) {
  Rig rig(16u << 20);
  // The untimed first fetch lets the program digests be computed before the loop starts.
  runFetches(state, rig, kUpdaterManifest, true);
}
BENCHMARK(BM_UpdaterManifest)->UseRealTime();

void BM_GuardedDownload64MiB(benchmark::State& state) {
  Rig rig(64u << 20);
  // There is no warming fetch, so the first timed pass is also the first request for the file.
  runFetches(state, rig, kExe);
}
BENCHMARK(BM_GuardedDownload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web

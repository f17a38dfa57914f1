// Service start-up on a database file that already exists: directories, the store's open and
// schema check, the five secrets (one from a file) and the clients. The cost a restart pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/console.h"
#include "product/service/service.h"

namespace kwo::product::service {
namespace {

void BM_NewServiceExistingFile(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path dir(tmpl);
  {
    std::ofstream(dir / "data.key") << std::string(64, 'd') << "\n";
  }
  Config cfg;
  cfg.DBPath = (dir / "db/merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.DataEncryptionKeyFile = (dir / "data.key").string();
  cfg.AdminToken = "admin";
  console::SetSinkForTest([](const std::string&) {});
  {
    auto first = NewService(cfg);  // creates and migrates the file once
    if (!first) {
      state.SkipWithError(first.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto svc = NewService(cfg);
    if (!svc) {
      state.SkipWithError(svc.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(svc);
  }
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_NewServiceExistingFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service

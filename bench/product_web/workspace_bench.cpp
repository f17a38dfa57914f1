// The console's workspace file on a real store: an export (the merchant's wallets read, the file
// sealed under a fresh key, the key stored with its policy) and an import (the file opened, its
// key authenticated). Both are dominated by the file's password derivation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "product/service/service.h"
#include "product/store/workspace_export.h"
#include "product/web/front.h"
#include "product/web/security_common.h"

namespace kwo::product::web {
namespace {

// A merchant on its own store in a temporary directory. The constructor reports failure through
// error, so callers must check that it is empty before they use svc or merchant.
struct Shop {
  std::filesystem::path dir;
  std::unique_ptr<service::Service> svc;
  store::Merchant merchant;
  std::string error;

  Shop() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp";
      return;
    }
    dir = tmpl;
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.PublicRegistration = true;
    cfg.DataEncryptionKey = std::string(64, 'd');
    auto s = service::NewService(cfg);
    if (!s) {
      error = s.error().message();
      return;
    }
    // The service moves into the member because it must outlive the constructor. The Front is
    // needed only for the sign-up and ends with it.
    svc = std::move(*s);
    Front front(*svc);
    auto up = front.signupOwner(PublicSignupRequest{"owner@shop.test", "correct horse battery", "", "Shop", ""});
    if (!up) {
      error = up.error().message();
      return;
    }
    merchant = up->registration.merchant;
  }
  // This also runs after a setup that stopped early, because the constructor returns instead of
  // throwing. Hence the checks for a missing service and an empty dir.
  ~Shop() {
    if (svc) (void)svc->Close();
    svc.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // The key is stored only after the file has been built, so a failed build returns early and
  // leaves no key behind. Each call makes a new key, so the store gains one key per iteration of
  // the export benchmark.
  Result<store::WorkspaceExportFile> Export() {
    auto& st = svc->Store();
    auto wallets = KWO_TRY(st.ListWallets(merchant.ID));
    // One timestamp serves both the key and its policy.
    const auto now = std::chrono::system_clock::now();
    const store::APIKey k = newKey(merchant.ID, "workspace-export", now);
    auto file = KWO_TRY(store::buildWorkspaceExportFile(k.Plaintext, &merchant, wallets, "file-pass", ""));
    KWO_TRY(st.CreateAPIKey(k));
    storeNewKeyPolicy(st, k.ID, "", "", now);
    return file;
  }
};

void BM_WorkspaceExport(benchmark::State& state) {
  Shop shop;
  if (!shop.error.empty()) return state.SkipWithError(shop.error.c_str());
  for (auto _ : state) {
    auto f = shop.Export();
    if (!f) return state.SkipWithError(f.error().message().c_str());
    benchmark::DoNotOptimize(f->Ciphertext.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkspaceExport)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WorkspaceImport(benchmark::State& state) {
  Shop shop;
  if (!shop.error.empty()) return state.SkipWithError(shop.error.c_str());
  // A single file is exported before the loop and opened again in each iteration, so the cost of
  // the export stays out of the import figure.
  auto file = shop.Export();
  if (!file) return state.SkipWithError(file.error().message().c_str());
  for (auto _ : state) {
    // The password must be the one Export sealed the file with.
    auto opened = store::decryptWorkspaceExportFile(&*file, "file-pass");
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    auto key = shop.svc->Store().AuthenticateAPIKey(opened->APIKey);
    // Authentication can fail with an error or succeed without a key; either one ends the run.
    if (!key || !*key) return state.SkipWithError("key not active");
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkspaceImport)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kwo::product::web

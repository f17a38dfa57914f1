// The console's unauthenticated work per request: the login page built from the settings and the
// store's user count, and a posted form decoded (the login form, and a 64 KiB multipart body).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/form.h"
#include "product/service/service.h"
#include "product/web/front.h"

namespace kwo::product::web {
namespace {

void BM_RenderLoginPage(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the string then
  // holds the real directory name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path dir(tmpl);
  service::Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.PublicRegistration = true;
  cfg.DashboardPassword = "console password";
  // The brand name holds angle brackets, an ampersand and quotes, so that any HTML escaping in the
  // page has work to do.
  cfg.BrandName = "Shop <Console> & \"Co\"";
  cfg.DataEncryptionKey = std::string(64, 'd');
  auto svc = service::NewService(cfg);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  Front front(**svc);
  size_t bytes = 0;
  for (auto _ : state) {
    // The page is built with an error message, as after a failed login.
    const std::string page = front.renderLoginPage("Invalid credentials");
    bytes += page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  (void)(*svc)->Close();
  svc->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RenderLoginPage)->UseRealTime();

void BM_ParseLoginForm(benchmark::State& state) {
  // Both forms of decoding are needed here: %40 becomes an at sign, and each plus becomes a space,
  // giving "correct horse battery".
  const std::string body = "email=owner%40shop.test&password=correct+horse+battery&otp=123456";
  for (auto _ : state) {
    auto f = http::ParseForm("application/x-www-form-urlencoded", body);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLoginForm);

void BM_ParseMultipartForm(benchmark::State& state) {
  std::string body;
  // Each part has 1,000 bytes of content and its own field name, f0 to f63. With the boundaries
  // and part headers the body comes to 67,519 bytes, a little over 64 KiB.
  for (int i = 0; i < 64; ++i)
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
            std::string(1000, 'a') + "\r\n";
  // The two dashes after the boundary mark the end of the multipart body.
  body += "--XyZ--\r\n";
  for (auto _ : state) {
    auto f = http::ParseForm("multipart/form-data; boundary=XyZ", body);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseMultipartForm);

}  // namespace
}  // namespace kwo::product::web

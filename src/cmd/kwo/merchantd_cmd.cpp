// kwo merchantd: runs the merchant service. Start-up reads the options, prepares the data
// directory, resolves the console password, builds the service (which opens the store and
// resolves the other secrets), starts the two background loops and serves the front until SIGINT
// or SIGTERM. Every failure before serving prints "merchantd error: <text>" on standard output
// and ends with status 1; option errors end with status 2 (0 after -h).
//
// Stopping: SIGINT and SIGTERM are blocked before any thread starts (threads inherit the mask) and
// taken on one thread with sigwait, which cancels the stop context; later signals are swallowed,
// so a second one cannot cut the orderly stop short. The main thread then shuts the server down
// gracefully (listener closed at once, requests in progress get 10 s), stops the loops and closes
// the store last.
//
// With -address-pool-import the command adds address-pool rows from a file and exits without
// serving: the pool is where payment intents take their receive addresses from.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/bounded_read.h"
#include "base/console.h"
#include "base/context.h"
#include "base/gofmt.h"
#include "base/large_buffers.h"
#include "base/secret_source.h"
#include "base/stop_signals.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/merchantd_cmd.h"
#include "cmd/kwo/merchantd_pool_import.h"
#include "cmd/kwo/rpc_helpers.h"
#include "http/server.h"
#include "product/service/config.h"
#include "product/service/secret_flags.h"
#include "product/service/service.h"
#include "product/web/client.h"
#include "product/web/client_transfer.h"
#include "product/web/front.h"
#include "product/web/public_base_url.h"
#include "product/web/release_signing.h"
#include "product/web/server_options.h"

namespace kwo::cmd {

using namespace std::chrono_literals;
namespace svc = kwo::product::service;

namespace {

// The stop context, cancelled by the first SIGINT or SIGTERM. The signals must already be blocked
// in every thread (BlockStopSignals before any thread starts).
Context startSignalWaiter(const sigset_t& set) {
  Context stop = Context::WithCancel(Context::Background());
  // Detached: it lives as long as the process, parked in sigwait, swallowing later signals.
  std::thread([set, stop] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) stop.Cancel();
  }).detach();
  return stop;
}


int fail(const std::string& text) {
  console::Line("merchantd error: " + text);
  return 1;
}

Status makeDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Sprintf("mkdir %s: %s", dir, ec.message()));
  if (!std::filesystem::is_directory(dir, ec)) return Fail(Sprintf("mkdir %s: not a directory", dir));
  return Ok();
}

// Adds the pool file's rows and reports how many; no loop or listener is started.
int importPool(svc::Service& service, const std::string& path) {
  // A pool of a million rows fits; anything larger is not a pool file.
  constexpr size_t kMaxPoolFileBytes = 256u << 20;
  auto text = ReadFileBounded(path, kMaxPoolFileBytes, Error("address pool file " + path + " is too large"));
  if (!text) return fail(text.error().message());
  auto rows = ParsePoolImportFile(*text);
  if (!rows) return fail(rows.error().message());
  auto added = ImportPoolRows(service.Store(), *rows);
  if (!added) return fail(added.error().message());
  console::Linef("address pool rows added: %d", *added);
  return 0;
}

// -companion-release-pubkey holds the PEM text or names a file holding it. Anything but an RSA
// public key of at least 3072 bits stops the start: an updater pinned to a weak or wrong key would
// refuse every release, or accept forgeries.
Status resolveReleasePubKey(std::string& value) {
  if (TrimSpace(value).empty()) return Ok();
  if (value.find("-----BEGIN") == std::string::npos) {
    const std::string path(TrimSpace(value));
    auto text = ReadFileBounded(path, 64 * 1024, Error("companion release key file " + path + " is too large"));
    if (!text) return Fail(Wrap("-companion-release-pubkey", text.error()));
    value = std::move(*text);
  }
  if (auto xml = product::web::releaseKeyValueXML(value); !xml) return Fail(Wrap("-companion-release-pubkey", xml.error()));
  return Ok();
}

}  // namespace

void DefineMerchantdFlags(cli::FlagSet& fs, MerchantdFlags& f) {
  svc::Config& c = f.cfg;
  fs.StringVar(f.http, "http", "127.0.0.1:8390", "HTTP listen addr");
  fs.StringVar(f.dataDir, "data-dir", "./merchantd", "merchant service state dir");
  fs.StringVar(c.DBPath, "db", "", "merchant service sqlite db path");
  fs.StringVar(c.WalletsRoot, "wallets-root", "", "wallet root dir");
  fs.StringVar(c.SharedWalletsRoot, "shared-wallets-root", "",
               "optional shared/external wallet root; when set, dashboard reuses existing ringwallet.sqlite by "
               "address instead of creating a second DB");
  fs.StringVar(c.RPCURL, "rpc", std::string(svc::kDefaultRPCURL), "JSON-RPC url");
  svc::BindSecretFlags(fs, c);
  fs.StringVar(f.dashboardPassword, "dashboard-password", "", "dashboard unlock password");
  fs.StringVar(f.dashboardPasswordFile, "dashboard-password-file", "", "dashboard password file");
  fs.StringVar(f.dashboardPasswordEnv, "dashboard-password-env", "KWO_DASHBOARD_PASSWORD",
               "dashboard password env var");
  fs.DurationVar(c.RPCTimeout, "rpc-timeout", 5min, "RPC timeout");
  fs.FloatVar(c.DefaultFeeSafety, "default-fee-safety", 1.5, "default auto-fee safety");
  fs.UintVar(c.DefaultMaxAutoFee, "default-max-auto-fee", 150000000, "default max auto-fee");
  fs.BoolVar(c.PublicRegistration, "public-register", false, "enable self-service merchant registration");
  fs.DurationVar(c.WebhookInterval, "webhook-interval", 5s, "webhook delivery worker interval");
  fs.DurationVar(c.BackgroundSyncInterval, "background-sync-interval", 10s,
                 "commercial runtime sync/refresh interval");
  fs.DurationVar(c.DashboardSessionTTL, "dashboard-session-ttl", 12h, "dashboard session TTL");
  fs.StringVar(c.AllowedOrigins, "allowed-origins", "", "comma-separated allowed browser origins");
  fs.StringVar(c.AllowedHosts, "allowed-hosts", "", "comma-separated allowed HTTP hosts");
  fs.StringVar(c.BrandName, "brand-name", std::string(svc::kDefaultBrandName), "brand name shown on login/dashboard");
  fs.StringVar(c.BrandTagline, "brand-tagline", std::string(svc::kDefaultBrandTagline), "brand tagline");
  fs.StringVar(c.SupportEmail, "support-email", "", "support email shown in the dashboard");
  fs.StringVar(c.LogoURL, "logo-url", "", "optional logo URL for branded login/dashboard");
  fs.StringVar(c.SMTPHost, "smtp-host", "", "SMTP host for email verification/reset");
  fs.IntVar(c.SMTPPort, "smtp-port", 587, "SMTP port");
  fs.StringVar(c.SMTPUser, "smtp-user", "", "SMTP username");
  fs.StringVar(c.SMTPFrom, "smtp-from", "", "SMTP from address");
  fs.StringVar(c.AppURL, "app-url", "", "public app URL used in email messaging");
  fs.BoolVar(c.AllowMissingCriticalIndexes, "allow-missing-critical-indexes", false,
             "start even when a unique index guarding money or identity cannot be created (repair the rows "
             "while running)");
  fs.StringVar(c.WebhookAllowedNets, "webhook-allowed-nets", "",
               "comma-separated networks webhook deliveries may reach besides public addresses");
  fs.StringVar(c.CompanionReleasePubKey, "companion-release-pubkey", "",
               "PEM public key of the companion release signer");
  fs.StringVar(c.SeedHosts, "seed-hosts", std::string(svc::kDefaultSeedHosts),
               "seed hosts: first for NA-1, second for AP-1 and SIN-1");
  fs.StringVar(c.SeedDomain, "seed-domain", std::string(svc::kDefaultSeedDomain), "DNS domain of the seed names");
  fs.StringVar(f.addressPoolImport, "address-pool-import", "",
               "add address pool rows from `file` (lines: merchant id, wallet id, address, derived index) and exit");
}

int RunMerchantd(MerchantdFlags& f) {
  // Buffers of a megabyte and more (a feed window's node reply and kept pieces) go back to the
  // system when freed: the service's memory then follows what is held now, not how many threads
  // ever built a window.
  ReturnBuffersToTheSystemFrom(size_t{1} << 20);
  const sigset_t stopSignals = BlockStopSignals();
  svc::Config& c = f.cfg;
  if (c.DBPath.empty()) c.DBPath = (std::filesystem::path(f.dataDir) / "merchantd.sqlite").lexically_normal().string();
  if (c.WalletsRoot.empty()) c.WalletsRoot = (std::filesystem::path(f.dataDir) / "wallets").lexically_normal().string();
  c.RPCURL = rpcClientURL(c.RPCURL);
  auto password = resolveSecretFlag(f.dashboardPassword, f.dashboardPasswordFile, f.dashboardPasswordEnv);
  if (!password) return fail(password.error().message());
  c.DashboardPassword = std::move(*password);
  c.ListenAddr = f.http;
  if (auto st = resolveReleasePubKey(c.CompanionReleasePubKey); !st) return fail(st.error().message());
  // The listener comes before the state directory and the database: a start that cannot serve
  // leaves nothing behind.
  std::unique_ptr<http::Listener> listener;
  if (f.addressPoolImport.empty()) {
    auto l = http::ListenTCP(f.http);
    if (!l) return fail(l.error().message());
    listener = std::move(*l);
  }
  // The service checks its settings and secrets before it creates its directories and database;
  // the state directory follows (it holds both unless -db and -wallets-root name other places).
  auto made = svc::NewService(c);
  if (!made) return fail(made.error().message());
  std::unique_ptr<svc::Service> service = std::move(*made);
  if (auto st = makeDataDir(f.dataDir); !st) {
    (void)service->Close();  // the directory's error is what the operator needs to see
    return fail(st.error().message());
  }
  if (!f.addressPoolImport.empty()) {
    const int rc = importPool(*service, f.addressPoolImport);
    (void)service->Close();  // the import's own outcome is what the operator needs to see
    return rc;
  }

  const Context stop = startSignalWaiter(stopSignals);
  service->StartBackground(stop);

  const http::Options opts = product::web::merchantServerOptions();
  product::web::Front front(*service);
  http::Server server(front.Handler(), opts);
  server.Start(std::move(listener));
  console::Linef("merchantd listening on http://%s", f.http);
  if (c.PublicRegistration) console::Line("public registration enabled at POST /public/register");
  if (!product::web::publicBaseURLUsable(product::web::publicBaseURL(c.AppURL, f.http)))
    console::Linef("merchantd warning: -http %s names no address users can reach and -app-url is not set; the "
                   "companion install scripts are not served until -app-url gives the public URL",
                   f.http);

  stop.Wait();
  server.Shutdown(10s);
  service->StopBackground();
  if (auto st = service->Close(); !st) return fail(st.error().message());
  return 0;
}

int cmdMerchantD(std::span<const std::string> args) {
  MerchantdFlags f;
  cli::FlagSet fs("merchantd");
  DefineMerchantdFlags(fs, f);
  fs.ParseOrExit(args);
  return RunMerchantd(f);
}

}  // namespace kwo::cmd

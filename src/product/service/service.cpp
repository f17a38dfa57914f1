#include "product/service/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/console.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "net/addr.h"
#include "product/store/api_key_rules.h"
#include "product/store/sealed_secret.h"

namespace kwo::product::service {

namespace {

// mkdir -p with mode 0755 on every directory it creates (whatever the umask), so the operator sees
// the same tree on every machine. Existing directories keep their mode.
Status makeDirAll(const std::string& path) {
  std::filesystem::path p(path);
  if (p.empty()) return Ok();
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return Fail(Error(ErrCreateDir, Sprintf("mkdir %s: not a directory", cur.string())));
      continue;
    }
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error(ErrCreateDir, Sprintf("mkdir %s: %s", cur.string(), std::strerror(errno))));
    if (::chmod(cur.c_str(), 0755) != 0)
      return Fail(Error(ErrCreateDir, Sprintf("chmod %s: %s", cur.string(), std::strerror(errno))));
  }
  return Ok();
}

// A loopback IP (127.0.0.0/8, ::1) or "localhost" with a port; an empty host listens everywhere.
bool loopbackListener(std::string_view addr) {
  auto hp = net::SplitHostPort(TrimSpace(addr));
  if (!hp) return false;
  if (auto ip = net::ParseIP(hp->host)) return ip->IsLoopback();
  return hp->host == "localhost";
}

}  // namespace

json::Value RuntimeStateJSON(const RuntimeState& rt) {
  json::Value v = json::Value::object();
  v["last_pass_at"] = store::TimeText(rt.LastPassAt);
  if (!rt.LastError.empty()) v["last_error"] = rt.LastError;
  v["wallets_synced"] = rt.WalletsSynced;
  v["payment_intents_refreshed"] = rt.IntentsRefreshed;
  v["transfers_refreshed"] = rt.TransfersRefreshed;
  v["events_emitted"] = rt.EventsEmitted;
  return v;
}

SeedRegistrySettings Service::seedRegistrySettings() const {
  // NewService refused a configuration this cannot parse.
  return ParseSeedRegistrySettings(cfg_.SeedHosts, cfg_.SeedDomain).value_or(SeedRegistrySettings{});
}

Result<std::unique_ptr<Service>> NewService(Config cfg) {
  const bool production = store::isProductionRuntime();
  const bool devTokens = devReturnEmailTokens();
  if (production && devTokens) return Fail(ErrDevTokensInProduction);
  if (devTokens) {
    console::Line("[WARN] DEV_RETURN_EMAIL_TOKENS is on: e-mail tokens appear in API answers (loopback listener only)");
    if (!loopbackListener(cfg.ListenAddr))
      console::Linef("[WARN] DEV_RETURN_EMAIL_TOKENS ignored: listener %s is not loopback", cfg.ListenAddr);
  }

  if (TrimSpace(cfg.DBPath).empty()) return Fail(ErrDBPathRequired);
  if (TrimSpace(cfg.WalletsRoot).empty()) return Fail(ErrWalletsRootRequired);

  applyConfigDefaults(cfg);

  // Everything that can refuse the configuration is checked before anything is created, so a
  // refused start leaves no directory or database behind. The node token goes to the client only;
  // it is never written back into the configuration.
  auto rpcToken = resolveToken(cfg.RPCToken, cfg.RPCTokenFile, cfg.RPCTokenEnv);
  if (!rpcToken) return Fail(rpcToken.error());
  auto admin = resolveToken(cfg.AdminToken, cfg.AdminTokenFile, cfg.AdminTokenEnv);
  if (!admin) return Fail(admin.error());
  cfg.AdminToken = std::move(*admin);
  auto scanner = resolveToken(cfg.ScannerToken, cfg.ScannerTokenFile, cfg.ScannerTokenEnv);
  if (!scanner) return Fail(scanner.error());
  cfg.ScannerToken = std::move(*scanner);
  const std::string keyEnv =
      TrimSpace(cfg.DataEncryptionKeyEnv).empty() ? std::string(kDefaultDataKeyEnv) : cfg.DataEncryptionKeyEnv;
  auto key = resolveToken(cfg.DataEncryptionKey, cfg.DataEncryptionKeyFile, keyEnv);
  if (!key) return Fail(key.error());
  cfg.DataEncryptionKey = std::move(*key);
  auto smtpPass = resolveToken(cfg.SMTPPass, cfg.SMTPPassFile, cfg.SMTPPassEnv);
  if (!smtpPass) return Fail(smtpPass.error());
  cfg.SMTPPass = std::move(*smtpPass);

  const bool noKey = TrimSpace(cfg.DataEncryptionKey).empty();
  if (production && noKey) return Fail(ErrProductionDataKey);
  if (auto k = store::normalizeDataEncryptionKey(cfg.DataEncryptionKey); !noKey && !k) return Fail(k.error());
  auto nets = net::ParseCIDRList(cfg.WebhookAllowedNets);
  if (!nets)
    return Fail(Error(ErrWebhookAllowedNets, std::string(ErrWebhookAllowedNets.text) + ": " + nets.error().message()));

  if (auto seeds = ParseSeedRegistrySettings(cfg.SeedHosts, cfg.SeedDomain); !seeds) return Fail(seeds.error());

  KWO_TRY(makeDirAll(std::filesystem::path(cfg.DBPath).parent_path().string()));
  KWO_TRY(makeDirAll(cfg.WalletsRoot));

  store::StoreOptions opts;
  opts.clock = cfg.clock;
  opts.allowMissingCriticalIndexes = cfg.AllowMissingCriticalIndexes;
  auto st = store::Store::Open(cfg.DBPath, opts);
  if (!st) return Fail(st.error());

  KWO_TRY((*st)->SetDataEncryptionKey(cfg.DataEncryptionKey));
  if (noKey)
    console::Line("[WARN] no data encryption key: 2FA enrolment is refused and webhook secrets are stored unsealed");

  auto rpc = rpcclient::Client::New(cfg.RPCURL, *rpcToken, cfg.RPCTimeout);
  return std::unique_ptr<Service>(new Service(std::move(cfg), std::move(*st), std::move(rpc), std::move(*nets)));
}

// The webhook client: the whole exchange bounded by WebhookHTTPTimeout, no redirects (the
// default of every request), no proxies from the environment, a reply read up to 64 KiB and cut
// there (the status decides), and every address it connects to judged at that moment, so a
// merchant's URL cannot reach the node, the companion or internal services.
Service::Service(Config cfg, std::unique_ptr<store::Store> st, std::shared_ptr<rpcclient::Client> rpc,
                 std::vector<net::IPNet> webhookAllowedNets)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? cfg_.clock : &SystemClock::Instance()),
      params_(params::Active("mainnet")),
      ownedRingWallet_(cfg_.ringWallet != nullptr ? nullptr : NewRingWalletAdapter()),
      ringWallet_(cfg_.ringWallet != nullptr ? cfg_.ringWallet : ownedRingWallet_.get()),
      store_(std::move(st)),
      rpc_(std::move(rpc)),
      httpClient_(std::make_unique<httpclient::Client>(httpclient::Options{
          .timeout = std::chrono::ceil<std::chrono::milliseconds>(cfg_.WebhookHTTPTimeout),
          .maxReplyBytes = size_t{64} << 10,
          .truncateReply = true,
          .noProxy = true,
          .allowAddress = [nets = std::move(webhookAllowedNets)](const net::IP& ip) {
            return webhookTargetAllowed(ip, nets);
          }})) {}

Service::~Service() {
  // No loop thread may outlive the object whose store and clients its passes use.
  std::unique_ptr<ThreadGroup> loops;
  {
    MutexLock l(loopsMu_);
    loops = std::move(loops_);
  }
  if (loops) loops->Stop();
}

Status Service::Close() { return store_->Close(); }

void Service::StopBackground() {
  std::unique_ptr<ThreadGroup> loops;
  {
    MutexLock l(loopsMu_);
    loops = std::move(loops_);
  }
  if (loops) loops->Stop();
}

void Service::StartBackground(const Context& ctx) {
  startLoops(
      ctx, [this](const Context& c) { processWebhookOutbox(c); },
      [this](const Context& c) { processCommercialRuntimePass(c); });
}

void Service::startLoops(const Context& ctx, Pass webhookPass, Pass runtimePass) {
  MutexLock l(loopsMu_);
  if (loops_) return;  // called once; a second call must not start a second pair of loops
  loops_ = std::make_unique<ThreadGroup>(ctx);
  const auto webhookEvery = cfg_.WebhookInterval;
  const auto runtimeEvery = cfg_.BackgroundSyncInterval;
  loops_->Start("merchant-webhooks", [webhookEvery, pass = std::move(webhookPass)](const Context& stop) {
    runPeriodicLoop(stop, webhookEvery, pass);
  });
  loops_->Start("merchant-runtime", [runtimeEvery, pass = std::move(runtimePass)](const Context& stop) {
    runPeriodicLoop(stop, runtimeEvery, pass);
  });
}

RuntimeState Service::snapshotRuntime() const {
  MutexLock l(mu_);
  return runtimeState_;
}

void Service::setRuntime(const RuntimeState& rt) {
  MutexLock l(mu_);
  runtimeState_ = rt;
}

bool Service::emailTokenEchoAllowed() const { return devReturnEmailTokens() && loopbackListener(cfg_.ListenAddr); }

Context Service::nodeCallContext(const Context& parent) const { return Context::WithTimeout(parent, rpc_->Timeout); }

void Service::bindWorkspaceKey(const std::string& token, std::string key) {
  MutexLock lock(mu_);
  if (key.empty())
    dashboardWorkspaceKey_.erase(token);
  else
    dashboardWorkspaceKey_[token] = std::move(key);
}

std::string Service::workspaceKeyFor(const std::string& token) const {
  MutexLock lock(mu_);
  auto it = dashboardWorkspaceKey_.find(token);
  return it == dashboardWorkspaceKey_.end() ? std::string() : it->second;
}

}  // namespace kwo::product::service

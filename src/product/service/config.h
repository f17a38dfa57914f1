// The merchant service's settings: filled by the command from its flags, completed by NewService
// (defaults, resolved secrets) and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/timefmt.h"

namespace kwo::product::service {

class RingWalletOps;

inline constexpr std::string_view kDefaultRPCURL = "http://127.0.0.1:33555";
inline constexpr std::string_view kDefaultCurrency = "KWO";
inline constexpr std::string_view kDefaultBrandName = "KWO Wallet Console";
inline constexpr std::string_view kDefaultBrandTagline = "Commercial control plane for KWO wallets";
inline constexpr std::string_view kDefaultDataKeyEnv = "KWO_DATA_ENCRYPTION_KEY";
inline constexpr std::string_view kDefaultSeedHosts = "na-1.seed.invalid,ap-1.seed.invalid";
inline constexpr std::string_view kDefaultSeedDomain = "seed.invalid";

struct Config {
  std::string DBPath;
  std::string WalletsRoot;
  std::string SharedWalletsRoot;  // kept; nothing consults it
  std::string RPCURL;
  std::string RPCToken;
  std::string RPCTokenFile;
  std::string RPCTokenEnv;
  std::chrono::nanoseconds RPCTimeout{0};
  double DefaultFeeSafety = 0;
  uint64_t DefaultMaxAutoFee = 0;
  std::string DefaultCurrency;
  bool PublicRegistration = false;
  std::string AdminToken;
  std::string AdminTokenFile;
  std::string AdminTokenEnv;
  std::string ScannerToken;
  std::string ScannerTokenFile;
  std::string ScannerTokenEnv;
  std::string DataEncryptionKey;
  std::string DataEncryptionKeyFile;
  std::string DataEncryptionKeyEnv;
  std::chrono::nanoseconds WebhookInterval{0};
  std::chrono::nanoseconds WebhookHTTPTimeout{0};
  int64_t WebhookMaxAttempts = 0;  // kept; delivery does not consult it
  std::string DashboardPassword;
  std::chrono::nanoseconds DashboardSessionTTL{0};
  std::chrono::nanoseconds BackgroundSyncInterval{0};
  std::string AllowedOrigins;
  std::string AllowedHosts;
  std::string BrandName;
  std::string BrandTagline;
  std::string SupportEmail;
  std::string LogoURL;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  std::string AppURL;  // the public base URL of the companion install texts when set

  // The password may come from a file or a variable like the tokens, so it never has to appear in
  // the process list; resolved into SMTPPass.
  std::string SMTPPassFile;
  std::string SMTPPassEnv;
  // The address the command serves on. The development e-mail token echo is honoured only on a
  // loopback listener, so a public service can never hand out e-mail tokens in its answers.
  std::string ListenAddr;
  // Start even when a guarding unique index of the store could not be made (see StoreOptions).
  bool AllowMissingCriticalIndexes = false;
  // PEM public key of the companion release signer (empty for none): pinned in the served
  // Windows updater, which then runs only releases this key signed. The command refuses to start
  // with anything but an RSA key of at least 3072 bits.
  std::string CompanionReleasePubKey;
  // Comma list of networks webhook deliveries may reach beyond the public internet.
  std::string WebhookAllowedNets;
  // The hosts of the network's built-in seeds as the public seed registry lists them: two names
  // separated by a comma, the first for NA-1, the second for AP-1 and SIN-1 (one machine serves
  // both); and the DNS domain under which every seed gets its "seed-NNNN" name.
  std::string SeedHosts;
  std::string SeedDomain;
  // The service's and the store's "now"; the system clock when null. Must outlive the service.
  const Clock* clock = nullptr;
  // The ring wallet operations; the wallet library itself when null. Must outlive the service.
  RingWalletOps* ringWallet = nullptr;
};

// Fills the defaults NewService applies (durations, fee safety, currency, attempts, SMTP port,
// brand texts, RPC URL); secrets and paths are left as they are.
void applyConfigDefaults(Config& cfg);

// DEV_RETURN_EMAIL_TOKENS trimmed and lower-cased is "1", "true" or "yes". Read anew at every call.
bool devReturnEmailTokens();

}  // namespace kwo::product::service

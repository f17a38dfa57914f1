#include "product/service/config.h"

#include <cstdlib>

#include "base/strings.h"

namespace kwo::product::service {

namespace {

void defaultDuration(std::chrono::nanoseconds& d, std::chrono::nanoseconds def) {
  if (d <= std::chrono::nanoseconds::zero()) d = def;
}

}  // namespace

void applyConfigDefaults(Config& cfg) {
  using namespace std::chrono_literals;
  if (TrimSpace(cfg.RPCURL).empty()) cfg.RPCURL = std::string(kDefaultRPCURL);
  defaultDuration(cfg.RPCTimeout, 10s);
  if (cfg.DefaultFeeSafety <= 0) cfg.DefaultFeeSafety = 1.5;
  // Only an empty currency is replaced: a value of blanks is the operator's and stays.
  if (cfg.DefaultCurrency.empty()) cfg.DefaultCurrency = std::string(kDefaultCurrency);
  defaultDuration(cfg.WebhookInterval, 5s);
  defaultDuration(cfg.WebhookHTTPTimeout, 10s);
  if (cfg.WebhookMaxAttempts <= 0) cfg.WebhookMaxAttempts = 10;
  defaultDuration(cfg.DashboardSessionTTL, 12h);
  defaultDuration(cfg.BackgroundSyncInterval, 10s);
  // Exactly zero means unset; any other value, even a negative one, is the operator's.
  if (cfg.SMTPPort == 0) cfg.SMTPPort = 587;
  if (TrimSpace(cfg.BrandName).empty()) cfg.BrandName = std::string(kDefaultBrandName);
  if (TrimSpace(cfg.BrandTagline).empty()) cfg.BrandTagline = std::string(kDefaultBrandTagline);
  if (TrimSpace(cfg.SeedHosts).empty()) cfg.SeedHosts = std::string(kDefaultSeedHosts);
  if (TrimSpace(cfg.SeedDomain).empty()) cfg.SeedDomain = std::string(kDefaultSeedDomain);
}

bool devReturnEmailTokens() {
  const char* v = std::getenv("DEV_RETURN_EMAIL_TOKENS");
  if (v == nullptr) return false;
  std::string s = ToLowerASCII(TrimSpace(v));
  return s == "1" || s == "true" || s == "yes";
}

}  // namespace kwo::product::service

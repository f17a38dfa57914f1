/*
 * Checks the rules that decide whether an API key may be used: its digest, the scopes it grants,
 * the addresses it may come from, and whether the process runs in production. The list rules run
 * from tables whose first column is the granted list and whose second is what a request needs or
 * presents. Only the last test changes process-wide state, the environment, and it unsets each
 * variable after use.
 */
#include "product/store/api_key_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kwo::product::store {
namespace {

TEST(APIKeyRules, HashIgnoresSurroundingWhiteSpace) {
  const std::string key = "kwolive_0123456789abcdef";
  EXPECT_EQ(hashAPIKey(key + "\n"), hashAPIKey(key));
  EXPECT_EQ(hashAPIKey(" \t" + key + "\r\n"), hashAPIKey(key));
  // SHA-256 of "abc", lower-case hex.
  EXPECT_EQ(hashAPIKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

// Write covers read and quote, and read covers quote, but not the reverse. A wildcard matches up
// to and including the dot, so transfer.* refuses transferx. A blank requirement passes even with
// no grants.
TEST(APIKeyRules, ScopeTable) {
  struct Case {
    const char* csv;
    const char* required;
    bool allowed;
  } cases[] = {
      {"transfer.read", "transfer.quote", true},
      {"transfer.quote", "transfer.read", false},
      {"transfer.write", "transfer.quote", true},
      {"transfer.write", "transfer.read", true},
      {"transfer.read", "transfer.write", false},
      {"webhook.*", "webhook.read", true},
      {"wallet.read , *", "wallet.write", true},
      {"transfer.*", "transfer.", true},
      {"transfer.*", "transfer.write", true},
      {"transfer.*", "wallet.read", false},
      {"transfer.*", "transferx", false},
      {"webhook.write", "webhook.read", true},
      {"webhook.write", "webhook.*", false},
      {"", "", true},
      {"", " ", true},
      {"", "wallet.read", false},
      {" , ,", "wallet.read", false},
      {"Wallet.Read", "wallet.read", false},
      {" wallet.read ", " wallet.read ", true},
      {"wallet.read,scanner.write", "scanner.write", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scopeAllowed(c.csv, c.required), c.allowed) << '"' << c.csv << "\" / \"" << c.required << '"';
  }
}

TEST(APIKeyRules, IPAllowList) {
  struct Case {
    const char* csv;
    const char* ip;
    bool allowed;
  } cases[] = {
      {"10.0.0.1, 10.0.0.2", "10.0.0.2", true},
      {"10.0.0.1, 10.0.0.2", "10.0.0.3", false},
      {"10.0.0.1, 10.0.0.2", "10.0.0.20", false},
      {"10.0.0.1, 10.0.0.2", "", false},
      {"10.0.0.1, 10.0.0.2", "  ", false},
      {"10.0.0.0/8", "10.0.0.1", false},
      {"", "", true},
      {"  ", "192.0.2.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipAllowed(c.csv, c.ip), c.allowed) << '"' << c.csv << "\" / \"" << c.ip << '"';
  }
}

TEST(APIKeyRules, ProductionRuntimeReadsTheEnvironmentEveryCall) {
  const char* names[] = {"KWO_ENV", "KWO_MODE", "APP_ENV", "DEPLOY_ENV"};
  // Variables inherited from the calling shell would otherwise decide the first check.
  for (const char* n : names) unsetenv(n);
  EXPECT_FALSE(isProductionRuntime());
  struct Case {
    const char* name;
    const char* value;
    bool production;
  } cases[] = {
      {"KWO_MODE", " MAINNET-PROD ", true}, {"KWO_MODE", "preprod", false}, {"DEPLOY_ENV", "prod", true},
      {"KWO_ENV", "Production", true},      {"APP_ENV", "commercial-prod", true}, {"APP_ENV", "staging", false},
  };
  for (const auto& c : cases) {
    setenv(c.name, c.value, 1);
    EXPECT_EQ(isProductionRuntime(), c.production) << c.name << "=" << c.value;
    unsetenv(c.name);
  }
  EXPECT_FALSE(isProductionRuntime());
}

}  // namespace
}  // namespace kwo::product::store

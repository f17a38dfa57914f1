// A `kwo client-scannerd` process for tests (a KwoProcess): listening on a free loopback port, its
// vault (KWO_COMPANION_VAULT_DIR) and cache (XDG_CACHE_HOME) in folders of its own working
// directory, so no test touches the user's files or another test's vault.
//
//   CompanionProcess c;                  // or CompanionProcess c({"-flag", "v"}, {{"ENV", "v"}});
//   ASSERT_TRUE(c.WaitReady());
//   HttpCall("GET", c.URL("/health"));
#pragma once

#include <string>
#include <vector>

#include "product/support/kwo_process.h"

namespace kwo::companion::testing {

// The line the companion prints once it listens (followed by its address).
inline constexpr const char* kCompanionReady = "KWO browser-local scanner/signer companion listening on http://";

class CompanionProcess : public product::testing::KwoProcess {
 public:
  // args follow "-listen <addr>"; env entries replace the process's (the vault and cache too).
  explicit CompanionProcess(std::vector<std::string> args = {}, product::testing::EnvList env = {});

  std::string URL(const std::string& pathAndQuery) const { return "http://" + addr_ + pathAndQuery; }
  const std::string& addr() const { return addr_; }
  std::string vaultDir() const { return dir() / "vault"; }
  std::string cacheDir() const { return dir() / "cache"; }

 private:
  std::string addr_;
};

}  // namespace kwo::companion::testing

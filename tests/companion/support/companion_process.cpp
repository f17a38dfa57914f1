/*
 * Starts the companion from its constructor: picks a free loopback port, creates the vault and
 * cache folders, fills in the environment and launches, so the object is running but not yet known
 * to be ready.
 */
#include "companion/support/companion_process.h"

#include <algorithm>
#include <filesystem>

namespace kwo::companion::testing {

CompanionProcess::CompanionProcess(std::vector<std::string> args, product::testing::EnvList env)
    : KwoProcess("client-scannerd", kCompanionReady) {
  // Kept in addr_ because URL() must name the very address passed to -listen.
  addr_ = "127.0.0.1:" + std::to_string(product::testing::FreeLoopbackPort());
  args.insert(args.begin(), {"-listen", addr_});
  std::filesystem::create_directories(vaultDir());
  std::filesystem::create_directories(cacheDir());
  // A test's own entry of the same name wins over ours.
  for (const auto& [k, v] : product::testing::EnvList{{"KWO_COMPANION_VAULT_DIR", vaultDir()}, {"XDG_CACHE_HOME", cacheDir()}}) {
    if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == k; })) env.emplace_back(k, v);
  }
  Start(args, env);
}

}  // namespace kwo::companion::testing

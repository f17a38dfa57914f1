// The unlocked-key cache of clientScannerServer. Keys are copied in and out so no caller shares the
// cache's storage, and every copy the cache drops is wiped first. Nothing here touches a file.
#include "companion/server.h"
#include "companion/vault_store.h"

namespace kwo::companion {

clientScannerServer::~clientScannerServer() {
  MutexLock lock(mu);
  for (auto& [email, entry] : unlockedVaultKeys) SecureWipe(entry.key);
}

void clientScannerServer::dropIdleKeys(std::chrono::system_clock::time_point now) {
  for (auto it = unlockedVaultKeys.begin(); it != unlockedVaultKeys.end();) {
    if (now - it->second.lastUse < kUnlockedKeyIdle) {
      ++it;
      continue;
    }
    SecureWipe(it->second.key);
    it = unlockedVaultKeys.erase(it);
  }
}

void clientScannerServer::rememberUnlockedVaultKeyR1C19I(std::string_view email, ByteSpan key) {
  if (key.empty()) return;
  const std::string name = normalizeVaultEmail(email);
  MutexLock lock(mu);
  dropIdleKeys(clock_.Now());
  auto& entry = unlockedVaultKeys[name];
  SecureWipe(entry.key);
  entry.key.assign(key.begin(), key.end());
  entry.lastUse = clock_.Now();
}

std::optional<Bytes> clientScannerServer::unlockedVaultKeyR1C19I(std::string_view email) {
  const std::string name = normalizeVaultEmail(email);
  MutexLock lock(mu);
  const auto now = clock_.Now();
  // Idle keys go first, so an expired key answers exactly as one never stored.
  dropIdleKeys(now);
  auto it = unlockedVaultKeys.find(name);
  if (it == unlockedVaultKeys.end() || it->second.key.empty()) return std::nullopt;
  it->second.lastUse = now;
  return it->second.key;
}

void clientScannerServer::forgetUnlockedVaultKeyR1Z3(std::string_view email) {
  const std::string name = normalizeVaultEmail(email);
  MutexLock lock(mu);
  dropIdleKeys(clock_.Now());
  auto it = unlockedVaultKeys.find(name);
  if (it == unlockedVaultKeys.end()) return;
  SecureWipe(it->second.key);
  unlockedVaultKeys.erase(it);
}

}  // namespace kwo::companion

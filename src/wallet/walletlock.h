// The send lock of a wallet directory: a kernel lock (flock) on the file "ringwallet.lock" beside
// the wallet file, held by a ringwallet-send from before its first read of the wallet until it
// ends, so that two sends of one wallet never run at once, and taken briefly by a sync before it
// releases what a stopped send left behind. The kernel drops the lock when its holder dies, so a
// killed send leaves no lock to clear; the file itself stays.
//
// Two holders in one process exclude each other as two processes do (each acquisition opens the
// file anew). The lock is not re-entrant.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kwo::wallet {

inline constexpr const char* kWalletLockFileName = "ringwallet.lock";
inline const ErrorId ErrWalletSendLockBusy{"another send is running on this wallet"};

class WalletDirLock {
 public:
  WalletDirLock(WalletDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WalletDirLock& operator=(WalletDirLock&&) = delete;
  WalletDirLock(const WalletDirLock&) = delete;
  WalletDirLock& operator=(const WalletDirLock&) = delete;
  ~WalletDirLock();

  // The lock, or none at once when another holder has it; an error when the lock file cannot be
  // opened (created with mode 0600 in an existing directory).
  static Result<std::optional<WalletDirLock>> TryAcquire(const std::string& walletDir);
  // The lock, waiting while another holder has it until ctx ends (ErrWalletSendLockBusy then); an
  // error as TryAcquire's when the lock file cannot be opened.
  static Result<WalletDirLock> Acquire(const std::string& walletDir, const Context& ctx);

 private:
  explicit WalletDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kwo::wallet

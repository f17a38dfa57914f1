// The wallet directory's send lock (see walletlock.h).
#include "wallet/walletlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/gofmt.h"

namespace kwo::wallet {

WalletDirLock::~WalletDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file drops its lock
}

Result<std::optional<WalletDirLock>> WalletDirLock::TryAcquire(const std::string& walletDir) {
  const std::string path = (std::filesystem::path(walletDir) / kWalletLockFileName).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error(Sprintf("open wallet lock %s: %s", path, std::strerror(errno))));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<WalletDirLock>(WalletDirLock(fd));
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<WalletDirLock>();
    return Fail(Error(Sprintf("lock wallet %s: %s", path, std::strerror(err))));
  }
}

Result<WalletDirLock> WalletDirLock::Acquire(const std::string& walletDir, const Context& ctx) {
  // The holders are other processes (a ringwallet-send, a sync releasing a stopped send), which
  // hold it for one send at most, so a short poll costs nothing worth a thread of its own.
  constexpr std::chrono::milliseconds kPoll{50};
  for (;;) {
    std::optional<WalletDirLock> got = KWO_TRY(TryAcquire(walletDir));
    if (got) return std::move(*got);
    if (ctx.WaitFor(kPoll)) return Fail(ErrWalletSendLockBusy);
  }
}

}  // namespace kwo::wallet

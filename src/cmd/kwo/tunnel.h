// The tunnel child: the node runs the tunnel service's own client program (cloudflared) with the
// operator's token and, when ports are to be exposed, an ingress file written first. The node
// never speaks the service's protocol; it only starts the program, watches whether it still runs
// and ends it on the way out. The dashboard reads the tunnel through TunnelStatusProvider.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace kwo::cmd {

class TunnelStatusProvider {
 public:
  virtual ~TunnelStatusProvider() = default;
  // Exposed services by kind ("p2p", "http") with the host name given for each.
  virtual std::map<std::string, std::string> Endpoints() = 0;
  virtual std::string Name() = 0;
  // (running, detail).
  virtual std::pair<bool, std::string> Status() = 0;
};

struct TunnelExposeOpts {
  bool ExposeP2P = false;
  bool ExposeHTTP = false;
  std::string P2PListen;
  std::string HTTPListen;
  std::string HostP2P;
  std::string HostHTTP;
};

// Placeholder host names of the ingress file when no host name is given.
inline constexpr std::string_view kPlaceholderHostHTTP = "kwo-dashboard.local";
inline constexpr std::string_view kPlaceholderHostP2P = "kwo-p2p.local";

// The IPv4 loopback address for an empty or any-address listen address (port kept); others as given.
std::string normalizeLocalAddr(std::string_view listen);
// The ingress file's text for the exposure.
std::string cloudflaredConfigText(const TunnelExposeOpts& o);
// Writes config.yml (0600) into a fresh "kwo-cloudflared-XXXXXX" directory under the system's
// temporary directory, with an owner file naming this process; returns the file's path. Folders a
// killed node left there (their owner no longer runs) are removed first.
Result<std::string> writeCloudflaredConfig(const TunnelExposeOpts& o);
// Removes this user's "kwo-cloudflared-*" folders in tmp whose owner file names a process that no
// longer runs; folders without an owner file are kept. Returns how many were removed.
size_t removeStaleIngressDirs(const std::filesystem::path& tmp);
// The start time of a running process (clock ticks after boot, from /proc), none when it is gone.
std::optional<unsigned long long> processStartTicks(pid_t pid);

// Whether an environment entry ("NAME=value") carries a secret the tunnel child must not see:
// KWO_RPC_TOKEN, the variable the RPC token is read from, and names ending in _TOKEN, _SECRET or
// _PASSWORD.
bool isSecretEnvEntry(std::string_view entry, std::string_view rpcTokenEnv);

class CloudflaredTunnel final : public TunnelStatusProvider {
 public:
  // rpcTokenEnv: the name of the variable the node reads its RPC token from (kept from the child).
  CloudflaredTunnel(std::string bin, std::string token, std::string rpcTokenEnv = "");
  ~CloudflaredTunnel() override;
  CloudflaredTunnel(const CloudflaredTunnel&) = delete;
  CloudflaredTunnel& operator=(const CloudflaredTunnel&) = delete;

  kwo::Status Start(const TunnelExposeOpts& o) EXCLUDES(mu_);
  // Ends the child (SIGTERM, SIGKILL after a grace), waits for it and removes the ingress
  // directory. Idempotent.
  void Stop() EXCLUDES(mu_);

  std::map<std::string, std::string> Endpoints() override EXCLUDES(mu_);
  std::string Name() override { return "cloudflare"; }
  std::pair<bool, std::string> Status() override EXCLUDES(mu_);

  // The child's pid (0 before a start).
  pid_t Pid() EXCLUDES(mu_);

 private:
  void waitChild(pid_t pid) EXCLUDES(mu_);

  const std::string bin_;
  const std::string token_;
  const std::string rpcTokenEnv_;
  Mutex mu_;
  std::condition_variable cv_;
  pid_t pid_ GUARDED_BY(mu_) = 0;
  bool exited_ GUARDED_BY(mu_) = false;
  std::string last_ GUARDED_BY(mu_);
  std::map<std::string, std::string> endpoints_ GUARDED_BY(mu_);
  std::string configDir_ GUARDED_BY(mu_);
  std::thread waiter_;  // started once by Start, joined by Stop
};

// Mode "", "none": no tunnel (null, no error); "cloudflare"/"cloudflared": a started tunnel; any
// other mode: "unsupported tunnel mode: <mode>". Mode is trimmed and lower-cased first.
Result<std::shared_ptr<CloudflaredTunnel>> StartTunnel(std::string_view mode, const std::string& bin,
                                                       const std::string& token, const TunnelExposeOpts& o,
                                                       const std::string& rpcTokenEnv = "");

// The tunnel the node started (null when none): the dashboard shows it.
std::shared_ptr<TunnelStatusProvider> RunningTunnel();
// Installs the node command's tunnel hook.
void installTunnelHook();

}  // namespace kwo::cmd

// The tunnel child process (tunnel.h).
#include "cmd/kwo/tunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "cmd/kwo/node_cmd.h"

extern char** environ;

namespace kwo::cmd {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ingress folder's owner file: "<pid> <start time>" of the node that made it, so a later node
// can tell the folders of nodes that were killed (and never removed theirs) from live ones.
constexpr std::string_view kIngressOwnerFile = "owner";

std::string ownerLine(pid_t pid) {
  const auto start = processStartTicks(pid);
  return std::to_string(pid) + " " + (start ? std::to_string(*start) : "0") + "\n";
}

// Whether an owner file names a process that still runs (the same one: a reused pid has another
// start time). An unreadable file counts as live, so nothing is removed on a guess.
bool ownerAlive(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0) return true;
  const auto now = processStartTicks(pid_t(pid));
  return now.has_value() && *now == start;
}

std::string sysError(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The tunnel of this process, published by the hook for the dashboard.
std::atomic<std::shared_ptr<CloudflaredTunnel>> gTunnel;

}  // namespace

std::string normalizeLocalAddr(std::string_view listen) {
  const std::string_view a = TrimSpace(listen);
  if (a.empty()) return "127.0.0.1:0";
  for (std::string_view any : {std::string_view("0.0.0.0:"), std::string_view("[::]:")}) {
    if (a.starts_with(any)) return "127.0.0.1:" + std::string(a.substr(any.size()));
  }
  return std::string(a);
}

std::string cloudflaredConfigText(const TunnelExposeOpts& o) {
  auto host = [](std::string_view given, std::string_view placeholder) {
    const std::string_view h = TrimSpace(given);
    return std::string(h.empty() ? placeholder : h);
  };
  std::string s = "ingress:\n";
  if (o.ExposeHTTP) {
    s += "  - hostname: " + host(o.HostHTTP, kPlaceholderHostHTTP) + "\n";
    s += "    service: http://" + normalizeLocalAddr(o.HTTPListen) + "\n";
  }
  if (o.ExposeP2P) {
    s += "  - hostname: " + host(o.HostP2P, kPlaceholderHostP2P) + "\n";
    s += "    service: tcp://" + normalizeLocalAddr(o.P2PListen) + "\n";
  }
  s += "  - service: http_status:404\n";
  return s;
}

std::optional<unsigned long long> processStartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields are counted after its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) rest >> field;  // state (3) up to field 21
  unsigned long long start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

size_t removeStaleIngressDirs(const std::filesystem::path& tmp) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(tmp, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    if (!dir.filename().string().starts_with("kwo-cloudflared-")) continue;
    struct stat st{};
    // Only this user's folders, never one reached through a symbolic link.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::filesystem::path owner = dir / kIngressOwnerFile;
    if (!std::filesystem::exists(owner) || ownerAlive(owner)) continue;  // a folder being made, or live
    std::error_code rm;
    if (std::filesystem::remove_all(dir, rm) != static_cast<std::uintmax_t>(-1) && !rm) ++removed;
  }
  return removed;
}

Result<std::string> writeCloudflaredConfig(const TunnelExposeOpts& o) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  (void)removeStaleIngressDirs(tmp);  // best effort: a folder left behind is harmless
  std::string tmpl = (tmp / "kwo-cloudflared-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(Error(sysError("mkdtemp " + tmpl, errno)));
  {
    std::ofstream owner(tmpl + "/" + std::string(kIngressOwnerFile));
    owner << ownerLine(::getpid());
    if (!owner.flush()) return std::unexpected(Error(sysError("write " + tmpl + "/owner", errno)));
  }
  const std::string path = tmpl + "/config.yml";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(sysError("open " + path, errno)));
  const std::string text = cloudflaredConfigText(o);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error(sysError("write " + path, err)));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return std::unexpected(Error(sysError("close " + path, errno)));
  return path;
}

bool isSecretEnvEntry(std::string_view entry, std::string_view rpcTokenEnv) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name == "KWO_RPC_TOKEN" || (!rpcTokenEnv.empty() && name == rpcTokenEnv)) return true;
  return endsWith(name, "_TOKEN") || endsWith(name, "_SECRET") || endsWith(name, "_PASSWORD");
}

CloudflaredTunnel::CloudflaredTunnel(std::string bin, std::string token, std::string rpcTokenEnv)
    : bin_(std::move(bin)), token_(std::move(token)), rpcTokenEnv_(std::move(rpcTokenEnv)) {}

CloudflaredTunnel::~CloudflaredTunnel() { Stop(); }

kwo::Status CloudflaredTunnel::Start(const TunnelExposeOpts& o) {
  if (TrimSpace(token_).empty()) return std::unexpected(Error("tunnel-token required for cloudflare"));
  MutexLock lock(mu_);
  if (pid_ != 0) return {};
  std::vector<std::string> args{bin_, "tunnel", "--no-autoupdate"};
  if (o.ExposeP2P || o.ExposeHTTP) {
    auto path = writeCloudflaredConfig(o);
    if (!path) {
      last_ = path.error().message();
      return std::unexpected(path.error());
    }
    configDir_ = std::filesystem::path(*path).parent_path().string();
    args.insert(args.end(), {"--config", *path});
    endpoints_.clear();
    if (o.ExposeP2P) endpoints_["p2p"] = o.HostP2P;
    if (o.ExposeHTTP) endpoints_["http"] = o.HostHTTP;
  }
  args.insert(args.end(), {"run", "--token", token_});

  // Everything the child needs is built before fork: between fork and exec only async-signal-safe
  // calls are allowed in a process with threads.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envKept;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isSecretEnvEntry(*e, rpcTokenEnv_)) envKept.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envKept) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A pipe closed on exec tells the parent whether exec worked, and with which error.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    last_ = sysError("pipe", errno);
    return std::unexpected(Error(last_));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    last_ = sysError("fork", errno);
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(Error(last_));
  }
  if (pid == 0) {
    // The child ends with the node even when the node is killed outright. The signal follows the
    // forking thread: the node starts the tunnel from its main thread, which lives as long as it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::close(report[0]);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    ::execve(argv[0], argv.data(), envp.data());
    if (std::strchr(argv[0], '/') == nullptr) ::execvpe(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == ssize_t(sizeof childErr)) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    last_ = "exec: \"" + bin_ + "\": " + std::strerror(childErr);
    return std::unexpected(Error(last_));
  }
  pid_ = pid;
  last_ = "running";
  waiter_ = std::thread([this, pid] { waitChild(pid); });
  return {};
}

void CloudflaredTunnel::waitChild(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  MutexLock lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

void CloudflaredTunnel::Stop() {
  {
    MutexLock lock(mu_);
    if (pid_ != 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!exited_ && std::chrono::steady_clock::now() < deadline) lock.WaitUntil(cv_, deadline);
      if (!exited_) ::kill(pid_, SIGKILL);
    }
  }
  if (waiter_.joinable()) waiter_.join();
  MutexLock lock(mu_);
  if (!configDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(configDir_, ec);  // nothing is left to report a failure to
    configDir_.clear();
  }
}

std::map<std::string, std::string> CloudflaredTunnel::Endpoints() {
  MutexLock lock(mu_);
  return endpoints_;
}

std::pair<bool, std::string> CloudflaredTunnel::Status() {
  MutexLock lock(mu_);
  if (pid_ != 0) {
    if (exited_) return {false, "exited"};
    return {true, "running"};
  }
  return {false, last_.empty() ? "not_started" : last_};
}

pid_t CloudflaredTunnel::Pid() {
  MutexLock lock(mu_);
  return pid_;
}

Result<std::shared_ptr<CloudflaredTunnel>> StartTunnel(std::string_view mode, const std::string& bin,
                                                       const std::string& token, const TunnelExposeOpts& o,
                                                       const std::string& rpcTokenEnv) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m.empty() || m == "none") return std::shared_ptr<CloudflaredTunnel>();
  if (m != "cloudflare" && m != "cloudflared") return std::unexpected(Error("unsupported tunnel mode: " + m));
  auto t = std::make_shared<CloudflaredTunnel>(bin, token, rpcTokenEnv);
  KWO_TRY(t->Start(o));
  return t;
}

std::shared_ptr<TunnelStatusProvider> RunningTunnel() { return gTunnel.load(); }

void installTunnelHook() {
  tunnelHook = [](const TunnelRequest& r) -> Result<StopFn> {
    TunnelExposeOpts o{r.ExposeP2P, r.ExposeHTTP, r.Listen, r.HTTP, r.HostP2P, r.HostHTTP};
    std::shared_ptr<CloudflaredTunnel> t = KWO_TRY(StartTunnel(r.Mode, r.Bin, r.Token, o, r.RPCTokenEnv));
    if (!t) return StopFn{};
    gTunnel.store(t);
    return StopFn([t] {
      gTunnel.store(nullptr);
      t->Stop();
    });
  };
}

}  // namespace kwo::cmd

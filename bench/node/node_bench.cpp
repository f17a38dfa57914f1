// `kwo node` as a process: the time from exec to the RPC server listening (its "rpc started"
// line, printed once the server accepts calls), and from SIGTERM to the process's exit (the
// orderly stop: loops, peer node, RPC, store close). The data directory is made once with
// `kwo init` (a chain of height 0). Run it where 127.0.0.1:33444 and :33555 are free (for example
// under `unshare -n` with loopback up).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string Kwo() { return std::string(KWO_BIN_DIR) + "/kwo"; }

std::string DataDir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("kwo-node-bench-" + std::to_string(::getpid()))).string();
    const std::string cmd = Kwo() + " init -datadir " + d + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

struct NodeRun {
  pid_t pid = -1;
  int out = -1;
  std::string seen;
};

NodeRun Spawn() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> args{Kwo(), "node", "-datadir", DataDir(), "-nat-map=false", "-dnsseeds=,",
                                "-seeds=127.0.0.1"};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  NodeRun r;
  if (::posix_spawn(&r.pid, av[0], &fa, nullptr, av.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  r.out = p[0];
  return r;
}

void WaitLine(NodeRun& r, const std::string& text) {
  char buf[4096];
  while (r.seen.find(text) == std::string::npos) {
    const ssize_t n = ::read(r.out, buf, sizeof buf);
    if (n <= 0) std::abort();  // the node ended before it was ready
    r.seen.append(buf, size_t(n));
  }
}

void Stop(NodeRun& r) {
  ::kill(r.pid, SIGTERM);
  int st = 0;
  ::waitpid(r.pid, &st, 0);
  ::close(r.out);
}

void BM_NodeStartToRPCReady(benchmark::State& state) {
  (void)DataDir();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    NodeRun r = Spawn();
    WaitLine(r, "rpc started");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    Stop(r);
  }
}
BENCHMARK(BM_NodeStartToRPCReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_NodeSigtermToExit(benchmark::State& state) {
  (void)DataDir();
  for (auto _ : state) {
    NodeRun r = Spawn();
    WaitLine(r, "node started");
    const auto t0 = Clock::now();
    Stop(r);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_NodeSigtermToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

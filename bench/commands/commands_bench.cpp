// The main road's commands as processes, timed from exec to exit: `kwo mine -n 64` on a new data
// directory, and against a node serving that 64-block chain, `ringwallet-sync` of the 64 mints,
// `ringwallet-send` built only and one send broadcast. `kwo mine` runs on a fake wall clock that
// starts a day after genesis and runs 100,000 times the real rate, so each block lies at least one
// target spacing after its parent and the difficulty stays at the easy limit (on the real clock
// every block found within one spacing is harder than the last, and 64 in a row take about an
// hour). Needs faketime; the node needs 127.0.0.1:33444 and :33555 free (bench/run runs it under
// `unshare -n` with loopback up).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Kwo() { return std::string(KWO_BIN_DIR) + "/kwo"; }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts argv with its output in the file at out; the process id.
pid_t Spawn(std::vector<std::string> argv, const std::string& out) {
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs argv to its end; its wall time in seconds, or -1 when it failed.
double Timed(std::vector<std::string> argv, const std::string& out) {
  const auto t0 = Clock::now();
  const pid_t pid = Spawn(std::move(argv), out);
  if (pid < 0 || Wait(pid) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_commands: %s failed\n", what);
    std::exit(1);
  }
}

std::vector<std::string> MineArgs(const std::string& datadir, const std::string& address) {
  return {"faketime", "-f", "@2025-01-13 00:00:00 x100000", Kwo(), "mine", "-n", "64", "-datadir", datadir,
          "-address", address};
}

// Wallets A and B, a 64-block chain minting to A, a node serving it and wallet A synced once.
struct World {
  std::string dir, address, addressB;
  pid_t node = -1;
  World() {
    dir = (fs::temp_directory_path() / ("kwo-commands-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    ::setenv("KWO_RPC_TOKEN", "bench-token", 1);
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    ::setenv("NO_FAKE_STAT", "1", 1);
    for (const char* w : {"A", "B"}) {
      Must(Timed({Kwo(), "ringwallet-init", "-walletdir", dir + "/" + w}, dir + "/" + w + ".init") >= 0, "init");
    }
    address = AddressOf("A");
    addressB = AddressOf("B");
    Must(Timed({Kwo(), "init", "-datadir", dir + "/data"}, dir + "/init.log") >= 0, "kwo init");
    Must(Timed(MineArgs(dir + "/data", address), dir + "/mine.log") >= 0, "kwo mine (is faketime installed?)");
    node = Spawn({Kwo(), "node", "-datadir", dir + "/data", "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1"},
                 dir + "/node.log");
    Must(node > 0, "kwo node");
    for (int i = 0; i < 600 && ReadAll(dir + "/node.log").find("rpc started") == std::string::npos; ++i) {
      ::usleep(50'000);
    }
    Must(ReadAll(dir + "/node.log").find("rpc started") != std::string::npos, "node start");
    Must(Timed({Kwo(), "ringwallet-sync", "-walletdir", dir + "/A"}, dir + "/sync.log") >= 0, "first sync");
  }
  ~World() {
    if (node > 0) {
      ::kill(node, SIGTERM);
      Wait(node);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string AddressOf(const std::string& w) const {
    const std::string init = ReadAll(dir + "/" + w + ".init");
    const size_t at = init.find("address: ");
    Must(at != std::string::npos, "address");
    return init.substr(at + 9, init.find('\n', at) - at - 9);
  }
  // A fresh copy of wallet A (synced or only its file).
  std::string CopyA(const std::string& as, bool synced) {
    const std::string to = dir + "/" + as;
    fs::remove_all(to);
    if (synced) {
      fs::copy(dir + "/A", to, fs::copy_options::recursive);
    } else {
      fs::create_directories(to);
      fs::copy_file(dir + "/A/ringwallet.json", to + "/ringwallet.json");
    }
    return to;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void Report(benchmark::State& state, double seconds) {
  if (seconds < 0) {
    state.SkipWithError("command failed");
    return;
  }
  state.SetIterationTime(seconds);
}

void BM_MineCommand64(benchmark::State& state) {
  World& w = TheWorld();
  int n = 0;
  for (auto _ : state) {
    const std::string data = w.dir + "/mine" + std::to_string(n++);
    Must(Timed({Kwo(), "init", "-datadir", data}, data + ".init.log") >= 0, "kwo init");
    Report(state, Timed(MineArgs(data, w.address), data + ".log"));
    fs::remove_all(data);
  }
  state.counters["blocks_per_s"] = benchmark::Counter(64.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineCommand64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RingWalletSync64(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    const std::string wallet = w.CopyA("sync-copy", false);
    Report(state, Timed({Kwo(), "ringwallet-sync", "-walletdir", wallet, "-progress=false"}, wallet + ".log"));
  }
}
BENCHMARK(BM_RingWalletSync64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RingWalletSendBuildOnly(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    const std::string wallet = w.CopyA("send-copy", true);
    Report(state, Timed({Kwo(), "ringwallet-send", "-walletdir", wallet, "-to", w.addressB, "-amount", "1234567",
                         "-build-only"},
                        wallet + ".log"));
  }
}
BENCHMARK(BM_RingWalletSendBuildOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Once: a second broadcast from another copy of the same wallet could pick the same input, which
// the node's pool then refuses.
void BM_RingWalletSend(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    const std::string wallet = w.CopyA("broadcast-copy", true);
    Report(state, Timed({Kwo(), "ringwallet-send", "-walletdir", wallet, "-to", w.addressB, "-amount", "1234567"},
                        wallet + ".log"));
  }
}
BENCHMARK(BM_RingWalletSend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

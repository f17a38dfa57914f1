// merchantd serving the public output feed's windows to clients that walk them, as the wallet page
// does: `kwo merchantd` (its node the scriptable one, serving the shared wallet chain grown to N
// records with decoys) and curl as the client, asking for gzip as the page does.
//
//   BM_FeedWalk/<records>  one client walks every window of 2,048 records in turn, then (the windows
//                          now stale) eight clients ask for eight different windows at once.
//
// Counters: merchantd's peak resident set (VmHWM) after the walk and after the eight, the eight's
// slowest answer; per new window the time to its first byte, median and slowest, beside the node's
// own answer of the same records (first byte and whole, median) and their ratio; whether merchantd
// survived. KWO_BENCH_MEMORY_MAX=<bytes> puts merchantd alone into a memory cgroup (v1
// /sys/fs/cgroup/memory or v2 /sys/fs/cgroup/unified) of that limit, made for the run and removed
// after it. KWO_BENCH_PLAIN=1 walks without gzip. Run as root in a network namespace of its own:
// scripts/netns-run.sh build-nu/bin/bench_feed_window --benchmark_filter='BM_FeedWalk/50000'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/merchantd_process.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

double PeakRSSMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024 / 1e6;
  return 0;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

struct Timing {
  double firstByte = 0, total = 0;
  long status = 0;
  double bytes = 0;
};

// One request by curl: time to the first byte and to the end, in seconds.
Timing Curl(const std::string& args) {
  Timing t;
  const std::string cmd = "curl -s -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_total} %{size_download}' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return t;
  if (std::fscanf(p, "%ld %lf %lf %lf", &t.status, &t.firstByte, &t.total, &t.bytes) != 4) t.status = 0;
  pclose(p);
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A memory cgroup of its own for one process, removed with this object.
class MemoryCage {
 public:
  MemoryCage(pid_t pid, uint64_t limit) {
    const std::string name = "kwo-feed-bench-" + std::to_string(getpid());
    if (std::filesystem::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
      dir_ = "/sys/fs/cgroup/memory/" + name;
      std::filesystem::create_directory(dir_);
      std::ofstream(dir_ + "/memory.limit_in_bytes") << limit;
      std::ofstream(dir_ + "/memory.memsw.limit_in_bytes") << limit;  // no swap either, where accounted
    } else {
      dir_ = "/sys/fs/cgroup/unified/" + name;
      std::filesystem::create_directory(dir_);
      std::ofstream(dir_ + "/memory.max") << limit;
      std::ofstream(dir_ + "/memory.swap.max") << 0;
    }
    std::ofstream(dir_ + "/cgroup.procs") << pid;
  }
  ~MemoryCage() {
    // Empty once the process has ended; the folder goes then.
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string Read(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
};

void BM_FeedWalk(benchmark::State& state) {
  const SharedChain& chain = CaptureSharedChain();
  if (chain.records.empty()) {
    state.SkipWithError("no shared wallet chain (run the wallet_chain_template test first)");
    return;
  }
  const uint64_t records = uint64_t(state.range(0));
  const bool plain = getenv("KWO_BENCH_PLAIN") != nullptr;
  const std::string enc = plain ? "" : "-H 'Accept-Encoding: gzip' ";
  for (auto _ : state) {
    kwo::testing::TempDir dir;
    FakeNode node;
    node.ServeChain(chain);
    node.GrowFeed(records, DecoyRecords(chain));
    MerchantdProcess m(Launch({"-rpc", node.URL(), "-db", dir / "m.sqlite"}));
    if (!m.WaitListening()) {
      state.SkipWithError("merchantd did not start");
      return;
    }
    std::unique_ptr<MemoryCage> cage;
    if (const char* max = getenv("KWO_BENCH_MEMORY_MAX")) cage = std::make_unique<MemoryCage>(m.pid(), std::stoull(max));
    std::vector<double> firstByte, nodeFirstByte, nodeTotal;
    uint64_t walked = 0;
    double retries = 0;
    for (uint64_t start = 0; start < records; start += 2048) {
      // A window is asked for up to three times, as the page does (a busy machine can push the
      // service's node call past its public limit).
      Timing t;
      for (int attempt = 0; attempt < 3 && t.status != 200; ++attempt) {
        if (attempt > 0) retries += 1;
        t = Curl(enc + "'" + m.URL("/api/v1/client-scan/outputs?start=" + std::to_string(start)) + "'");
      }
      if (t.status != 200) {
        state.counters["stopped_at_status"] = double(t.status);
        break;
      }
      firstByte.push_back(t.firstByte);
      walked = std::min(records, start + 2048);
      // The node's own answer of the same records, every eighth window.
      if ((start / 2048) % 8 == 0) {
        const Timing n = Curl("-H 'Content-Type: application/json' --data '{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"getoutputsrange\",\"params\":[" +
                              std::to_string(start) + ",2048]}' '" + node.URL() + "'");
        nodeFirstByte.push_back(n.firstByte);
        nodeTotal.push_back(n.total);
      }
    }
    const bool walkedAll = walked == records && Alive(m.pid());
    const double walkPeak = PeakRSSMB(m.pid());
    // The windows are stale after the sharing interval; eight clients then ask for eight of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    std::vector<Timing> eight(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < eight.size() && walkedAll; ++i) {
      threads.emplace_back([&, i] {
        const uint64_t start = (records / 2048 > 8 ? i * (records / 2048 / 8) : i) * 2048;
        eight[i] = Curl(enc + "'" + m.URL("/api/v1/client-scan/outputs?start=" + std::to_string(start)) + "'");
      });
    }
    for (auto& t : threads) t.join();
    double slowest = 0;
    size_t ok = 0;
    for (const Timing& t : eight) {
      slowest = std::max(slowest, t.total);
      ok += t.status == 200;
    }
    state.counters["walked_records"] = double(walked);
    state.counters["window_retries"] = retries;
    state.counters["merchantd_alive"] = Alive(m.pid()) ? 1 : 0;
    state.counters["walk_peak_rss_MB"] = walkPeak;
    state.counters["eight_peak_rss_MB"] = PeakRSSMB(m.pid());
    state.counters["eight_added_MB"] = PeakRSSMB(m.pid()) - walkPeak;
    state.counters["eight_ok"] = double(ok);
    state.counters["eight_slowest_s"] = slowest;
    state.counters["first_byte_median_s"] = Median(firstByte);
    state.counters["first_byte_max_s"] = firstByte.empty() ? 0 : *std::max_element(firstByte.begin(), firstByte.end());
    state.counters["node_first_byte_median_s"] = Median(nodeFirstByte);
    state.counters["node_total_median_s"] = Median(nodeTotal);
    state.counters["first_byte_over_node"] = Median(nodeTotal) > 0 ? Median(firstByte) / Median(nodeTotal) : 0;
    if (cage) state.counters["cgroup_failcnt"] = std::atof(cage->Read("memory.failcnt").c_str());
    state.SetIterationTime(1);
    (void)m.Terminate();
  }
}
BENCHMARK(BM_FeedWalk)->Arg(8192)->Arg(50000)->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kwo::product::testing

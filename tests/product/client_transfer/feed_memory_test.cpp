// What one window of the public output feed costs the service in memory: the bytes the service
// holds at the peak of a new window's build and answer, counted by this program's allocation meter
// (every operator new of the program, but those of the test's own client thread). The scriptable
// node runs in a child process, so its own copies of the records are not counted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/front_harness.h"
#include "product/web/client_scan.h"

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};
thread_local bool tUncounted = false;

// Each block carries its size and whether it was counted, so a block freed on another thread
// takes off what it added.
struct alignas(16) BlockHead {
  size_t size;
  bool counted;
};

void* meteredNew(size_t n) {
  void* p = std::malloc(n + sizeof(BlockHead));
  if (p == nullptr) return nullptr;
  auto* h = static_cast<BlockHead*>(p);
  h->size = n;
  h->counted = !tUncounted;
  if (h->counted) {
    const int64_t now = gLiveBytes.fetch_add(int64_t(n)) + int64_t(n);
    int64_t peak = gPeakBytes.load();
    while (now > peak && !gPeakBytes.compare_exchange_weak(peak, now)) {
    }
  }
  return h + 1;
}

void meteredDelete(void* p) noexcept {
  if (p == nullptr) return;
  auto* h = static_cast<BlockHead*>(p) - 1;
  if (h->counted) gLiveBytes.fetch_sub(int64_t(h->size));
  std::free(h);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = meteredNew(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = meteredNew(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return meteredNew(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return meteredNew(n); }
void operator delete(void* p) noexcept { meteredDelete(p); }
void operator delete[](void* p) noexcept { meteredDelete(p); }
void operator delete(void* p, size_t) noexcept { meteredDelete(p); }
void operator delete[](void* p, size_t) noexcept { meteredDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { meteredDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { meteredDelete(p); }

namespace kwo::product::testing {
namespace {

// The scriptable node serving the shared chain grown to records with decoys, in a child process
// that ends when this object goes.
class ChildNode {
 public:
  explicit ChildNode(uint64_t records) {
    const SharedChain& chain = CaptureSharedChain();
    std::vector<nlohmann::json> decoys = DecoyRecords(chain);
    int urlPipe[2], stopPipe[2];
    if (pipe(urlPipe) != 0 || pipe(stopPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(urlPipe[0]);
      close(stopPipe[1]);
      FakeNode node;
      node.ServeChain(chain);
      node.GrowFeed(records, std::move(decoys));
      const std::string url = node.URL() + "\n";
      if (write(urlPipe[1], url.data(), url.size()) != ssize_t(url.size())) _exit(1);
      char c = 0;
      while (read(stopPipe[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(urlPipe[1]);
    close(stopPipe[0]);
    stop_ = stopPipe[1];
    char c = 0;
    while (read(urlPipe[0], &c, 1) == 1 && c != '\n') url_ += c;
    close(urlPipe[0]);
  }
  ~ChildNode() {
    if (stop_ >= 0) close(stop_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& URL() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string url_;
};

// A new window of the feed's full size (2,048 records, tens of megabytes as an answer) costs the
// service the node's reply and the window's compressed form at its peak: no copy of the plain
// document, no buffer sized for the worst case, no tree of the records.
TEST(FeedMemory, NewWindowPeakStaysNearTheNodeReply) {
  tUncounted = true;  // this thread is the client: its copy of the answer is not the service's
  ChildNode node(web::kOutputFeedWindow);
  ASSERT_FALSE(node.URL().empty());
  FrontHarnessOptions o;
  o.configure = [&](service::Config& c) { c.RPCURL = node.URL(); };
  FrontHarness front(o);
  ASSERT_TRUE(front.ok());
  // A first request past the feed's end, so the service's one-time set-ups are behind.
  ASSERT_EQ(front.Do("GET", "/api/v1/client-scan/outputs?start=8192").status, 200);

  const int64_t before = gLiveBytes.load();
  gPeakBytes.store(before);
  const auto gz = front.Do("GET", "/api/v1/client-scan/outputs?start=0", {{"Accept-Encoding", "gzip"}});
  const int64_t peak = gPeakBytes.load() - before;
  ASSERT_EQ(gz.status, 200);
  const auto plain = front.Do("GET", "/api/v1/client-scan/outputs?start=0");
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.body.size(), size_t{20} << 20);
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("plain_bytes", std::to_string(plain.body.size()));
  // The node's reply is about the plain answer's size; its compressed form a little over half.
  EXPECT_LE(peak, int64_t(plain.body.size()) * 5 / 2)
      << "peak " << peak << " bytes for a window of " << plain.body.size() << " bytes";
}

}  // namespace
}  // namespace kwo::product::testing

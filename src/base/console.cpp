#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kwo::console {

namespace {
std::mutex g_mu;
Sink g_sink;  // guarded by g_mu

void WriteAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed standard output loses the line; the node keeps running
    off += size_t(n);
  }
}
}  // namespace

void Line(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  WriteAll(line);
}

void SetSinkForTest(Sink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace kwo::console

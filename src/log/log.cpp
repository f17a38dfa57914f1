/*
 * Builds each stamped line in full, then hands it to the sink or standard error under one lock, so
 * lines from several threads don't mix.
 */
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/timefmt.h"

namespace kwo::log {
namespace {
std::mutex g_mu;
Sink g_sink;

std::string Prefix() { return FormatLogTime(SystemClock::Instance().UnixSeconds()) + " "; }
}  // namespace

void Print(std::string_view line) {
  std::string out = Prefix();
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_sink) {
    // The sink runs with g_mu held, so it must not log or replace the sink itself.
    g_sink(out);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view line) {
  Print(line);
  std::exit(1);
}

void SetSinkForTest(Sink sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

}  // namespace kwo::log

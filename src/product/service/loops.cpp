#include "product/service/loops.h"

namespace kwo::product::service {

void runPeriodicLoop(const Context& ctx, std::chrono::nanoseconds period, const Pass& pass) {
  runPeriodicLoop(ctx, period, pass, std::chrono::steady_clock::now());
}

void runPeriodicLoop(const Context& ctx, std::chrono::nanoseconds period, const Pass& pass,
                     std::chrono::steady_clock::time_point start) {
  using steady = std::chrono::steady_clock;
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
  const auto step = std::chrono::duration_cast<steady::duration>(period);
  auto next = start + step;
  for (;;) {
    auto now = steady::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) return;
      continue;
    }
    if (ctx.Done()) return;
    // The tick at next is taken; every later grid point already passed is the same one tick.
    next += step * ((now - next) / step + 1);
    pass(ctx);
  }
}

}  // namespace kwo::product::service

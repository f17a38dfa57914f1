// The periodic loop of the service's background work: one thread per loop, a fixed rhythm, and
// passes that never overlap.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace kwo::product::service {

using Pass = std::function<void(const Context&)>;

// Runs pass on the grid start + k*period (k >= 1) until ctx ends, on the calling thread. The first
// pass comes one full period after the start. A pass is never interrupted: ctx is looked at only
// between passes, so a running pass completes and none starts after the end. Grid points that fall
// due while a pass runs collapse into one: a long pass is followed by at most one immediate pass,
// then the loop keeps to the grid again instead of drifting.
void runPeriodicLoop(const Context& ctx, std::chrono::nanoseconds period, const Pass& pass);
// The same with the grid anchored at start instead of the call.
void runPeriodicLoop(const Context& ctx, std::chrono::nanoseconds period, const Pass& pass,
                     std::chrono::steady_clock::time_point start);

}  // namespace kwo::product::service

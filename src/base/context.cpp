#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace kwo {

namespace {
// Waits re-read a context's clock at least this often, so a clock a test moves by hand is seen
// by a waiting thread without anyone having to notify it.
constexpr std::chrono::milliseconds kClockPoll{50};
}  // namespace

struct Context::State {
  const Clock* clock = nullptr;  // set when there is a deadline
  std::optional<TimePoint> deadline;
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;                       // guarded by mu
  std::vector<std::weak_ptr<State>> children;     // guarded by mu

  void End(const ErrorId& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = Error(why);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->End(why);
  }

  // Ends the context when its deadline has passed; returns the current error state.
  std::optional<Error> Check() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return err;
    }
    if (deadline && clock->Now() >= *deadline) {
      End(ErrContextDeadlineExceeded);
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    return std::nullopt;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->cancellable = true;
  s->clock = parent.s_->clock;
  s->deadline = parent.s_->deadline;
  std::optional<Error> parentErr;
  {
    std::lock_guard<std::mutex> lock(parent.s_->mu);
    if (parent.s_->err) {
      parentErr = parent.s_->err;
    } else if (parent.s_->cancellable) {
      auto& kids = parent.s_->children;
      // Drop children that are gone so a long-lived parent does not collect dead entries.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  if (parentErr) s->err = parentErr;
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline, const Clock& clock) {
  Context c = WithCancel(parent);
  if (!c.s_->deadline || deadline < *c.s_->deadline) {
    c.s_->deadline = deadline;
    c.s_->clock = &clock;
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, const Clock& clock) {
  return WithDeadline(parent, clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout),
                      clock);
}

void Context::Cancel() const {
  if (s_->cancellable) s_->End(ErrContextCanceled);
}

Status Context::Err() const {
  if (auto e = s_->Check()) return Fail(*e);
  return Ok();
}

bool Context::HasDeadline() const { return s_->deadline.has_value(); }
Context::TimePoint Context::Deadline() const { return s_->deadline.value_or(TimePoint{}); }

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (s_->Check()) return true;
    auto step = until - std::chrono::steady_clock::now();
    if (step <= std::chrono::nanoseconds::zero()) return false;
    if (s_->deadline) step = std::min<std::chrono::steady_clock::duration>(step, kClockPoll);
    std::unique_lock<std::mutex> lock(s_->mu);
    if (s_->err) return true;
    s_->cv.wait_for(lock, step);
  }
}

}  // namespace kwo

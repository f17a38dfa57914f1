#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <vector>

#include "base/mutex.h"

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

  Mutex mu;
  std::condition_variable cv;
  std::optional<Error> err GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  // Children are looked over for those gone only once their count reaches this (then twice the
  // live ones): a parent with thousands of live children pays for its dead ones in proportion,
  // never a scan of them all for each new child.
  size_t sweepAt GUARDED_BY(mu) = 16;

  void End(const ErrorId& why) EXCLUDES(mu) {
    std::vector<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
      if (err) return;
      err = Error(why);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->End(why);
  }

  // Ends the context when its deadline has passed; returns the current error state.
  std::optional<Error> Check() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (err) return err;
    }
    if (deadline && clock->Now() >= *deadline) {
      End(ErrContextDeadlineExceeded);
      MutexLock lock(mu);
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
    MutexLock lock(parent.s_->mu);
    if (parent.s_->err) {
      parentErr = parent.s_->err;
    } else if (parent.s_->cancellable) {
      auto& kids = parent.s_->children;
      // Drop children that are gone so a long-lived parent does not collect dead entries.
      if (kids.size() >= parent.s_->sweepAt) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        parent.s_->sweepAt = std::max<size_t>(16, 2 * kids.size());
      }
      kids.push_back(s);
    }
  }
  if (parentErr) {
    MutexLock lock(s->mu);
    s->err = parentErr;
  }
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
    MutexLock lock(s_->mu);
    if (s_->err) return true;
    lock.WaitFor(s_->cv, step);
  }
}

}  // namespace kwo

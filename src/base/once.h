// Once-per-process set-up that keeps its first result, success or error, for every later caller.
// The first caller runs the set-up; callers arriving meanwhile wait for it and then read the
// stored result. A failure is permanent: nothing is retried. (std::call_once would run the set-up
// again after an exception, so it is not used for this.)
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace kwo {

class OnceStatus {
 public:
  template <class F>
  Status Get(F&& setup) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!result_) result_.emplace(std::forward<F>(setup)());
    return *result_;
  }

 private:
  Mutex mu_;
  std::optional<Status> result_ GUARDED_BY(mu_);
};

}  // namespace kwo

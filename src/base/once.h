// Once-per-process set-up that keeps its first result, success or error, for every later caller.
// The first caller runs the set-up; callers arriving meanwhile wait for it and then read the
// stored result. A failure is permanent: nothing is retried. (std::call_once would run the set-up
// again after an exception, so it is not used for this.)
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kwo {

class OnceStatus {
 public:
  template <class F>
  Status Get(F&& setup) {
    std::lock_guard lock(mu_);
    if (!result_) result_.emplace(std::forward<F>(setup)());
    return *result_;
  }

 private:
  std::mutex mu_;
  std::optional<Status> result_;
};

}  // namespace kwo

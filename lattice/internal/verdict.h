// The answer of a check inside the library: a value that is valid only when the check said so
// explicitly. Everything else refuses, a default-constructed verdict and a refusal without a
// reason included, so a check that forgets to decide fails closed instead of passing.
#pragma once

#include <string>
#include <utility>

namespace kwo::lattice {

class [[nodiscard]] Verdict {
 public:
  // What a refusal without a stated reason reads as.
  static constexpr const char kUnstatedReason[] = "refused without a stated reason";

  // Refused, without a reason.
  Verdict() = default;
  // Refused for this reason; implicit so that a check reads `return "reason";`.
  Verdict(std::string reason) : reason_(std::move(reason)) {}  // NOLINT(google-explicit-constructor)
  Verdict(const char* reason) : reason_(reason != nullptr ? reason : "") {}  // NOLINT(google-explicit-constructor)

  // The one way to say yes.
  static Verdict Valid() {
    Verdict v;
    v.valid_ = true;
    return v;
  }

  bool valid() const { return valid_; }
  // Why it was refused (empty when valid).
  std::string reason() const {
    if (valid_) return {};
    return reason_.empty() ? std::string(kUnstatedReason) : reason_;
  }

 private:
  bool valid_ = false;
  std::string reason_;
};

}  // namespace kwo::lattice

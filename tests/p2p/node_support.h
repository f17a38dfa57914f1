// Shared pieces of the node tests: a fake clock, the process-wide budget settings restored after
// each test, and a console capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/timefmt.h"
#include "p2p/node.h"
#include "p2p/policy.h"

namespace kwo::p2p::testing {

inline std::chrono::system_clock::time_point T0() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
}

// Saves the process-wide budgets and gives them back, so each test starts from the defaults.
class BudgetScope {
 public:
  BudgetScope()
      : max_(VerifyBudgetMax), refill_(VerifyBudgetRefillPerS), pct_(RingQuotaPct), ringMax_(RingBudgetMax),
        ringRefill_(RingBudgetRefillPerS) {
    VerifyBudgetMax = 400'000;
    VerifyBudgetRefillPerS = 200'000;
    RingQuotaPct = 20;
    RingBudgetMax = 80'000;
    RingBudgetRefillPerS = 40'000;
  }
  ~BudgetScope() {
    VerifyBudgetMax = max_;
    VerifyBudgetRefillPerS = refill_;
    RingQuotaPct = pct_;
    RingBudgetMax = ringMax_;
    RingBudgetRefillPerS = ringRefill_;
  }

 private:
  uint64_t max_, refill_;
  uint32_t pct_;
  uint64_t ringMax_, ringRefill_;
};

// Collects console lines while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    console::SetSinkForTest([this](const std::string& l) { lines.push_back(l); });
  }
  ~ConsoleCapture() { console::SetSinkForTest(nullptr); }
  std::vector<std::string> lines;
};

// A node over parameters only (no store, no chain), with the fake clock.
inline std::unique_ptr<Node> BareNode(params::ChainParams* p, const Clock& clock, std::string listen = "") {
  auto n = NewNode(p, nullptr, nullptr, std::move(listen), "", {}, 0);
  n->clock = &clock;
  n->SetAutoNATMapping(false);  // a test node never asks a router for anything
  return n;
}

}  // namespace kwo::p2p::testing

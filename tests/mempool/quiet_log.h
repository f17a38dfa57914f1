// Silences the log for the life of a test whose pool logs what it evicts and refuses.
#pragma once

#include <string>

#include "log/log.h"

namespace kwo::mempool {

struct Quiet {
  Quiet() {
    log::SetSinkForTest([](const std::string&) {});
  }
  ~Quiet() { log::SetSinkForTest(nullptr); }
};

}  // namespace kwo::mempool

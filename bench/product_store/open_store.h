// The store file of a benchmark's temporary directory.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

#include "product/store/store.h"
#include "support/tempdir.h"

namespace kwo::product::store {

// Null after marking the benchmark skipped when the file does not open.
inline std::unique_ptr<Store> OpenBenchStore(benchmark::State& state, const kwo::testing::TempDir& dir) {
  auto opened = Store::Open(dir / "merchantd.sqlite");
  if (!opened) {
    state.SkipWithError(opened.error().what());
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace kwo::product::store

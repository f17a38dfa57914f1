// Published test vectors for the standard algorithms. They live in tests/vectors of this
// repository; KWO_TESTVECTORS_DIR, when set, names another folder to read them from instead, so
// the same tests can be run against other vector sets. A missing or unreadable file fails the test
// that asked for it, naming the path; it is never a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/build_paths.h"

namespace kwo::testing {

inline std::string VectorPath(std::string_view file) {
  const char* env = std::getenv("KWO_TESTVECTORS_DIR");
  std::string dir = env && *env ? std::string(env) : ::kwo::testing::SourceDir() + "/tests/vectors";
  return dir + "/" + std::string(file);
}

// The parsed file, or an empty object after recording a failure.
inline nlohmann::json LoadVectors(std::string_view file) {
  const std::string path = VectorPath(file);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing test vector file " << path;
    return nlohmann::json::object();
  }
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "unreadable test vector file " << path;
    return nlohmann::json::object();
  }
  return doc;
}

}  // namespace kwo::testing

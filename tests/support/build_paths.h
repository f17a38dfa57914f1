// Where the test programs find the checkout (test data, scripts) and the built programs. The build
// tree writes both into one generated source of its own (tests/support/CMakeLists.txt) instead of
// handing them to every compile as definitions, so every other test object is the same in any
// checkout and a compiler cache serves a second clone of the project.
#pragma once

#include <string>

namespace kwo::testing {

// The checkout's root folder.
const std::string& SourceDir();
// The folder of the built programs (kwo, the test helpers).
const std::string& BinDir();
// The build tree's root folder (the test fixtures it builds).
const std::string& BuildDir();

}  // namespace kwo::testing

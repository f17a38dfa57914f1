// Runs a fuzz target once over each input it is given, without libFuzzer: the ordinary and the
// sanitizer trees link every target with this driver so that the build compiles the targets and CTest
// replays their corpora with the project's usual compiler.
//
//   fuzz_<name> <file or folder>...
//
// Folders are read with everything below them, in name order, so a failing input is the same on every
// run. Options in libFuzzer's form (-runs=0 and the like) are accepted and ignored, so the same
// command line works with both kinds of build. A target's findings abort the process (FUZZ_CHECK, a
// sanitizer); the driver itself fails when an input cannot be read or none was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool ReadInput(const fs::path& path, std::vector<char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Every input of one argument, in name order.
bool CollectInputs(const fs::path& arg, std::vector<fs::path>* out) {
  std::error_code ec;
  if (!fs::is_directory(arg, ec)) {
    if (!fs::is_regular_file(arg, ec)) {
      std::fprintf(stderr, "fuzz replay: %s: no such file or folder\n", arg.c_str());
      return false;
    }
    out->push_back(arg);
    return true;
  }
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "fuzz replay: %s: %s\n", arg.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  bool given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    given = true;
    if (!CollectInputs(arg, &inputs)) return 1;
  }
  if (!given) {
    std::fprintf(stderr, "usage: %s <input file or folder>...\n", argv[0]);
    return 2;
  }
  std::vector<char> bytes;
  for (const fs::path& p : inputs) {
    if (!ReadInput(p, &bytes)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", p.c_str());
      return 1;
    }
    // An exact-size copy, so a sanitizer build sees any read past the input's end.
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  std::printf("fuzz replay: %zu inputs run\n", inputs.size());
  return 0;
}

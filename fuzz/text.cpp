// Text readers: the hex decoders (general, exactly 32 bytes, and the hash forms of the command line
// and the network parameters), and secret files as the commands read them (the input is the file).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "base/hex.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "fuzz.h"
#include "hash/hash.h"
#include "params/params.h"

using namespace kwo;

namespace {

const std::string& ScratchPath() {
  static const std::string path = fuzz::MakeScratchFile("secret");
  return path;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  if (auto b = HexDecode(text)) {
    FUZZ_CHECK(b->size() * 2 == text.size());
    FUZZ_CHECK(HexEncode(*b) == Lower(text));
  }
  auto h = HexDecode32(text);
  if (h) FUZZ_CHECK(text.size() == 64 && HexEncode(*h) == Lower(text));
  auto le = hash::ParseHex32LE(text);
  FUZZ_CHECK(bool(le) == bool(h));
  if (le) FUZZ_CHECK(*le == *h && hash::Hex32LE(*le) == Lower(text));
  if (auto p = params::decodeHashLEHex(text)) {
    // One leading "0x" and surrounding space are allowed; what is left is the 64 digits.
    std::string_view rest = text.starts_with("0x") ? text.substr(2) : text;
    rest = TrimSpace(rest);
    FUZZ_CHECK(rest.size() == 64 && HexEncode(*p) == Lower(rest));
  }

  // The input as a secret file.
  const std::string& path = ScratchPath();
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = write(fd, data + off, size - off);
    FUZZ_CHECK(n > 0);
    off += size_t(n);
  }
  close(fd);
  auto secret = kwo::resolveSecretFlag("", " " + path + " ", "");
  if (secret) {
    FUZZ_CHECK(!secret->empty() && *secret == TrimSpace(text));
  } else {
    FUZZ_CHECK(TrimSpace(text).empty() && secret.error().message().find("is empty") != std::string::npos);
  }
  // An explicit value wins over the file.
  auto explicitValue = kwo::resolveSecretFlag(" v ", path, "");
  FUZZ_CHECK(explicitValue && *explicitValue == "v");
  return 0;
}

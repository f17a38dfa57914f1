// Encrypted records read from arbitrary bytes with a fixed key, as the responder. Whatever
// arrives, the reader never returns more bytes than the records it opened held, and after its
// first error it stays failed.
#include <memory>

#include "fuzz.h"
#include "net/conn.h"
#include "relay/e2e.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Input(data, size);
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  relay::SecureConn c(std::make_unique<net::BufferConn>(in), key, 0);
  uint8_t buf[4096];
  size_t total = 0;
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      FUZZ_CHECK(!c.Read(buf));
      break;
    }
    FUZZ_CHECK(*n >= 1 && *n <= sizeof buf);
    total += *n;
  }
  FUZZ_CHECK(total <= in.size());
  return 0;
}

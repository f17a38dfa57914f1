// Raw bytes as what a WebSocket peer sends. The first byte chooses the reader: even reads binary
// messages in a loop as the multiplexer does (pings answered, lengths checked before any payload
// is taken); odd reads an upgrade answer as the dialling client does. Whatever arrives, a returned
// message fits the maximum, the read counter is the sum of the messages, and every pong written is
// a whole unmasked frame.
#include <memory>

#include "fuzz.h"
#include "net/conn.h"
#include "relay/ws.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto in = fuzz::Input(data, size);
  auto conn = std::make_shared<net::BufferConn>(in.subspan(1));
  if (data[0] % 2 == 0) {
    relay::WSConn ws(conn, {}, false);
    constexpr size_t kMax = 2048;
    uint64_t total = 0;
    for (;;) {
      auto msg = ws.ReadBinary(kMax);
      if (!msg) break;
      FUZZ_CHECK(msg->size() <= kMax);
      total += msg->size();
    }
    FUZZ_CHECK(ws.BytesRead() == total);
    const Bytes& w = conn->Written();
    // Pongs only, each FIN + opcode 10 with no mask.
    for (size_t i = 0; i < w.size();) {
      FUZZ_CHECK(w[i] == 0x8a);
      FUZZ_CHECK(i + 2 <= w.size());
      size_t len = w[i + 1] & 0x7f, hn = 2;
      FUZZ_CHECK((w[i + 1] & 0x80) == 0);
      if (len == 126) {
        FUZZ_CHECK(i + 4 <= w.size());
        len = size_t(w[i + 2]) << 8 | w[i + 3];
        hn = 4;
      } else {
        FUZZ_CHECK(len < 126);
      }
      FUZZ_CHECK(len <= kMax);
      i += hn + len;
      FUZZ_CHECK(i <= w.size());
    }
  } else {
    relay::WSConn ws(conn, {}, true);
    auto st = relay::clientHandshake(ws, "gateway.test", "/relay");
    // The key is fresh each time, so no input can carry its accept value.
    FUZZ_CHECK(!st);
  }
  return 0;
}

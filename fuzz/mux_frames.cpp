// A sequence of mux messages fed to a server Session's read loop as binary WebSocket frames (the
// input is cut into messages by a 2-byte little-endian length before each), then every stream the
// session offered is read to its end and closed. Whatever arrives, the session keeps its bounds:
// at most 64 streams wait unaccepted, and no stream yields more than its buffer may hold.
#include <memory>

#include "fuzz.h"
#include "net/conn.h"
#include "relay/mux.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Input(data, size);
  Bytes frames;
  size_t pos = 0;
  while (pos + 2 <= in.size()) {
    size_t n = size_t(in[pos]) | size_t(in[pos + 1]) << 8;
    pos += 2;
    if (n > in.size() - pos) n = in.size() - pos;
    frames.push_back(0x82);
    if (n <= 125) {
      frames.push_back(uint8_t(n));
    } else {
      frames.push_back(126);
      frames.push_back(uint8_t(n >> 8));
      frames.push_back(uint8_t(n));
    }
    frames.insert(frames.end(), in.begin() + std::ptrdiff_t(pos), in.begin() + std::ptrdiff_t(pos + n));
    pos += n;
  }
  auto conn = std::make_shared<net::BufferConn>(frames);
  auto ws = std::make_unique<relay::WSConn>(conn, Bytes{}, false);
  auto session = relay::Session::NewSession(std::move(ws), false);
  session->WaitDone();
  FUZZ_CHECK(session->StreamCount() <= relay::kMaxWaitingStreams);
  for (;;) {
    auto st = session->Accept();
    if (!st) break;
    size_t total = 0;
    uint8_t buf[1024];
    for (;;) {
      auto n = (*st)->Read(buf);
      if (!n) break;
      total += *n;
    }
    FUZZ_CHECK(total <= relay::kMaxUnacceptedBuffer);
    (*st)->Close();
  }
  return 0;
}

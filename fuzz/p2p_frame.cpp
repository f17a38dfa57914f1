// Frames as a peer sends them: the input is the byte stream of one connection, read frame after frame
// with the node's caps until the stream ends or a frame is refused.
#include "fuzz.h"
#include "net/conn.h"
#include "p2p/frame.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::BufferConn in(fuzz::Input(data, size));
  const p2p::CapFunc caps = p2p::CapsFor(nullptr);
  constexpr uint32_t kNodeMax = 16'000'000;
  for (;;) {
    size_t before = in.Unread();
    auto f = p2p::ReadFrameCapped(in, kNodeMax, caps);
    if (!f) {
      const Error& e = f.error();
      if (e.Is(p2p::ErrPayloadTooLarge)) {
        // Refused on the header alone: not one payload byte was taken.
        FUZZ_CHECK(before - in.Unread() == p2p::kFrameHeaderLen);
      } else {
        FUZZ_CHECK(e.Is(p2p::ErrChecksumMismatch) || e.id() == &net::ErrEOF || e.id() == &net::ErrUnexpectedEOF);
      }
      return 0;
    }
    size_t used = before - in.Unread();
    FUZZ_CHECK(used == p2p::kFrameHeaderLen + f->Payload.size());
    uint32_t cap = caps(p2p::CommandName(f->Cmd));
    FUZZ_CHECK(f->Payload.size() <= (cap ? cap : kNodeMax));

    // Writing the frame again gives back exactly the bytes it was read from.
    net::BufferConn out(Bytes{});
    std::string_view name = p2p::CommandName(f->Cmd);
    FUZZ_CHECK(p2p::WriteFrame(out, f->Magic, name, f->Payload));
    FUZZ_CHECK(fuzz::SameBytes(out.Written(), ByteSpan(data + (size - before), used)));
  }
}

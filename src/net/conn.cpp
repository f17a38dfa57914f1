#include "net/conn.h"

#include <algorithm>
#include <cstring>

namespace kwo::net {

Status ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      if (n.error().id() == &ErrEOF) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

Result<size_t> BufferConn::Read(std::span<uint8_t> buf) {
  if (closed_) return Fail(Wrap("read " + remote_, ErrClosed));
  if (pos_ == in_.size()) return Fail(ErrEOF);
  size_t n = std::min(buf.size(), in_.size() - pos_);
  std::memcpy(buf.data(), in_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status BufferConn::Write(ByteSpan b) {
  if (closed_) return Fail(Wrap("write " + remote_, ErrClosed));
  Append(out_, b);
  return Ok();
}

}  // namespace kwo::net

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

Status Conn::WriteGather(std::span<const ByteSpan> pieces) {
  // Pieces up to this size in all are copied into one write; larger ones go one by one, where the
  // copy would cost more than the extra write.
  constexpr size_t kJoinUpTo = size_t{64} << 10;
  size_t total = 0;
  for (const ByteSpan& p : pieces) total += p.size();
  if (pieces.size() > 1 && total <= kJoinUpTo) {
    Bytes joined;
    joined.reserve(total);
    for (const ByteSpan& p : pieces) Append(joined, p);
    return Write(joined);
  }
  for (const ByteSpan& p : pieces) {
    if (p.empty()) continue;
    KWO_TRY(Write(p));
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

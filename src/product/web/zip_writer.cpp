/*
 * Builds the archive by appending to one string. Each Add writes a local header, streams the
 * reader's data through zlib into the same string, then goes back to fill in the header and
 * records an entry. Finish turns those entries into the central directory, so it comes after the
 * last Add. It moves the string out, and both calls are refused from then on.
 */
#include "product/web/zip_writer.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "base/gofmt.h"

namespace kwo::product::web {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;              // deflate
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;   // Unix host
constexpr uint16_t kDeflate = 8;
// The Unix mode sits in the high 16 bits of the external attributes, which matches the Unix host
// in kVersionMadeBy.
constexpr uint32_t kRegular0644 = 0100644u << 16;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Low byte first, as ZIP stores its numbers: kLocalSig, 0x04034b50, comes out through put32 as 50
// 4b 03 04.
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v & 0xffff));
  put16(s, uint16_t(v >> 16));
}
void set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}

}  // namespace

Status ZipWriter::Add(std::string_view name, const Reader& read) {
  if (finished_) return Fail(ErrZipFinished);
  if (name.size() > 0xffff) return Fail(Error("zip member name too long"));
  // The offset is taken before anything is appended, so it points at the local header's signature,
  // as the central directory needs.
  Entry e{std::string(name), 0, 0, 0, out_.size()};
  if (e.offset > kMax32) return Fail(ErrZipTooLarge);
  // The local header goes first with zero CRC and sizes, which are patched in once the member is
  // written: readers then find them where they look, without a data descriptor.
  put32(out_, kLocalSig);
  put16(out_, kVersionNeeded);
  put16(out_, 0);  // flags
  put16(out_, kDeflate);
  put16(out_, 0);  // time
  put16(out_, 0);  // date
  const size_t fixAt = out_.size();
  put32(out_, 0);
  put32(out_, 0);
  put32(out_, 0);
  put16(out_, uint16_t(name.size()));
  put16(out_, 0);  // extra
  out_.append(name);
  const size_t dataAt = out_.size();

  z_stream z{};
  // Negative window bits give raw deflate without the zlib header and trailer, the form ZIP
  // members hold.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error("deflate init failed"));
  // Declared only after a successful init, so every later return, early or not, releases the zlib
  // state.
  struct Ender {
    z_stream* z;
    ~Ender() { deflateEnd(z); }
  } ender{&z};
  std::vector<uint8_t> in(size_t{256} << 10);
  uint8_t outBuf[64 << 10];
  uLong crc = crc32(0, nullptr, 0);
  bool eof = false;
  while (!eof) {
    auto n = read(std::span<uint8_t>(in.data(), in.size()));
    if (!n) return Fail(n.error());
    eof = *n == 0;
    crc = crc32(crc, in.data(), uInt(*n));
    e.size += *n;
    z.next_in = in.data();
    z.avail_in = uInt(*n);
    const int flush = eof ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = outBuf;
      z.avail_out = sizeof outBuf;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fail(Error("deflate failed"));
      out_.append(reinterpret_cast<const char*>(outBuf), sizeof outBuf - z.avail_out);
    } while (z.avail_out == 0 || (eof && rc != Z_STREAM_END));
    // Checked after each piece, so a huge member stops early and the 32-bit casts below lose
    // nothing.
    if (e.size > kMax32 || out_.size() > kMax32) return Fail(ErrZipTooLarge);
  }
  e.crc = uint32_t(crc);
  e.compressed = out_.size() - dataAt;
  set32(out_, fixAt, e.crc);
  set32(out_, fixAt + 4, uint32_t(e.compressed));
  set32(out_, fixAt + 8, uint32_t(e.size));
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::Add(std::string_view name, std::string_view bytes) {
  size_t at = 0;
  // The captured position advances with each call: 600 KiB arrives as 262144, 262144 and 90112
  // bytes, then 0 ends the member.
  return Add(name, [&](std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min(out.size(), bytes.size() - at);
    std::memcpy(out.data(), bytes.data() + at, n);
    at += n;
    return n;
  });
}

Result<std::string> ZipWriter::Finish() {
  if (finished_) return Fail(ErrZipFinished);
  // The end record holds the member count in 16 bits, so 65535 is the most it can state.
  if (entries_.size() > 0xffff) return Fail(Error("zip archive has too many members"));
  const uint64_t dirAt = out_.size();
  for (const Entry& e : entries_) {
    put32(out_, kCentralSig);
    put16(out_, kVersionMadeBy);
    put16(out_, kVersionNeeded);
    put16(out_, 0);  // flags
    put16(out_, kDeflate);
    put16(out_, 0);  // time
    put16(out_, 0);  // date
    put32(out_, e.crc);
    put32(out_, uint32_t(e.compressed));
    put32(out_, uint32_t(e.size));
    put16(out_, uint16_t(e.name.size()));
    put16(out_, 0);  // extra
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, kRegular0644);
    put32(out_, uint32_t(e.offset));
    out_.append(e.name);
  }
  const uint64_t dirSize = out_.size() - dirAt;
  if (out_.size() > kMax32) return Fail(ErrZipTooLarge);
  put32(out_, kEndSig);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, uint16_t(entries_.size()));
  put16(out_, uint16_t(entries_.size()));
  put32(out_, uint32_t(dirSize));
  put32(out_, uint32_t(dirAt));
  put16(out_, 0);  // comment
  finished_ = true;
  return std::move(out_);
}

}  // namespace kwo::product::web

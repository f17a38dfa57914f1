/*
 * Carries results across the C interface: replies are encoded as protobuf messages and copied into
 * malloc buffers that ReleaseBuffer wipes and frees. It also turns exceptions into return codes
 * and draws random bytes from the kernel.
 */
#include "internal/support.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wire/proto/proto.h"

namespace kwo::lattice {

// Overwrites out without freeing it, so a buffer still in use must be released first. Empty input
// succeeds with a null pointer.
bool FillBuffer(XolunByteBuffer* out, ByteSpan b) {
  out->ptr = nullptr;
  out->len = 0;
  if (b.empty()) return true;
  auto* p = static_cast<uint8_t*>(std::malloc(b.size()));
  if (p == nullptr) return false;
  std::memcpy(p, b.data(), b.size());
  out->ptr = p;
  out->len = b.size();
  return true;
}

void ReleaseBuffer(XolunByteBuffer* buf) {
  if (buf->ptr != nullptr) {
    SecureWipe(buf->ptr, size_t(buf->len));
    std::free(buf->ptr);
  }
  buf->ptr = nullptr;
  buf->len = 0;
}

uint32_t Answer(XolunByteBuffer* out, uint32_t rc, std::string_view message) {
  if (out == nullptr) return rc;
  Bytes msg;
  wire::protoAppendVarintField(msg, 1, rc == XOLUN_OK ? XOLUN_STATUS_OK : rc);
  wire::protoAppendBytesField(msg, 2, AsBytes(message));
  // Running out of memory is reported only when there is no earlier error to keep.
  if (!FillBuffer(out, msg)) return rc == XOLUN_OK ? XOLUN_ERR_OUT_OF_MEMORY : rc;
  return rc;
}

uint32_t AnswerStatus(XolunByteBuffer* out, uint32_t status, std::string_view message, ByteSpan artifact) {
  Bytes msg;
  msg.reserve(artifact.size() + message.size() + 16);
  wire::protoAppendVarintField(msg, 1, status);
  wire::protoAppendBytesField(msg, 2, AsBytes(message));
  if (!artifact.empty()) wire::protoAppendBytesField(msg, 10, artifact);
  return FillBuffer(out, msg) ? XOLUN_OK : XOLUN_ERR_OUT_OF_MEMORY;
}

uint32_t CodeOfCurrentException() noexcept {
  try {
    // Rethrows the exception being handled, so call this only inside a catch block; elsewhere it
    // terminates the program.
    throw;
  } catch (const std::bad_alloc&) {
    return XOLUN_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return XOLUN_ERR_INTERNAL;
  }
}

bool OsRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    // May return fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

}  // namespace kwo::lattice

// Shared helpers of the library's C entry points: result buffers, argument checks, the OS
// random source, and protobuf answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "xolun_lattice.h"

namespace kwo::lattice {

// Why a proof call produced no result: rc non-zero for a malformed request or a library that is
// not set up (answered as that code); rc XOLUN_OK for a transfer the library refuses, answered
// with status XOLUN_STATUS_REFUSED and the reason.
struct Refusal {
  uint32_t rc = XOLUN_OK;
  std::string message;
};

// Largest byte input any entry point takes (the cipher interfaces count in int).
inline constexpr uint64_t kMaxInputBytes = uint64_t(1) << 28;

// A byte input given as pointer and length: NULL is allowed only with length 0.
inline bool InputOk(const uint8_t* p, uint64_t len) { return (p != nullptr || len == 0) && len <= kMaxInputBytes; }
inline ByteSpan Input(const uint8_t* p, uint64_t len) { return len == 0 ? ByteSpan() : ByteSpan(p, size_t(len)); }

// Fills out with a malloc'ed copy of b (an empty b leaves {NULL, 0}). False when memory runs out.
bool FillBuffer(XolunByteBuffer* out, ByteSpan b);
// Wipes and releases a buffer this library filled, and zeroes it.
void ReleaseBuffer(XolunByteBuffer* buf);

// The protobuf answer {1: status, 2: message} (status XOLUN_STATUS_OK on success, else the
// return code), written into out when out is given. Returns rc.
uint32_t Answer(XolunByteBuffer* out, uint32_t rc, std::string_view message);

// The answer {1: status, 2: message} followed by {10: artifact} when one is given; returns
// XOLUN_OK (or XOLUN_ERR_OUT_OF_MEMORY).
uint32_t AnswerStatus(XolunByteBuffer* out, uint32_t status, std::string_view message, ByteSpan artifact = {});

// The code for an exception that reached an entry point (no C++ exception crosses the C
// interface): XOLUN_ERR_OUT_OF_MEMORY for allocation failures, else XOLUN_ERR_INTERNAL.
uint32_t CodeOfCurrentException() noexcept;

// getrandom(2), retried on interruption; false when the kernel source fails.
bool OsRandom(uint8_t* p, size_t n);

}  // namespace kwo::lattice

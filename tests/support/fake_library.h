// A swappable library table for the binding tests: starts as a copy of the linked library, lets
// a test replace single functions, and records what the bindings hand back to
// xolun_free_byte_buffer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "crypto/backend/xolunffi/xolunffi.h"

namespace kwo::testing {

namespace ffi = crypto::backend::xolunffi;

// Everything the fakes record; reset by each FakeLibrary.
struct FakeRecord {
  std::vector<const uint8_t*> freed;  // pointers released, in order
  int calls = 0;                      // calls of the replaced functions that count
  const uint8_t* last_ptr = reinterpret_cast<const uint8_t*>(1);
  uint64_t last_len = ~uint64_t(0);
};
inline FakeRecord g_fake;

// A malloc'ed buffer holding b, as the library would fill it.
inline XolunByteBuffer MakeBuffer(ByteSpan b) {
  auto* p = static_cast<uint8_t*>(std::malloc(b.empty() ? 1 : b.size()));
  std::memcpy(p, b.data(), b.size());
  return XolunByteBuffer{p, b.size()};
}

inline void RecordingFree(XolunByteBuffer buf) {
  g_fake.freed.push_back(buf.ptr);
  std::free(buf.ptr);
}

// Installs itself on construction and restores the linked library on destruction.
class FakeLibrary {
 public:
  FakeLibrary() : lib(ffi::LinkedLibrary()) {
    g_fake = FakeRecord{};
    lib.free_byte_buffer = RecordingFree;
    ffi::SetLibraryForTesting(&lib);
  }
  ~FakeLibrary() { ffi::SetLibraryForTesting(nullptr); }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  ffi::Library lib;
};

}  // namespace kwo::testing

// A swappable library table for the verifier tests: a copy of the linked library in which a test
// replaces single functions. Replacement functions are plain function pointers, so what they
// answer and what they saw lives in one global record, reset by each FakeLibrary.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "wire/proto/proto.h"

namespace kwo::testfx {

namespace ffi = crypto::backend::xolunffi;

struct FakeState {
  uint32_t verify_rc = 0;
  Bytes verify_answer;  // bytes the fake verifier puts in its buffer
  Bytes last_request;
  int verify_calls = 0;
  int global_init_calls = 0;
  int init_calls = 0;
  int load_crs_calls = 0;
  int runtime_calls = 0;
  uint32_t global_init_rc = 0;
  uint32_t init_rc = 0;
  uint32_t load_crs_rc = 0;
  uint32_t runtime_rc = 0;
  Bytes last_init;
  Bytes last_crs;
  uint32_t last_mode = 0;
};
inline FakeState g_fake;

inline void FillBuffer(XolunByteBuffer* out, ByteSpan b) {
  *out = {};
  if (b.empty()) return;
  auto* p = static_cast<uint8_t*>(std::malloc(b.size()));  // released by the linked free function
  std::memcpy(p, b.data(), b.size());
  *out = XolunByteBuffer{p, b.size()};
}

inline uint32_t FakeVerify(const uint8_t* req, uint64_t len, XolunByteBuffer* out) {
  ++g_fake.verify_calls;
  g_fake.last_request.assign(req, req + len);
  FillBuffer(out, g_fake.verify_answer);
  return g_fake.verify_rc;
}
inline uint32_t FakeGlobalInit() {
  ++g_fake.global_init_calls;
  return g_fake.global_init_rc;
}
inline uint32_t FakeInit(const uint8_t* cfg, uint64_t len, XolunByteBuffer* out) {
  ++g_fake.init_calls;
  g_fake.last_init.assign(cfg, cfg + len);
  *out = {};
  return g_fake.init_rc;
}
inline uint32_t FakeLoadCRS(const uint8_t* cfg, uint64_t len, XolunByteBuffer* out) {
  ++g_fake.load_crs_calls;
  g_fake.last_crs.assign(cfg, cfg + len);
  *out = {};
  return g_fake.load_crs_rc;
}
inline uint32_t FakeSetRuntimeMode(uint32_t mode) {
  ++g_fake.runtime_calls;
  g_fake.last_mode = mode;
  return g_fake.runtime_rc;
}

// A verify response {1: status, 2: message, 3: valid}.
inline Bytes VerifyAnswer(uint32_t status, bool valid, std::string_view message) {
  Bytes out;
  wire::protoAppendVarintField(out, 1, status);
  if (!message.empty()) wire::protoAppendBytesField(out, 2, AsBytes(message));
  if (valid) wire::protoAppendVarintField(out, 3, 1);
  return out;
}

// Installs itself on construction (verification answered by the fake, set-up by the linked
// library unless fakeSetup) and restores the linked library on destruction.
class FakeLibrary {
 public:
  explicit FakeLibrary(bool fakeSetup = false) : lib(ffi::LinkedLibrary()) {
    g_fake = FakeState{};
    lib.verify_transfer_tx = FakeVerify;
    if (fakeSetup) {
      lib.global_init = FakeGlobalInit;
      lib.init = FakeInit;
      lib.load_crs = FakeLoadCRS;
      lib.set_runtime_mode = FakeSetRuntimeMode;
    }
    ffi::SetLibraryForTesting(&lib);
  }
  ~FakeLibrary() { ffi::SetLibraryForTesting(nullptr); }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  ffi::Library lib;
};

}  // namespace kwo::testfx

// The dashboard's transaction submission reads a body anyone who reaches the dashboard can send:
// any bytes must become one transaction or one of the three refusals, and an accepted transaction
// written back as plain hex must decode to the same transaction.
#include "base/hex.h"
#include "cmd/kwo/dashboard.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tx = cmd::decodeSubmitBody(fuzz::Text(data, size));
  if (!tx) {
    const std::string& m = tx.error().message();
    FUZZ_CHECK(m == "empty body" || m == "bad hex" || m == "bad tx");
    return 0;
  }
  const std::string hex = HexEncode(tx->Serialize(true));
  auto again = cmd::decodeSubmitBody(hex);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *tx);
  auto wrapped = cmd::decodeSubmitBody("{\"raw_tx_hex\": \"0x" + hex + "\"}");
  FUZZ_CHECK(wrapped.has_value() && *wrapped == *tx);
  return 0;
}

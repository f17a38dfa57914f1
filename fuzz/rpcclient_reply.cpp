// Reply bodies from a node through the client's envelope and every typed record's decoding: no
// input may crash the decoder, and a decoded output record always holds 32-byte keys of its hex.
#include <string>

#include "base/hex.h"
#include "fuzz.h"
#include "rpcclient/client.h"

using namespace kwo;
using namespace kwo::rpcclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  nlohmann::json raw;
  auto st = DecodeReply(body, &raw);
  if (!st) {
    FUZZ_CHECK(Is(st.error(), ErrDecode) || Is(st.error(), ErrRPC));
    if (Is(st.error(), ErrRPC)) FUZZ_CHECK(FindRPCError(st.error()).has_value());
    return 0;
  }
  {
    TxStatus v;
    (void)DecodeResult(raw, v);
  }
  {
    SendRawResult v;
    (void)DecodeResult(raw, v);
  }
  {
    SyncHint v;
    (void)DecodeResult(raw, v);
  }
  {
    EstimateFeeResult v;
    (void)DecodeResult(raw, v);
  }
  {
    OutputRecord v;
    if (DecodeResult(raw, v) && decodeOutputRecord(v)) {
      FUZZ_CHECK(HexEncode(v.Output.OneTimePub).size() == 64);
    }
  }
  {
    OutputsRangeResult v;
    if (DecodeResult(raw, v)) {
      for (auto& rec : v.Outputs) {
        if (!decodeOutputRecord(rec)) break;
      }
    }
  }
  if (!raw.is_discarded()) {
    try {
      (void)DecodeDecoys(raw);
    } catch (...) {
      FUZZ_CHECK(false);
    }
  }
  return 0;
}

// Whole transparent blocks as a peer sends them.
#include "fuzz.h"
#include "wire/tx.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto blk = wire::ParseBlockV1(in);
  if (!blk) return 0;
  Bytes again = blk->Serialize();
  auto back = wire::ParseBlockV1(again);
  bool anyEmpty = false;
  for (const auto& tx : blk->Txns) anyEmpty = anyEmpty || tx.TxIn.empty();
  // One transaction without inputs exempts the whole block from the round-trip checks; a block
  // with no transactions still gets them.
  if (!anyEmpty) {
    FUZZ_CHECK(back && *back == *blk);
    FUZZ_CHECK(back->Serialize() == again);
  }
  // Holds for exempt blocks too, comparing against a header read straight from the input's leading
  // bytes.
  FUZZ_CHECK(blk->Header.HashLE() == pow::HeaderV1::Deserialize(in.first<pow::kHeaderSize>()).HashLE());
  (void)blk->Weight();
  return 0;
}

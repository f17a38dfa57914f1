// Raw block hex as the node hands it to the public chain view: any text decodes or is refused, and
// a decoded row describes exactly the block the bytes hold.
#include "base/hex.h"
#include "base/strings.h"
#include "fuzz.h"
#include "product/web/gyl_chain.h"
#include "wire/tx.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto row = product::web::parseGylBlockRaw(text);
  if (!row) return 0;
  auto raw = HexDecode(TrimSpace(text));
  FUZZ_CHECK(raw.has_value());
  auto blk = wire::ParseBlockV1(*raw);
  FUZZ_CHECK(blk.has_value());
  FUZZ_CHECK(row->txCount == int64_t(blk->Txns.size()));
  FUZZ_CHECK(row->transactions.size() == blk->Txns.size());
  FUZZ_CHECK(row->approxSize == int64_t(raw->size()));
  FUZZ_CHECK(row->weight == blk->Weight());
  FUZZ_CHECK(row->busyScore >= 0.5 && row->busyScore <= 99);
  size_t rewards = 0;
  for (size_t i = 0; i < blk->Txns.size(); ++i) {
    const auto& t = row->transactions[i];
    FUZZ_CHECK(t.inputs == int64_t(blk->Txns[i].TxIn.size()));
    FUZZ_CHECK(t.outputs == int64_t(blk->Txns[i].TxOut.size()));
    FUZZ_CHECK(t.coinbase == (t.kind == "reward"));
    FUZZ_CHECK(!t.memoHint || t.witness);
    rewards += t.coinbase ? 1 : 0;
  }
  FUZZ_CHECK(row->coinbaseTxid.empty() == (rewards == 0));
  (void)product::web::ToJSON(*row).dump();
  return 0;
}

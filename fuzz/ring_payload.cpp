// Ring block payloads as a peer sends them beside a block, and the payload commitment read from a
// coinbase script (the input doubles as that script).
#include <cctype>

#include "chain/payload.h"
#include "fuzz.h"
#include "wire/xolun/native_tx.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);

  wire::BlockV1 blk;
  blk.Txns.resize(1);
  blk.Txns[0].TxIn.resize(1);
  blk.Txns[0].TxIn[0].ScriptSig.assign(in.begin(), in.end());
  if (auto c = chain::ExtractRingPayloadCommitmentHexFromBlock(blk)) {
    FUZZ_CHECK(c->size() == chain::kRingPayloadCommitmentHexLen);
    for (char ch : *c) FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f'));
    FUZZ_CHECK(fuzz::Text(data, size).find(chain::kRingPayloadMarker) != std::string_view::npos);
  }

  auto txs = chain::DecodeRingBlockPayload(in);
  if (!txs) return 0;
  FUZZ_CHECK(txs->size() <= chain::kMaxRingPayloadTxs);
  Bytes enc = chain::EncodeRingBlockPayload(*txs);
  bool oneForm = true;
  for (const auto& tx : *txs) oneForm = oneForm && wire::IsXolunV3Version(tx.Version);
  if (oneForm) {
    // Every current transaction has one encoding, so the commitment over the stored bytes and over
    // the decoded list agree.
    FUZZ_CHECK(fuzz::SameBytes(enc, in));
    FUZZ_CHECK(chain::RingPayloadCommitmentHexFromRaw(in) == chain::ringPayloadCommitmentHex(*txs));
  }
  auto again = chain::DecodeRingBlockPayload(enc);
  FUZZ_CHECK(again && *again == *txs);
  FUZZ_CHECK(chain::EncodeRingBlockPayload(*again) == enc);
  (void)chain::RingPayloadFeeRate(*txs);
  return 0;
}

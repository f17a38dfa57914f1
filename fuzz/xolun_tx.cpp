// Privacy transactions of every version as a peer or an RPC client sends them: 3 (transfer or mint with
// its whole artifact), 20 (compact reference) and the archived generic form.
#include "fuzz.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto d = wire::ParseXolunNativeTxV1(in);
  if (!d) return 0;
  const wire::XolunNativeTxV1& tx = d->Tx;
  FUZZ_CHECK(d->Consumed <= in.size());
  ByteSpan used = in.first(d->Consumed);
  Bytes full = tx.SerializeFull();
  Bytes base = tx.SerializeBase();

  if (wire::IsXolunV3Version(tx.Version)) {
    // The v3 family has one form: the bytes received are the bytes that the ids commit to.
    FUZZ_CHECK(fuzz::SameBytes(full, used));
    FUZZ_CHECK(full == base);
    auto summary = tx.XolunSummary();
    FUZZ_CHECK(summary);
    FUZZ_CHECK(tx.Vin.size() == summary->LinkingTagHashes.size());
    FUZZ_CHECK(tx.Vout.size() == summary->Outputs.size());
    FUZZ_CHECK(tx.Fee == summary->Fee);
    if (tx.Version == wire::kXolunTxVersionCompactRef) {
      FUZZ_CHECK(tx.CompactRef && tx.CompactRef->RingGidxRefs.size() == tx.Vin.size());
      FUZZ_CHECK(tx.CompactRef->RingCommitmentHashes.size() == tx.Vin.size());
    }
  } else {
    // The generic reader takes the base form, the base form with proofs, or that with the signature
    // flag; each is a prefix of the full form.
    FUZZ_CHECK(fuzz::StartsWith(full, used));
    FUZZ_CHECK(used.size() >= base.size() && fuzz::StartsWith(used, base));
  }
  auto again = wire::ParseXolunNativeTxV1(full);
  FUZZ_CHECK(again && again->Consumed == full.size() && again->Tx == tx);
  FUZZ_CHECK(again->Tx.TxID() == tx.TxID() && again->Tx.WTxID() == tx.WTxID());
  (void)tx.XolunNativeHash();
  (void)tx.Weight();
  return 0;
}

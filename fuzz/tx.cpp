// Transparent transactions as a peer or an RPC client sends them.
#include "fuzz.h"
#include "wire/tx.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto d = wire::ParseTxV1(in);
  if (!d) return 0;
  const wire::TxV1& tx = d->value;
  FUZZ_CHECK(d->used >= 10 && d->used <= in.size());
  ByteSpan used = in.first(d->used);

  // Re-encoding gives the same transaction back, whichever form is written.
  Bytes full = tx.Serialize(true);
  Bytes base = tx.Serialize(false);
  FUZZ_CHECK(full.size() == tx.SerializeSize(true) && base.size() == tx.SerializeSize(false));
  FUZZ_CHECK(tx.HasWitness() == (full != base));
  // With no inputs the witness marker 00 01 reads as an empty input list and one output, the old
  // ambiguity of this format; such a transaction is invalid anywhere, so only the others must round trip.
  if (!tx.TxIn.empty()) {
    auto again = wire::ParseTxV1(full);
    FUZZ_CHECK(again && again->used == full.size() && again->value == tx);
    auto againBase = wire::ParseTxV1(base);
    FUZZ_CHECK(againBase && againBase->used == base.size());
    FUZZ_CHECK(againBase->value.TxID() == tx.TxID());
  }
  // Bytes in the written form come back unchanged: the txid commits to exactly what was received. The
  // one accepted variant is the witness marker over inputs whose witness data are all empty.
  bool markedWitness = in[4] == 0x00 && in[5] == 0x01;
  if (tx.HasWitness() || !markedWitness) FUZZ_CHECK(fuzz::SameBytes(full, used));
  (void)tx.Weight();
  (void)tx.IsCoinbase();
  return 0;
}

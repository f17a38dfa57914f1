// Records the node reads back from its database, as a damaged or hostile disk could hold them:
// unspent-output entries and undo logs, privacy undo records, privacy outputs and their metadata,
// block index records and 80-byte headers. Whatever decodes must encode to a record that decodes to
// the same value.
#include "chain/block_index.h"
#include "chain/chain.h"
#include "chainstate/outset.h"
#include "chainstate/undo.h"
#include "fuzz.h"
#include "utxo/utxo.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);

  if (auto e = utxo::DecodeEntry(in)) {
    Bytes enc = utxo::EncodeEntry(*e);
    FUZZ_CHECK(enc.size() <= in.size());
    auto back = utxo::DecodeEntry(enc);
    FUZZ_CHECK(back && *back == *e);
  }
  if (auto u = utxo::DecodeUndo(in)) {
    FUZZ_CHECK(u->Items.size() <= in.size() / 36);
    auto back = utxo::DecodeUndo(utxo::EncodeUndo(*u));
    FUZZ_CHECK(back && *back == *u);
  }
  if (auto u = chainstate::DecodeUndoV21(in)) {
    Bytes enc = chainstate::EncodeUndoV21(*u);
    FUZZ_CHECK(enc.size() == in.size());
    auto back = chainstate::DecodeUndoV21(enc);
    FUZZ_CHECK(back && *back == *u);
  }
  if (auto o = chainstate::decodeOutput(in)) FUZZ_CHECK(fuzz::SameBytes(chainstate::encodeOutput(*o), in));
  if (auto m = chainstate::decodeOutMeta(in)) {
    auto back = chainstate::decodeOutMeta(chainstate::encodeOutMeta(*m));
    FUZZ_CHECK(back && *back == *m);
  }
  Hash32 key{};
  key[0] = 0x5a;
  if (auto bi = chain::DecodeBI(key, in)) {
    FUZZ_CHECK(bi->Hash == key && fuzz::SameBytes(chain::EncodeBI(*bi), in));
    FUZZ_CHECK(chain::WorkToBytes(bi->Work()) == bi->CumWork);
  }
  if (auto h = chain::ParseHeader80(in)) {
    const auto enc = h->Serialize();
    FUZZ_CHECK(fuzz::SameBytes(enc, in));
  }
  return 0;
}

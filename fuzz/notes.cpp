// Wallet-side note formats read from the chain or from a decrypted payload: the encrypted output note of
// an output's ECDHInfo, the note plaintext, the witness envelope inside its binding, and the wallet's own
// protobuf reader they are read with.
#include "fuzz.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/witness.h"

using namespace kwo;
namespace tb = kwo::wallet::txbuilder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);

  // The reader: a minimal re-encoding of the fields reads back as the same fields.
  if (auto fields = tb::parseProtoFields(in)) {
    Bytes enc;
    for (const auto& f : *fields) {
      if (f.wire == wire::kProtoVarint) {
        tb::protoAppendVarintField(enc, f.num, f.u);
      } else {
        tb::protoAppendBytesField(enc, f.num, f.bytes);
      }
    }
    auto back = tb::parseProtoFields(enc);
    FUZZ_CHECK(back && back->size() == fields->size());
    for (size_t i = 0; i < fields->size(); ++i) {
      const auto& a = (*fields)[i];
      const auto& b = (*back)[i];
      FUZZ_CHECK(a.num == b.num && a.wire == b.wire && a.u == b.u && a.bytes == b.bytes);
    }
  }
  if (auto v = tb::readProtoVarint(in)) {
    Bytes enc;
    tb::appendProtoVarint(enc, v->value);
    auto back = tb::readProtoVarint(enc);
    FUZZ_CHECK(back && back->value == v->value && back->len == enc.size() && enc.size() <= v->len);
  }

  // The encrypted output note: its fields written again read back the same.
  tb::XolunEncryptedOutputNote note;
  if (tb::ParseXolunEncryptedOutputNoteInto(in, note)) {
    Bytes enc = tb::buildEncryptedOutputNoteMLKEM(note.AssetID, note.RawCommitment, note.MLKEMCiphertext,
                                                  note.CiphertextPayload, note.Context);
    auto back = tb::ParseXolunEncryptedOutputNote(enc);
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->AssetID == note.AssetID && back->RawCommitment == note.RawCommitment);
    FUZZ_CHECK(back->MLKEMCiphertext == note.MLKEMCiphertext && back->CiphertextPayload == note.CiphertextPayload);
    FUZZ_CHECK(back->Context == note.Context && back->EncryptionScheme == note.EncryptionScheme);
  }
  FUZZ_CHECK(fuzz::SameBytes(note.Raw, in));

  // The note plaintext: the canonical writer reproduces every byte the reader used.
  if (auto n = tb::DecodeXolunNotePayload(in)) {
    Bytes enc = tb::buildCanonicalNotePayload(n->AssetID, n->Amount, n->RawCommitment, n->Binding);
    FUZZ_CHECK(fuzz::StartsWith(in, enc));
    auto back = tb::DecodeXolunNotePayload(enc);
    FUZZ_CHECK(back && back->Witness == n->Witness && back->Amount == n->Amount);
  }

  // The witness envelope wherever it sits: written again, it reads back the same witness.
  auto env = tb::DecodeXolunV3WitnessEnvelope(in);
  if (env && env->found) {
    Bytes enc = tb::EncodeXolunV3WitnessEnvelope(env->witness);
    auto back = tb::DecodeXolunV3WitnessEnvelope(enc);
    FUZZ_CHECK(back && back->found && back->witness == env->witness);
    FUZZ_CHECK(enc.size() == tb::kXolunWitnessEnvelopeOverhead + env->witness.SpendSecret.size());
  }
  if (auto f = tb::parseFixed32Value(in); f && f->present) {
    auto back = tb::parseFixed32Value(tb::protoBytesValue(f->value));
    FUZZ_CHECK(back && back->present && back->value == f->value);
  }
  return 0;
}

#include "wallet/scan/scan.h"

#include <algorithm>

#include "base/gofmt.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "log/log.h"
#include "wallet/txbuilder/notes.h"

namespace kwo::wallet::scan {

namespace ffi = crypto::backend::xolunffi;
namespace tb = txbuilder;

bool Scanner::opensOwnCommitment(const TxOutXolunNative& out, ByteSpan noteRawCommitment,
                                 const tb::XolunDecodedNote& decoded) {
  // The chain binds only the output's Commitment (the hash of its raw commitment) to the proven
  // transfer; the note and its field 2 are the sender's word.
  if (wire::HashXolunCommitment(noteRawCommitment) != out.Commitment) return false;
  const tb::XolunV3Witness& w = decoded.Witness;
  return ffi::CheckMembershipOpeningV19(noteRawCommitment, w.SameWitnessSeed, w.SpendSecret, w.MaskingSeed,
                                        decoded.AssetID, decoded.Amount)
      .has_value();
}

std::optional<OwnedOutput> Scanner::scanXolunV3Output(const TxOutXolunNative& out, const Hash32& txid, uint64_t gidx,
                                                      uint32_t vout, bool locallySent) const {
  if (MLKEMPriv.empty()) return std::nullopt;
  auto note = tb::ParseXolunEncryptedOutputNote(out.ECDHInfo);
  if (!note) return std::nullopt;
  ffi::Output plain = ffi::DecryptNoteMLKEM768AEADV1(MLKEMPriv, note->MLKEMCiphertext, note->CiphertextPayload,
                                                     note->Context);
  if (!plain.status) return std::nullopt;
  auto decoded = tb::DecodeXolunNotePayload(plain.bytes);
  SecureWipe(plain.bytes);
  if (!decoded) return std::nullopt;
  if (!opensOwnCommitment(out, note->RawCommitment, *decoded)) {
    SecureWipe(decoded->Witness.SpendSecret);
    SecureWipe(decoded->Witness.SameWitnessSeed.data(), decoded->Witness.SameWitnessSeed.size());
    SecureWipe(decoded->Witness.MaskingSeed.data(), decoded->Witness.MaskingSeed.size());
    SecureWipe(decoded->Binding);
    log::Printf("Scan: output %d (tx %x vout %d) carries a note to this wallet that does not open the output's "
                "commitment; not counted",
                gidx, txid, vout);
    return std::nullopt;
  }

  OwnedOutput o;
  o.GIDX = gidx;
  o.TxID = txid;
  o.Vout = vout;
  o.Amount = decoded->Amount;
  o.Commitment = out.Commitment;
  o.TxPubKey.assign(32, 0);
  o.OneTimePubKey.assign(out.OneTimePub.begin(), out.OneTimePub.end());
  o.IsChange = locallySent;
  o.XolunV3 = true;
  o.XolunAssetID = decoded->AssetID;
  // The note's own field 2 is what the chain commits to; the payload's copy is not trusted over it.
  o.XolunRawCommitment = std::move(note->RawCommitment);
  o.XolunSpendSecret = std::move(decoded->Witness.SpendSecret);
  o.XolunSameWitnessSeed.assign(decoded->Witness.SameWitnessSeed.begin(), decoded->Witness.SameWitnessSeed.end());
  o.XolunMaskingSeed.assign(decoded->Witness.MaskingSeed.begin(), decoded->Witness.MaskingSeed.end());
  o.XolunEncryptedNote = out.ECDHInfo;
  return o;
}

Result<std::vector<OwnedOutput>> Scanner::ScanXolunNativeOutputWithContext(
    const TxOutXolunNative& out, const Hash32& txid, uint64_t gidx, uint32_t vout,
    std::span<const uint32_t> /*extraIndexes*/, std::span<const TxOutXolunNative* const> /*siblings*/) const {
  std::vector<OwnedOutput> found;
  // Whether the wallet sent the transaction only matters for an output it owns, so the store is
  // asked after the attempt rather than once for every output synced.
  if (auto owned = scanXolunV3Output(out, txid, gidx, vout, false)) {
    owned->IsChange = SentTxs != nullptr && SentTxs->IsKnownSentTx(txid);
    found.push_back(std::move(*owned));
    return found;
  }
  // Classic-envelope fallback. It would repeat the attempt for every candidate output index
  // (own, extra indexes, 0..7) and every classic transaction key found on this output or its
  // siblings. An attempt takes no transaction key, and the index only becomes the recorded Vout,
  // so every repetition of an attempt that has failed fails too: none is run, and an output
  // costs exactly one decapsulation however its siblings look.
  return found;
}

Result<Hash32> ExtractTxPubKeyFromOutput(const TxOutXolunNative* out) {
  if (out == nullptr) return Fail(Error("nil output"));
  const Bytes& e = out->ECDHInfo;
  if (e.size() <= 32) return Fail(ErrMissingTxPubKey);
  if (e[0] != kClassicEnvelopeTag) {
    return Fail(Errorf("%w: expected tag 0x%02x got 0x%02x", Error(ErrMalformedECDHInfo), kClassicEnvelopeTag, e[0]));
  }
  Hash32 k;
  std::copy_n(e.begin() + 1, 32, k.begin());
  return k;
}

Status ScanSpent(const XolunNativeTxV1* tx, uint64_t height, SpendMarker* marker) {
  if (tx == nullptr || marker == nullptr) return Ok();
  const Hash32 spendingID = tx->TxID();
  for (const Bytes& blob : tx->XolunMembershipProofs) {
    if (blob.size() < kMembershipBlobMinBytes) continue;  // errMalformedXolunMembershipProofBlob
    const ByteSpan keyImage = ByteSpan(blob).subspan(kMembershipBlobKeyImageOffset, 32);
    auto rows = marker->MarkKeyImageSpent(keyImage, spendingID, height);
    if (rows && *rows > 0) log::Printf("Detected spent: key image %x spent in tx %x", keyImage, spendingID);
  }
  return Ok();
}

}  // namespace kwo::wallet::scan

// Output scanning: which privacy outputs belong to a wallet (their encrypted note opens with the
// wallet's ML-KEM-768 secret key) and which of the wallet's outputs a transaction spends (the key
// images its membership-proof blobs carry). A note that does not parse, open or decode belongs to
// somebody else; scanning itself never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/store/store.h"
#include "wallet/txbuilder/notes.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::wallet::scan {

using store::OwnedOutput;
using wire::TxOutXolunNative;
using wire::XolunNativeTxV1;

inline const ErrorId ErrMissingTxPubKey{"missing tx pubkey in current XolunNativeTxV1 envelope"};
inline const ErrorId ErrMalformedECDHInfo{"malformed ECDHInfo envelope"};
// Why a membership-proof blob is skipped; never returned.
inline const ErrorId errMalformedXolunMembershipProofBlob{"malformed XolunMembershipProof blob"};

// A classic envelope: tag 01, then the 32-byte transaction public key.
inline constexpr uint8_t kClassicEnvelopeTag = 0x01;
// A membership-proof blob carries its key image in bytes 8 to 39.
inline constexpr size_t kMembershipBlobKeyImageOffset = 8;
inline constexpr size_t kMembershipBlobMinBytes = 40;

// Implemented by the wallet store: whether the wallet sent the transaction with this id.
class SentTxLookup {
 public:
  virtual ~SentTxLookup() = default;
  virtual bool IsKnownSentTx(const Hash32& txid) = 0;
};

// Implemented by the wallet store: marks every output recorded with the key image as spent at
// height by txid and returns how many rows it changed.
class SpendMarker {
 public:
  virtual ~SpendMarker() = default;
  virtual Result<int64_t> MarkKeyImageSpent(ByteSpan keyImage, const Hash32& txid, uint64_t height) = 0;
};

// Filled by its caller and only read. Safe to share between threads as long as SentTxs is.
struct Scanner {
  Hash32 ViewKey{};   // not read by scanning
  Hash32 SpendPub{};  // not read by scanning
  Hash32 SpendKey{};  // not read by scanning
  Bytes MLKEMPriv;    // the wallet's 64-byte ML-KEM-768 secret key; empty owns nothing
  SentTxLookup* SentTxs = nullptr;  // optional, borrowed

  // One record when the output is the wallet's, else none; the error is never set. extraIndexes
  // and siblings (outputs of the same transaction, absent ones as nullptr) serve only the
  // classic-envelope fallback, which cannot change the outcome (see scan.cpp).
  Result<std::vector<OwnedOutput>> ScanXolunNativeOutputWithContext(
      const TxOutXolunNative& out, const Hash32& txid, uint64_t gidx, uint32_t vout,
      std::span<const uint32_t> extraIndexes = {}, std::span<const TxOutXolunNative* const> siblings = {}) const;

  // One attempt: parse the note, open it with MLKEMPriv, decode the plaintext, check that the
  // note's witness and amount open the output's commitment, fill the record. Any failure means
  // the output is not the wallet's; a note that opens but whose witness or amount does not is
  // logged (by position, never with the witness or the key).
  std::optional<OwnedOutput> scanXolunV3Output(const TxOutXolunNative& out, const Hash32& txid, uint64_t gidx,
                                               uint32_t vout, bool locallySent) const;

  // Whether the note's raw commitment is the one the output commits to (its Commitment is that
  // commitment's hash) and the decoded witness and amount open it, by the test the lattice
  // library's verifier applies to a spent ring member: the amount-bound form of transfer outputs
  // binds the amount, the amount-unbound form of coinbase-created outputs only the witness. A
  // sender can seal any plaintext to the wallet; this is what keeps the wallet from crediting an
  // amount, or a witness, that it could not later spend.
  static bool opensOwnCommitment(const TxOutXolunNative& out, ByteSpan noteRawCommitment,
                                 const txbuilder::XolunDecodedNote& decoded);
};

// The classic envelope's transaction public key: "nil output", ErrMissingTxPubKey for an
// ECDHInfo of 32 bytes or fewer, ErrMalformedECDHInfo ("...: expected tag 0x01 got 0x..") for
// another first byte.
Result<Hash32> ExtractTxPubKeyFromOutput(const TxOutXolunNative* out);

// Hands each key image of tx's membership-proof blobs to marker and logs those that changed
// rows. Blobs shorter than 40 bytes and the marker's errors are skipped. Does nothing without a
// transaction or a marker; always succeeds.
Status ScanSpent(const XolunNativeTxV1* tx, uint64_t height, SpendMarker* marker);

}  // namespace kwo::wallet::scan

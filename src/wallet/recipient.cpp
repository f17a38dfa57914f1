/*
 * Turns ring address text into recipients and builds the coinbase mint transaction. Both
 * memo-taking builders decode the address for its ML-KEM key and differ only in the mask: one
 * derives it from address and index, the other takes the caller's. The shorter forms forward to
 * them with an empty memo. The mint takes the key through the same path, has an artifact built
 * around it and reads the transaction's outputs back from that artifact.
 */
#include "wallet/recipient.h"

#include "addr/addr.h"
#include "base/bytes.h"
#include "hash/hash.h"
#include "params/params.h"
#include "wallet/labels.h"
#include "wallet/txbuilder/coinbase_mint.h"

namespace kwo::wallet {
namespace {

// Ring addresses are decoded under the main network whatever the caller serves: the one network's
// prefix is the only one a payout or payee may carry.
const params::ChainParams& mainnetParams() {
  // Built once, on the first call; the language makes this initialization thread-safe, so
  // concurrent callers share one object.
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

Result<Bytes> decodeMLKEMKey(std::string_view address) {
  addr::RingAddress ra = KWO_TRY(addr::DecodeRingAddress(&mainnetParams(), address));
  // Decoding can succeed with a key of another length, so the size is checked before any recipient
  // is filled.
  if (ra.MLKEMPub.size() != addr::kMLKEMPublicKeyBytes) return Fail(Error(ErrRecipientRequiresMLKEM));
  return std::move(ra.MLKEMPub);
}

}  // namespace

Hash32 ringOutputMask(std::string_view address, uint32_t index) {
  // Indexes 256 apart share a mask for one address: 1 and 257 both give the byte 1.
  const uint8_t low = static_cast<uint8_t>(index & 0xff);
  return hash::Hash32Domain(labels::kOutputMaskLabel,
                            {AsBytes(address),
                             ByteSpan(&low, 1)});
}

Result<Recipient> BuildRecipientForRingAddressWithMemo(std::string_view address, uint64_t amount, uint32_t index,
                                                       std::string_view /*memo: not carried by an output*/) {
  Recipient r;
  r.MLKEMPublicKey = KWO_TRY(decodeMLKEMKey(address));
  r.Amount = amount;
  r.Mask = ringOutputMask(address, index);
  return r;
}

Result<Recipient> BuildRecipientForRingAddress(std::string_view address, uint64_t amount, uint32_t index) {
  return BuildRecipientForRingAddressWithMemo(address, amount, index, {});
}

Result<Recipient> BuildRecipientForRingAddressWithMaskAndMemo(std::string_view address, uint64_t amount,
                                                              uint32_t /*index*/, const Hash32& mask,
                                                              std::string_view /*memo*/) {
  Recipient r;
  r.MLKEMPublicKey = KWO_TRY(decodeMLKEMKey(address));
  r.Amount = amount;
  r.Mask = mask;
  return r;
}

Result<Recipient> BuildRecipientForRingAddressWithMask(std::string_view address, uint64_t amount, uint32_t index,
                                                       const Hash32& mask) {
  return BuildRecipientForRingAddressWithMaskAndMemo(address, amount, index, mask, {});
}

Result<wire::XolunNativeTxV1> BuildRingCoinbaseMintTx(std::string_view address, uint64_t minted) {
  // Only the decoded key is used from this recipient; its zero mask does not enter the request.
  Recipient r = KWO_TRY(BuildRecipientForRingAddressWithMask(address, minted, 0, Hash32{}));
  txbuilder::CoinbaseMintArtifactRequest req;
  req.Amount = minted;
  req.MLKEMPub = std::move(r.MLKEMPublicKey);
  req.OutputIndex = 0;
  req.NetworkID = 1;
  req.Epoch = 0;
  Bytes artifact = KWO_TRY(txbuilder::BuildCoinbaseMintArtifactV3(req));
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.LockTime = 0;
  tx.Fee = 0;
  tx.RangeProof = std::move(artifact);
  // The summary is taken from the transaction, so RangeProof must be set first.
  const wire::XolunArtifactSummary sum = KWO_TRY(tx.XolunSummary());
  tx.Vout = sum.Outputs;
  return tx;
}

}  // namespace kwo::wallet

// Membership-commitment entry points. None needs a set-up call: coinbase mints and wallets derive
// and check commitments without configuring the library.
#include "internal/codec.h"
#include "internal/commitment.h"
#include "internal/support.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

extern "C" {

// Derives, parses and opens membership commitments for C callers, keeping no state between calls.
// Derivation needs only the witness, a seed and a spend secret; the opening check takes the same
// witness plus masking seed, asset and amount, and tests them against a parsed commitment.
// Arguments are checked for null, then length, then content, and exceptions become return codes.
XOLUN_API uint32_t xolun_derive_membership_commitment_v19(const uint8_t* same_witness_seed, uint64_t seed_len,
                                                          const uint8_t* spend_secret, uint64_t spend_secret_len,
                                                          XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  if (!InputOk(same_witness_seed, seed_len) || !InputOk(spend_secret, spend_secret_len)) {
    return XOLUN_ERR_NULL_ARGUMENT;
  }
  // The spend secret may have any length from 1 to kMaxSpendSecretBytes, while the seed length is
  // fixed.
  if (seed_len != kSeedABytes || spend_secret_len == 0 || spend_secret_len > kMaxSpendSecretBytes) {
    return XOLUN_ERR_BAD_LENGTH;
  }
  const Bytes c = DeriveCommitment({Input(same_witness_seed, seed_len), Input(spend_secret, spend_secret_len)});
  return FillBuffer(out, c) ? XOLUN_OK : XOLUN_ERR_OUT_OF_MEMORY;
} catch (...) {
  return CodeOfCurrentException();
}

XOLUN_API uint32_t xolun_validate_membership_commitment_v19(const uint8_t* commitment, uint64_t commitment_len) try {
  if (!InputOk(commitment, commitment_len)) return XOLUN_ERR_NULL_ARGUMENT;
  // Success means only that the bytes parse, not that any witness opens them. There is no separate
  // length check, so whatever ReadCommitment refuses is XOLUN_ERR_BAD_MESSAGE, whereas the opening
  // check reports a wrong length as XOLUN_ERR_BAD_LENGTH.
  return ReadCommitment(Input(commitment, commitment_len)) ? XOLUN_OK : XOLUN_ERR_BAD_MESSAGE;
} catch (...) {
  return CodeOfCurrentException();
}

XOLUN_API uint32_t xolun_check_membership_opening_v19(const uint8_t* commitment, uint64_t commitment_len,
                                                      const uint8_t* same_witness_seed, uint64_t seed_len,
                                                      const uint8_t* spend_secret, uint64_t spend_secret_len,
                                                      const uint8_t* masking_seed, uint64_t masking_seed_len,
                                                      const uint8_t* asset_id, uint64_t asset_id_len,
                                                      uint64_t amount) try {
  if (!InputOk(commitment, commitment_len) || !InputOk(same_witness_seed, seed_len) ||
      !InputOk(spend_secret, spend_secret_len) || !InputOk(masking_seed, masking_seed_len) ||
      !InputOk(asset_id, asset_id_len)) {
    return XOLUN_ERR_NULL_ARGUMENT;
  }
  if (commitment_len != kContainerBytes || seed_len != kSeedABytes || masking_seed_len != kMaskingSeedBytes ||
      asset_id_len != 32 || spend_secret_len == 0 || spend_secret_len > kMaxSpendSecretBytes) {
    return XOLUN_ERR_BAD_LENGTH;
  }
  const auto member = ReadCommitment(Input(commitment, commitment_len));
  if (!member) return XOLUN_ERR_BAD_MESSAGE;
  // Seed first, then spend secret, the same order as in derivation; swapping them in one place
  // would give the two functions different witnesses.
  const NoteWitness w{Input(same_witness_seed, seed_len), Input(spend_secret, spend_secret_len)};
  OwnerKey owner;
  DeriveOwnerKey(w, owner);
  // The blind depends on the witness as well as the masking seed, so both must be right.
  const Hash32 blind = AmountBlind(w, Input(masking_seed, masking_seed_len));
  const Hash32 asset = ToHash(Input(asset_id, asset_id_len));
  // Every result other than kOpens becomes the same code, so the caller is not told which of the
  // witness, masking seed, asset or amount failed to fit.
  return OpenMember(*member, owner.own, asset, amount, blind) == MemberOpening::kOpens ? XOLUN_OK
                                                                                        : XOLUN_ERR_NOT_OPENED;
} catch (...) {
  return CodeOfCurrentException();
}

}  // extern "C"

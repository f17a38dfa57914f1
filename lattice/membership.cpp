// Membership-commitment entry points. Neither needs a set-up call: coinbase mints and wallets
// derive commitments without configuring the library.
#include "internal/commitment.h"
#include "internal/support.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

extern "C" {

XOLUN_API uint32_t xolun_derive_membership_commitment_v19(const uint8_t* same_witness_seed, uint64_t seed_len,
                                                          const uint8_t* spend_secret, uint64_t spend_secret_len,
                                                          XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  if (!InputOk(same_witness_seed, seed_len) || !InputOk(spend_secret, spend_secret_len)) {
    return XOLUN_ERR_NULL_ARGUMENT;
  }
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
  return ReadCommitment(Input(commitment, commitment_len)) ? XOLUN_OK : XOLUN_ERR_BAD_MESSAGE;
} catch (...) {
  return CodeOfCurrentException();
}

}  // extern "C"

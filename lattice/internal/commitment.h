// Membership commitments and linking tags of the stand-in proof system.
//
// A membership commitment (the "raw commitment" of a note) is a container holding one packed
// polynomial of domain 1: 911 bytes, valid under every lattice-element rule the node checks. Its
// 256 coefficients carry 27 data bits each (864 bytes, every coefficient below 2^27):
//   [0]        format 0x01
//   [1]        flags: bit 0 set when the commitment binds an amount
//   [2..34)    own: SHA-256 of the owner's Dilithium2 public key
//   [34..66)   amount tag SHA-256(label || asset || amount || blind), zero when unbound
//   [66..864)  filler expanded from the witness, so that commitments look uniform
// The owner's key pair is derived from the note witness (same-witness seed and spend secret);
// whoever holds the witness can sign for the commitment, and nobody else can.
//
// A linking tag is the same container with one packed polynomial of domain 2 whose data is
// 0x01 || SHA-256(label || own) || filler from own: a function of the owner key alone, so two
// spends of one output carry the same tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/dilithium/dilithium.h"

namespace kwo::lattice {

inline constexpr size_t kContainerBytes = 911;
inline constexpr size_t kPackedPolyBytes = 900;
inline constexpr size_t kCommitmentDataBytes = 864;
inline constexpr size_t kSeedABytes = 32;
inline constexpr size_t kMaskingSeedBytes = 32;
// Spend secrets are 2064-byte encoded polynomial vectors; the envelope admits any length from 1.
inline constexpr size_t kMaxSpendSecretBytes = size_t(1) << 16;

inline constexpr size_t kOwnerPublicKeyBytes = crypto::dilithium::kPublicKeyBytes;
inline constexpr size_t kOwnerSecretKeyBytes = crypto::dilithium::kSecretKeyBytes;
inline constexpr size_t kOwnerSignatureBytes = crypto::dilithium::kSignatureBytes;

// The spending side of a note witness.
struct NoteWitness {
  ByteSpan seed_a;        // 32 bytes
  ByteSpan spend_secret;  // 1 .. kMaxSpendSecretBytes
};

// The owner key pair of a witness; the secret half is wiped on destruction.
struct OwnerKey {
  std::array<uint8_t, kOwnerPublicKeyBytes> pk{};
  std::array<uint8_t, kOwnerSecretKeyBytes> sk{};
  Hash32 own{};  // SHA-256(pk)
  ~OwnerKey();
};
void DeriveOwnerKey(const NoteWitness& w, OwnerKey& out);
Hash32 OwnerKeyHash(ByteSpan pk);

// The blinding value of a witness's amount tag (the masking seed enters only here).
Hash32 AmountBlind(const NoteWitness& w, ByteSpan masking_seed);
Hash32 AmountTag(const Hash32& asset, uint64_t amount, const Hash32& blind);

// The commitment of a witness: amount-unbound when tag is null.
Bytes BuildCommitment(const NoteWitness& w, const Hash32& own, const Hash32* tag);
// What derivation emits: the unbound commitment of the witness.
Bytes DeriveCommitment(const NoteWitness& w);

struct CommitmentView {
  bool bound = false;
  Hash32 own{};
  Hash32 tag{};  // zero when unbound
};
// Reads a commitment in exactly the form this library emits; nullopt for anything else.
std::optional<CommitmentView> ReadCommitment(ByteSpan c);

// How an owner key and an amount stand against a membership commitment: the owner must be the one
// the commitment names and, when it binds an amount, the amount and blind must give its tag (an
// amount-unbound commitment takes any amount). The prover, the verifier and the wallet's ownership
// check all ask this one question, so a wallet never counts an output that no transfer could spend.
enum class MemberOpening { kOpens, kForeignOwner, kWrongAmount };
MemberOpening OpenMember(const CommitmentView& member, const Hash32& own, const Hash32& asset, uint64_t amount,
                         const Hash32& blind);

Bytes BuildLinkingTag(const Hash32& own);

}  // namespace kwo::lattice

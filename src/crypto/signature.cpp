/*
 * Connects the scheme interface, the registry and the key helpers to the dilithium functions.
 * Lengths are checked here first, since those functions take fixed-size spans, and their boolean
 * results become error values. The registry is one map shared by Register and Get, created on
 * first use with Dilithium2 already in it.
 */
#include "crypto/signature.h"

#include <map>

#include "base/gofmt.h"
#include "base/rand.h"
#include "crypto/dilithium/dilithium.h"

namespace kwo::crypto {

namespace dil = kwo::crypto::dilithium;
// Lengths are checked against the header's constants but spans are cut with the dilithium ones, so
// the two sets must agree or a cut could run past the checked buffer.
static_assert(dil::kPublicKeyBytes == kDilithium2PubKeyBytes);
static_assert(dil::kSecretKeyBytes == kDilithium2PrivKeyBytes);
static_assert(dil::kSignatureBytes == kDilithium2SigBytes);

Status Dilithium2::Verify(ByteSpan pub, const Hash32& msg, ByteSpan sig) const {
  if (pub.size() != kDilithium2PubKeyBytes) return Fail(ErrBadDilithium2PubKeySize);
  if (sig.size() != kDilithium2SigBytes) return Fail(ErrBadDilithium2SigSize);
  if (!dil::Verify(sig, msg, pub.first<dil::kPublicKeyBytes>())) return Fail(ErrInvalidDilithium2Sig);
  return Ok();
}

namespace {

// Returns a reference so that Register changes the very map Get reads. The built-in scheme is
// static too, because the map holds only its address.
std::map<uint16_t, const SignatureScheme*>& Schemes() {
  // Filled on first use, which the language runs exactly once even with concurrent callers.
  static std::map<uint16_t, const SignatureScheme*> schemes = [] {
    static const Dilithium2 dilithium2;
    return std::map<uint16_t, const SignatureScheme*>{{dilithium2.ID(), &dilithium2}};
  }();
  return schemes;
}

// The struct lists Priv before Pub, while the call takes the public buffer first; both are sized
// up front because the spans have fixed lengths.
Result<Dilithium2KeyPair> KeyPairFromSeed(std::span<const uint8_t, dil::kSeedBytes> seed) {
  Dilithium2KeyPair kp{Bytes(dil::kSecretKeyBytes), Bytes(dil::kPublicKeyBytes)};
  dil::KeyPairFromSeed(seed, std::span<uint8_t, dil::kPublicKeyBytes>(kp.Pub),
                       std::span<uint8_t, dil::kSecretKeyBytes>(kp.Priv));
  return kp;
}

}  // namespace

// A null scheme is ignored, and one whose ID is already present replaces the earlier entry, the
// built-in one included.
void Register(const SignatureScheme* scheme) {
  if (scheme != nullptr) Schemes()[scheme->ID()] = scheme;
}

const SignatureScheme* Get(uint16_t id) {
  const auto& schemes = Schemes();
  auto it = schemes.find(id);
  return it == schemes.end() ? nullptr : it->second;
}

Result<Dilithium2KeyPair> Dilithium2KeyGen() {
  std::array<uint8_t, dil::kSeedBytes> seed;
  RandomFill(seed);
  auto kp = KeyPairFromSeed(seed);
  // Whoever holds the seed can derive the private key again, so it is not left on the stack.
  SecureWipe(seed.data(), seed.size());
  return kp;
}

Result<Dilithium2KeyPair> Dilithium2KeyGenDeterministic(ByteSpan source) {
  // Only a short source fails; of 40 bytes, the first 32 are used and the last 8 have no effect.
  if (source.size() < dil::kSeedBytes)
    return Fail(Errorf("dilithium2 keygen: need %d seed bytes, got %d", dil::kSeedBytes, source.size()));
  return KeyPairFromSeed(source.first<dil::kSeedBytes>());
}

Result<Bytes> Dilithium2PubFromPriv(ByteSpan priv) {
  if (priv.size() != kDilithium2PrivKeyBytes) return Fail(ErrBadDilithium2PrivKeySize);
  Bytes pub(kDilithium2PubKeyBytes);
  // The length is already right here, so a false result is reported as a bad key, not a bad size.
  if (!dil::PublicKeyFromSecretKey(priv.first<dil::kSecretKeyBytes>(), std::span<uint8_t, dil::kPublicKeyBytes>(pub)))
    return Fail(ErrBadDilithium2PrivKey);
  return pub;
}

Result<Bytes> Dilithium2Sign(ByteSpan priv, const Hash32& msg) {
  if (priv.size() != kDilithium2PrivKeyBytes) return Fail(ErrBadDilithium2PrivKeySize);
  Bytes sig(kDilithium2SigBytes);
  if (!dil::Sign(std::span<uint8_t, dil::kSignatureBytes>(sig), msg, priv.first<dil::kSecretKeyBytes>()))
    return Fail(ErrBadDilithium2PrivKey);
  return sig;
}

Result<Bytes> MarshalDilithiumPub(const KeyObject& key) {
  // The own type has to be tested first: it overrides neither OwnEncoding nor RawBytes, so it
  // would otherwise end in the unsupported-type error.
  if (auto* own = dynamic_cast<const Dilithium2PublicKey*>(&key)) return own->Packed();
  if (auto enc = key.OwnEncoding()) return *enc;
  if (auto raw = key.RawBytes()) {
    if (raw->size() != kDilithium2PubKeyBytes) return Fail(Errorf("unexpected dilithium2 pubkey size: %d", raw->size()));
    return *raw;
  }
  return Fail(Errorf("unsupported dilithium2 public key type: %s", key.TypeName()));
}

Result<Bytes> MarshalDilithiumPriv(const KeyObject& key) {
  if (auto* own = dynamic_cast<const Dilithium2PrivateKey*>(&key)) return own->Packed();
  if (auto enc = key.OwnEncoding()) return *enc;
  if (auto raw = key.RawBytes()) {
    if (raw->size() != kDilithium2PrivKeyBytes) {
      // RawBytes returned its own copy of the secret, which is wiped before the error path frees
      // it.
      SecureWipe(*raw);
      return Fail(Errorf("unexpected dilithium2 privkey size: %d", raw->size()));
    }
    return *raw;
  }
  return Fail(Errorf("unsupported dilithium2 private key type: %s", key.TypeName()));
}

}  // namespace kwo::crypto

// Signature schemes behind one interface, kept in a process-wide registry by 16-bit scheme id.
// The only scheme is Dilithium2 (id 258). Besides verification for the spend rules this offers
// key generation, signing and key packing for the system's own signed messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::crypto {

inline constexpr uint16_t kDilithium2SchemeID = 258;
inline constexpr size_t kDilithium2PubKeyBytes = 1312;
inline constexpr size_t kDilithium2PrivKeyBytes = 2528;
inline constexpr size_t kDilithium2SigBytes = 2420;
inline constexpr uint32_t kDilithium2VerifyCost = 200'000;

inline const ErrorId ErrBadDilithium2PubKeySize{"bad dilithium2 pubkey size"};
inline const ErrorId ErrBadDilithium2SigSize{"bad dilithium2 signature size"};
inline const ErrorId ErrInvalidDilithium2Sig{"invalid dilithium2 signature"};
inline const ErrorId ErrBadDilithium2PrivKeySize{"bad dilithium2 privkey size"};
inline const ErrorId ErrBadDilithium2PrivKey{"invalid dilithium2 private key"};

class SignatureScheme {
 public:
  virtual ~SignatureScheme() = default;
  virtual uint16_t ID() const = 0;
  virtual int MaxSigBytes() const = 0;
  virtual std::string Name() const = 0;
  // No error means the signature is valid for the 32 message bytes under the key.
  virtual Status Verify(ByteSpan pub, const Hash32& msg, ByteSpan sig) const = 0;
  // Cost charged against verification budgets for one Verify.
  virtual uint32_t VerifyCost() const = 0;
};

class Dilithium2 final : public SignatureScheme {
 public:
  uint16_t ID() const override { return kDilithium2SchemeID; }
  int MaxSigBytes() const override { return int(kDilithium2SigBytes); }
  std::string Name() const override { return "dilithium2"; }
  // A key other than 1312 bytes gives ErrBadDilithium2PubKeySize, a signature other than 2420
  // bytes ErrBadDilithium2SigSize, a failed check ErrInvalidDilithium2Sig.
  Status Verify(ByteSpan pub, const Hash32& msg, ByteSpan sig) const override;
  uint32_t VerifyCost() const override { return kDilithium2VerifyCost; }
};

// The registry holds Dilithium2 under 258 from the first use on. Register stores a scheme under
// its ID (the scheme must outlive the process); it is meant for start-up, before any thread
// reads the registry, which is read without a lock afterwards.
void Register(const SignatureScheme* scheme);
// The scheme registered under id, or nullptr.
const SignatureScheme* Get(uint16_t id);

struct Dilithium2KeyPair {
  Bytes Priv;  // 2528 bytes, packed
  Bytes Pub;   // 1312 bytes, packed
};

// A key pair from a fresh 32-byte seed of the system's secure random source.
Result<Dilithium2KeyPair> Dilithium2KeyGen();
// A key pair from exactly the first 32 bytes of source: equal sources give equal keys; fewer
// than 32 bytes is an error.
Result<Dilithium2KeyPair> Dilithium2KeyGenDeterministic(ByteSpan source);
// The public key of a packed private key. A key that is not 2528 bytes gives
// ErrBadDilithium2PrivKeySize; one that is not internally consistent ErrBadDilithium2PrivKey.
Result<Bytes> Dilithium2PubFromPriv(ByteSpan priv);
// The 2420-byte signature over the 32 message bytes; the same key and message always give the
// same signature. A bad private key is refused as in Dilithium2PubFromPriv.
Result<Bytes> Dilithium2Sign(ByteSpan priv, const Hash32& msg);

// --- key objects and their packing ----------------------------------------------------------

// A key object handed to the packing helpers. Objects of other providers may offer their own
// encoding (returned unchanged) or their raw bytes (size-checked).
class KeyObject {
 public:
  virtual ~KeyObject() = default;
  // The object's type name, as %T prints it in the "unsupported ... type" texts.
  virtual std::string TypeName() const = 0;
  virtual std::optional<Bytes> OwnEncoding() const { return std::nullopt; }
  virtual std::optional<Bytes> RawBytes() const { return std::nullopt; }
};

// The Dilithium2 provider's own key objects.
class Dilithium2PublicKey final : public KeyObject {
 public:
  explicit Dilithium2PublicKey(Bytes packed) : packed_(std::move(packed)) {}
  std::string TypeName() const override { return "*crypto.Dilithium2PublicKey"; }
  const Bytes& Packed() const { return packed_; }

 private:
  Bytes packed_;
};

class Dilithium2PrivateKey final : public KeyObject {
 public:
  explicit Dilithium2PrivateKey(Bytes packed) : packed_(std::move(packed)) {}
  ~Dilithium2PrivateKey() override { SecureWipe(packed_); }
  std::string TypeName() const override { return "*crypto.Dilithium2PrivateKey"; }
  const Bytes& Packed() const { return packed_; }

 private:
  Bytes packed_;
};

// Packed bytes of a public key object: the provider's own object gives its packed form; another
// object its own encoding unchanged, else its raw bytes when they are 1312 long ("unexpected
// dilithium2 pubkey size: %d"), else "unsupported dilithium2 public key type: %T".
Result<Bytes> MarshalDilithiumPub(const KeyObject& key);
// The same for private keys with 2528 bytes and the texts "unexpected dilithium2 privkey size: %d"
// and "unsupported dilithium2 private key type: %T".
Result<Bytes> MarshalDilithiumPriv(const KeyObject& key);

}  // namespace kwo::crypto

// Receiving addresses on other chains from one mnemonic and passphrase: an EVM address (shared by
// the EVM networks and Hyperliquid), a TRON address, a Bitcoin taproot address and a Solana
// address, plus, on request, the ring address of this chain. The standard seed, BIP32 and SLIP-10
// walks are used with two departures from their usual handling: the words are never checked
// against a word list, and a child key that cannot be used is an error rather than a reason to
// try the next index.
//
// Group arithmetic on secp256k1 is the system's libsecp256k1; the hashes, HMAC, PBKDF2 and Ed25519
// are OpenSSL's; Keccak-256 is crypto/sha3's. Every private key, chain code and seed lives in a
// Secret that wipes itself, so only public keys and addresses outlive a call. Pure functions: no
// state, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace kwo::companion {

// Detailed texts: "expected a 12-word or 24-word mnemonic, got %d words".
inline const ErrorId ErrMnemonicWordCount{"expected a 12-word or 24-word mnemonic"};
// Detailed texts: "unsupported chain %q".
inline const ErrorId ErrUnsupportedChain{"unsupported chain"};
inline const ErrorId ErrBIP32MasterKey{"invalid BIP32 master key"};
inline const ErrorId ErrBIP32ChildIL{"invalid BIP32 child IL"};
inline const ErrorId ErrBIP32ZeroChild{"invalid zero BIP32 child key"};
inline const ErrorId ErrPathStart{"path must start with m"};
// Detailed texts: "bad path segment %q".
inline const ErrorId ErrBadPathSegment{"bad path segment"};
inline const ErrorId ErrPathIndexTooLarge{"path index too large"};
inline const ErrorId ErrTaprootProgramSize{"taproot program must be 32 bytes"};
inline const ErrorId ErrEd25519Hardened{"ed25519 path requires hardened indexes"};
// A taproot tweak at or above the group order, or an output key at infinity: never seen in
// practice (probability about 2^-128), but the library reports it and so do we.
inline const ErrorId ErrTaprootTweak{"invalid taproot tweak"};
// OpenSSL or libsecp256k1 refused a call that cannot fail on valid input.
inline const ErrorId ErrDeriveInternal{"multi-chain key derivation failed"};

inline constexpr uint32_t kHardenedIndex = 0x80000000u;
inline constexpr std::string_view kNativeDerivationPath = "KWO native recovery";

// Fixed-size secret bytes, overwritten when the value is dropped (copies wipe their own storage).
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { SecureWipe(b.data(), N); }
};

// Variable-length secret bytes (the seed), sized once and overwritten when dropped.
struct SecretBytes {
  Bytes b;
  explicit SecretBytes(size_t n = 0) : b(n) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      SecureWipe(b);
      b = o.b;
    }
    return *this;
  }
  ~SecretBytes() { SecureWipe(b); }
};

// One derived address; JSON members in declared order, "public_key_hex" left out when empty.
struct clientMultiDerivedR1C2E {
  std::string chain;
  std::string address;
  std::string derivation_path;
  std::string public_key_hex;
  int word_count = 0;
  json::Value ToJSON() const;
  friend bool operator==(const clientMultiDerivedR1C2E&, const clientMultiDerivedR1C2E&) = default;
};

// Trimmed, lower-cased, "-", "_" and blanks removed, then mapped through the alias table to "evm",
// "hyperliquid", "tron", "btc", "solana", "kwo" or "all"; any other name is returned in that
// normalised form.
std::string normalizeMultiChainNameR1C2E(std::string_view name);

struct NormalizedMnemonic {
  std::string words;  // lower case, joined with single blanks
  int count = 0;      // 12 or 24
  NormalizedMnemonic() = default;
  NormalizedMnemonic(const NormalizedMnemonic&) = default;
  NormalizedMnemonic& operator=(const NormalizedMnemonic&) = default;
  ~NormalizedMnemonic() { SecureWipe(words.data(), words.size()); }
};
// No word list or checksum is consulted: any 12 or 24 words are accepted.
Result<NormalizedMnemonic> normalizeMnemonicWordsR1C2E(std::string_view mnemonic);

// The addresses of chain ("all": evm, hyperliquid, tron, btc, solana) for the mnemonic and the
// passphrase, which is used exactly as received. network names the chain parameters of the ring
// address ("kwo"); the passphrase plays no part there. No partial list is ever returned.
Result<std::vector<clientMultiDerivedR1C2E>> deriveMultiChainR1C2E(std::string_view network, std::string_view chain,
                                                                   std::string_view mnemonic,
                                                                   std::string_view passphrase);

// ---- Building blocks ----

// PBKDF2 (RFC 8018) with HMAC-SHA512.
Result<SecretBytes> pbkdf2SHA512R1C2E(ByteSpan password, ByteSpan salt, int iterations, size_t keyLength);
Result<Secret<64>> hmacSHA512R1C2E(ByteSpan key, ByteSpan message);
// The BIP39 seed: words as the password, "mnemonic" + passphrase as the salt, 2048 rounds, 64 bytes.
Result<SecretBytes> bip39SeedR1C2E(std::string_view words, std::string_view passphrase);

struct ExtendedKey {
  Secret<32> key;
  Secret<32> chainCode;
};
Result<ExtendedKey> bip32MasterR1C2E(ByteSpan seed);
Result<ExtendedKey> bip32ChildR1C2E(const ExtendedKey& parent, uint32_t index);
// Indexes with kHardenedIndex added for "'" segments.
Result<std::vector<uint32_t>> parseBIP32PathR1C2E(std::string_view path);

struct SecpPathKey {
  Secret<32> privateKey;
  std::array<uint8_t, 64> publicXY{};  // X then Y, big-endian
};
Result<SecpPathKey> deriveSecpPathR1C2E(ByteSpan seed, std::string_view path);

// "0x" + the EIP-55 checksummed hex of the last 20 bytes of Keccak-256(X || Y).
std::string evmAddressFromPubR1C2E(const std::array<uint8_t, 64>& publicXY);
// "0x" + EIP-55 of 40 lower-case hex digits: a letter is upper-cased where the matching hex digit
// of Keccak-256 of the text is 8 or more.
std::string eip55Address(std::string_view lowerHex);
// Base58Check of 0x41 and the same 20 bytes.
std::string tronAddressFromPubR1C2E(const std::array<uint8_t, 64>& publicXY);

// "bc1p..." for a 32-byte witness version 1 program (the bech32m checksum is addr::EncodeBech32m's).
Result<std::string> encodeTaprootR1C2E(ByteSpan program);
// The key-path-only output key's X (BIP86 / BIP341) of an internal key given as X || Y.
Result<std::array<uint8_t, 32>> taprootOutputKeyR1C2E(const std::array<uint8_t, 64>& internalXY);

struct Ed25519PathKey {
  Secret<32> privateSeed;
  std::array<uint8_t, 32> publicKey{};
};
// SLIP-10 for Ed25519; every index must be hardened.
Result<Ed25519PathKey> slip10Ed25519PathR1C2E(ByteSpan seed, std::string_view path);

}  // namespace kwo::companion

/*
 * Derives addresses for several chains from one mnemonic. The words are normalised, the chain name
 * is resolved through the alias table, and the BIP39 seed is stretched once and shared by the
 * selected table rows. Each row then walks its path, over secp256k1 by BIP32 or over ed25519 by
 * SLIP-0010, and the resulting public key is encoded in the chain's address form. The "kwo" chain
 * leaves this route and takes its address from the client configuration. Failures travel up as
 * results, so one failing row ends the whole request.
 */
#include "companion/multichain_derive.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "addr/addr.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "companion/client_config.h"
#include "crypto/sha3/sha3.h"

namespace kwo::companion {
namespace {

// The order n of the secp256k1 group, big-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// This HMAC key, the ed25519 one below, the tag and the iteration count are fixed by the
// standards. Changing one would move the addresses that depend on it.
constexpr std::string_view kBitcoinSeedKey = "Bitcoin seed";
constexpr std::string_view kEd25519SeedKey = "ed25519 seed";
constexpr std::string_view kTapTweakTag = "TapTweak";
constexpr int kSeedIterations = 2048;
constexpr size_t kSeedBytes = 64;

struct ChainRow {
  std::string_view chain;
  std::string_view path;
};
// "all" in its order; "hyperliquid" walks the "evm" path again.
constexpr ChainRow kChains[] = {
    {"evm", "m/44'/60'/0'/0/0"}, {"hyperliquid", "m/44'/60'/0'/0/0"}, {"tron", "m/44'/195'/0'/0/0"},
    {"btc", "m/86'/0'/0'/0/0"},  {"solana", "m/44'/501'/0'/0'"},
};

struct Alias {
  std::string_view name;
  std::string_view chain;
};
// Names are compared after normalisation, so an entry must be lower case without blanks, hyphens
// or underscores, or it can never match.
constexpr Alias kAliases[] = {
    {"evm", "evm"},         {"eth", "evm"},           {"ethereum", "evm"},    {"base", "evm"},
    {"bsc", "evm"},         {"polygon", "evm"},       {"arb", "evm"},         {"arbitrum", "evm"},
    {"op", "evm"},          {"optimism", "evm"},      {"hyperliquid", "hyperliquid"},
    {"hyper", "hyperliquid"}, {"hyperevm", "hyperliquid"}, {"tron", "tron"},  {"trx", "tron"},
    {"btc", "btc"},         {"bitcoin", "btc"},       {"taproot", "btc"},     {"solana", "solana"},
    {"sol", "solana"},      {"kwo", "kwo"},           {"xolun", "kwo"},       {"all", "all"},
    {"multi", "all"},       {"multichain", "all"},
};

// A context per call: the library's context creation is cheap, and a fresh randomisation per
// call keeps the process free of shared state.
struct SecpContext {
  secp256k1_context* ctx;
  bool blinded = true;
  SecpContext() : ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
    Secret<32> blind;
    if (ctx && RAND_bytes(blind.b.data(), int(blind.b.size())) == 1) {
      // Blinding only: a context that refuses it still computes correctly.
      if (!secp256k1_context_randomize(ctx, blind.b.data())) blinded = false;
    }
  }
  ~SecpContext() {
    if (ctx) secp256k1_context_destroy(ctx);
  }
  // The destructor frees the context, so a copy would free it twice.
  SecpContext(const SecpContext&) = delete;
  SecpContext& operator=(const SecpContext&) = delete;
};

// For big-endian numbers of equal length, byte order is numeric order. A value equal to n is not
// below it and gives false.
bool belowGroupOrder(const uint8_t* v) {
  return std::lexicographical_compare(v, v + 32, kGroupOrder.begin(), kGroupOrder.end());
}

Result<secp256k1_pubkey> publicKeyOf(const SecpContext& c, const Secret<32>& key) {
  secp256k1_pubkey pub;
  if (!c.ctx || !secp256k1_ec_pubkey_create(c.ctx, &pub, key.b.data())) return Fail(ErrDeriveInternal);
  return pub;
}

// The sizes are a prefix byte plus X (33), or plus X and Y (65). The library takes the buffer size
// in len and writes back the length used, which must agree.
Result<Bytes> serialize(const SecpContext& c, const secp256k1_pubkey& pub, bool compressed) {
  Bytes out(compressed ? 33 : 65);
  size_t len = out.size();
  if (!secp256k1_ec_pubkey_serialize(c.ctx, out.data(), &len, &pub,
                                     compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED) ||
      len != out.size()) {
    return Fail(ErrDeriveInternal);
  }
  return out;
}

// One BIP32 step: the parent's chain code keys an HMAC over key material and index. The left half
// is added to the parent key modulo n and the right half becomes the child's chain code.
Result<ExtendedKey> secpChild(const SecpContext& c, const ExtendedKey& parent, uint32_t index) {
  Secret<37> data;  // 0x00 || key || index, or compressed public key || index
  // Hardened children mix in the private key, so they cannot be derived from public data. Writing
  // starts at offset 1 because the 32-byte key must fill the same 33 bytes as a compressed public
  // key.
  if (index >= kHardenedIndex) {
    std::copy(parent.key.b.begin(), parent.key.b.end(), data.b.begin() + 1);
  } else {
    const secp256k1_pubkey pub = KWO_TRY(publicKeyOf(c, parent.key));
    const Bytes compressed = KWO_TRY(serialize(c, pub, true));
    std::copy(compressed.begin(), compressed.end(), data.b.begin());
  }
  // The index goes in big-endian: 44' is 0x8000002C and is written as 80 00 00 2C.
  for (int i = 0; i < 4; ++i) data.b[33 + i] = uint8_t(index >> (24 - 8 * i));
  const Secret<64> I = KWO_TRY(hmacSHA512R1C2E(parent.chainCode.b, data.b));
  // Checked ahead of the addition so that an out-of-range left half gets its own error; a failure
  // below then means the sum was zero.
  if (!belowGroupOrder(I.b.data())) return Fail(ErrBIP32ChildIL);
  ExtendedKey child;
  // The addition works in place, so the child starts as a copy of the parent key.
  child.key = parent.key;
  if (!secp256k1_ec_seckey_tweak_add(c.ctx, child.key.b.data(), I.b.data())) return Fail(ErrBIP32ZeroChild);
  std::copy(I.b.begin() + 32, I.b.end(), child.chainCode.b.begin());
  return child;
}

// The path is parsed before any key is computed, and one context serves the whole walk. A bare "m"
// has no indexes and yields the master key.
Result<SecpPathKey> secpPath(const SecpContext& c, ByteSpan seed, std::string_view path) {
  const std::vector<uint32_t> indexes = KWO_TRY(parseBIP32PathR1C2E(path));
  ExtendedKey k = KWO_TRY(bip32MasterR1C2E(seed));
  for (uint32_t i : indexes) k = KWO_TRY(secpChild(c, k, i));
  SecpPathKey out;
  out.privateKey = k.key;
  const secp256k1_pubkey pub = KWO_TRY(publicKeyOf(c, out.privateKey));
  const Bytes full = KWO_TRY(serialize(c, pub, false));
  // Drops the leading 0x04 so that the 64 bytes of X and Y remain, the form the address functions
  // hash.
  std::copy(full.begin() + 1, full.end(), out.publicXY.begin());
  return out;
}

Result<std::array<uint8_t, 32>> ed25519PublicKey(const Secret<32>& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.b.data(), seed.b.size()), EVP_PKEY_free);
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(ErrDeriveInternal);
  }
  return pub;
}

std::string uncompressedHex(const std::array<uint8_t, 64>& xy) { return "04" + HexEncode(ByteSpan(xy)); }

// One foreign chain of the table from the seed.
Result<clientMultiDerivedR1C2E> deriveForeign(const ChainRow& row, ByteSpan seed, int wordCount) {
  clientMultiDerivedR1C2E out;
  out.chain = std::string(row.chain);
  out.derivation_path = std::string(row.path);
  out.word_count = wordCount;
  // Solana is the one row on ed25519; it must branch off before the secp256k1 derivation below.
  if (row.chain == "solana") {
    const Ed25519PathKey k = KWO_TRY(slip10Ed25519PathR1C2E(seed, row.path));
    out.address = addr::EncodeBase58(k.publicKey);
    out.public_key_hex = HexEncode(ByteSpan(k.publicKey));
    return out;
  }
  const SecpPathKey k = KWO_TRY(deriveSecpPathR1C2E(seed, row.path));
  out.public_key_hex = uncompressedHex(k.publicXY);
  if (row.chain == "tron") {
    out.address = tronAddressFromPubR1C2E(k.publicXY);
  } else if (row.chain == "btc") {
    const std::array<uint8_t, 32> program = KWO_TRY(taprootOutputKeyR1C2E(k.publicXY));
    out.address = KWO_TRY(encodeTaprootR1C2E(program));
  } else {
    // Reached by "evm" and "hyperliquid", which share a path and so get the same address.
    out.address = evmAddressFromPubR1C2E(k.publicXY);
  }
  return out;
}

}  // namespace

json::Value clientMultiDerivedR1C2E::ToJSON() const {
  json::Value v = json::Value::object();
  v["chain"] = chain;
  v["address"] = address;
  v["derivation_path"] = derivation_path;
  // Left out when empty, as it is for the "kwo" entry.
  if (!public_key_hex.empty()) v["public_key_hex"] = public_key_hex;
  v["word_count"] = word_count;
  return v;
}

// Cleans first and looks up second: " Hyper-EVM " becomes "hyperevm" and then "hyperliquid". An
// unknown name comes back cleaned, and the caller decides whether to refuse it.
std::string normalizeMultiChainNameR1C2E(std::string_view name) {
  std::string n;
  for (char c : ToLowerASCII(TrimSpace(name))) {
    if (c != '-' && c != '_' && c != ' ') n.push_back(c);
  }
  for (const Alias& a : kAliases) {
    if (a.name == n) return std::string(a.chain);
  }
  return n;
}

// The seed is computed over the exact bytes of this text, so words are joined by single blanks and
// ASCII letters lowered. Otherwise extra spacing or capitals would lead to different addresses.
Result<NormalizedMnemonic> normalizeMnemonicWordsR1C2E(std::string_view mnemonic) {
  NormalizedMnemonic out;
  const std::vector<std::string_view> words = SplitFields(mnemonic);
  if (words.size() != 12 && words.size() != 24) {
    return Fail(Error(ErrMnemonicWordCount,
                      Sprintf("expected a 12-word or 24-word mnemonic, got %d words", words.size())));
  }
  out.count = int(words.size());
  out.words.reserve(mnemonic.size());
  for (std::string_view w : words) {
    if (!out.words.empty()) out.words.push_back(' ');
    for (char c : w) out.words.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  return out;
}

Result<std::vector<clientMultiDerivedR1C2E>> deriveMultiChainR1C2E(std::string_view network, std::string_view chain,
                                                                   std::string_view mnemonic,
                                                                   std::string_view passphrase) {
  const NormalizedMnemonic words = KWO_TRY(normalizeMnemonicWordsR1C2E(mnemonic));
  const std::string name = normalizeMultiChainNameR1C2E(chain);

  // The chain is settled before the seed is paid for.
  std::vector<const ChainRow*> rows;
  // "all" collects the five table rows; "kwo" has no row and is not part of "all".
  for (const ChainRow& row : kChains) {
    if (name == "all" || name == row.chain) rows.push_back(&row);
  }
  // An empty selection is an error except for "kwo", which is handled just below.
  if (rows.empty() && name != "kwo") return Fail(Error(ErrUnsupportedChain, Sprintf("unsupported chain %q", name)));

  std::vector<clientMultiDerivedR1C2E> out;
  if (name == "kwo") {
    wallet::RingWalletConfig cfg = KWO_TRY(deriveClientConfig(network, words.words));
    out.push_back({"kwo", cfg.Address, std::string(kNativeDerivationPath), "", words.count});
    // The address has already been copied into the result, so the configuration's secret strings
    // can be overwritten before it goes out of scope.
    for (std::string* secret : {&cfg.KWOPriv, &cfg.MLKEMPriv, &cfg.Mnemonic}) SecureWipe(secret->data(), secret->size());
    return out;
  }
  const SecretBytes seed = KWO_TRY(bip39SeedR1C2E(words.words, passphrase));
  // The rows reuse one seed, so the 2048 iterations are paid once however many chains were asked
  // for. Results keep the table's order.
  for (const ChainRow* row : rows) out.push_back(KWO_TRY(deriveForeign(*row, seed.b, words.count)));
  return out;
}

Result<SecretBytes> pbkdf2SHA512R1C2E(ByteSpan password, ByteSpan salt, int iterations, size_t keyLength) {
  SecretBytes out(keyLength);
  if (iterations < 1 ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(),
                        int(salt.size()), iterations, EVP_sha512(), int(keyLength), out.b.data()) != 1) {
    return Fail(ErrDeriveInternal);
  }
  return out;
}

Result<Secret<64>> hmacSHA512R1C2E(ByteSpan key, ByteSpan message) {
  Secret<64> out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha512(), key.data(), int(key.size()), message.data(), message.size(), out.b.data(), &len) ||
      len != out.b.size()) {
    return Fail(ErrDeriveInternal);
  }
  return out;
}

// The salt is "mnemonic" followed by the passphrase, so an empty passphrase still leaves an 8-byte
// salt. A different passphrase gives a different seed, not an error.
Result<SecretBytes> bip39SeedR1C2E(std::string_view words, std::string_view passphrase) {
  SecretBytes salt(0);
  salt.b.reserve(8 + passphrase.size());
  Append(salt.b, AsBytes("mnemonic"));
  Append(salt.b, AsBytes(passphrase));
  return pbkdf2SHA512R1C2E(AsBytes(words), salt.b, kSeedIterations, kSeedBytes);
}

// The left half of the HMAC is the master key and the right half its chain code. The key is used
// unreduced, so an invalid value has to be refused.
Result<ExtendedKey> bip32MasterR1C2E(ByteSpan seed) {
  const Secret<64> I = KWO_TRY(hmacSHA512R1C2E(AsBytes(kBitcoinSeedKey), seed));
  ExtendedKey out;
  std::copy(I.b.begin(), I.b.begin() + 32, out.key.b.begin());
  std::copy(I.b.begin() + 32, I.b.end(), out.chainCode.b.begin());
  // Non-zero and below n; the static context checks keys without computing on them.
  if (!secp256k1_ec_seckey_verify(secp256k1_context_static, out.key.b.data())) return Fail(ErrBIP32MasterKey);
  return out;
}

// Makes a context for a single step; a path walk calls the inner function directly and keeps one
// context throughout.
Result<ExtendedKey> bip32ChildR1C2E(const ExtendedKey& parent, uint32_t index) {
  const SecpContext c;
  return secpChild(c, parent, index);
}

// Turns "m/44'/0" into two numbers, the first with the hardened offset added. Surrounding blanks
// are trimmed.
Result<std::vector<uint32_t>> parseBIP32PathR1C2E(std::string_view path) {
  path = TrimSpace(path);
  std::vector<std::string_view> segments;
  for (;;) {
    const size_t slash = path.find('/');
    // Without a slash the length is npos and the rest of the text is taken. At least one segment
    // is therefore stored, even for an empty path, which then fails the "m" check.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments[0] != "m") return Fail(ErrPathStart);
  std::vector<uint32_t> out;
  for (size_t i = 1; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    // Empty segments are skipped, so "m//0/" reads the same as "m/0".
    if (seg.empty()) continue;
    const bool hardened = seg.back() == '\'';
    if (hardened) seg.remove_suffix(1);
    const bool digits = !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A lone apostrophe is empty once its mark is removed and is rejected here, as are signs and
    // letters.
    if (!digits) return Fail(Error(ErrBadPathSegment, Sprintf("bad path segment %q", seg)));
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), v);
    // A number too big for 64 bits and one above 2147483647 give the same error. The limit keeps
    // the hardened offset from overflowing 32 bits: 2147483647' becomes 0xFFFFFFFF.
    if (ec != std::errc() || end != seg.data() + seg.size() || v > 0x7FFFFFFFu) return Fail(ErrPathIndexTooLarge);
    out.push_back(uint32_t(v) + (hardened ? kHardenedIndex : 0));
  }
  return out;
}

Result<SecpPathKey> deriveSecpPathR1C2E(ByteSpan seed, std::string_view path) {
  const SecpContext c;
  return secpPath(c, seed, path);
}

// The address is the last 20 of the 32 hash bytes, hence the offset of 12. The key is hashed
// without its 0x04 prefix.
std::string evmAddressFromPubR1C2E(const std::array<uint8_t, 64>& publicXY) {
  const Hash32 h = crypto::sha3::Keccak256(publicXY);
  return eip55Address(HexEncode(ByteSpan(h).subspan(12)));
}

// Encodes a checksum in the letter case. The hash covers the hex text itself, so the input must be
// lower case and without "0x".
std::string eip55Address(std::string_view lower) {
  const Hash32 check = crypto::sha3::Keccak256(AsBytes(lower));
  std::string out = "0x";
  for (size_t k = 0; k < lower.size() && k < 64; ++k) {
    // Character k pairs with hash nibble k: character 4 uses the high half of byte 2 and character
    // 5 its low half. The bound of 64 in the loop keeps the index inside the 32-byte hash.
    const uint8_t nibble = (k % 2 == 0) ? check[k / 2] >> 4 : check[k / 2] & 0x0F;
    const char c = lower[k];
    // Letters are raised when their nibble is 8 or more; digits stay as they are.
    out.push_back(c >= 'a' && c <= 'f' && nibble >= 8 ? char(c - 'a' + 'A') : c);
  }
  return out;
}

std::string tronAddressFromPubR1C2E(const std::array<uint8_t, 64>& publicXY) {
  const Hash32 h = crypto::sha3::Keccak256(publicXY);
  Bytes payload{0x41};
  Append(payload, ByteSpan(h).subspan(12));
  // Taken over the 21 bytes of prefix and hash before it is appended, giving 25 bytes to encode.
  const std::array<uint8_t, 4> sum = addr::checksum(payload);
  Append(payload, sum);
  return addr::EncodeBase58(payload);
}

Result<std::string> encodeTaprootR1C2E(ByteSpan program) {
  if (program.size() != 32) return Fail(ErrTaprootProgramSize);
  // The version is already a five-bit value and goes in front unconverted. The 256 program bits
  // regroup with padding into 52 values, making 53 in all.
  Bytes values{1};  // witness version 1
  Append(values, KWO_TRY(addr::ConvertBits(program, 8, 5, true)));
  return addr::EncodeBech32m("bc", values);
}

// Tweaks the internal key by a tagged hash of its own X coordinate, with no script root mixed in,
// and returns the X of the result as the witness program.
Result<std::array<uint8_t, 32>> taprootOutputKeyR1C2E(const std::array<uint8_t, 64>& internalXY) {
  const SecpContext c;
  if (!c.ctx) return Fail(ErrDeriveInternal);
  // The parser expects the 65-byte uncompressed form, so the prefix dropped during derivation is
  // put back. It also refuses points that are not on the curve.
  Bytes full{0x04};
  Append(full, internalXY);
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_parse(c.ctx, &pub, full.data(), full.size())) return Fail(ErrDeriveInternal);
  // The internal key with even Y (the BIP340 lift of its X).
  secp256k1_xonly_pubkey internal;
  std::array<uint8_t, 32> internalX{};
  // The parity output is null because neither the tweak nor the address needs the original sign of
  // Y.
  if (!secp256k1_xonly_pubkey_from_pubkey(c.ctx, &internal, nullptr, &pub) ||
      !secp256k1_xonly_pubkey_serialize(c.ctx, internalX.data(), &internal)) {
    return Fail(ErrDeriveInternal);
  }
  std::array<uint8_t, 32> tweak{};
  if (!secp256k1_tagged_sha256(c.ctx, tweak.data(), reinterpret_cast<const unsigned char*>(kTapTweakTag.data()),
                               kTapTweakTag.size(), internalX.data(), internalX.size())) {
    return Fail(ErrDeriveInternal);
  }
  secp256k1_pubkey output;
  if (!secp256k1_xonly_pubkey_tweak_add(c.ctx, &output, &internal, tweak.data())) return Fail(ErrTaprootTweak);
  secp256k1_xonly_pubkey outputX;
  std::array<uint8_t, 32> program{};
  // The tweaked point may have odd Y; only its X enters the program.
  if (!secp256k1_xonly_pubkey_from_pubkey(c.ctx, &outputX, nullptr, &output) ||
      !secp256k1_xonly_pubkey_serialize(c.ctx, program.data(), &outputX)) {
    return Fail(ErrDeriveInternal);
  }
  return program;
}

// SLIP-0010 defines only hardened steps for ed25519, so a path such as "m/44'/0" is refused before
// any hashing.
Result<Ed25519PathKey> slip10Ed25519PathR1C2E(ByteSpan seed, std::string_view path) {
  const std::vector<uint32_t> indexes = KWO_TRY(parseBIP32PathR1C2E(path));
  if (!std::all_of(indexes.begin(), indexes.end(), [](uint32_t i) { return i >= kHardenedIndex; })) {
    return Fail(ErrEd25519Hardened);
  }
  // Holds the running state: the left half is the current key and the right half its chain code.
  Secret<64> I = KWO_TRY(hmacSHA512R1C2E(AsBytes(kEd25519SeedKey), seed));
  for (uint32_t index : indexes) {
    Secret<37> data;  // 0x00 || key || index
    std::copy(I.b.begin(), I.b.begin() + 32, data.b.begin() + 1);
    for (int i = 0; i < 4; ++i) data.b[33 + i] = uint8_t(index >> (24 - 8 * i));
    // The left half of the new HMAC is the child key as it stands, with no addition to the parent
    // and no range check, unlike the secp256k1 step.
    I = KWO_TRY(hmacSHA512R1C2E(ByteSpan(I.b).subspan(32), data.b));
  }
  Ed25519PathKey out;
  std::copy(I.b.begin(), I.b.begin() + 32, out.privateSeed.b.begin());
  // The final left half is an ed25519 seed, not a scalar; OpenSSL expands it when computing the
  // public key.
  out.publicKey = KWO_TRY(ed25519PublicKey(out.privateSeed));
  return out;
}

}  // namespace kwo::companion

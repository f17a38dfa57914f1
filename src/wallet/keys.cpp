// Key derivation: the same entropy always gives the same mnemonic, keys and address.
#include <algorithm>

#include "base/hex.h"
#include "base/rand.h"
#include "base/strings.h"
#include "crypto/backend/xolunprod/xolunprod.h"
#include "crypto/signature.h"
#include "hash/hash.h"
#include "stealth/stealth.h"
#include "wallet/labels.h"
#include "wallet/mnemonic.h"
#include "wallet/ringwallet.h"

namespace kwo::wallet {

// Fills the whole buffer from a stream of SHA-256 blocks, each the hash of the seed and a
// big-endian counter. Bytes left over from a block are kept for the next call, so reading 10 and
// then 54 bytes gives the same 64 bytes as one read.
size_t deterministicReader::Read(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (buf_.empty()) {
      Bytes in(seed_.begin(), seed_.end());
      PutU64BE(in, counter_);
      const Hash32 block = hash::Sha256(in);
      buf_.assign(block.begin(), block.end());
      ++counter_;
    }
    const size_t n = std::min(buf_.size(), buf.size() - done);
    std::copy_n(buf_.begin(), n, buf.begin() + done);
    buf_.erase(buf_.begin(), buf_.begin() + n);
    done += n;
  }
  return done;
}

// The tag comes before the entropy in the hash, so one entropy gives a separate seed for each tag.
Hash32 deriveWalletScalar(ByteSpan entropy, std::string_view tag) {
  Bytes in(tag.begin(), tag.end());
  in.insert(in.end(), entropy.begin(), entropy.end());
  return hash::Sha256(in);
}

namespace {

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

Status setMLKEM(RingWalletConfig* cfg, const stealth::MLKEMKeyPair& kp) {
  cfg->MLKEMPriv = HexEncode(kp.secret_key);
  cfg->MLKEMPub = HexEncode(kp.public_key);
  return Ok();
}

}  // namespace

// Makes a fresh key pair that the wallet's words cannot bring back; the variant below derives it
// from the entropy instead. Both leave a complete pair alone, and both replace the two halves
// together when either is blank, since halves of different pairs would not match.
Status ensureWalletMLKEM(RingWalletConfig* cfg) {
  if (cfg == nullptr) return Fail(ErrNilConfigMLKEM);
  if (!blank(cfg->MLKEMPriv) && !blank(cfg->MLKEMPub)) return Ok();
  KWO_TRY(crypto::backend::xolunprod::RequireXolunMLKEM());
  const stealth::MLKEMKeyPair kp = KWO_TRY(stealth::MLKEMKEM{}.KeyGen());
  return setMLKEM(cfg, kp);
}

Status ensureWalletMLKEMFromEntropy(RingWalletConfig* cfg, ByteSpan entropy) {
  if (cfg == nullptr) return Fail(ErrNilConfigMLKEM);
  if (!blank(cfg->MLKEMPriv) && !blank(cfg->MLKEMPub)) return Ok();
  KWO_TRY(crypto::backend::xolunprod::RequireXolunMLKEM());
  deterministicReader r(deriveWalletScalar(entropy, labels::kMLKEMSeedTag));
  // Key generation takes 64 bytes, which is two blocks of the reader.
  std::array<uint8_t, 64> seed{};
  r.Read(seed);
  const stealth::MLKEMKeyPair kp = KWO_TRY(stealth::MLKEM768KeypairFromSeed(seed));
  return setMLKEM(cfg, kp);
}

// The text is trimmed and decoded, and its length is checked here, so callers get a key of the
// exact ML-KEM-768 size or an error.
Result<Bytes> walletMLKEMPubBytes(const RingWalletConfig* cfg) {
  if (cfg == nullptr || blank(cfg->MLKEMPub)) return Fail(ErrWalletMLKEMPubMissing);
  auto pub = HexDecode(TrimSpace(cfg->MLKEMPub));
  if (!pub || pub->size() != stealth::xolunMLKEM768PK) return Fail(ErrBadWalletMLKEMPub);
  return std::move(*pub);
}

// Everything in the config follows from the 32 bytes, with no random input, which is what makes a
// restore from the words possible.
Result<RingWalletConfig> createRingWalletConfigFromEntropy(const params::ChainParams* p, ByteSpan entropy) {
  if (p == nullptr) return Fail(ErrNilParams);
  if (entropy.size() != 32) return Fail(ErrWalletEntropySize);
  RingWalletConfig cfg;
  cfg.Mnemonic = KWO_TRY(entropyToMnemonic(entropy));

  deterministicReader sigStream(deriveWalletScalar(entropy, labels::kSigningKeyTag));
  std::array<uint8_t, 32> sigSeed{};
  sigStream.Read(sigSeed);
  const crypto::Dilithium2KeyPair kp = KWO_TRY(crypto::Dilithium2KeyGenDeterministic(sigSeed));
  cfg.KWOPriv = HexEncode(kp.Priv);
  cfg.KWOPub = HexEncode(kp.Pub);

  // This has to come before the address, which encodes the ML-KEM public key stored here.
  KWO_TRY(ensureWalletMLKEMFromEntropy(&cfg, entropy));
  addr::RingAddress ra{KWO_TRY(walletMLKEMPubBytes(&cfg))};
  cfg.Address = KWO_TRY(addr::EncodeRingAddress(p, ra));
  return cfg;
}

Result<RingWalletConfig> GenerateRingWalletConfig(const params::ChainParams* p) {
  if (p == nullptr) return Fail(ErrNilParams);
  const Bytes entropy = RandomBytes(32);
  return createRingWalletConfigFromEntropy(p, entropy);
}

// A wrong word or checksum fails in the decoding, before keys are derived. The rest is the path a
// new wallet takes, so the same words give the same address.
Result<RingWalletConfig> RingWalletConfigFromMnemonic(const params::ChainParams* p, std::string_view mnemonic) {
  const Bytes entropy = KWO_TRY(MnemonicToEntropy(mnemonic));
  return createRingWalletConfigFromEntropy(p, entropy);
}

}  // namespace kwo::wallet

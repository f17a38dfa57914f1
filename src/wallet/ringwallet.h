// The ring wallet's identity and its wallet file. A wallet is 32 bytes of entropy; from them come
// the 24-word mnemonic, a Dilithium2 signing key pair and an ML-KEM-768 key pair whose public key
// is the ring address. The wallet directory holds ringwallet.json (this record, with the private
// keys and the mnemonic as plain text, so it is readable by its owner only and never logged) and,
// by default, the wallet database ringwallet.sqlite beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "addr/addr.h"
#include "base/bytes.h"
#include "base/error.h"
#include "params/params.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::wallet {

inline const ErrorId ErrNilParams{"nil params"};
inline const ErrorId ErrWalletEntropySize{"wallet entropy requires 32 bytes"};
inline const ErrorId ErrWalletMLKEMPubMissing{"wallet ML-KEM public key missing"};
inline const ErrorId ErrBadWalletMLKEMPub{"bad wallet ML-KEM public key"};
inline const ErrorId ErrNilConfigSave{"nil ringwallet config"};
inline const ErrorId ErrNilConfigMLKEM{"nil ring wallet config"};
// The wallet file does not exist (the message names the path and the system's reason).
inline const ErrorId ErrWalletFileMissing{"wallet file does not exist"};

inline constexpr std::string_view kRingWalletFileName = "ringwallet.json";
inline constexpr std::string_view kRingWalletDBFileName = "ringwallet.sqlite";

// The wallet file, members in file order.
struct RingWalletConfig {
  std::string Address;    // "address", always written
  std::string KWOPriv;    // "kwo_priv_hex": packed Dilithium2 private key, left out when empty
  std::string KWOPub;     // "kwo_pub_hex"
  std::string MLKEMPriv;  // "mlkem_priv_hex": the 64-byte seed form
  std::string MLKEMPub;   // "mlkem_pub_hex": 1184 bytes
  std::string Mnemonic;   // "mnemonic": 24 words, single spaces
  // "db_path", always written. In memory a path usable from the working directory; in the file a
  // relative path is relative to the wallet file's directory.
  std::string DBPath;
  friend bool operator==(const RingWalletConfig&, const RingWalletConfig&) = default;
};

// dir joined with the file name, cleaned (a leading "./" is dropped).
std::string RingWalletPath(std::string_view dir);
std::string RingWalletDBPath(std::string_view dir);

// The byte stream that feeds the key generators: block n is SHA-256(seed || n as u64 big-endian),
// handed out in order.
class deterministicReader {
 public:
  explicit deterministicReader(const Hash32& seed) : seed_(seed) {}
  // Fills the whole buffer; never fails.
  size_t Read(std::span<uint8_t> buf);

 private:
  Hash32 seed_;
  uint64_t counter_ = 0;
  Bytes buf_;
};

// SHA-256(tag || entropy).
Hash32 deriveWalletScalar(ByteSpan entropy, std::string_view tag);

// The wallet of 32 bytes of entropy: mnemonic, both key pairs and the address; DBPath empty.
Result<RingWalletConfig> createRingWalletConfigFromEntropy(const params::ChainParams* p, ByteSpan entropy);
// A new wallet from the secure random source; nothing is written.
Result<RingWalletConfig> GenerateRingWalletConfig(const params::ChainParams* p);
// The wallet of a mnemonic; nothing is written. Its Mnemonic is the canonical form.
Result<RingWalletConfig> RingWalletConfigFromMnemonic(const params::ChainParams* p, std::string_view mnemonic);
// Derives the wallet and saves it in dir with the database beside it.
Result<RingWalletConfig> CreateRingWalletFromEntropy(const std::string& dir, const params::ChainParams* p,
                                                     ByteSpan entropy);
// Loads dir's wallet, completing missing key pairs (from the stored mnemonic when there is one),
// or creates a new wallet when the file does not exist. A file that cannot be read or decoded,
// or whose mnemonic does not decode, is returned as an error and left untouched.
Result<RingWalletConfig> EnsureRingWallet(const std::string& dir, const params::ChainParams* p);

// Reads a wallet file. DBPath is resolved against the file's directory (the database beside the
// file when "db_path" is missing or empty). A missing file fails with ErrWalletFileMissing.
Result<RingWalletConfig> LoadRingWallet(const std::string& path);
// Writes a wallet file (mode 0600, through a temporary file and a rename; a new directory gets
// mode 0700). An empty DBPath becomes the database beside the file, in cfg too.
Status SaveRingWallet(const std::string& path, RingWalletConfig* cfg);

// The members of a wallet file's text, paths as written. Broken JSON, a value that is not an
// object or a member of the wrong type is an error.
Result<RingWalletConfig> DecodeRingWalletJSON(std::string_view text);
// The file text: two-space indentation, one trailing line feed.
std::string EncodeRingWalletJSON(const RingWalletConfig& cfg);

// Fill both ML-KEM members when either is blank: a fresh random pair, or the pair of the entropy.
Status ensureWalletMLKEM(RingWalletConfig* cfg);
Status ensureWalletMLKEMFromEntropy(RingWalletConfig* cfg, ByteSpan entropy);
// The record's 1184-byte ML-KEM public key.
Result<Bytes> walletMLKEMPubBytes(const RingWalletConfig* cfg);

// A wallet directory opened for work. The caller owns Store and closes it.
struct OpenedRingWallet {
  std::unique_ptr<store::SQLiteStore> Store;
  RingWalletConfig Config;
  addr::RingAddress Address;
};
Result<OpenedRingWallet> OpenRingSQLite(const std::string& dir);

}  // namespace kwo::wallet

// Miner heartbeat keys: RSA public keys written as XML (a key element holding "Modulus" and
// "Exponent", each the standard base64 of a big-endian unsigned integer), the operator's file of
// trusted keys, and the PKCS #1 v1.5 SHA-256 check of a signature under one of them.
//
// The XML comes from anyone who posts a heartbeat, so it is read by a parser that refuses document
// types and entity declarations, nesting beyond a few levels and repeated key parts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kwo::product::web {

inline const ErrorId ErrBadRSAXML{"bad rsa public key xml"};
inline const ErrorId ErrBadRSAModulus{"bad rsa modulus"};
inline const ErrorId ErrBadRSAExponent{"bad rsa exponent"};
inline const ErrorId ErrWeakRSAExponent{"weak rsa exponent"};

inline constexpr std::string_view kTrustedMinerKeysEnv = "KWO_GYL_MINER_TRUSTED_KEYS_FILE";
// A trusted-keys file larger than this is not read (and so trusts no key).
inline constexpr int64_t kMaxTrustedKeysFileBytes = 1 << 20;

struct RSAPublicKey {
  std::vector<uint8_t> modulus;  // big-endian, without leading zero bytes
  int64_t exponent = 0;
  bool operator==(const RSAPublicKey&) const = default;
};

// One key element of any name whose child elements "Modulus" and "Exponent" hold the key. The
// modulus must be at least 128 bytes, the exponent 1 to 8 bytes read as a signed 64-bit number of
// at least 3.
Result<RSAPublicKey> parseRSAXMLPublicKey(std::string_view xml);

// The keys of a trusted-keys file: any number of "RSAKeyValue" elements in the form above, after an
// optional XML declaration. Elements that fail the key rules are left out; a file that is not such
// XML gives none.
std::vector<RSAPublicKey> parseTrustedMinerKeys(std::string_view text);

// Checks sig as an RSA PKCS #1 v1.5 signature over SHA-256 of message. A key the library refuses
// counts as a failed check.
bool verifyRSASHA256(const RSAPublicKey& key, std::string_view message, const std::vector<uint8_t>& sig);

// The trusted keys of the file KWO_GYL_MINER_TRUSTED_KEYS_FILE names, read again when the variable
// or the file's size, modification time or inode changes. Unset, unreadable or oversized: none.
// Threads: any number of callers; mu_ is held only to compare and swap the kept set, never while
// the file is read.
class TrustedMinerKeys {
 public:
  std::vector<RSAPublicKey> Current() EXCLUDES(mu_);

 private:
  struct Stamp {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1, mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  Stamp stamp_ GUARDED_BY(mu_);
  std::vector<RSAPublicKey> keys_ GUARDED_BY(mu_);
};

// The one set of the process.
TrustedMinerKeys& SharedTrustedMinerKeys();

}  // namespace kwo::product::web

// Address texts: the bech32 ring address that receives every payment on this network, the
// version-0 bech32 witness address and Base58Check (both decoded for diagnosis only), and the
// diagnosis report for any pasted text. Everything is a pure function of its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "params/params.h"

namespace kwo::addr {

// Length of an ML-KEM-768 public key, the whole content of a ring address.
inline constexpr size_t kMLKEMPublicKeyBytes = 1184;
// Version byte that leads the payload of a ring address.
inline constexpr uint8_t kRingAddressVersion = 3;

inline const ErrorId ErrInvalidBase58Char{"invalid base58 char"};
inline const ErrorId ErrShortB58Check{"short b58check"};
inline const ErrorId ErrChecksumMismatch{"checksum mismatch"};
inline const ErrorId ErrInvalidDataRange{"invalid data range"};
inline const ErrorId ErrNonZeroPadding{"non-zero padding"};
inline const ErrorId ErrShortBech32{"short bech32"};
inline const ErrorId ErrNoSeparator{"no separator"};
inline const ErrorId ErrInvalidCharset{"invalid charset"};
inline const ErrorId ErrBadBech32Value{"bad bech32 value"};
// Both the witness form ("hrp mismatch") and the ring form ("hrp mismatch: got=%s want=%s").
inline const ErrorId ErrHRPMismatch{"hrp mismatch"};
inline const ErrorId ErrNoVersion{"no version"};
inline const ErrorId ErrNotV0{"not v0"};
inline const ErrorId ErrProgLength{"prog length not 20"};
inline const ErrorId ErrNilParams{"nil params"};
inline const ErrorId ErrArchivedRingAddress{
    "archived ring address contains scan/spend fields and is disabled; generate a Xolun-v4 ML-KEM address"};

// A recipient's ML-KEM-768 public key; exactly 1184 bytes when produced by DecodeRingAddress.
struct RingAddress {
  Bytes MLKEMPub;
};

// Base58 with the alphabet that leaves out 0, O, I and l; each leading zero byte is one "1".
std::string EncodeBase58(ByteSpan b);
// Quadratic in the text length: callers keep inputs short.
Result<Bytes> DecodeBase58(std::string_view s);

// The first 4 bytes of double SHA-256.
std::array<uint8_t, 4> checksum(ByteSpan b);

struct Base58Check {
  uint8_t Version = 0;
  Bytes Payload;  // without version byte and checksum
};
Result<Base58Check> DecodeBase58Check(std::string_view s);

// Regroups fromBits-wide values into toBits-wide ones (callers use 8 to 5 and 5 to 8).
Result<Bytes> ConvertBits(ByteSpan data, int fromBits, int toBits, bool pad);

struct Bech32 {
  std::string HRP;  // lower case
  Bytes Data;       // 5-bit values without the checksum
};
// BIP-173 checksum (constant 1). Unlike the generic rules there is no length limit (a ring
// address is 1906 characters), any case is accepted (the text is lower-cased first), and the
// prefix characters are not range-checked.
Result<Bech32> DecodeBech32(std::string_view text);
// hrp, "1", the values and six checksum values; a value of 32 or more fails.
Result<std::string> EncodeBech32(std::string_view hrp, ByteSpan values);
// The same with the bech32m checksum (closing constant 0x2bc830a3), as witness version 1 and
// later use.
Result<std::string> EncodeBech32m(std::string_view hrp, ByteSpan values);

// The 20-byte program of a version-0 witness address whose prefix is hrp.
Result<Bytes> DecodeSegWitV0(std::string_view hrp, std::string_view text);

// The bech32 prefix of ring addresses: Bech32HRP on the release chain id, Bech32HRP + "r" on
// any other.
std::string RingAddressHRP(const params::ChainParams& p);

Result<std::string> EncodeRingAddress(const params::ChainParams* p, const RingAddress& a);
Result<RingAddress> DecodeRingAddress(const params::ChainParams* p, std::string_view text);

// Revision tag carried by every diagnosis report.
inline constexpr std::string_view kInspectorMarker = "KWO_RING_ADDRESS_INSPECTOR_R1C3=1";

// The diagnosis of one pasted text (see InspectAddress).
struct AddressInfo {
  bool OK = false;                 // a valid ring address of this network
  std::string Address;             // the input without surrounding white space
  std::string Normalized;          // that text in lower case
  std::string Network;
  std::string HRP;                 // Bech32HRP + "r", on every chain id
  std::string AddressClass;
  int PayloadBytes = 0;
  int MLKEMPublicKeyBytes = 0;
  std::string Fingerprint;         // 16 hex digits, ring addresses only
  bool UsableForReceive = false;
  bool UsableForMiningPayout = false;
  bool SecretRequired = false;
  std::string Error;
  std::string Warning;
  std::string Marker;

  // Members in declared order; texts and counts left out when empty or 0, flags always written.
  json::Value ToJSON() const;
};

// Never fails: every problem is reported in the returned record.
AddressInfo InspectAddress(const params::ChainParams* p, std::string_view raw);

}  // namespace kwo::addr

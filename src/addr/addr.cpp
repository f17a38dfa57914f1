/*
 * Turns keys into address texts and back, and classifies arbitrary text. Encoding an ML-KEM key
 * puts a version byte in front, regroups the bytes into 5-bit values with ConvertBits, and wraps
 * those in prefix, separator and checksum; decoding undoes these steps in reverse and stops at the
 * first failure. The witness decoder shares the bech32 layer, while Base58Check has its own number
 * conversion and a hash checksum. InspectAddress runs the decoders in turn and reports the outcome
 * as a record instead of an error. The only shared state is two constant lookup tables, each built
 * on first use.
 */
#include "addr/addr.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "hash/hash.h"
#include "kwosolvane/kwosolvane.h"

namespace kwo::addr {

namespace {

// A character's position is its digit value, so '1' is 0 and 'z' is 57.
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// A character's position is its 5-bit value, so 'q' is 0 and 'l' is 31. The character '1' is
// absent, which lets it serve as the separator.
constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kChecksumValues = 6;

// Archived address forms that carried scan and spend keys.
constexpr size_t kArchivedPayloadShort = 65;
// Neither archived length equals the current 1185 bytes, so DecodeRingAddress can recognise these
// forms by length alone.
constexpr size_t kArchivedPayloadLong = 1249;

// Base58 is quadratic; no real address comes near this, so longer texts are not tried.
constexpr size_t kMaxBase58InspectChars = 1000;

// Gives -1 for characters outside the alphabet. The cast to uint8_t matters because char may be
// signed, and a byte from 0x80 up would then index before the table.
int8_t base58Value(char c) {
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (size_t i = 0; i < kBase58Alphabet.size(); ++i) t[uint8_t(kBase58Alphabet[i])] = int8_t(i);
    return t;
  }();
  return table[uint8_t(c)];
}

int8_t bech32Value(char c) {
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (size_t i = 0; i < kBech32Charset.size(); ++i) t[uint8_t(kBech32Charset[i])] = int8_t(i);
    return t;
  }();
  return table[uint8_t(c)];
}

// One step of the checksum, a 30-bit state held as six 5-bit groups. The top group is shifted out,
// v enters at the bottom, and each set bit of the lost group mixes in one generator constant.
uint32_t bech32Polymod(uint32_t chk, uint8_t v) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ v;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Polymod over the expanded prefix (high 3 bits of each character, a 0, then the low 5 bits)
// followed by the values.
uint32_t bech32Checksum(std::string_view hrp, ByteSpan values) {
  // Starting from 1 makes leading zero values count; from 0 they would leave the state at 0.
  uint32_t chk = 1;
  for (char c : hrp) chk = bech32Polymod(chk, uint8_t(c) >> 5);
  chk = bech32Polymod(chk, 0);
  for (char c : hrp) chk = bech32Polymod(chk, uint8_t(c) & 31);
  for (uint8_t v : values) chk = bech32Polymod(chk, v);
  return chk;
}

// Bech32 closes the checksum with 1, bech32m with 0x2bc830a3; everything else is shared.
inline constexpr uint32_t kBech32Const = 1;
inline constexpr uint32_t kBech32mConst = 0x2bc830a3;

// Six zero values hold the place of the checksum while the state is computed. After the XOR with
// closing, the state is cut into 5-bit groups from the top (shifts 25, 20, down to 0), so running
// the checksum over the values and these six gives closing.
std::array<uint8_t, kChecksumValues> bech32CreateChecksum(std::string_view hrp, ByteSpan values,
                                                          uint32_t closing = kBech32Const) {
  uint32_t chk = bech32Checksum(hrp, values);
  for (size_t i = 0; i < kChecksumValues; ++i) chk = bech32Polymod(chk, 0);
  chk ^= closing;
  std::array<uint8_t, kChecksumValues> out;
  for (size_t i = 0; i < kChecksumValues; ++i) out[i] = uint8_t((chk >> (5 * (5 - i))) & 31);
  return out;
}

// Compares with the bech32 constant only, so a text made by EncodeBech32m does not pass.
bool bech32VerifyChecksum(std::string_view hrp, ByteSpan valuesWithChecksum) {
  return bech32Checksum(hrp, valuesWithChecksum) == 1;
}

}  // namespace

// Leading zero bytes are counted apart because they do not change the number. For the bytes 00 01,
// the number 1 yields the digit '2', one '1' is appended for the zero, and reversing gives "12".
std::string EncodeBase58(ByteSpan b) {
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  // The number, big-endian, divided by 58 until nothing is left; remainders come out least
  // significant first.
  Bytes num(b.begin() + ptrdiff_t(zeros), b.end());
  std::string out;
  // One byte needs log 256 / log 58, about 1.37, Base58 digits, so 138/100 plus one is enough
  // room.
  out.reserve(b.size() * 138 / 100 + 1);
  size_t start = 0;
  while (start < num.size()) {
    uint32_t rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      // rem is at most 57, so cur is at most 57 * 256 + 255 = 14847 and the quotient at most 255,
      // which fits the byte it replaces.
      uint32_t cur = rem << 8 | num[i];
      num[i] = uint8_t(cur / 58);
      rem = cur % 58;
    }
    out.push_back(kBase58Alphabet[rem]);
    while (start < num.size() && num[start] == 0) ++start;
  }
  // Appended at the end because the reversal below moves them to the front.
  out.append(zeros, '1');
  std::reverse(out.begin(), out.end());
  return out;
}

// Each character multiplies the number so far by 58 and adds its digit. Leading '1' characters
// leave num empty and are restored as zero bytes at the end, so "12" gives 00 01. An empty text
// gives an empty result.
Result<Bytes> DecodeBase58(std::string_view s) {
  // Little-endian base-256 digits of the value, grown as needed.
  Bytes num;
  for (char c : s) {
    int8_t v = base58Value(c);
    if (v < 0) return Fail(ErrInvalidBase58Char);
    uint32_t carry = uint32_t(v);
    for (uint8_t& d : num) {
      // The carry stays at 57 or less between digits, since (255 * 58 + 57) / 256 is below 58.
      carry += uint32_t(d) * 58;
      d = uint8_t(carry);
      carry >>= 8;
    }
    while (carry) {
      num.push_back(uint8_t(carry));
      carry >>= 8;
    }
  }
  size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  Bytes out(ones, 0);
  out.insert(out.end(), num.rbegin(), num.rend());
  return out;
}

std::array<uint8_t, 4> checksum(ByteSpan b) {
  Hash32 h = hash::Hash256d(b);
  return {h[0], h[1], h[2], h[3]};
}

Result<Base58Check> DecodeBase58Check(std::string_view s) {
  Bytes raw = KWO_TRY(DecodeBase58(s));
  // Four checksum bytes and one version byte are the minimum; the payload itself may be empty.
  if (raw.size() < 5) return Fail(ErrShortB58Check);
  ByteSpan body(raw.data(), raw.size() - 4);
  auto want = checksum(body);
  if (!std::equal(want.begin(), want.end(), raw.end() - 4)) return Fail(ErrChecksumMismatch);
  return Base58Check{.Version = raw[0], .Payload = Bytes(raw.begin() + 1, raw.end() - 4)};
}

// Collects bits in acc and emits a group whenever toBits are available. The byte 0xff from 8 to 5
// with pad gives 31 and 28 (111 filled up to 11100); back from 5 to 8 without pad, these give 0xff
// and two zero bits, which are dropped.
Result<Bytes> ConvertBits(ByteSpan data, int fromBits, int toBits, bool pad) {
  if (fromBits < 1 || fromBits > 8 || toBits < 1 || toBits > 8) return Fail(ErrInvalidDataRange);
  const uint32_t maxv = (1u << toBits) - 1;
  // At most toBits - 1 bits are pending when a value arrives, so fromBits + toBits - 1 bits, 12
  // for 8 to 5, hold everything still needed.
  const uint32_t maxAcc = (1u << (fromBits + toBits - 1)) - 1;
  uint32_t acc = 0;
  int bits = 0;
  Bytes out;
  out.reserve(data.size() * size_t(fromBits) / size_t(toBits) + 1);
  for (uint8_t v : data) {
    if (fromBits < 8 && (v >> fromBits) != 0) return Fail(ErrInvalidDataRange);
    acc = ((acc << fromBits) | v) & maxAcc;
    bits += fromBits;
    while (bits >= toBits) {
      bits -= toBits;
      out.push_back(uint8_t((acc >> bits) & maxv));
    }
  }
  // With pad, leftover bits are filled with zeros on the right. Without it, a leftover as wide as
  // an input value means one value too many, and a leftover with set bits would lose data, so both
  // fail.
  if (pad) {
    if (bits > 0) out.push_back(uint8_t((acc << (toBits - bits)) & maxv));
  } else if (bits >= fromBits || ((acc << (toBits - bits)) & maxv) != 0) {
    return Fail(ErrNonZeroPadding);
  }
  return out;
}

Result<Bech32> DecodeBech32(std::string_view text) {
  // Eight is the shortest possible form: one prefix character, the separator and six checksum
  // characters.
  if (text.size() < 8) return Fail(ErrShortBech32);
  const std::string lower = ToLowerASCII(text);
  // The last '1' is the separator, because the data charset has no '1' while a prefix may contain
  // one.
  const size_t sep = lower.rfind('1');
  if (sep == std::string::npos || sep < 1 || lower.size() - sep - 1 < kChecksumValues) return Fail(ErrNoSeparator);
  Bytes values;
  values.reserve(lower.size() - sep - 1);
  for (size_t i = sep + 1; i < lower.size(); ++i) {
    int8_t v = bech32Value(lower[i]);
    if (v < 0) return Fail(ErrInvalidCharset);
    values.push_back(uint8_t(v));
  }
  std::string_view hrp = std::string_view(lower).substr(0, sep);
  if (!bech32VerifyChecksum(hrp, values)) return Fail(ErrChecksumMismatch);
  // The checksum values can go only after verification, which runs over the data and checksum
  // together.
  values.resize(values.size() - kChecksumValues);
  return Bech32{.HRP = std::string(hrp), .Data = std::move(values)};
}

namespace {

Result<std::string> encodeBech32With(std::string_view hrp, ByteSpan values, uint32_t closing) {
  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + kChecksumValues);
  out.append(hrp);
  out.push_back('1');
  for (uint8_t v : values) {
    // Must come before the lookup, as the charset has just 32 entries.
    if (v >= 32) return Fail(ErrBadBech32Value);
    out.push_back(kBech32Charset[v]);
  }
  for (uint8_t v : bech32CreateChecksum(hrp, values, closing)) out.push_back(kBech32Charset[v]);
  return out;
}

}  // namespace

Result<std::string> EncodeBech32(std::string_view hrp, ByteSpan values) {
  return encodeBech32With(hrp, values, kBech32Const);
}

Result<std::string> EncodeBech32m(std::string_view hrp, ByteSpan values) {
  return encodeBech32With(hrp, values, kBech32mConst);
}

Result<Bytes> DecodeSegWitV0(std::string_view hrp, std::string_view text) {
  Bech32 d = KWO_TRY(DecodeBech32(text));
  if (d.HRP != hrp) return Fail(ErrHRPMismatch);
  if (d.Data.empty()) return Fail(ErrNoVersion);
  if (d.Data[0] != 0) return Fail(ErrNotV0);
  // The first value is the version, a 5-bit group of its own, so it is left out of the regrouping.
  // The 20-byte program takes exactly 32 values.
  Bytes prog = KWO_TRY(ConvertBits(ByteSpan(d.Data).subspan(1), 5, 8, false));
  if (prog.size() != 20) return Fail(ErrProgLength);
  return prog;
}

std::string RingAddressHRP(const params::ChainParams& p) {
  if (kwosolvane::IsR1ChainID(p.ChainID)) return p.Bech32HRP;
  return p.Bech32HRP + "r";
}

Result<std::string> EncodeRingAddress(const params::ChainParams* p, const RingAddress& a) {
  if (!p) return Fail(ErrNilParams);
  if (a.MLKEMPub.size() != kMLKEMPublicKeyBytes) {
    return Fail(Errorf("bad ML-KEM public key length: got=%d want=%d", a.MLKEMPub.size(), kMLKEMPublicKeyBytes));
  }
  Bytes payload;
  payload.reserve(1 + a.MLKEMPub.size());
  payload.push_back(kRingAddressVersion);
  Append(payload, a.MLKEMPub);
  // The 1185 payload bytes are 9480 bits, exactly 1896 values, so no padding bits arise.
  Bytes values = KWO_TRY(ConvertBits(payload, 8, 5, true));
  return EncodeBech32(RingAddressHRP(*p), values);
}

// The checksum is verified first, then the prefix, the length and the version, so an error names
// the earliest check that failed.
Result<RingAddress> DecodeRingAddress(const params::ChainParams* p, std::string_view text) {
  if (!p) return Fail(ErrNilParams);
  Bech32 d = KWO_TRY(DecodeBech32(text));
  const std::string want = RingAddressHRP(*p);
  // Keeps the ErrHRPMismatch id while the message shows both prefixes.
  if (d.HRP != want) return Fail(kwo::Error(ErrHRPMismatch, Sprintf("hrp mismatch: got=%s want=%s", d.HRP, want)));
  Bytes payload = KWO_TRY(ConvertBits(d.Data, 5, 8, false));
  // Tested before the general length check, so that holders of an archived address get its
  // specific error.
  if (payload.size() == kArchivedPayloadShort || payload.size() == kArchivedPayloadLong) {
    return Fail(ErrArchivedRingAddress);
  }
  // This also guarantees that payload[0] exists for the version check.
  if (payload.size() != 1 + kMLKEMPublicKeyBytes) {
    return Fail(Errorf("bad xolun-v4 ring address payload length: %d", payload.size()));
  }
  if (payload[0] != kRingAddressVersion) return Fail(Errorf("unsupported ring address version: %d", payload[0]));
  return RingAddress{.MLKEMPub = Bytes(payload.begin() + 1, payload.end())};
}

json::Value AddressInfo::ToJSON() const {
  json::Value v = json::Value::object();
  auto text = [&v](const char* name, const std::string& s) {
    if (!s.empty()) v[name] = s;
  };
  auto count = [&v](const char* name, int n) {
    if (n != 0) v[name] = n;
  };
  v["ok"] = OK;
  // Written directly rather than through text(), so the member is present even for an empty
  // address.
  v["address"] = Address;
  text("normalized", Normalized);
  text("network", Network);
  text("hrp", HRP);
  text("address_class", AddressClass);
  count("payload_bytes", PayloadBytes);
  count("mlkem_pub_bytes", MLKEMPublicKeyBytes);
  text("fingerprint", Fingerprint);
  v["usable_for_receive"] = UsableForReceive;
  v["usable_for_mining_payout"] = UsableForMiningPayout;
  v["secret_required"] = SecretRequired;
  text("error", Error);
  text("warning", Warning);
  v["marker"] = Marker;
  return v;
}

// Tries the ring form, then the witness form, then Base58Check, and the first that decodes sets
// the class. Only a ring address sets OK and the usable flags; the other two get a class, a
// warning and an error saying they are disabled.
AddressInfo InspectAddress(const params::ChainParams* p, std::string_view raw) {
  AddressInfo info;
  const std::string_view trimmed = TrimSpace(raw);
  info.Address = std::string(trimmed);
  info.Normalized = ToLowerASCII(trimmed);
  info.Marker = std::string(kInspectorMarker);
  if (!p) {
    info.Error = "nil chain params";
    return info;
  }
  info.Network = p->Net;
  info.HRP = p->Bech32HRP + "r";
  if (trimmed.empty()) {
    info.Error = "address is empty";
    return info;
  }

  auto ring = DecodeRingAddress(p, trimmed);
  if (ring) {
    const int keyLen = int(ring->MLKEMPub.size());
    info.OK = true;
    info.AddressClass = "xolun-v4-mlkem-ring";
    info.PayloadBytes = keyLen + 1;
    info.MLKEMPublicKeyBytes = keyLen;
    info.UsableForReceive = info.UsableForMiningPayout = (ring->MLKEMPub.size() == kMLKEMPublicKeyBytes);
    // Hashes the lower-cased text, so the same address pasted in upper or lower case has one
    // fingerprint.
    Hash32 h = hash::Sha256(AsBytes(info.Normalized));
    info.Fingerprint = HexEncode(ByteSpan(h.data(), 8));
    return info;
  }
  // Stands as the final error unless one of the forms below recognises the text.
  info.Error = ring.error().message();

  if (DecodeSegWitV0(p->Bech32HRP, trimmed)) {
    info.AddressClass = "transparent-p2wpkh-disabled";
    info.Warning =
        "transparent P2WPKH addresses are decoded for diagnostics only; production KWO receive/mining payout "
        "should use kwo1 Xolun-native ring addresses";
    info.Error = "transparent address class is disabled on production KWO wallet path";
    return info;
  }
  if (trimmed.size() <= kMaxBase58InspectChars) {
    // Uses the text in its original case, because upper and lower case letters are different
    // Base58 digits.
    if (auto b58 = DecodeBase58Check(trimmed)) {
      info.AddressClass = Sprintf("base58check-disabled-version-%d", b58->Version);
      info.PayloadBytes = int(b58->Payload.size());
      info.Warning = "base58 transparent addresses are archived diagnostics only and are not a production KWO receive address";
      info.Error = "base58 address class is disabled on production KWO wallet path";
    }
  }
  return info;
}

}  // namespace kwo::addr

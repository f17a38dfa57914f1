/*
 * Pins the address codecs from the bottom up: Base58 and its checked form, bit regrouping, bech32
 * and bech32m, then ring addresses and the JSON report of InspectAddress. Published vectors come
 * from bech32.json, with tables here stating the outcome this codec gives for each. The helpers
 * assemble payloads that the ring encoder itself would refuse, which is how the refusal cases are
 * made. Errors are mostly compared as full text, so rewording a message or reordering two checks
 * in the codec shows up as a failure.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "addr/addr.h"
#include "base/hex.h"
#include "base/json.h"
#include "support/vectors.h"

namespace kwo::addr {
namespace {

// Dereferences without a check, so it must be given valid hex; the empty text is used as well and
// stands for no bytes.
Bytes H(std::string_view hex) { return *HexDecode(hex); }

// A repeatable byte pattern, not a real key: byte i is i * 7 + salt modulo 256, so byte 36 is 252
// and byte 37 wraps to 3 with salt 0. The first byte equals the salt. Sizes other than the default
// serve the length refusals.
Bytes TestKey(size_t n = kMLKEMPublicKeyBytes, uint8_t salt = 0) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = uint8_t(i * 7 + salt);
  return k;
}

std::string Upper(std::string s) {
  // The cast to uint8_t matters: toupper is undefined for a negative char.
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

// A bech32 text with the given prefix over arbitrary payload bytes (8 to 5 bits, padded).
std::string Bech32Of(std::string_view hrp, const Bytes& payload) {
  // No version byte is added, so the first payload byte lands where the ring decoder looks for the
  // version.
  return *EncodeBech32(hrp, *ConvertBits(payload, 8, 5, true));
}

// The checksum covers the version byte together with the payload. It is computed by the function
// under test, so texts built here show that both directions agree, while the fixed texts in the
// tests below check against outside values.
std::string Base58CheckOf(uint8_t version, const Bytes& payload) {
  Bytes raw{version};
  Append(raw, payload);
  auto c = checksum(raw);
  raw.insert(raw.end(), c.begin(), c.end());
  return EncodeBase58(raw);
}

// Two parameter sets that differ in ChainID alone, so a difference in prefix between them can come
// from nothing else.
class Addr : public ::testing::Test {
 protected:
  params::ChainParams main_ = params::Active("mainnet");
  params::ChainParams other_ = [] {
    params::ChainParams p = params::Active("mainnet");
    p.ChainID = "kwo-test-chain";
    return p;
  }();
};

// Each leading zero byte becomes one leading 1, outside the base conversion: 0000 gives 11.
// Example of the conversion: 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 of the alphabet are 2
// and g. Each row is checked in both directions.
TEST(Base58, Table) {
  struct Case {
    std::string hex, text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"0000287fb4cd", "11233QC4"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
      {"ffffffff", "7YXq9G"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase58(H(c.hex)), c.text) << c.hex;
    auto back = DecodeBase58(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(HexEncode(*back), c.hex) << c.text;
  }
  for (std::string_view bad : {"0", "abcO", "I1", "l", "2g!"}) {
    auto r = DecodeBase58(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid base58 char");
  }
  // A longer value with two leading zero bytes, to exercise the carry over many digits and the
  // zero prefix together.
  Bytes mixed = TestKey(300);
  mixed[0] = mixed[1] = 0;
  EXPECT_EQ(*DecodeBase58(EncodeBase58(mixed)), mixed);
}

TEST(Base58Check, DecodeAndRefusals) {
  // A widely known address as an outside reference: version 0 with a 20-byte payload.
  auto genesis = DecodeBase58Check("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->Version, 0);
  EXPECT_EQ(HexEncode(genesis->Payload), "62e907b15cbf27d5425399ebf6f0fb50ebb88f18");

  auto own = DecodeBase58Check(Base58CheckOf(45, H("0102")));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Version, 45);
  EXPECT_EQ(own->Payload, H("0102"));

  // Four 1s decode to four zero bytes, too few for a version and a checksum. The last two rows
  // change the final character: b is in the alphabet and gets as far as the checksum, 0 is not and
  // fails earlier.
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "short b58check"},
      {"1111", "short b58check"},
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "checksum mismatch"},
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfN0", "invalid base58 char"},
  };
  for (const Case& c : cases) {
    auto r = DecodeBase58Check(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
}

TEST(ConvertBits, RegroupingAndPadding) {
  Bytes data = H("751e76e8199196d454941c45d1b3a323f1433bd6");
  Bytes five = *ConvertBits(data, 8, 5, true);
  // 20 bytes are 160 bits, exactly 32 groups of five, so this round trip needs no padding.
  EXPECT_EQ(five.size(), 32u);
  EXPECT_EQ(*ConvertBits(five, 5, 8, false), data);
  // ff splits into 11111 and 111, and the second group is filled with two zero bits to 11100,
  // which is 1c.
  EXPECT_EQ(*ConvertBits(H("ff"), 8, 5, true), H("1f1c"));

  struct Case {
    Bytes in;
    int from, to;
    bool pad;
    std::string err;
  } cases[] = {
      {{0x20}, 5, 8, true, "invalid data range"},
      {{0x1f, 0x1d}, 5, 8, false, "non-zero padding"},        // 2 pending bits, one set
      {{0x1f, 0x18, 0x00}, 5, 8, false, "non-zero padding"},  // 7 pending bits, more than a value
      {{0x1f}, 5, 8, false, "non-zero padding"},              // 5 pending bits
  };
  for (const Case& c : cases) {
    auto r = ConvertBits(c.in, c.from, c.to, c.pad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The counterpart of the refusals: ten bits give one byte and leave two zero bits, which is
  // allowed padding.
  EXPECT_EQ(*ConvertBits(Bytes{0x1f, 0x1c}, 5, 8, false), H("ff"));
}

// The published BIP-173 vectors. Where this codec's rules differ (no length limit, any case,
// prefix characters not range-checked), the expectation says so.
TEST(Bech32, PublishedVectors) {
  const nlohmann::json j = kwo::testing::LoadVectors("bech32.json");
  ASSERT_TRUE(j.contains("bip173"));
  const auto& v = j["bip173"];

  for (const auto& s : v["valid_strings"]) {
    auto r = DecodeBech32(s.get<std::string>());
    // The message after << is evaluated on failure alone, so error() is not called on a good
    // result.
    EXPECT_TRUE(r) << s << ": " << r.error().message();
  }

  // Expected outcome of each invalid string here: "" means accepted.
  const std::map<std::string, std::string> invalid = {
      {" 1nwldj5", ""},                                   // differs: prefix range not checked
      {"\x7f" "1axkwrx", ""},                             // differs: prefix range not checked
      {"\xc2\x80" "1eym55h", "checksum mismatch"},        // U+0080 is two bytes of prefix here
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx", ""},  // differs: no length limit
      {"pzry9x0s0muk", "no separator"},
      {"1pzry9x0s0muk", "no separator"},
      {"x1b4n0q5v", "invalid charset"},
      {"li1dgmt3", "no separator"},
      {"de1lg7wt\xc3\xbf", "invalid charset"},
      {"A1G7SGD8", "checksum mismatch"},
      {"10a06t8", "short bech32"},
      {"1qzzfhee", "no separator"},
  };
  // The vector file drives the loop, so a string added there without an expectation fails instead
  // of being passed over. The expected "no separator" also covers an empty prefix, as in 1qzzfhee,
  // and fewer than six characters after the 1, as in li1dgmt3.
  for (const auto& c : v["invalid_strings"]) {
    const std::string s = c["string"];
    auto it = invalid.find(s);
    ASSERT_NE(it, invalid.end()) << "no expectation for " << nlohmann::json(s);
    auto r = DecodeBech32(s);
    if (it->second.empty()) {
      EXPECT_TRUE(r) << nlohmann::json(s) << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << nlohmann::json(s);
      EXPECT_EQ(r.error().message(), it->second) << nlohmann::json(s);
    }
  }

  // Witness addresses: only version 0 with a 20-byte program is a result here. Mixed case is
  // accepted (differs), so that vector fails only for its 32-byte program.
  struct Seg {
    // hrp is the prefix the decoder is told to expect, which need not be the address's own: the
    // tc1 entry is decoded with bc to provoke the mismatch.
    std::string hrp, err;
  };
  const std::map<std::string, Seg> segwit = {
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", {"bc", ""}},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7", {"tb", "prog length not 20"}},
      {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7k7grplx", {"bc", "not v0"}},
      {"BC1SW50QA3JX3S", {"bc", "not v0"}},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvg6kdaj", {"bc", "not v0"}},
      {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy", {"tb", "prog length not 20"}},
      {"tc1qw508d6qejxtdg4y5r3zarvary0c5xw7kg3g4ty", {"bc", "hrp mismatch"}},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", {"bc", "checksum mismatch"}},
      {"BC13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KN40WF2", {"bc", "not v0"}},
      {"bc1rw5uspcuh", {"bc", "not v0"}},
      {"bc10w508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kw5rljs90", {"bc", "not v0"}},
      {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", {"bc", "prog length not 20"}},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", {"tb", "prog length not 20"}},
      {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", {"bc", "not v0"}},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", {"tb", "non-zero padding"}},
      {"bc1gmk9yu", {"bc", "no version"}},
  };
  size_t seen = 0;
  for (const char* list : {"valid_segwit_addresses", "invalid_segwit_addresses"}) {
    for (const auto& c : v[list]) {
      const std::string a = c["address"];
      auto it = segwit.find(a);
      ASSERT_NE(it, segwit.end()) << "no expectation for " << a;
      ++seen;
      auto r = DecodeSegWitV0(it->second.hrp, a);
      if (it->second.err.empty()) {
        ASSERT_TRUE(r) << a << ": " << r.error().message();
        // The vectors give whole output scripts: 00 for version 0 and 14 for a push of 20 bytes,
        // then the program that the decoder returns.
        EXPECT_EQ("0014" + HexEncode(*r), c["scriptPubKey"].get<std::string>());
      } else {
        ASSERT_FALSE(r) << a;
        EXPECT_EQ(r.error().message(), it->second.err) << a;
      }
    }
  }
  // Catches the reverse gap, an expectation above that no vector used. It relies on the file
  // listing no address twice.
  EXPECT_EQ(seen, segwit.size());
}

TEST(Bech32, EncodeRefusesWideValues) {
  // No values is valid: the text is the prefix, the separator 1 and six checksum characters.
  EXPECT_EQ(*EncodeBech32("a", {}), "a12uel5l");
  // 32 is the smallest value that does not fit five bits. It stands second, so the check must go
  // past the first value.
  EXPECT_EQ(EncodeBech32("a", Bytes{1, 32}).error().message(), "bad bech32 value");
  EXPECT_EQ(EncodeBech32m("a", Bytes{1, 32}).error().message(), "bad bech32 value");
}

// The published BIP-350 strings re-encode from their prefix and values, and every witness
// address of version 1 or later re-encodes from its output script; the bech32 checksum of the
// same values never matches, so the closing constant is what is tested.
TEST(Bech32, Bech32mPublishedVectorsReencode) {
  const nlohmann::json j = kwo::testing::LoadVectors("bech32.json");
  ASSERT_TRUE(j.contains("bip350"));
  const auto& v = j["bip350"];
  // The encoder writes lower case while some vectors are in upper case, so both sides are compared
  // in lower case.
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A character's position in the bech32 alphabet is its five-bit value: q is 0, p is 1. The input
  // must already be in lower case, as the alphabet string is.
  auto valuesOf = [](std::string_view data) {
    Bytes out;
    for (char c : data) out.push_back(uint8_t(std::string_view("qpzry9x8gf2tvdw0s3jn54khce6mua7l").find(c)));
    return out;
  };
  ASSERT_FALSE(v["valid_strings"].empty());
  for (const auto& js : v["valid_strings"]) {
    const std::string s = lower(js.get<std::string>());
    // The last 1 is the separator, since a prefix may itself contain that character.
    const size_t sep = s.rfind('1');
    ASSERT_NE(sep, std::string::npos) << s;
    // Drops the separator and the six checksum characters. A string of 8 with a one-character
    // prefix leaves 8 - 1 - 1 - 6 = 0 values.
    const Bytes values = valuesOf(std::string_view(s).substr(sep + 1, s.size() - sep - 1 - 6));
    const std::string hrp = s.substr(0, sep);
    EXPECT_EQ(*EncodeBech32m(hrp, values), s);
    EXPECT_NE(*EncodeBech32(hrp, values), s);
  }
  int witnessV1Plus = 0;
  for (const auto& a : v["valid_segwit_addresses"]) {
    const std::string address = lower(a["address"].get<std::string>());
    const Bytes script = H(a["scriptPubKey"].get<std::string>());
    if (script[0] == 0) continue;  // version 0 keeps the bech32 checksum
    ++witnessV1Plus;
    // Scripts write versions 1 to 16 as opcodes 0x51 to 0x60, so 0x51 gives version 1. The version
    // is a five-bit value of its own and is not regrouped with the program.
    Bytes values{uint8_t(script[0] - 0x50)};
    // Skips the opcode and the push length, leaving the program.
    Append(values, *ConvertBits(ByteSpan(script).subspan(2), 8, 5, true));
    EXPECT_EQ(*EncodeBech32m(address.substr(0, address.rfind('1')), values), address);
  }
  // Without this, a file holding just version 0 addresses would pass with nothing tested.
  EXPECT_GT(witnessV1Plus, 0);
}

TEST_F(Addr, RingAddressRoundTrip) {
  const Bytes key = TestKey();
  auto text = EncodeRingAddress(&main_, {key});
  ASSERT_TRUE(text) << text.error().message();
  // One version byte and 1184 key bytes are 9480 bits, exactly 1896 characters; with the prefix
  // kwo, the separator and six checksum characters that makes 3 + 1 + 1896 + 6 = 1906. The kwor
  // prefix below adds one.
  EXPECT_EQ(text->size(), 1906u);
  EXPECT_EQ(text->substr(0, 4), "kwo1");
  EXPECT_EQ(DecodeRingAddress(&main_, *text)->MLKEMPub, key);
  // Upper case is the same address.
  EXPECT_EQ(DecodeRingAddress(&main_, Upper(*text))->MLKEMPub, key);

  // Any other chain id carries the "r" prefix.
  auto otherText = EncodeRingAddress(&other_, {key});
  ASSERT_TRUE(otherText);
  EXPECT_EQ(otherText->size(), 1907u);
  EXPECT_EQ(otherText->substr(0, 5), "kwor1");
  EXPECT_EQ(DecodeRingAddress(&other_, *otherText)->MLKEMPub, key);
  EXPECT_EQ(RingAddressHRP(main_), "kwo");
  EXPECT_EQ(RingAddressHRP(other_), "kwor");
}

TEST_F(Addr, RingAddressRefusals) {
  const std::string kwor = *EncodeRingAddress(&other_, {TestKey()});
  const std::string kwo = *EncodeRingAddress(&main_, {TestKey()});
  Bytes v4{4};
  Append(v4, TestKey());
  Bytes trailing = *ConvertBits(Bytes{3}, 8, 5, true);

  // Each text but the one with the flipped character carries a valid checksum, so the refusal
  // comes from the named property. Payload lengths 65 and 1249 are the archived forms, and 1184 is
  // one byte short of the current 1185. The version 4 row has the right length and a wrong first
  // byte. The flipped row writes q at positions 4 and 105 and keeps the length: 5 + 100 + 1 + 1800
  // = 1906.
  struct Case {
    const char* name;
    const params::ChainParams* p;
    std::string text;
    std::string err;
  } cases[] = {
      {"foreign prefix on the main chain", &main_, kwor, "hrp mismatch: got=kwor want=kwo"},
      {"bare prefix elsewhere", &other_, kwo, "hrp mismatch: got=kwo want=kwor"},
      {"archived short form", &main_, Bech32Of("kwo", TestKey(65)),
       "archived ring address contains scan/spend fields and is disabled; generate a Xolun-v4 ML-KEM address"},
      {"archived long form", &main_, Bech32Of("kwo", TestKey(1249)),
       "archived ring address contains scan/spend fields and is disabled; generate a Xolun-v4 ML-KEM address"},
      {"version 4", &main_, Bech32Of("kwo", v4), "unsupported ring address version: 4"},
      {"short payload", &main_, Bech32Of("kwo", TestKey(1184)), "bad xolun-v4 ring address payload length: 1184"},
      {"empty payload", &main_, Bech32Of("kwo", {}), "bad xolun-v4 ring address payload length: 0"},
      {"flipped character", &main_, "kwo1q" + kwo.substr(5, 100) + "q" + kwo.substr(106), "checksum mismatch"},
      {"nil params", nullptr, kwo, "nil params"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRingAddress(c.p, c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  // Callers can also tell these failures apart by identity, so the error ids must survive the
  // added detail in the text.
  EXPECT_TRUE(Is(DecodeRingAddress(&main_, kwor).error(), ErrHRPMismatch));
  EXPECT_TRUE(Is(DecodeRingAddress(&main_, Bech32Of("kwo", TestKey(65))).error(), ErrArchivedRingAddress));

  // The encoder has its own length check, tried here with a key one byte short.
  auto short_ = EncodeRingAddress(&main_, {TestKey(1183)});
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(), "bad ML-KEM public key length: got=1183 want=1184");
  EXPECT_EQ(EncodeRingAddress(nullptr, {TestKey()}).error().message(), "nil params");
}

// Recomputes the expected value with OpenSSL directly, independent of the code under test: the
// first 8 bytes of the SHA-256 of the lower-case address, as 16 hex digits.
std::string Fingerprint(std::string_view lower) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(lower.data()), lower.size(), d);
  return HexEncode(ByteSpan(d, 8));
}

// Closes the expected reports, so it carries no trailing comma, unlike the fragment after it.
const std::string kMarker = "\"marker\":\"KWO_RING_ADDRESS_INSPECTOR_R1C3=1\"";
const std::string kUnusable =
    "\"usable_for_receive\":false,\"usable_for_mining_payout\":false,\"secret_required\":false,";

TEST_F(Addr, InspectRingAddress) {
  const std::string text = *EncodeRingAddress(&main_, {TestKey()});
  // Surrounding white space is stripped, but the case as typed stays in address; normalized holds
  // the lower-case form.
  AddressInfo info = InspectAddress(&main_, " \t" + Upper(text) + "\n");
  // The serialised text is compared whole, so key order and the absence of empty fields are part
  // of the expectation.
  EXPECT_EQ(json::Marshal(info.ToJSON()),
            "{\"ok\":true,\"address\":\"" + Upper(text) + "\",\"normalized\":\"" + text +
                "\",\"network\":\"mainnet\",\"hrp\":\"kwor\",\"address_class\":\"xolun-v4-mlkem-ring\","
                "\"payload_bytes\":1185,\"mlkem_pub_bytes\":1184,\"fingerprint\":\"" +
                Fingerprint(text) +
                "\",\"usable_for_receive\":true,\"usable_for_mining_payout\":true,\"secret_required\":false," +
                kMarker + "}");
  // The fingerprint depends on the normalized text, so typing the address in another case or with
  // spaces does not change it.
  EXPECT_EQ(InspectAddress(&main_, text).Fingerprint, info.Fingerprint);
}

TEST_F(Addr, InspectFailures) {
  struct Case {
    const char* name;
    const params::ChainParams* p;
    std::string raw;
    std::string json;
  };
  // The witness version goes in as one five-bit value ahead of the regrouped program; regrouping
  // the two together would shift all the bits.
  Bytes v0prog20{0};
  Append(v0prog20, *ConvertBits(TestKey(20), 8, 5, true));
  const std::string witness = *EncodeBech32("kwo", v0prog20);
  // One version value and 52 for the 32-byte program are 53 values, or 265 bits. Read as a ring
  // payload that is 33 bytes and one spare zero bit, hence the length 33 in the expected error.
  Bytes v0prog32{0};
  Append(v0prog32, *ConvertBits(TestKey(32), 8, 5, true));
  const std::string witness32 = *EncodeBech32("kwo", v0prog32);
  const std::string genesis = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";
  // Network and prefix are reported once parameters are present, even for empty input; the nil row
  // therefore leaves this fragment out.
  const std::string base = "\"network\":\"mainnet\",\"hrp\":\"kwor\",";

  // The white-space row ends in U+00A0, two bytes in UTF-8, which must be trimmed as well. In the
  // base58check row the normalized text contains l, which Base58 lacks, so the class can be found
  // from the original text alone. The kwor1 row has both a foreign prefix and a bad checksum, and
  // the checksum is what gets reported.
  Case cases[] = {
      {"nil params, even for empty input", nullptr, "",
       "{\"ok\":false,\"address\":\"\"," + kUnusable + "\"error\":\"nil chain params\"," + kMarker + "}"},
      {"white space only", &main_, " \t\r\n\xc2\xa0",
       "{\"ok\":false,\"address\":\"\"," + base + kUnusable + "\"error\":\"address is empty\"," + kMarker + "}"},
      {"transparent witness address", &main_, witness,
       "{\"ok\":false,\"address\":\"" + witness + "\",\"normalized\":\"" + witness + "\"," + base +
           "\"address_class\":\"transparent-p2wpkh-disabled\"," + kUnusable +
           "\"error\":\"transparent address class is disabled on production KWO wallet path\","
           "\"warning\":\"transparent P2WPKH addresses are decoded for diagnostics only; production KWO "
           "receive/mining payout should use kwo1 Xolun-native ring addresses\"," +
           kMarker + "}"},
      {"32-byte witness program falls through to the ring error", &main_, witness32,
       "{\"ok\":false,\"address\":\"" + witness32 + "\",\"normalized\":\"" + witness32 + "\"," + base + kUnusable +
           "\"error\":\"bad xolun-v4 ring address payload length: 33\"," + kMarker + "}"},
      {"base58check", &main_, genesis,
       "{\"ok\":false,\"address\":\"" + genesis + "\",\"normalized\":\"1a1zp1ep5qgefi2dmptftl5slmv7divfna\"," +
           base + "\"address_class\":\"base58check-disabled-version-0\",\"payload_bytes\":20," + kUnusable +
           "\"error\":\"base58 address class is disabled on production KWO wallet path\","
           "\"warning\":\"base58 transparent addresses are archived diagnostics only and are not a production KWO "
           "receive address\"," +
           kMarker + "}"},
      {"foreign ring prefix", &main_, "kwor1qqqqqqqq",
       "{\"ok\":false,\"address\":\"kwor1qqqqqqqq\",\"normalized\":\"kwor1qqqqqqqq\"," + base + kUnusable +
           "\"error\":\"checksum mismatch\"," + kMarker + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Marshal(InspectAddress(c.p, c.raw).ToJSON()), c.json) << c.name;
  }
}

TEST_F(Addr, InspectSkipsBase58OnLongText) {
  // Valid Base58Check either side of the 1,000-character cut-off.
  const std::string shortB58 = Base58CheckOf(5, TestKey(700, 1));
  // With the version and checksum the two payloads are 705 and 745 bytes, about 963 and 1,018
  // Base58 characters. The assertions below hold them on their own sides of the cut-off should the
  // sizes be changed.
  const std::string longB58 = Base58CheckOf(5, TestKey(740, 1));
  ASSERT_LE(shortB58.size(), 1000u);
  ASSERT_GT(longB58.size(), 1000u);
  // Shows that the long text is valid Base58Check, so the empty class further down comes from the
  // cut-off and not from a failed decode.
  ASSERT_TRUE(DecodeBase58Check(longB58));

  AddressInfo s = InspectAddress(&main_, shortB58);
  EXPECT_EQ(s.AddressClass, "base58check-disabled-version-5");
  EXPECT_EQ(s.PayloadBytes, 700);

  AddressInfo l = InspectAddress(&main_, longB58);
  EXPECT_FALSE(l.OK);
  EXPECT_EQ(l.AddressClass, "");
  EXPECT_EQ(l.PayloadBytes, 0);
  // With Base58 skipped, the report falls back to the ring decoder's error for the same text.
  EXPECT_EQ(l.Error, DecodeRingAddress(&main_, longB58).error().message());
}

}  // namespace
}  // namespace kwo::addr

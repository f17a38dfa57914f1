// ML-KEM-768 against every published vector of mlkem768.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "crypto/sha3/keccak4x.h"
#include "mlkem/mlkem.h"
#include "support/vectors.h"

namespace kwo::lattice::mlkem {
namespace {

// Runs ML-KEM-768 key generation, encapsulation and decapsulation on known-answer lists from a
// JSON file and compares the results as hex text. The document is loaded on first use and kept;
// each test takes its list by name and stops if that list is empty. Tests run once per code path:
// SetUp sets two global switches before the body, and TearDown turns both on again. Expanded keys
// and 64-byte seeds are exercised as separate routes that must end in the same secrets.
const nlohmann::json& Vectors() {
  static const nlohmann::json doc = kwo::testing::LoadVectors("mlkem768.json");
  return doc;
}

// The named list of vectors, empty when the file or the list is missing (the test then fails).
nlohmann::json List(const char* name) {
  // The const operator[] of nlohmann::json needs the key to exist, so contains() must come first;
  // it is also false when the document is not an object.
  const auto& doc = Vectors();
  return doc.contains(name) ? doc[name] : nlohmann::json::array();
}

// A string that does not decode records a failure without ending the test, and the caller goes on
// with an empty value.
Bytes Hex(const nlohmann::json& v) {
  auto b = HexDecode(v.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

std::string HexOf(const uint8_t* p, size_t n) { return HexEncode(ByteSpan(p, n)); }

// Every vector runs on the portable code, on the AVX2 code (where the CPU has it) and on the AVX2
// code with the eight-way AVX-512 matrix sampling (where the CPU has that).
enum class Code { Portable, Vector, VectorEightWay };
class MlKemVectors : public ::testing::TestWithParam<Code> {
 protected:
  void SetUp() override {
    const bool vector = GetParam() != Code::Portable;
    // A skip here leaves SetUp before the switch is touched, so vector code is not selected on a
    // CPU that lacks it. The body is then not run, but TearDown still is.
    if (vector && !internal::VectorCodeAvailable()) GTEST_SKIP() << "no AVX2 on this CPU";
    if (GetParam() == Code::VectorEightWay && !crypto::sha3::Keccak8xAvailable()) GTEST_SKIP() << "no AVX-512";
    internal::SetVectorCode(vector);
    // Set explicitly for the other two cases as well, so that Vector samples four-way even on a
    // CPU that has AVX-512.
    crypto::sha3::SetKeccak8x(GetParam() == Code::VectorEightWay);
  }
  void TearDown() override {
    // The switches outlive the fixture; without this, a Portable run would leave later tests in
    // the same process on the portable code.
    internal::SetVectorCode(true);
    crypto::sha3::SetKeccak8x(true);
  }
};
// The lambda supplies the last part of the test name, as in FullChain/Portable; gtest needs these
// names to be unique.
INSTANTIATE_TEST_SUITE_P(Code, MlKemVectors, ::testing::Values(Code::Portable, Code::Vector, Code::VectorEightWay),
                         [](const auto& info) {
                           return info.param == Code::Portable ? "Portable"
                                  : info.param == Code::Vector ? "Vector"
                                                               : "VectorEightWay";
                         });

// The whole chain per vector: key from d || z, encapsulation with m, decapsulation from the seed
// and from the expanded key.
TEST_P(MlKemVectors, FullChain) {
  const nlohmann::json list = List("full_chain");
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    SCOPED_TRACE(v["kat_count"].dump());
    const Bytes d = Hex(v["d"]), z = Hex(v["z"]), seed = Hex(v["dk_seed"]), m = Hex(v["m"]);
    ASSERT_EQ(seed.size(), kSeedBytes);
    // Checks the vector against itself: bytes 0 to 31 of the seed are d, bytes 32 to 63 are z.
    EXPECT_EQ(Bytes(seed.begin(), seed.begin() + 32), d);
    EXPECT_EQ(Bytes(seed.begin() + 32, seed.end()), z);
    uint8_t ek[kEncapsKeyBytes], dk[kDecapsKeyBytes];
    KeyGenInternal(d.data(), z.data(), ek, dk);
    EXPECT_EQ(HexOf(ek, sizeof ek), v["ek"].get<std::string>());
    EXPECT_EQ(HexOf(dk, sizeof dk), v["dk"].get<std::string>());
    // A second buffer, so that the bytes left by KeyGenInternal cannot stand in for the result of
    // the seed route.
    uint8_t ek2[kEncapsKeyBytes];
    KeyPairFromSeed(seed.data(), ek2);
    EXPECT_EQ(HexOf(ek2, sizeof ek2), v["ek"].get<std::string>());

    uint8_t ct[kCiphertextBytes], ss[kSharedSecretBytes];
    ASSERT_TRUE(Encapsulate(ek, m.data(), ct, ss));
    EXPECT_EQ(HexOf(ct, sizeof ct), v["ct"].get<std::string>());
    EXPECT_EQ(HexOf(ss, sizeof ss), v["ss"].get<std::string>());

    // Decapsulates the ciphertext of the vector, not the one computed above, so a wrong
    // encapsulation does not also show up as a decapsulation failure.
    const Bytes vct = Hex(v["ct"]);
    uint8_t k1[kSharedSecretBytes], k2[kSharedSecretBytes];
    DecapsFromSeed(seed.data(), vct.data(), k1);
    DecapsInternal(dk, vct.data(), k2);
    EXPECT_EQ(HexOf(k1, 32), v["ss"].get<std::string>());
    EXPECT_EQ(HexOf(k2, 32), v["ss"].get<std::string>());
  }
}

TEST_P(MlKemVectors, AcvpKeyGen) {
  const nlohmann::json list = List("acvp_keygen");
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    SCOPED_TRACE(v["tcId"].dump());
    const Bytes d = Hex(v["d"]), z = Hex(v["z"]), seed = Hex(v["dk_seed"]);
    uint8_t ek[kEncapsKeyBytes], dk[kDecapsKeyBytes];
    KeyGenInternal(d.data(), z.data(), ek, dk);
    EXPECT_EQ(HexOf(ek, sizeof ek), v["ek"].get<std::string>());
    EXPECT_EQ(HexOf(dk, sizeof dk), v["dk"].get<std::string>());
    KeyPairFromSeed(seed.data(), ek);
    EXPECT_EQ(HexOf(ek, sizeof ek), v["ek"].get<std::string>());
  }
}

TEST_P(MlKemVectors, AcvpEncapsThenDecaps) {
  const nlohmann::json list = List("acvp_encaps");
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    SCOPED_TRACE(v["tcId"].dump());
    const Bytes ek = Hex(v["ek"]), dk = Hex(v["dk"]), m = Hex(v["m"]);
    ASSERT_EQ(ek.size(), kEncapsKeyBytes);
    ASSERT_EQ(dk.size(), kDecapsKeyBytes);
    uint8_t ct[kCiphertextBytes], ss[kSharedSecretBytes];
    ASSERT_TRUE(Encapsulate(ek.data(), m.data(), ct, ss));
    EXPECT_EQ(HexOf(ct, sizeof ct), v["ct"].get<std::string>());
    EXPECT_EQ(HexOf(ss, sizeof ss), v["ss"].get<std::string>());
    uint8_t k[kSharedSecretBytes];
    // Uses the ciphertext just computed, so both directions must agree with each other as well as
    // with the vector.
    DecapsInternal(dk.data(), ct, k);
    EXPECT_EQ(HexOf(k, 32), v["ss"].get<std::string>());
  }
}

// Includes changed ciphertexts, which must take the implicit-rejection path.
TEST_P(MlKemVectors, AcvpDecaps) {
  const nlohmann::json list = List("acvp_decaps");
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    SCOPED_TRACE(v["tcId"].dump() + " " + v["reason"].get<std::string>());
    const Bytes dk = Hex(v["dk"]), ct = Hex(v["ct"]);
    ASSERT_EQ(dk.size(), kDecapsKeyBytes);
    ASSERT_EQ(ct.size(), kCiphertextBytes);
    uint8_t k[kSharedSecretBytes];
    // Decapsulation returns no status: a changed ciphertext just gives a different secret, and the
    // vector lists that secret as ss.
    DecapsInternal(dk.data(), ct.data(), k);
    EXPECT_EQ(HexOf(k, 32), v["ss"].get<std::string>());
  }
}

TEST_P(MlKemVectors, Negative) {
  const nlohmann::json list = List("negative");
  ASSERT_FALSE(list.empty());
  size_t seen = 0;
  for (const auto& v : list) {
    const std::string kind = v["kind"].get<std::string>();
    SCOPED_TRACE(v["tcId"].dump() + " " + kind);
    const Bytes ek = Hex(v["ek"]);
    // Holds for both kinds, so an invalid key has the right length and must be refused for its
    // content.
    ASSERT_EQ(ek.size(), kEncapsKeyBytes);
    if (kind == "decaps_implicit_rejection") {
      const Bytes seed = Hex(v["dk_seed"]), ct = Hex(v["ct"]);
      uint8_t ek2[kEncapsKeyBytes];
      KeyPairFromSeed(seed.data(), ek2);
      EXPECT_EQ(HexOf(ek2, sizeof ek2), v["ek"].get<std::string>());
      uint8_t k[kSharedSecretBytes];
      DecapsFromSeed(seed.data(), ct.data(), k);
      EXPECT_EQ(HexOf(k, 32), v["ss"].get<std::string>());
      ++seen;
    } else if (kind == "encaps_invalid_ek") {
      EXPECT_FALSE(EncapsKeyValid(ek.data()));
      const Bytes m = Hex(v["m"]);
      uint8_t ct[kCiphertextBytes], ss[kSharedSecretBytes];
      EXPECT_FALSE(Encapsulate(ek.data(), m.data(), ct, ss));
      ++seen;
    } else {
      ADD_FAILURE() << "unknown negative vector kind " << kind;
    }
  }
  // Each entry must have gone through one of the two known branches.
  EXPECT_EQ(seen, list.size());
}

}  // namespace
}  // namespace kwo::lattice::mlkem

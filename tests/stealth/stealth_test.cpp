/*
 * Checks the ML-KEM-768 wrapper first against the real library and a published vector, then
 * against a fake whose entry points are swapped for stubs. The fake lasts for the scope of its
 * object, and its stubs report through a shared global counter. Global initialisation happens once
 * per process and its result is kept, so the test of a failed initialisation runs in a child
 * process where it cannot spoil the others.
 */
#include "stealth/stealth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "support/fake_library.h"
#include "support/vectors.h"

namespace kwo::stealth {
namespace {

using kwo::testing::FakeLibrary;
using kwo::testing::g_fake;

std::string ErrText(const Error& e) { return e.message(); }

TEST(Stealth, KeyGenEncapsulateDecapsulate) {
  const MLKEMKEM kem;
  auto kp = kem.KeyGen();
  ASSERT_TRUE(kp.has_value()) << ErrText(kp.error());
  EXPECT_EQ(kp->secret_key.size(), xolunMLKEM768SK);
  EXPECT_EQ(kp->public_key.size(), xolunMLKEM768PK);
  auto enc = kem.Encapsulate(kp->public_key);
  ASSERT_TRUE(enc.has_value()) << ErrText(enc.error());
  EXPECT_EQ(enc->ciphertext.size(), xolunMLKEM768CT);
  auto ss = kem.Decapsulate(kp->secret_key, enc->ciphertext);
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(*ss, enc->shared_secret);
  // Another key's secret: implicit rejection gives an unrelated secret, not an error.
  auto other = kem.KeyGen();
  ASSERT_TRUE(other.has_value());
  auto ss2 = kem.Decapsulate(other->secret_key, enc->ciphertext);
  ASSERT_TRUE(ss2.has_value());
  EXPECT_NE(*ss2, enc->shared_secret);
}

// The seed is d || z: the pair is the published key generation of that seed, every time.
TEST(Stealth, KeypairFromSeedIsDeterministic) {
  const auto doc = kwo::testing::LoadVectors("mlkem768.json");
  ASSERT_TRUE(doc.contains("full_chain"));
  const auto& v = doc["full_chain"][0];
  const Bytes seed = *HexDecode(v["dk_seed"].get<std::string>());
  auto a = MLKEM768KeypairFromSeed(seed);
  auto b = MLKEM768KeypairFromSeed(seed);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The secret key is kept as the 64-byte seed itself, which is why decapsulation below expects 64
  // bytes and not the longer expanded key.
  EXPECT_EQ(a->secret_key, seed);
  EXPECT_EQ(HexEncode(a->public_key), v["ek"].get<std::string>());
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(a->secret_key, b->secret_key);
}

// Sizes are checked before the library is called; the secret key is reported first.
TEST(Stealth, SizeChecksComeBeforeTheLibrary) {
  FakeLibrary fake;
  // The stubs report success, so a missing size check would show up both as a result with a value
  // and as a counted call.
  fake.lib.kem_encapsulate = [](const uint8_t*, uint8_t*, uint8_t*) -> uint32_t {
    ++g_fake.calls;
    return 0;
  };
  fake.lib.kem_decapsulate = [](const uint8_t*, const uint8_t*, uint8_t*) -> uint32_t {
    ++g_fake.calls;
    return 0;
  };
  fake.lib.kem_keypair_from_seed = [](const uint8_t*, uint8_t*, uint8_t*) -> uint32_t {
    ++g_fake.calls;
    return 0;
  };
  const MLKEMKEM kem;
  auto enc = kem.Encapsulate(Bytes(1183));
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(ErrText(enc.error()), "xolun ML-KEM-768 invalid public key size: got=1183 want=1184");
  // Both arguments are one byte short, to show which is reported; the next call corrects the key
  // so that the ciphertext error can appear.
  auto dec = kem.Decapsulate(Bytes(63), Bytes(1087));
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(ErrText(dec.error()), "xolun ML-KEM-768 invalid private key size: got=63 want=64");
  dec = kem.Decapsulate(Bytes(64), Bytes(1087));
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(ErrText(dec.error()), "xolun ML-KEM-768 invalid ciphertext size: got=1087 want=1088");
  auto kp = MLKEM768KeypairFromSeed(Bytes(63));
  ASSERT_FALSE(kp.has_value());
  EXPECT_EQ(ErrText(kp.error()), "xolun ML-KEM-768 seed must be 64 bytes");
  // Covers all four refused calls above, since the counter is shared by the stubs.
  EXPECT_EQ(g_fake.calls, 0);
}

TEST(Stealth, LibraryFailuresGiveEmptyResultsAndTheirCode) {
  FakeLibrary fake;
  // Each stub returns a different code, so a wrapper calling the wrong entry point or mixing up
  // codes would be noticed. The inputs below have valid sizes, so they get past the checks and
  // reach the stubs.
  fake.lib.kem_generate_keypair = [](uint8_t*, uint8_t*) { return 4u; };
  fake.lib.kem_keypair_from_seed = [](const uint8_t*, uint8_t*, uint8_t*) { return 5u; };
  fake.lib.kem_encapsulate = [](const uint8_t*, uint8_t*, uint8_t*) { return 6u; };
  fake.lib.kem_decapsulate = [](const uint8_t*, const uint8_t*, uint8_t*) { return 8u; };
  const MLKEMKEM kem;
  EXPECT_EQ(ErrText(kem.KeyGen().error()), "xolun ML-KEM-768 keypair failed: rc=4");
  EXPECT_EQ(ErrText(MLKEM768KeypairFromSeed(Bytes(64)).error()),
            "xolun ML-KEM-768 deterministic keypair failed: rc=5");
  EXPECT_EQ(ErrText(kem.Encapsulate(Bytes(1184)).error()), "xolun ML-KEM-768 encaps failed: rc=6");
  EXPECT_EQ(ErrText(kem.Decapsulate(Bytes(64), Bytes(1088)).error()), "xolun ML-KEM-768 decaps failed: rc=8");
}

// The first global initialisation of the process decides for good. Runs in a fresh process so
// that the guard has not been passed yet.
TEST(StealthDeathTest, FailedGlobalInitIsPermanent) {
  // This style runs the test binary again for the child instead of only forking, so initialisation
  // done by earlier tests is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child cannot report assertions to the parent, so it gathers its checks in one flag and
  // exits with 0 only if all held. The fake is gone before the second and third calls, and their
  // inputs have valid sizes, so the stored code 7 is the only source for the error they must
  // return.
  EXPECT_EXIT(
      {
        const MLKEMKEM kem;
        bool ok = true;
        {
          FakeLibrary fake;
          fake.lib.global_init = [] { return 7u; };
          auto kp = kem.KeyGen();
          ok = ok && !kp && kp.error().message() == "xolun global init failed: rc=7";
        }
        // The linked library would succeed now; the stored failure still answers.
        auto enc = kem.Encapsulate(Bytes(1184));
        ok = ok && !enc && enc.error().message() == "xolun global init failed: rc=7";
        auto seeded = MLKEM768KeypairFromSeed(Bytes(64));
        ok = ok && !seeded && seeded.error().message() == "xolun global init failed: rc=7";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kwo::stealth

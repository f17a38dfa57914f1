/*
 * Exercises the ML-KEM check and the native self-test, first against the linked library and then
 * with a FakeLibrary in which one entry point misbehaves. Failure cases compare exact error texts,
 * which pins the wrapping prefix as well as the return code. RequireXolunMLKEM keeps its first
 * outcome for the whole process, so its failure is tested in a death test's child, while the other
 * ML-KEM failures go through RunXolunMLKEMCheck, which runs afresh on each call.
 */
#include "crypto/backend/xolunprod/xolunprod.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/gofmt.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "support/fake_library.h"

namespace kwo::crypto::backend::xolunprod {
namespace {

using kwo::testing::FakeLibrary;

std::string ErrText(const Status& s) { return s ? std::string("<ok>") : s.error().message(); }

// Decapsulation that returns a secret other than the encapsulated one.
uint32_t WrongSecret(const uint8_t*, const uint8_t*, uint8_t* ss) {
  // Returning 0 reports success, so only the comparison of the two secrets can catch this fill.
  std::memset(ss, 0xEE, 32);
  return 0;
}

TEST(XolunProd, MLKEMCheckPassesWithTheLinkedLibrary) {
  EXPECT_TRUE(RequireXolunMLKEM().has_value());
  // The second call gets the outcome kept by the first; the direct call below runs the check
  // again.
  EXPECT_TRUE(RequireXolunMLKEM().has_value());
  EXPECT_TRUE(internal::RunXolunMLKEMCheck().has_value());
}

TEST(XolunProd, MLKEMCheckFailuresWrapTheLibraryError) {
  {
    // Each block builds its own FakeLibrary, so an override does not reach the next block.
    FakeLibrary fake;
    fake.lib.kem_generate_keypair = [](uint8_t*, uint8_t*) { return 4u; };
    Status s = internal::RunXolunMLKEMCheck();
    EXPECT_EQ(ErrText(s), "xolun ML-KEM keygen unavailable: xolun ML-KEM-768 keypair failed: rc=4");
  }
  {
    FakeLibrary fake;
    fake.lib.kem_encapsulate = [](const uint8_t*, uint8_t*, uint8_t*) { return 5u; };
    EXPECT_EQ(ErrText(internal::RunXolunMLKEMCheck()),
              "xolun ML-KEM encapsulate failed: xolun ML-KEM-768 encaps failed: rc=5");
  }
  {
    FakeLibrary fake;
    fake.lib.kem_decapsulate = [](const uint8_t*, const uint8_t*, uint8_t*) { return 6u; };
    EXPECT_EQ(ErrText(internal::RunXolunMLKEMCheck()),
              "xolun ML-KEM decapsulate failed: xolun ML-KEM-768 decaps failed: rc=6");
  }
  {
    FakeLibrary fake;
    fake.lib.kem_decapsulate = WrongSecret;
    Status s = internal::RunXolunMLKEMCheck();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrXolunKEMSharedSecretMismatch));
    EXPECT_EQ(ErrText(s), "xolun ML-KEM shared secret mismatch");
  }
}

// The first outcome of the process is kept, even when the library would now pass.
TEST(XolunProdDeathTest, FirstMLKEMCheckResultIsKept) {
  // The threadsafe style starts the child by running the test binary again, so no outcome from an
  // earlier test is kept in it. A plain fork could inherit a pass and make the child exit with 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = true;
        {
          FakeLibrary fake;
          fake.lib.kem_decapsulate = WrongSecret;
          Status s = RequireXolunMLKEM();
          ok = ok && !s && Is(s.error(), ErrXolunKEMSharedSecretMismatch);
        }
        Status again = RequireXolunMLKEM();
        ok = ok && !again && Is(again.error(), ErrXolunKEMSharedSecretMismatch);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(XolunProd, NativeSelfTestWithTheLinkedLibrary) {
  auto h = XolunNativeSelfTest();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // The 91 characters stop two letters into the next field, ahead of the version text, which
  // depends on the build and is checked separately below.
  EXPECT_EQ(Sprintf("%+v", xolunnative::BackendHealth{*h}).substr(0, 91),
            "{LinkOK:true ABIOK:true XolunOK:true XolunMembershipProofOK:false BPOK:false BalOK:false Ve");
  EXPECT_EQ(h->Version, xolunffi::NativeBuildInfo());
  EXPECT_FALSE(h->Version.empty());
  EXPECT_TRUE(RequireXolunNativeBackend().has_value());
}

TEST(XolunProd, NativeSelfTestFailures) {
  {
    FakeLibrary fake;
    fake.lib.product_target_v20_rc1_status = [] { return 161u; };
    auto h = XolunNativeSelfTest();
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "xolun v20 product-target runtime unavailable or not fail-closed");
    EXPECT_EQ(ErrText(RequireXolunNativeBackend()), "xolun v20 product-target runtime unavailable or not fail-closed");
  }
  {
    FakeLibrary fake;
    fake.lib.global_init = [] { return 5u; };
    EXPECT_EQ(XolunNativeSelfTest().error().message(), "xolun global_init failed: rc=5");
  }
  {
    FakeLibrary fake;
    fake.lib.set_runtime_mode = [](uint32_t) { return 6u; };
    EXPECT_EQ(XolunNativeSelfTest().error().message(), "xolun set_runtime_mode failed: rc=6");
  }
}

}  // namespace
}  // namespace kwo::crypto::backend::xolunprod

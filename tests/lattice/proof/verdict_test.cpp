// The library's check answers fail closed: only an explicit yes is valid.
#include <gtest/gtest.h>

#include <string>

#include "internal/verdict.h"
#include "internal/verify.h"

namespace kwo::lattice {
namespace {

// Shows that, among the ways of building a Verdict tried here, only Verdict::Valid() gives a valid
// one, and that a refusal keeps its text or falls back to kUnstatedReason.
TEST(Verdict, OnlyAnExplicitYesIsValid) {
  struct Case {
    const char* name;
    Verdict verdict;
    bool valid;
    std::string reason;
  };
  // The empty braces row compiles only while the default constructor is not explicit.
  const Case cases[] = {
      {"default", Verdict(), false, Verdict::kUnstatedReason},
      {"empty braces", {}, false, Verdict::kUnstatedReason},
      {"empty text", Verdict(""), false, Verdict::kUnstatedReason},
      {"empty string", Verdict(std::string()), false, Verdict::kUnstatedReason},
      {"reason", Verdict("malformed fee block"), false, "malformed fee block"},
      {"valid", Verdict::Valid(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict.valid(), c.valid);
    EXPECT_EQ(c.verdict.reason(), c.reason);
  }
}

// Refusal texts come through unchanged.
TEST(Verdict, VerifierRefusesWithItsOwnText) {
  const VerifyBinding binding;
  // The artifact is empty and the binding is default, and the refusal must speak of the artifact's
  // form.
  const Verdict empty = VerifyTransferArtifact({}, binding);
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.reason(), "artifact is not a canonical one-input transfer artifact");
}

}  // namespace
}  // namespace kwo::lattice

// xolun_check_membership_opening_v19 on the commitments a chain really holds: an amount-bound
// transfer output and the amount-unbound output of a coinbase mint.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/lattice_proof_fixture.h"
#include "xolun_lattice.h"

namespace kwo::lattice_test {
namespace {

struct OpeningArgs {
  Bytes commitment, seed, secret, masking, asset;
  uint64_t amount = 0;
};

OpeningArgs ArgsOf(const OwnedNote& n) {
  const auto& w = n.witness;
  const Hash32 asset = NativeAsset();
  return {n.commitment,
          Bytes(w.SameWitnessSeed.begin(), w.SameWitnessSeed.end()),
          w.SpendSecret,
          Bytes(w.MaskingSeed.begin(), w.MaskingSeed.end()),
          Bytes(asset.begin(), asset.end()),
          n.amount};
}

const uint8_t* PtrOf(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

uint32_t Check(const OpeningArgs& a) {
  return xolun_check_membership_opening_v19(PtrOf(a.commitment), a.commitment.size(), PtrOf(a.seed), a.seed.size(),
                                            PtrOf(a.secret), a.secret.size(), PtrOf(a.masking), a.masking.size(),
                                            PtrOf(a.asset), a.asset.size(), a.amount);
}

class MembershipOpening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new Spendable;
    MakeSpendable(*world);
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static Spendable* world;
};
Spendable* MembershipOpening::world = nullptr;

// Each commitment form opens with its own witness; which changes each form refuses, and with which
// code. The amount-unbound form binds only the witness, exactly as the verifier treats a spent
// member of that form.
TEST_F(MembershipOpening, RefusalTable) {
  const OwnedNote& bound = world->note;
  const OwnedNote& unbound = world->coinbase_note;
  // Another amount-bound output of the same transfer: a commitment this witness does not own.
  const Bytes sibling = world->chain.Commitment(bound.gidx + 1);
  ASSERT_EQ(bound.commitment.size(), 911u);
  ASSERT_NE(sibling, bound.commitment);

  struct Case {
    std::string name;
    std::function<void(OpeningArgs&)> change;
    uint32_t bound_rc, unbound_rc;
  };
  const Case cases[] = {
      {"as received", [](OpeningArgs&) {}, XOLUN_OK, XOLUN_OK},
      // Sizes.
      {"commitment one short", [](OpeningArgs& a) { a.commitment.pop_back(); }, XOLUN_ERR_BAD_LENGTH,
       XOLUN_ERR_BAD_LENGTH},
      {"commitment one long", [](OpeningArgs& a) { a.commitment.push_back(0); }, XOLUN_ERR_BAD_LENGTH,
       XOLUN_ERR_BAD_LENGTH},
      {"plain-size commitment", [](OpeningArgs& a) { a.commitment.resize(1819); }, XOLUN_ERR_BAD_LENGTH,
       XOLUN_ERR_BAD_LENGTH},
      {"empty commitment", [](OpeningArgs& a) { a.commitment.clear(); }, XOLUN_ERR_BAD_LENGTH, XOLUN_ERR_BAD_LENGTH},
      {"short seed", [](OpeningArgs& a) { a.seed.pop_back(); }, XOLUN_ERR_BAD_LENGTH, XOLUN_ERR_BAD_LENGTH},
      {"long masking seed", [](OpeningArgs& a) { a.masking.push_back(0); }, XOLUN_ERR_BAD_LENGTH,
       XOLUN_ERR_BAD_LENGTH},
      {"short asset id", [](OpeningArgs& a) { a.asset.pop_back(); }, XOLUN_ERR_BAD_LENGTH, XOLUN_ERR_BAD_LENGTH},
      {"empty spend secret", [](OpeningArgs& a) { a.secret.clear(); }, XOLUN_ERR_BAD_LENGTH, XOLUN_ERR_BAD_LENGTH},
      {"spend secret over 64 KiB", [](OpeningArgs& a) { a.secret.resize(65537, 1); }, XOLUN_ERR_BAD_LENGTH,
       XOLUN_ERR_BAD_LENGTH},
      // Not a membership commitment at all (its format byte changed).
      {"malformed commitment", [](OpeningArgs& a) { a.commitment[15] ^= 0x02; }, XOLUN_ERR_BAD_MESSAGE,
       XOLUN_ERR_BAD_MESSAGE},
      // Amounts: only the bound form carries one.
      {"amount one higher", [](OpeningArgs& a) { a.amount += 1; }, XOLUN_ERR_NOT_OPENED, XOLUN_OK},
      {"amount one lower", [](OpeningArgs& a) { a.amount -= 1; }, XOLUN_ERR_NOT_OPENED, XOLUN_OK},
      {"amount zero", [](OpeningArgs& a) { a.amount = 0; }, XOLUN_ERR_NOT_OPENED, XOLUN_OK},
      {"another asset", [](OpeningArgs& a) { a.asset[0] ^= 1; }, XOLUN_ERR_NOT_OPENED, XOLUN_OK},
      {"another masking seed", [](OpeningArgs& a) { a.masking[0] ^= 1; }, XOLUN_ERR_NOT_OPENED, XOLUN_OK},
      // Witnesses: both forms name their owner.
      {"another same-witness seed", [](OpeningArgs& a) { a.seed[31] ^= 1; }, XOLUN_ERR_NOT_OPENED,
       XOLUN_ERR_NOT_OPENED},
      {"another spend secret", [](OpeningArgs& a) { a.secret[100] ^= 1; }, XOLUN_ERR_NOT_OPENED,
       XOLUN_ERR_NOT_OPENED},
      {"a commitment the witness does not own", [&](OpeningArgs& a) { a.commitment = sibling; },
       XOLUN_ERR_NOT_OPENED, XOLUN_ERR_NOT_OPENED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningArgs b = ArgsOf(bound);
    c.change(b);
    EXPECT_EQ(Check(b), c.bound_rc) << "amount-bound";
    OpeningArgs u = ArgsOf(unbound);
    c.change(u);
    EXPECT_EQ(Check(u), c.unbound_rc) << "amount-unbound";
  }

  // A pointer may be NULL only with length 0.
  const OpeningArgs a = ArgsOf(bound);
  EXPECT_EQ(xolun_check_membership_opening_v19(nullptr, 911, a.seed.data(), 32, a.secret.data(), a.secret.size(),
                                               a.masking.data(), 32, a.asset.data(), 32, a.amount),
            XOLUN_ERR_NULL_ARGUMENT);
  EXPECT_EQ(xolun_check_membership_opening_v19(a.commitment.data(), 911, a.seed.data(), 32, a.secret.data(),
                                               a.secret.size(), a.masking.data(), 32, nullptr, 32, a.amount),
            XOLUN_ERR_NULL_ARGUMENT);
}

}  // namespace
}  // namespace kwo::lattice_test

// Failures of a privacy transfer build and what they leave in the wallet store. Proof generation is
// scripted here; the whole build with the lattice library's own proofs is in transfer_e2e_test.cpp.
#include <gtest/gtest.h>

#include "transfer_world.h"
#include "wallet/txbuilder/proofreq.h"
#include "wallet/txbuilder/transfer.h"

namespace kwo::wallet::txbuilder {
namespace {

using namespace kwo::txtest;

// Typed vectors, so that the lists the store returns compare directly: nothing reserved, or just
// the wallet's one output.
const std::vector<uint64_t> kNone;
const std::vector<uint64_t> kWalletOnly = {kWalletGIDX};

TEST(PrivacyTransfer, RequestAndBuilderErrors) {
  FakeLib lib;
  World w;
  EXPECT_EQ(w.builder.CreatePrivacyTx(nullptr).error().message(), "nil send request");

  SendRequest req = w.Request(1000, 10);
  // The resolver is removed from a copy, so w.builder keeps its own and can still build further
  // down.
  TxBuilder noResolver = w.builder;
  noResolver.Resolver = nullptr;
  // The request goes in by pointer, so the flags checked below are read from it after this call
  // has failed.
  auto r = noResolver.CreatePrivacyTx(&req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrResolverRequired));
  // Every privacy transfer uses the strict single-input selection.
  EXPECT_TRUE(req.PreferXolunV3);
  EXPECT_TRUE(req.DisableXolunNativeFallback);

  // A 1183-byte recipient key fails before anything is frozen.
  req.Recipients[0].MLKEMPublicKey.pop_back();
  r = w.builder.CreatePrivacyTx(&req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xolun v3 recipient address requires ML-KEM public key: recipient=0");
  EXPECT_TRUE(Is(r.error(), ErrXolunV3RequiresMLKEMAddress));
  EXPECT_EQ(w.store.FrozenGIDX(), kNone);
  // An empty frozen list alone could also mean frozen and then released; zero clears rules that
  // out.
  EXPECT_EQ(w.store.clears, 0);
}

// Each case breaks one stage of an otherwise buildable transfer. The setup hook alters the world
// or the request just before the build, and the check hook inspects the error that comes out.
TEST(PrivacyTransfer, EveryFailureAfterFreezingReleasesTheInput) {
  struct Case {
    std::string name;
    std::function<void(World&, SendRequest&)> setup;
    std::function<void(const Error&)> check;
  };
  const std::vector<Case> cases = {
      {"change output without an ML-KEM key",
       [](World&, SendRequest& req) {
         // The change recipient gets its amount but no key. The error counts by output, so change
         // is 1 after the sole recipient at 0.
         req.RecipientBuilder = [](const std::string&, uint64_t a, uint32_t) -> Result<Recipient> {
           Recipient c;
           c.Amount = a;
           return c;
         };
       },
       [](const Error& e) {
         EXPECT_EQ(e.message(), "xolun v3 recipient address requires ML-KEM public key: output=1");
         EXPECT_TRUE(Is(e, ErrXolunV3RequiresMLKEMAddress));
       }},
      {"change builder fails",
       [](World&, SendRequest& req) {
         req.RecipientBuilder = [](const std::string&, uint64_t, uint32_t) -> Result<Recipient> {
           return Fail(Error("bad change address"));
         };
       },
       [](const Error& e) { EXPECT_EQ(e.message(), "bad change address"); }},
      {"not enough decoys",
       [](World& w, SendRequest&) {
         // One decoy cannot fill a ring of 64 references. The world owns the selector and the
         // builder holds a raw pointer to it, so the pointer must be set again once the old
         // selector is destroyed.
         w.selector = std::make_unique<decoy::StaticSelector>(std::vector<decoy::DecoyRef>{{.GIDX = 1}});
         w.builder.Selector = w.selector.get();
       },
       [](const Error& e) { EXPECT_TRUE(Is(e, decoy::ErrInsufficientDecoys)); }},
      {"library failure",
       [](World&, SendRequest&) {
         // The return code and the status inside the answer are separate values, and the expected
         // message reports both: rc=7 and native_status=2.
         g_lib.proof_rc = 7;
         g_lib.proof_answer = ProofAnswer(2, "witness does not open ring member", {});
       },
       [](const Error& e) {
         EXPECT_TRUE(Is(e, ErrXolunV3NotReady));
         // Only the prefix is compared, because payload details follow the opening brace.
         EXPECT_TRUE(e.message().starts_with(
             "xolun v3 wallet path is not ready for this spend: xolun native proof rejected before artifact: xolun "
             "transfer_proof_gen failed: rc=7; native_status=2 native_message=\"witness does not open ring member\"; "
             "r1c19l_native_payload{"))
             << e.message();
       }},
      {"a selected output below the need (inside the selection)",
       [](World& w, SendRequest& req) {
         // The amount plus the 1'000 fee exceeds what the chosen output holds. The shortfall shows
         // up after the reservation, so this case must release too.
         req.SelectedOutputs = {w.store.rows.at(kWalletGIDX)};
         req.Recipients[0].Amount = 2'000'000;
       },
       [](const Error& e) { EXPECT_TRUE(Is(e, ErrInsufficientFunds)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLib lib({.derive = true, .proofGen = true});
    // A new world for each case keeps one setup from leaking into the next and starts the clear
    // count at zero.
    World w;
    SendRequest req = w.Request(300'000, 1'000);
    c.setup(w, req);
    auto r = w.builder.CreatePrivacyTx(&req);
    ASSERT_FALSE(r);
    c.check(r.error());
    EXPECT_EQ(w.store.FrozenGIDX(), kNone);
    EXPECT_EQ(w.store.SpendableGIDX(), kWalletOnly);
    // Exactly one clear shows that the build did reach the reservation and undid it once.
    EXPECT_EQ(w.store.clears, 1);
  }
}

TEST(PrivacyTransfer, SelfVerificationRefusalReleasesTheInput) {
  // The library answers with a well-formed artifact whose proof the verifier cannot accept: the
  // build gets past proof generation and stops at its own consensus check.
  FakeLib lib({.derive = true, .proofGen = true});
  World w;
  // The artifact has the shape this request needs: one input, two outputs for recipient and
  // change, and a fee of 1'000.
  g_lib.proof_answer = ProofAnswer(1, "ok", testfx::Build(testfx::Transfer(1, 2, 1'000)));
  SendRequest req = w.Request(300'000, 1'000);
  auto r = w.builder.CreatePrivacyTx(&req);
  ASSERT_FALSE(r);
  // A library failure carries ErrXolunV3NotReady, as in the table above, so its absence places
  // this refusal after proof generation.
  EXPECT_FALSE(Is(r.error(), ErrXolunV3NotReady)) << r.error().message();
  EXPECT_EQ(w.store.FrozenGIDX(), kNone);
  EXPECT_EQ(w.store.SpendableGIDX(), kWalletOnly);
}

// A store that cannot clear reservations says so with the named error, and a failed build leaves
// its input frozen for the owner's bookkeeping instead of believing it released.
TEST(PrivacyTransfer, StoreWithoutClearingKeepsTheReservation) {
  FakeLib lib({.derive = true, .proofGen = true});
  World w;
  w.store.can_clear = false;
  auto direct = w.store.ClearFrozenByGIDX(kWalletGIDX);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(Is(direct.error(), store::ErrNotSupported));

  SendRequest req = w.Request(300'000, 1'000);
  // The change builder runs once the input is frozen, so its failure forces an attempt to release.
  req.RecipientBuilder = [](const std::string&, uint64_t, uint32_t) -> Result<Recipient> {
    return Fail(Error("bad change address"));
  };
  auto r = w.builder.CreatePrivacyTx(&req);
  ASSERT_FALSE(r);
  // The caller sees the error that stopped the build, not the store's refusal to clear.
  EXPECT_EQ(r.error().message(), "bad change address");
  EXPECT_EQ(w.store.FrozenGIDX(), kWalletOnly);
  EXPECT_EQ(w.store.clears, 0);
}

TEST(PrivacyTransfer, CommitmentAdapterVouchesOnlyForKnownHashes) {
  resolverCommitmentAdapter empty;
  // An unknown hash is a successful answer of false, not an error, so value() can be read
  // directly.
  EXPECT_FALSE(empty.HasOutputCommitmentHash(H(1)).value());
  resolverCommitmentAdapter known({H(1), H(2)});
  EXPECT_TRUE(known.HasOutputCommitmentHash(H(2)).value());
  EXPECT_FALSE(known.HasOutputCommitmentHash(H(3)).value());
}

}  // namespace
}  // namespace kwo::wallet::txbuilder

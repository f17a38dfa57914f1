// One contract for the ring wallet operations, run against the real adapter (real wallet files
// and databases in a temporary directory) and against the scripted FakeRingWallet the engine
// tests use, so the stand-in cannot answer what the wallet library never would.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "params/params.h"
#include "product/service/ring_wallet.h"
#include "product/support/fake_ring_wallet.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"
#include "wallet/sent.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::product::service {
namespace {

using wallet::store::OwnedOutput;
using wallet::store::SentTransaction;

// Runs each contract case once per backend. SetUp makes a backend and an empty wallet in a
// temporary directory; a case then prepares outputs through Seed and Track and observes the
// results through RingWalletOps. Preparation stays outside that interface because the two sides
// need different means: one writes to the wallet's database, the other fills the fake. Seed must
// come before Track, since tracking refers to outputs by their index.
OwnedOutput noteOutput(uint64_t gidx, uint64_t height, uint64_t amount) {
  return product::testing::FakeRingWallet::NoteOutput(gidx, height, amount);
}

// Repeats one byte over the whole hash, so ids in a case differ visibly and 0x01 can serve as an
// id that was never recorded.
Hash32 txid(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// How one implementation is set up for a case.
class Backend {
 public:
  // Needed because the fixture owns the backend through a pointer to this base class.
  virtual ~Backend() = default;
  // The reference points into the backend and is valid only as long as the backend lives.
  virtual RingWalletOps& ops() = 0;
  // A wallet in a new directory; the directory.
  virtual std::string NewWallet(const std::string& dir) = 0;
  virtual void Seed(const std::string& dir, const std::vector<OwnedOutput>& outs) = 0;
  // Freezes the outputs and records them as txid's inputs, as a build leaves them.
  virtual void Track(const std::string& dir, const Hash32& id, const std::vector<uint64_t>& gidxs) = 0;
};

// Prepares the wallet through its own store handle, separate from the adapter under test, so what
// the adapter reports has to come from the stored data.
class RealBackend final : public Backend {
 public:
  RingWalletOps& ops() override { return *ops_; }
  std::string NewWallet(const std::string& dir) override {
    const params::ChainParams p = params::Active("mainnet");
    // Fixed entropy makes the wallet's keys the same on each run.
    EXPECT_TRUE(wallet::CreateRingWalletFromEntropy(dir, &p, Bytes(32, 7)));
    return dir;
  }
  void Seed(const std::string& dir, const std::vector<OwnedOutput>& outs) override {
    auto w = wallet::OpenRingSQLite(dir).value();
    EXPECT_TRUE(w.Store->PutDiscovered(outs));
    // Closed before returning so that no handle of the setup stays open while the adapter works on
    // the same directory.
    w.Store->Close();
  }
  void Track(const std::string& dir, const Hash32& id, const std::vector<uint64_t>& gidxs) override {
    auto w = wallet::OpenRingSQLite(dir).value();
    std::vector<OwnedOutput> inputs;
    for (uint64_t g : gidxs) {
      // The output is frozen first and read afterwards, so the copy recorded as an input is taken
      // from the store after the freeze. An index that was not seeded fails here and not later in
      // the case.
      EXPECT_TRUE(w.Store->MarkFrozen(g));
      inputs.push_back(w.Store->GetByGIDX(g).value());
    }
    EXPECT_TRUE(w.Store->RecordSentInputs(id, inputs));
    w.Store->Close();
  }

 private:
  std::unique_ptr<RingWalletOps> ops_ = NewRingWalletAdapter();
};

// Here the directory is only the name under which the fake is told about a wallet. The fake is a
// member, so what one case sets up disappears with its backend.
class FakeBackend final : public Backend {
 public:
  RingWalletOps& ops() override { return fake_; }
  std::string NewWallet(const std::string& dir) override {
    fake_.AddWallet(dir);
    return dir;
  }
  void Seed(const std::string& dir, const std::vector<OwnedOutput>& outs) override { fake_.AddOutputs(dir, outs); }
  void Track(const std::string& dir, const Hash32& id, const std::vector<uint64_t>& gidxs) override {
    fake_.TrackInputs(dir, id, gidxs);
  }

 private:
  product::testing::FakeRingWallet fake_;
};

// Holds a factory instead of a finished backend, because each test needs a new one with no state
// from earlier cases.
struct BackendCase {
  const char* name;
  std::function<std::unique_ptr<Backend>()> make;
};

class RingWalletContract : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    // The backend has to exist before it can make the wallet. The directory "w" lies below the
    // temporary one, which leaves room for other paths, such as "none", that hold no wallet.
    dir_ = backend_->NewWallet(tmp_ / "w");
  }
  RingWalletOps& ops() { return backend_->ops(); }
  // Unwraps the result, so it suits only wallets that exist; the case on missing wallets calls the
  // operation itself to see the error.
  json::Value status() { return ops().RingWalletStatus(dir_).value(); }

  // Declared before backend_ so that it is destroyed after it: the backend is gone before the
  // temporary directory goes.
  kwo::testing::TempDir tmp_;
  std::unique_ptr<Backend> backend_;
  std::string dir_;
};

// Two sums are kept apart. The spendable balance is 10 + 20 + 30 = 60 over three outputs; the
// decrypted total adds the 7 of the bare output, giving 67 over four. The spent 1000 counts in
// neither.
TEST_P(RingWalletContract, StatusCountsWhatCanBeSpent) {
  EXPECT_TRUE(ops().HasRingWallet(dir_));
  json::Value s = status();
  for (const char* key : {"balance", "spendable_outputs", "checkpoint_height", "checkpoint_gidx", "pending_outgoing",
                          "frozen_outputs", "total_decrypted_balance", "decrypted_outputs"})
    EXPECT_EQ(s.at(key), 0) << key;
  EXPECT_FALSE(s.at("address").get<std::string>().empty());

  OwnedOutput spent = noteOutput(4, 2, 1000);
  spent.IsSpent = true;
  OwnedOutput bare = noteOutput(5, 3, 7);  // decrypted, but without the note material a proof needs
  bare.XolunV3 = false;
  backend_->Seed(dir_, {noteOutput(1, 1, 10), noteOutput(2, 1, 20), noteOutput(3, 2, 30), spent, bare});
  s = status();
  EXPECT_EQ(s.at("balance"), 60);
  EXPECT_EQ(s.at("spendable_outputs"), 3);
  EXPECT_EQ(s.at("total_decrypted_balance"), 67);
  EXPECT_EQ(s.at("decrypted_outputs"), 4);

  std::vector<uint64_t> order;
  // A limit of 0 means no limit, so all five outputs come back, newest first, including the spent
  // and the bare one.
  const std::vector<OwnedOutput> recent = ops().ListRecentOutputs(dir_, 0).value();
  for (const OwnedOutput& o : recent) order.push_back(o.GIDX);
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(ops().ListRecentOutputs(dir_, 2).value().size(), 2u);
}

TEST_P(RingWalletContract, TrackedInputsAreFrozenUntilReleased) {
  backend_->Seed(dir_, {noteOutput(1, 1, 10), noteOutput(2, 1, 20), noteOutput(3, 2, 30)});
  // Tracked as 3 then 1, but listed below as 1 then 3: the order comes from the index and not from
  // the recording. Freezing 10 and 30 out of 60 leaves a balance of 20.
  backend_->Track(dir_, txid(0xee), {3, 1});
  json::Value s = status();
  EXPECT_EQ(s.at("frozen_outputs"), 2);
  EXPECT_EQ(s.at("balance"), 20);

  const auto inputs = ops().ListRingWalletSentInputsForTx(dir_, txid(0xee)).value();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].GIDX, 1u);
  EXPECT_EQ(inputs[0].Amount, 10u);
  EXPECT_EQ(inputs[0].KeyImage, Bytes(32, 2));
  EXPECT_EQ(inputs[1].GIDX, 3u);
  EXPECT_TRUE(ops().ListRingWalletSentInputsForTx(dir_, txid(0x01)).value().empty());

  // Releasing unfreezes the outputs but keeps the record of inputs. That is why the next call
  // still counts two, and why the record needs its own deletion.
  ASSERT_TRUE(ops().ClearRingWalletFrozenForTx(dir_, txid(0xee)));
  s = status();
  EXPECT_EQ(s.at("frozen_outputs"), 0);
  EXPECT_EQ(s.at("balance"), 60);
  EXPECT_EQ(ops().ClearTrackedInputsFrozen(dir_, txid(0xee)).value(), 2);  // unspent inputs, frozen or not
  EXPECT_EQ(ops().ClearTrackedInputsFrozen(dir_, txid(0x01)).value(), 0);
  ASSERT_TRUE(ops().DeleteTrackedInputs(dir_, txid(0xee)));
  EXPECT_TRUE(ops().ListRingWalletSentInputsForTx(dir_, txid(0xee)).value().empty());
}

// The record is written without a state or times, and the operation fills them in: "built", with
// equal creation and update times. The lookup trims the key it is given, and an empty key finds
// nothing even though a record exists.
TEST_P(RingWalletContract, SentRecords) {
  SentTransaction rec;
  rec.TxID = txid(0xaa);
  rec.RecipientAddress = "dest";
  rec.SentAmount = 5;
  rec.Fee = 1;
  rec.IdempotencyKey = "key-1";
  ASSERT_TRUE(ops().RecordSentXolunNative(dir_, rec));

  auto found = ops().FindSentXolunNativeByIdempotencyKey(dir_, " key-1 ").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->State, "built");
  EXPECT_GT(found->CreatedAt, 0);
  EXPECT_EQ(found->CreatedAt, found->UpdatedAt);
  EXPECT_EQ(status().at("pending_outgoing"), 1);
  EXPECT_FALSE(ops().FindSentXolunNativeByIdempotencyKey(dir_, "").value());
  EXPECT_FALSE(ops().FindSentXolunNativeByIdempotencyKey(dir_, "key-2").value());

  // Moving the record to "rejected" takes it out of the pending count, which falls from 1 to 0.
  ASSERT_TRUE(ops().UpdateSentXolunNativeState(dir_, txid(0xaa), "rejected", "rejected", "bad"));
  ASSERT_TRUE(ops().UpdateSentXolunNativeState(dir_, txid(0xbb), "confirmed", "", ""));  // no row: no error
  found = ops().FindSentXolunNativeByIdempotencyKey(dir_, "key-1").value();
  EXPECT_EQ(found->State, "rejected");
  EXPECT_EQ(found->LastError, "bad");
  EXPECT_EQ(status().at("pending_outgoing"), 0);

  // A second row with the key: the one written last is found.
  rec.TxID = txid(0xcc);
  rec.State = "pending";
  ASSERT_TRUE(ops().RecordSentXolunNative(dir_, rec));
  EXPECT_EQ(ops().FindSentXolunNativeByIdempotencyKey(dir_, "key-1").value()->TxID, txid(0xcc));
}

// Reads and writes on a missing wallet both have to fail without leaving a directory behind. The
// error is tested by identity, so its message may carry more detail.
TEST_P(RingWalletContract, MissingWalletAndMissingNode) {
  const std::string none = tmp_ / "none";
  EXPECT_FALSE(ops().HasRingWallet(none));
  auto st = ops().RingWalletStatus(none);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), wallet::ErrWalletFileMissing)) << st.error().message();
  EXPECT_FALSE(ops().RecordSentXolunNative(none, SentTransaction{}));
  EXPECT_FALSE(ops().ListRecentOutputs(none, 1));
  EXPECT_FALSE(ops().ClearRingWalletFrozenForTx(none, txid(1)));
  EXPECT_FALSE(std::filesystem::exists(none));  // asking never creates a wallet

  // The wallet exists here, so the failure is due to the null client alone.
  auto refreshed = ops().RefreshRingWalletTxStatuses(nullptr, dir_, 50);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "nil rpc client");
}

// The client is null throughout, so the error shows how far planning got. With one output the
// count check answers first; with two, planning goes on to the trial builds, and their failure is
// reported as no fitting batch.
TEST_P(RingWalletContract, ConsolidationNeedsTwoOutputs) {
  backend_->Seed(dir_, {noteOutput(1, 1, 10)});
  auto plan = ops().PlanAutoPreparationRPC(nullptr, dir_, 100, 1.1, 0, 4, 0, nullptr);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "not enough spendable outputs for preparation");
  EXPECT_TRUE(Is(ops().CanPrepareWalletRPC(nullptr, dir_, 100, 1.1, 0, 4, nullptr).error(),
                 wallet::ErrPreparationNotEnoughOutputs));
  // With two, every trial needs the node: none builds.
  backend_->Seed(dir_, {noteOutput(2, 1, 20)});
  plan = ops().PlanAutoPreparationRPC(nullptr, dir_, 100, 1.1, 0, 4, 0, nullptr);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "no preparation batch fits current policy");
  // A plan that fails must not leave its candidate outputs frozen, or they would be missing from
  // the balance.
  EXPECT_EQ(status().at("frozen_outputs"), 0);
  EXPECT_FALSE(ops().PlanAutoPreparationRPC(nullptr, tmp_ / "none", 100, 1.1, 0, 4, 0, nullptr));
}

// Generating a configuration yields keys and an address but no database path, as nothing is stored
// yet. The mnemonic alone must lead back to the same address, which is what makes it usable as a
// backup.
TEST_P(RingWalletContract, IdentityWritesNothing) {
  const params::ChainParams p = params::Active("mainnet");
  auto made = ops().GenerateRingWalletConfig(&p).value();
  EXPECT_EQ(made.Mnemonic.size() > 0, true);
  EXPECT_TRUE(made.DBPath.empty());
  auto restored = ops().RingWalletConfigFromMnemonic(&p, made.Mnemonic).value();
  EXPECT_EQ(restored.Address, made.Address);
  EXPECT_FALSE(ops().RingWalletConfigFromMnemonic(&p, "not a mnemonic"));
}

// The last argument turns each backend's name into the test suffix, so a failure shows which side
// broke the contract. GoogleTest accepts only letters, digits and underscores there, and the names
// must differ.
INSTANTIATE_TEST_SUITE_P(Backends, RingWalletContract,
                         ::testing::Values(BackendCase{"Real", [] { return std::unique_ptr<Backend>(new RealBackend); }},
                                           BackendCase{"Fake", [] { return std::unique_ptr<Backend>(new FakeBackend); }}),
                         [](const ::testing::TestParamInfo<BackendCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kwo::product::service

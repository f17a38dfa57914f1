// Merchant registration, wallet records, wallet status events and payment intents through the
// real service on a real store file, with the scripted ring wallet standing in for wallet files.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "addr/addr.h"
#include "params/params.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_ring_wallet.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;
using product::testing::FakeRingWallet;

// Drives merchant registration, wallet creation and deletion, wallet sync and payment intents,
// reading the results back from the store. The fixture opens a service on a temporary store file
// and can open it again on the same file, while the clock and the scripted wallets live on outside
// it. A test registers a merchant and then either creates a wallet through the service, which
// keeps no wallet files, or uses serverWallet() for one that can be scanned. Counting events by
// type shows that a step was announced once and that a refused or repeated one stayed silent.
// Payment intents take their address from a pool filled beforehand.
class MerchantEngine : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1767323045;

  void SetUp() override { open(); }

  void open() {
    // The old service has to be gone before another one opens the same store file; at the first
    // call there is nothing to drop.
    svc_.reset();
    Config cfg;
    cfg.DBPath = dir_ / "merchantd.sqlite";
    cfg.WalletsRoot = dir_ / "wallets";
    // The service gets plain pointers to the fixture's clock and wallet, so both keep their state
    // when it is opened again.
    cfg.clock = &clock_;
    cfg.ringWallet = &wallet_;
    auto s = NewService(cfg);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  store::Store& db() { return svc_->Store(); }

  std::vector<store::Event> events(const std::string& merchant, const std::string& type) {
    std::vector<store::Event> out;
    // Not const, so the matching events can be moved out instead of copied.
    std::vector<store::Event> all = db().ListEvents(merchant, 0).value();
    for (store::Event& e : all)
      if (e.Type == type) out.push_back(std::move(e));
    return out;
  }
  // Wallet creation decodes the addresses it is given, so tests that reach it need a real mainnet
  // one. The keys generated along with it are dropped.
  std::string newAddress() {
    const params::ChainParams p = params::Active("mainnet");
    return wallet::GenerateRingWalletConfig(&p).value().Address;
  }
  // Every call makes another merchant under the same name; names need not be unique, and the ID
  // tells them apart.
  std::string merchant() { return svc_->RegisterMerchant({"Shop", ""}).value().Merchant.ID; }

  // A wallet record whose directory holds a (scripted) wallet file.
  store::WalletRecord serverWallet(const std::string& merchantID) {
    // The kind is payment_intent, while wallets created through the service are non_custodial. The
    // address stays empty until the next step supplies it.
    store::WalletRecord w{store::newID("wal"), merchantID, "till", (fs::path(dir_ / "wallets") / merchantID / "till").string(),
                          "", "payment_intent", "waiting_for_unlock", clock_.Now(), clock_.Now()};
    // Sets up the scripted wallet for this directory and returns its address. It comes before the
    // record is stored, so that the record holds the address.
    w.Address = wallet_.AddWallet(w.WalletDir);
    EXPECT_TRUE(db().CreateWallet(w));
    return w;
  }

  kwo::testing::TempDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  FakeRingWallet wallet_;
  // Declared last and therefore destroyed first, while the directory, clock and wallet it was
  // configured with still exist.
  std::unique_ptr<Service> svc_;
};

TEST_F(MerchantEngine, RegistrationHandsOutTheKeyOnce) {
  // The name is trimmed before the check, so blanks count as no name.
  EXPECT_EQ(svc_->RegisterMerchant({"  ", "w"}).error().message(), "merchant name required");

  // The wallet label has no effect: registration returns no wallet, as checked below.
  const MerchantBootstrap b = svc_->RegisterMerchant({" Shop ", "ignored"}).value();
  EXPECT_EQ(b.Merchant.Name, "Shop");
  EXPECT_EQ(b.APIKey.Plaintext.size(), 56u);
  EXPECT_EQ(b.APIKey.Prefix, b.APIKey.Plaintext.substr(0, 12));
  EXPECT_FALSE(b.Wallet);
  EXPECT_EQ(MerchantBootstrapJSON(b)["api_key"]["plaintext"], b.APIKey.Plaintext);

  auto auth = db().AuthenticateAPIKey(b.APIKey.Plaintext).value();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->merchant.ID, b.Merchant.ID);
  // A later listing leaves the plaintext empty, so the registration answer is the place to pick up
  // the key.
  EXPECT_TRUE(db().ListAPIKeys(b.Merchant.ID).value().at(0).Plaintext.empty());
  EXPECT_EQ(db().GetAPIKeyPolicy(b.APIKey.ID).value()->ScopesCSV,
            "wallet.read,wallet.write,transfer.*,intent.write,webhook.*");

  // Read straight from the store, without the service's get-or-create call, so registration itself
  // must have written the policy.
  const store::MerchantPolicy p = *db().GetMerchantPolicy(b.Merchant.ID).value();
  EXPECT_EQ(p.BrandName, "KWO Wallet Console");
  EXPECT_EQ(p.BrandTagline, "Commercial control plane for KWO wallets");
  // 86400 seconds are 24 hours; the 900 below are 15 minutes.
  EXPECT_EQ(p.BeneficiaryActivationDelaySec, 86400);
  EXPECT_EQ(p.HighRiskReauthSec, 900);
  EXPECT_FALSE(p.RequireBeneficiaryAllowlist);

  const auto created = events(b.Merchant.ID, "merchant.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].PayloadJSON.find(R"("wallet_creation":"none_on_signup")"), std::string::npos);
  // The reverse of the check before it: npos means not found, so the key must not appear in the
  // event, which stays in the store.
  EXPECT_EQ(created[0].PayloadJSON.find(b.APIKey.Plaintext), std::string::npos);
}

TEST_F(MerchantEngine, WalletModes) {
  const std::string m = merchant();
  const params::ChainParams p = params::Active("mainnet");
  // Made in advance so that restoring from its mnemonic has a known address to arrive at.
  const wallet::RingWalletConfig known = wallet::GenerateRingWalletConfig(&p).value();
  const std::string badAddress = "kwo1notanaddress";
  // Taken from the decoder itself, so the expected refusal follows its wording instead of
  // repeating it.
  const std::string decodeError = addr::DecodeRingAddress(&p, badAddress).error().message();

  struct Case {
    CreateWalletRequest req;
    // Modes are trimmed, matched in any letter case and mapped from aliases: an empty mode and
    // "new" both become create, and "WATCH_ADDRESS" becomes client_address. Plain "watch" is no
    // alias and is refused.
    std::string mode;  // reported mode when created
    std::string error;
  } cases[] = {
      {{.Mode = " Create "}, "create", ""},
      {{}, "create", ""},
      {{.Mode = "new"}, "create", ""},
      {{.Mode = "Restore", .Mnemonic = known.Mnemonic}, "restore_mnemonic", ""},
      {{.Address = " " + newAddress() + " ", .Mode = "WATCH_ADDRESS"}, "client_address", ""},
      {{.Mode = "IMPORT", .KWOPriv = "00"},
       "",
       "archived scan/spend private-key import disabled; use create, restore_mnemonic, or client_address"},
      {{.Mode = "watch"}, "", "wallet mode must be create, restore_mnemonic, or client_address"},
      {{.Mode = "client_address"}, "", "address required for client_address wallet mode"},
      {{.Address = badAddress, .Mode = "address_only"}, "", "bad Xolun-native address: " + decodeError},
  };
  for (const Case& c : cases) {
    auto r = svc_->CreateWallet(m, c.req);
    if (!c.error.empty()) {
      // Stops the test if a wallet was created after all, since there would be no error to read.
      ASSERT_FALSE(r) << c.req.Mode;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.req.Mode << ": " << r.error().message();
    EXPECT_EQ(r->Mode, c.mode);
    EXPECT_EQ(r->Wallet.State, "waiting_for_unlock");
    EXPECT_EQ(r->Wallet.Kind, "non_custodial");
    EXPECT_EQ(r->Wallet.Label, "wallet");
    // Two different states: this one describes the answer, while the stored record waits for an
    // unlock.
    EXPECT_EQ(r->UnlockState, "address_only");
    // The path is worked out from the merchant and wallet IDs and kept in the record, although no
    // directory is made.
    EXPECT_EQ(r->Wallet.WalletDir, (fs::path(dir_ / "wallets") / m / r->Wallet.ID).string());
    EXPECT_FALSE(fs::exists(r->Wallet.WalletDir));  // nothing of the wallet is kept on the server
    // Present for every successful mode, including the one where the client brought just an
    // address.
    ASSERT_TRUE(r->WalletExport);
    EXPECT_TRUE(r->WalletExport->DBPath.empty());
    EXPECT_EQ(r->WalletExport->Address, r->Wallet.Address);
    if (c.mode == "restore_mnemonic") {
      EXPECT_EQ(r->Wallet.Address, known.Address);
    }
  }
  // Five of the nine cases succeed. The four refused ones must leave neither a record nor an event
  // behind.
  EXPECT_EQ(db().ListWallets(m).value().size(), 5u);
  EXPECT_EQ(events(m, "wallet.created").size(), 5u);
}

TEST_F(MerchantEngine, AnAddressHeldAlreadyIsReused) {
  const std::string a = merchant();
  const std::string b = merchant();
  const std::string address = newAddress();
  std::string upper = address;
  // toupper is undefined for negative values, which a plain char can hold, so the character goes
  // through unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Held in another letter case, as an older client may have stored it.
  store::WalletRecord held{store::newID("wal"), a, "front", "", upper, "non_custodial", "waiting_for_unlock",
                           clock_.Now(), clock_.Now()};
  ASSERT_TRUE(db().CreateWallet(held));
  // Taken after the direct store write, so the later comparison shows that reusing a record
  // announces nothing.
  const size_t eventsBefore = db().ListEvents(a, 0).value().size();

  // Asks in the original letter case for an address stored in upper case, so a match has to ignore
  // case.
  const CreateWalletRequest req{.Address = address, .Mode = "client_address"};
  const WalletProvisionResult again = svc_->CreateWallet(a, req).value();
  EXPECT_EQ(again.Wallet.ID, held.ID);
  EXPECT_EQ(again.Note,
            "Existing public wallet record reused. Secrets are returned only in this response and are not stored on the "
            "VPS.");
  EXPECT_EQ(again.Warnings.size(), 1u);
  EXPECT_EQ(db().ListWallets(a).value().size(), 1u);
  EXPECT_EQ(db().ListEvents(a, 0).value().size(), eventsBefore);

  // Another workspace may attach it too, and is told who holds it.
  const WalletProvisionResult other = svc_->CreateWallet(b, {.Address = upper, .Mode = "client_address"}).value();
  EXPECT_NE(other.Wallet.ID, held.ID);
  // The size must be right before the third entry is read. That entry names the first merchant and
  // the label "front" of its record.
  ASSERT_EQ(other.Warnings.size(), 3u);
  EXPECT_EQ(other.Warnings[2], "Duplicate address warning: this address is already attached to another workspace "
                               "(merchant_id=" + a + ", label=front).");
  // Its own record, asked for again with the unlock wish: one more warning, nothing else.
  const CreateWalletRequest unlock{.Address = upper, .Mode = "client_address", .UnlockForBalance = true};
  // Here the merchant's own record is found first, so its ID comes back, yet the other workspace
  // is still mentioned, in a different wording from the one used at creation.
  const WalletProvisionResult reused = svc_->CreateWallet(b, unlock).value();
  EXPECT_EQ(reused.Wallet.ID, other.Wallet.ID);
  // Compares the order as well: the usual notice, then the refused unlock, then the other holder.
  EXPECT_EQ(reused.Warnings,
            (std::vector<std::string>{
                "This is a non-custodial wallet record. By default the VPS stores address metadata only. Keep your "
                "24-word mnemonic offline.",
                "Server-side scanner unlock is disabled in kwo-r1c. Use browser client-side balance display; the VPS "
                "stores address metadata only.",
                "This address is already attached to another workspace (merchant_id=" + a + ", label=front)."}));
  // A newly generated address is attached nowhere else, so the notice about another workspace
  // cannot be one of these three.
  const WalletProvisionResult fresh = svc_->CreateWallet(b, {.UnlockForBalance = true}).value();
  EXPECT_EQ(fresh.Warnings.size(), 3u);
}

TEST_F(MerchantEngine, DeletingAWallet) {
  const std::string a = merchant();
  const std::string b = merchant();
  // An empty request creates a wallet with the default mode and label.
  const WalletProvisionResult w = svc_->CreateWallet(a, {}).value();
  EXPECT_EQ(svc_->DeleteWallet(a, " ").error().message(), "wallet id required");
  EXPECT_EQ(svc_->DeleteWallet(a, "wal_none").error().message(), "wallet not found");
  // Unlike an unknown ID, another workspace's wallet is refused with a text of its own, and it
  // stays in place for the deletion below.
  EXPECT_EQ(svc_->DeleteWallet(b, w.Wallet.ID).error().message(), "wallet does not belong to this workspace");

  const json::Value answer = svc_->DeleteWallet(a, w.Wallet.ID).value();
  EXPECT_EQ(answer["state"], "deleted");
  EXPECT_EQ(answer["ok"], true);
  auto again = svc_->DeleteWallet(a, w.Wallet.ID);
  ASSERT_FALSE(again);
  // A deleted wallet is gone for later calls, so deleting twice is an error and not a silent
  // success.
  EXPECT_TRUE(Is(again.error(), store::ErrNotFound));
  // Of the attempts above, the one that succeeded left an event in this merchant's list.
  EXPECT_EQ(events(a, "wallet.deleted").size(), 1u);
}

TEST_F(MerchantEngine, StatusIsAnnouncedOnceAfterEachStart) {
  const std::string m = merchant();
  const WalletProvisionResult waiting = svc_->CreateWallet(m, {}).value();
  // A copy, so it stays usable after the service is replaced further down.
  const store::WalletRecord w = waiting.Wallet;

  WalletSync first = svc_->syncWalletRecord(&w, true);
  // A wallet without keys on the server is no failure: the sync succeeds and puts the reason into
  // the status.
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.Status["state"], "waiting_for_unlock");
  EXPECT_EQ(first.Status["_status_error"],
            "wallet private keys are not stored on this VPS; waiting for client-side unlock/import");
  EXPECT_EQ(events(m, "wallet.status_changed").size(), 1u);
  // The status is the same as before, so the count in the next check stays at one.
  ASSERT_TRUE(svc_->syncWalletRecord(&w, true).ok());
  EXPECT_EQ(events(m, "wallet.status_changed").size(), 1u);

  open();  // a new service on the same file remembers nothing
  // Goes through the public call, which also records wallet.synced; the two direct syncs above did
  // not. The new service announces the unchanged status once more, which brings the count from one
  // to two.
  ASSERT_TRUE(svc_->SyncWallet(m, w.ID));
  EXPECT_EQ(events(m, "wallet.status_changed").size(), 2u);
  EXPECT_EQ(events(m, "wallet.synced").size(), 1u);

  const json::Value balance = svc_->WalletBalance(m, w.ID).value();
  EXPECT_EQ(balance["_status_error"], "balance requires client-side unlock/import; VPS stores address metadata only");
  // A null record is an accepted input and is answered with an error.
  EXPECT_EQ(svc_->syncWalletRecord(nullptr, true).Err->message(), "wallet not found");
  // The merchant registered here is a different one, so the ownership check refuses it.
  EXPECT_EQ(svc_->SyncWallet(merchant(), w.ID).error().message(), "wallet not owned by merchant");
}

TEST_F(MerchantEngine, ServerWalletsAreScanned) {
  const std::string m = merchant();
  const store::WalletRecord w = serverWallet(m);
  // Scripts two notes, 500 and 700, which make the balance of 1200 and the two discovered outputs
  // checked below.
  wallet_.ScriptSync(w.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 500), FakeRingWallet::NoteOutput(2, 2, 700)}, 2,
                     3);
  const json::Value status = svc_->SyncWallet(m, w.ID).value();
  EXPECT_EQ(status["balance"], 1200);
  EXPECT_EQ(status["checkpoint_height"], 2);
  const auto synced = events(m, "wallet.synced");
  // The payload of the first entry is read next, so the count has to be settled first.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_NE(synced[0].PayloadJSON.find(R"("discovered_outputs":2)"), std::string::npos);
  EXPECT_EQ(events(m, "wallet.status_changed").size(), 1u);

  // Makes one call of the named function fail, so it is set again before the second attempt.
  wallet_.FailNext("SyncRingWalletFromSource", Error("node unreachable"));
  EXPECT_EQ(svc_->SyncWallet(m, w.ID).error().message(), "node unreachable");
  wallet_.FailNext("SyncRingWalletFromSource", Error("node unreachable"));
  // The same failure that ends SyncWallet with an error leaves WalletBalance with an answer: the
  // balance stays available, the error moves into the status, and the number of discovered outputs
  // is 0 for this attempt, not the 2 from before.
  const json::Value balance = svc_->WalletBalance(m, w.ID).value();
  EXPECT_EQ(balance["state"], "server_scanner_unlocked");
  EXPECT_EQ(balance["balance_available"], true);
  EXPECT_EQ(balance["_status_error"], "node unreachable");
  EXPECT_EQ(balance["last_sync_discovered_outputs"], 0);
}

TEST_F(MerchantEngine, PaymentIntentsNeedAPooledAddress) {
  const std::string m = merchant();
  const std::string refusal =
      "payment intents require a unique address_pool receive address; dedicated/server-generated wallets and wallet "
      "main-address fallback are disabled by KWO_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1";
  EXPECT_EQ(svc_->CreatePaymentIntent(m, {.Amount = 0}).error().message(), "amount required");
  // Naming a wallet or asking for a dedicated one is refused before the pool matters. Both
  // requests have a valid amount, so the earlier amount check is not the cause.
  EXPECT_EQ(svc_->CreatePaymentIntent(m, {.WalletID = "wal_x", .Amount = 5}).error().message(), refusal);
  EXPECT_EQ(svc_->CreatePaymentIntent(m, {.Amount = 5, .DedicatedWallet = true}).error().message(), refusal);

  auto none = svc_->CreatePaymentIntent(m, {.Amount = 5});
  ASSERT_FALSE(none);
  // rfind from position 0 is a prefix test; the rest of the message comes from the underlying
  // cause, which the next check identifies.
  EXPECT_EQ(none.error().message().rfind("address_pool receive address required but none could be assigned: ", 0), 0u);
  EXPECT_TRUE(Is(none.error(), store::ErrNotFound));
  // A failed address assignment must not leave an intent without an address.
  EXPECT_TRUE(db().ListPaymentIntents(m).value().empty());

  const store::WalletRecord w = serverWallet(m);
  // Two rows for the two intents created below, since each needs a receive address of its own.
  ASSERT_EQ(db().AddAddressPoolRows(m, w.ID, std::vector<store::PoolAddress>{{"addr-a", 1}, {"addr-b", 2}}).value(), 2);
  const store::PaymentIntent pi = svc_->CreatePaymentIntent(m, {.Amount = 5, .Currency = " ", .Metadata = " "}).value();
  EXPECT_EQ(pi.Address, "addr-a");
  // The request named no wallet; the ID comes with the pooled address.
  EXPECT_EQ(pi.WalletID, w.ID);
  EXPECT_EQ(pi.MetadataJSON, "{}");
  EXPECT_EQ(pi.Currency, "KWO");
  EXPECT_EQ(pi.State, "awaiting_payment");
  // Without a requested lifetime the expiry stays at the zero time.
  EXPECT_EQ(pi.ExpiresAt, store::Time{});
  EXPECT_EQ(events(m, "payment_intent.created").size(), 1u);

  // The longest lifetime asked for cannot run the expiry past a hundred years.
  const store::PaymentIntent far =
      svc_->CreatePaymentIntent(m, {.Amount = 5, .ExpiresInSec = std::numeric_limits<int64_t>::max()}).value();
  // Adding the requested number of seconds as it stands would overflow the time value, so the
  // lifetime is cut to the limit before it is added.
  EXPECT_EQ(far.ExpiresAt, clock_.Now() + std::chrono::seconds(kMaxPaymentIntentLifetimeSec));
}

TEST_F(MerchantEngine, RefreshConfirmsAPaidIntentOnce) {
  const std::string m = merchant();
  const store::WalletRecord w = serverWallet(m);
  ASSERT_EQ(db().AddAddressPoolRows(m, w.ID, std::vector<store::PoolAddress>{{"addr-a", 1}}).value(), 1);
  const store::PaymentIntent pi = svc_->CreatePaymentIntent(m, {.Amount = 100}).value();
  wallet_.AddOutputs(w.WalletDir, {FakeRingWallet::NoteOutput(9, 1, 1000)});  // wallet outputs never pay a pool intent

  // The wallet now holds 1000, ten times the amount due, and the intent still waits.
  auto [open, status] = svc_->RefreshPaymentIntent(m, pi.ID).value();
  EXPECT_EQ(open.State, "awaiting_payment");
  EXPECT_FALSE(status.contains("payment_intent_address_pool_required_marker"));

  // Records 120 against the pooled address, which covers the 100 due. The next refresh turns this
  // into a confirmation.
  ASSERT_TRUE(db().RecordAddressLevelPaymentOutput(&open, "addr-a", 0, "aa", 5, 120).ok());
  auto [paid, paidStatus] = svc_->RefreshPaymentIntent(m, pi.ID).value();
  EXPECT_EQ(paid.State, "confirmed");
  // The full 120 is credited, not cut to the amount asked for.
  EXPECT_EQ(paid.CreditedAmount, 120u);
  EXPECT_EQ(paid.ConfirmedAt, clock_.Now());
  // A third refresh finds the intent confirmed already and must not announce it again.
  ASSERT_EQ(svc_->RefreshPaymentIntent(m, pi.ID).value().first.State, "confirmed");
  EXPECT_EQ(events(m, "payment_intent.confirmed").size(), 1u);

  EXPECT_EQ(svc_->RefreshPaymentIntent(merchant(), pi.ID).error().message(), "payment intent not owned by merchant");
  EXPECT_EQ(svc_->RefreshPaymentIntent(m, "pi_none").error().message(), "payment intent not found");
}

TEST_F(MerchantEngine, RefreshOfAnIntentWithItsOwnAddress) {
  const std::string m = merchant();
  const store::WalletRecord w = serverWallet(m);
  // Built by hand and written through the store, because CreatePaymentIntent refuses an intent
  // without a pooled address.
  store::PaymentIntent legacy;
  legacy.ID = store::newID("pi");
  legacy.MerchantID = m;
  legacy.WalletID = w.ID;
  // The wallet's main address, so payments to it are found by scanning the wallet and not in the
  // pool's records.
  legacy.Address = w.Address;
  legacy.Amount = 100;
  legacy.State = "awaiting_payment";
  legacy.CreatedAt = legacy.UpdatedAt = clock_.Now();
  ASSERT_EQ(db().AllocateAddressAndCreatePaymentIntent(legacy).value(), "");

  auto [unpaid, status] = svc_->RefreshPaymentIntent(m, legacy.ID).value();
  EXPECT_EQ(unpaid.State, "awaiting_payment");
  // The marker is set for this intent, while the pooled one in the test before had none.
  EXPECT_EQ(status["payment_intent_address_pool_required_marker"], "KWO_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1");

  // Neither 60 nor 50 covers the 100 due; together they make 110, so the outputs have to be added
  // up before the comparison.
  wallet_.AddOutputs(w.WalletDir, {FakeRingWallet::NoteOutput(4, 1, 60), FakeRingWallet::NoteOutput(5, 1, 50)});
  auto [paid, paidStatus] = svc_->RefreshPaymentIntent(m, legacy.ID).value();
  EXPECT_EQ(paid.State, "confirmed");
  EXPECT_EQ(paid.CreditedAmount, 110u);
  EXPECT_FALSE(paidStatus.contains("payment_credit_policy"));
}

}  // namespace
}  // namespace kwo::product::service

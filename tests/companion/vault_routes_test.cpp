// The vault routes over real HTTP on loopback, in process, so a hand-set clock can age the
// unlocked keys: registration, login, import, creation, showing a mnemonic, lock and the balance
// scan's unlock rules, the hydration of transfer requests, and what stays on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "companion/answer.h"
#include "companion/client_config.h"
#include "companion/scan_request.h"
#include "companion/server.h"
#include "companion/vault_env.h"
#include "companion/vault_store.h"
#include "http/server.h"
#include "params/params.h"
#include "product/support/http_call.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

using product::testing::HttpCall;
using product::testing::HttpReply;
using Json = nlohmann::json;

// Makes a new mainnet wallet and keeps just its words. The parameters sit in a named local because
// the generator takes their address.
std::string newMnemonic() {
  const params::ChainParams p = params::Active("mainnet");
  return wallet::GenerateRingWalletConfig(&p)->Mnemonic;
}

// Serves a companion in the test's own process, so a test can mix HTTP requests with direct calls
// on companion_ and moves of clock_. The member order matters: env_ sets the vault directory
// before companion_ is built, and server_ comes last so that it is destroyed first, while the
// companion its handler calls still exists. GoogleTest builds a new fixture for each test, so each
// begins with an empty vault directory.
class VaultRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. The listener is opened before the config is built
    // because the config needs the port that was really given.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    const std::string addr = (*l)->Addr();
    port_ = addr.substr(addr.rfind(':') + 1);
    WrapperConfig cfg{.webOrigins = {}, .listenFlag = "127.0.0.1:" + port_, .port = port_};
    server_ = std::make_unique<http::Server>(
        wrapRequests(cfg, [this](http::Request& req) { return companion_.route(req); }), http::Options{});
    server_->Start(std::move(*l));
  }

  HttpReply post(const std::string& path, const Json& body) { return post(path, body.dump()); }
  // Raw text has to be passed as a std::string. A bare literal converts equally well to Json and
  // to std::string, so such a call would be ambiguous and would not compile.
  HttpReply post(const std::string& path, const std::string& body) {
    return HttpCall("POST", "http://127.0.0.1:" + port_ + path, {{"Content-Type", "application/json"}}, body);
  }
  HttpReply get(const std::string& path) { return HttpCall("GET", "http://127.0.0.1:" + port_ + path); }

  // Leaves one vault for kEmail, active and unlocked without a separate login, holding one wallet
  // labelled "main" whose address is kept in address_. A failed ASSERT ends this helper but not
  // the test that called it.
  void registerAndImport(const std::string& mnemonic) {
    ASSERT_EQ(post("/v1/vault/register", Json{{"email", kEmail}, {"password", kPassword}}).status, 200);
    auto r = post("/v1/vault/import-mnemonic",
                  Json{{"email", kEmail}, {"password", kPassword}, {"mnemonic", mnemonic}, {"label", "main"}});
    ASSERT_EQ(r.status, 200) << r.body;
    address_ = r.JSON()["address"];
  }

  // Mixed case on purpose of the checks below: lock answers with this spelling, while the vault's
  // file is named in lower case, ann_example.org.json.
  static constexpr const char* kEmail = "Ann@Example.org";
  static constexpr const char* kPassword = "vault-pass-1";
  testing::VaultEnv env_;
  // Starts 500,000 hours, or 1,800,000,000 seconds, after the epoch and stands still until a test
  // advances it, so idle times are exact however slowly the test runs.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(500000))};
  clientScannerServer companion_{"mainnet", clock_};
  std::string port_, address_;
  std::unique_ptr<http::Server> server_;
};

// A coin is 100,000,000 raw units, hence eight padded decimals: 5 gives 0.00000005. The largest
// 64-bit value shows why the division must stay in integers, since a double has 53 bits of
// precision and would lose the last digits.
TEST(VaultAmounts, WholeCoinsByIntegerDivision) {
  struct Case {
    uint64_t raw;
    const char* text;
  } cases[] = {{123456789, "1.23456789"}, {5, "0.00000005"}, {0, "0.00000000"}, {100000000, "1.00000000"},
               {18446744073709551615ull, "184467440737.09551615"}};
  for (const auto& c : cases) EXPECT_EQ(coinsText(c.raw), c.text) << c.raw;
}

// Each row has its own email, so no row meets a vault made by another. The password's length is
// counted in bytes: seven ASCII letters are refused, while three characters of three bytes each
// pass. An email of blanks counts as missing.
TEST_F(VaultRoutes, Register) {
  struct Case {
    std::string email, password, confirm;
    long status;
    std::string error;
  } cases[] = {
      {"a@x.org", "1234567", "", 400, "email and password with at least 8 characters are required"},
      {"  ", "12345678", "", 400, "email and password with at least 8 characters are required"},
      {"b@x.org", "12345678", "", 200, ""},
      {"c@x.org", "\xE5\xAF\x86\xE7\xA2\xBC\xE5\xAF\x86", "", 200, ""},  // three characters, nine bytes
      {"d@x.org", "12345678", "12345679", 400, "password confirmation mismatch"},
      {"e@x.org", "12345678", "12345678", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/vault/register", Json{{"email", c.email}, {"password", c.password}, {"password_confirm", c.confirm}});
    EXPECT_EQ(r.status, c.status) << c.email;
    if (c.status != 200) {
      // The whole body is compared, so an extra member beside "error" would fail as well.
      EXPECT_EQ(r.JSON(), (Json{{"error", c.error}})) << c.email;
    } else {
      EXPECT_EQ(r.JSON()["addresses"], Json::array());
      EXPECT_EQ(r.JSON()["network"], "mainnet");
    }
  }
  // The row with the short password was refused and must not have left a file.
  EXPECT_EQ(env_.snapshot().count("a_x.org.json"), 0u);

  // The same e-mail in other letters is refused and the first vault stays byte for byte.
  const auto before = env_.snapshot();
  auto again = post("/v1/vault/register", Json{{"email", " B@X.ORG"}, {"password", "another-pass"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.JSON(), (Json{{"error", "vault already exists for this email"}}));
  EXPECT_EQ(env_.snapshot(), before);
}

// Takes the refusals in turn, for word count, checksum, password and a vault that does not exist,
// and compares snapshots of the directory to show that a refused request wrote nothing.
TEST_F(VaultRoutes, ImportRefusals) {
  const std::string words = newMnemonic();
  // Cutting at the last blank leaves 23 of the 24 words. No vault exists for this email, yet the
  // answer is about the words, so they are counted before the vault is looked up.
  auto cut = post("/v1/vault/import-mnemonic",
                  Json{{"email", "none@x.org"}, {"password", kPassword}, {"mnemonic", words.substr(0, words.rfind(' '))}});
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.JSON(), (Json{{"error", "expected 24 mnemonic words, got 23"}}));
  EXPECT_TRUE(env_.snapshot().empty());

  registerAndImport(words);
  // Swapping two words breaks the checksum; the file stays as it was.
  auto w = mnemonicWords(words);
  std::string broken;
  // A single swap is not enough to rely on: the two words may be equal, or the new order may pass
  // the checksum by chance. The first word is therefore swapped with each later one, up to 23
  // tries, until the derivation reports this very mismatch.
  for (size_t i = 1; i < w.size() && broken.empty(); ++i) {
    auto t = w;
    std::swap(t[0], t[i]);
    auto d = deriveClientConfig("mainnet", joinWords(t));
    if (!d && d.error().message() == "wallet mnemonic checksum mismatch") broken = joinWords(t);
  }
  ASSERT_FALSE(broken.empty());
  const auto before = env_.snapshot();
  auto bad = post("/v1/vault/import-mnemonic", Json{{"email", kEmail}, {"password", kPassword}, {"mnemonic", broken}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON(), (Json{{"error", "wallet mnemonic checksum mismatch"}}));
  EXPECT_EQ(env_.snapshot(), before);

  // A wrong password changes no file and unlocks nothing.
  companion_.forgetUnlockedVaultKeyR1Z3(kEmail);
  // One body serves the four routes. The words are in it for the import, which would otherwise
  // stop at the word count and answer 400 before it came to the password.
  for (const char* path : {"/v1/vault/login", "/v1/vault/import-mnemonic", "/v1/vault/create-wallet",
                           "/v1/vault/show-mnemonic"}) {
    auto r = post(path, Json{{"email", kEmail}, {"password", "not-the-pass"}, {"mnemonic", words}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.JSON(), (Json{{"error", "invalid vault password"}})) << path;
  }
  EXPECT_EQ(env_.snapshot(), before);
  // This check has meaning because the key left unlocked by registerAndImport was forgotten before
  // the loop.
  EXPECT_FALSE(companion_.unlockedVaultKeyR1C19I(kEmail).has_value());

  auto missing = post("/v1/vault/login", Json{{"email", "ghost@x.org"}, {"password", kPassword}});
  EXPECT_EQ(missing.status, 404);
  // The test looks for the file name alone, since the directory in front of it differs from run to
  // run.
  EXPECT_NE(missing.JSON()["error"].get<std::string>().find("ghost_x.org.json"), std::string::npos);
}

// Twenty creations race on one vault. If two of them started from the same stored list, the later
// save would lose the other's wallet or give its id twice.
TEST_F(VaultRoutes, ConcurrentCreationsAllKept) {
  registerAndImport(newMnemonic());
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element, nothing is reallocated and no
  // lock is needed.
  std::vector<long> statuses(20);
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] {
      statuses[i] = post("/v1/vault/create-wallet", Json{{"password", kPassword}, {"label", "w" + std::to_string(i)}}).status;
    });
  // The statuses and the vault are read after all threads have ended; reading earlier would be a
  // data race.
  for (auto& t : ts) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);
  auto v = loadVaultR1C19(kEmail);
  ASSERT_TRUE(v.has_value());
  auto ws = normalizeVaultWalletsR1C19I(*v);
  // The imported wallet and the twenty created ones.
  EXPECT_EQ(ws.size(), 21u);
  // Sets drop duplicates, so a size of 21 means that no id and no address was given twice.
  std::set<std::string> ids, addrs;
  for (const auto& w : ws) {
    ids.insert(w.id);
    addrs.insert(w.address);
  }
  EXPECT_EQ(ids.size(), 21u);
  EXPECT_EQ(addrs.size(), 21u);
}

// The import is wallet-1 and the creation wallet-2. A wallet can be named by address or by id,
// with blanks around the id ignored; naming none shows the first. An unknown name must give 404
// and never fall back to the first wallet, whose words nobody asked for.
TEST_F(VaultRoutes, ShowMnemonicChoosesOnlyWhatWasNamed) {
  const std::string first = newMnemonic();
  registerAndImport(first);
  auto created = post("/v1/vault/create-wallet", Json{{"password", kPassword}});
  ASSERT_EQ(created.status, 200);
  const Json c = created.JSON();
  EXPECT_EQ(c["mnemonic_words"].size(), 24u);
  EXPECT_EQ(c["mnemonic_display_once"], true);

  struct Case {
    Json request;
    long status;
    std::string mnemonic;
  } cases[] = {
      {{{"address", c["address"]}}, 200, c["mnemonic"]},
      {{{"wallet_id", "wallet-2"}}, 200, c["mnemonic"]},
      {{{"wallet_id", " wallet-1 "}}, 200, first},
      {Json::object(), 200, first},
      {{{"address", "kwo1unknown"}}, 404, ""},
      {{{"wallet_id", "wallet-9"}}, 404, ""},
  };
  // Taken by copy because the password is added to the request before it is sent.
  for (auto c2 : cases) {
    c2.request["password"] = kPassword;
    auto r = post("/v1/vault/show-mnemonic", c2.request);
    EXPECT_EQ(r.status, c2.status) << c2.request.dump();
    if (c2.status == 200)
      EXPECT_EQ(r.JSON()["mnemonic"], c2.mnemonic) << c2.request.dump();
    else
      EXPECT_EQ(r.JSON(), (Json{{"error", "requested wallet is not in active local vault"}}));
  }
}

// Use restarts the idle time. The hydration comes 38 minutes after the import, past the limit of
// twenty, and still works because the scan at minute 19 counted as use. The later gap of twenty
// minutes has no use in it and ends the unlock.
TEST_F(VaultRoutes, LockAndIdleExpiryGateTheBalanceScan) {
  registerAndImport(newMnemonic());
  const Json notUnlocked{
      {"error", "vault password not unlocked in local companion memory; login again before balance scan"}};
  auto scan = [&] { return post("/v1/wallet/scan-balance", Json{{"outputs", Json::array()}}); };

  // Still unlocked while in use: two 19-minute gaps with a scan between.
  clock_.Advance(std::chrono::minutes(19));
  // Only the unlock rule is tested, so any answer but 401 passes.
  EXPECT_NE(scan().status, 401);
  clock_.Advance(std::chrono::minutes(19));
  clientTransferRequest t;
  // value_or(false) makes an error fail the test just as an answer of "not hydrated" does.
  ASSERT_TRUE(companion_.hydrateTransferMnemonicFromActiveVaultR1Z1(t).value_or(false));

  // Twenty idle minutes: as if never unlocked.
  clock_.Advance(std::chrono::minutes(20));
  auto idle = scan();
  EXPECT_EQ(idle.status, 401);
  EXPECT_EQ(idle.JSON(), notUnlocked);

  ASSERT_EQ(post("/v1/vault/login", Json{{"email", kEmail}, {"password", kPassword}}).status, 200);
  EXPECT_NE(scan().status, 401);
  // The empty std::string picks the raw overload, so the route gets a body of no bytes, not JSON.
  auto lock = post("/v1/vault/lock", std::string());
  EXPECT_EQ(lock.status, 200);
  EXPECT_EQ(lock.JSON()["email"], kEmail);
  EXPECT_EQ(lock.JSON()["vault_password_unlocked"], false);
  EXPECT_EQ(scan().JSON(), notUnlocked);
  EXPECT_EQ(scan().status, 401);
}

TEST_F(VaultRoutes, ViewsOfTheActiveVault) {
  auto noActive = post("/v1/wallet/scan-balance", Json{{"outputs", Json::array()}});
  EXPECT_EQ(noActive.status, 404);
  EXPECT_EQ(noActive.JSON(), (Json{{"error", "no active vault"}}));
  // Balance differs from the other views: with no active vault it answers 200 with an empty list
  // and a count of zero, where address, history and the scan answer with an error.
  auto noVault = get("/v1/wallet/balance");
  EXPECT_EQ(noVault.status, 200);
  EXPECT_EQ(noVault.JSON()["addresses"], Json::array());
  EXPECT_EQ(noVault.JSON()["wallet_count"], 0);
  EXPECT_EQ(get("/v1/wallet/address").JSON(), (Json{{"error", "no active vault"}}));
  EXPECT_EQ(get("/v1/wallet/history").status, 404);

  registerAndImport(newMnemonic());
  auto addr = get("/v1/wallet/address");
  EXPECT_EQ(addr.status, 200);
  EXPECT_EQ(addr.JSON()["addresses"], Json::array({address_}));
  EXPECT_EQ(addr.JSON()["wallets"][0]["label"], "main");
  EXPECT_EQ(addr.JSON()["ok"], true);
  EXPECT_EQ(get("/v1/wallet/balance").JSON()["available"], "0.00000000");
  EXPECT_EQ(get("/v1/wallet/history").JSON()["wallet_count"], 1);
  // An address outside the vault is refused by name, although the request brings no outputs
  // either.
  EXPECT_EQ(post("/v1/wallet/scan-balance", Json{{"address", "kwo1other"}}).JSON(),
            (Json{{"error", "requested address is not in active local vault"}}));
  // An empty feed is a zero balance with every list present, not an error.
  auto empty = post("/v1/wallet/scan-balance", Json{{"outputs", Json::array()}, {"tip_height", 7}});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.JSON()["address"], address_);
  EXPECT_EQ(empty.JSON()["available"], "0.00000000");
  EXPECT_EQ(empty.JSON()["tip_height"], 7);
  EXPECT_EQ(empty.JSON()["excluded_gidxs"], Json::array());
  EXPECT_EQ(empty.JSON()["recent_received"], Json::array());

  // The active vault's file gone: the file error, as login gives it.
  std::filesystem::remove(env_.file("ann_example.org.json"));
  // The key is still unlocked and the vault still active in memory, so the 404 comes from reading
  // the missing file and not from the unlock check.
  auto gone = post("/v1/wallet/scan-balance", Json{{"outputs", Json::array()}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.JSON()["error"].get<std::string>().find("ann_example.org.json"), std::string::npos);
}

// Hydration changes the request in place. It returns true when it filled in words from the vault,
// false when the request brought its own, and an error when it can do neither.
TEST_F(VaultRoutes, Hydration) {
  const std::string first = newMnemonic();
  clientTransferRequest none;
  EXPECT_EQ(companion_.hydrateTransferMnemonicFromActiveVaultR1Z1(none).error().message(),
            "active vault required for vault_session transfer preview/build; login locally first");

  registerAndImport(first);
  // A second wallet is needed so that the rows below can tell a real choice from a fall back to
  // the first.
  auto second = post("/v1/vault/create-wallet", Json{{"password", kPassword}}).JSON();
  const std::string secondAddr = second["address"];

  // The first four members go into the request and the rest are expected after the call. A known
  // address wins over the id, ids match in any case, and with neither named the first wallet is
  // used. The id sent is kept, even "page-7", unless it is empty or belongs to another wallet: the
  // second address sent with "wallet-1" comes back as "wallet-2".
  struct Case {
    std::string mnemonic, address, from, walletID;
    bool hydrated;
    std::string wantAddr, wantID, error;
  } cases[] = {
      // Its own 24 words: used as sent.
      {second["mnemonic"], "kwo1x", "", "custom", false, "kwo1x", "custom", ""},
      {"", "", "", "", true, address_, "wallet-1", ""},
      {"", "", secondAddr, "wallet-1", true, secondAddr, "wallet-2", ""},
      {"", "", "", "WALLET-2", true, secondAddr, "WALLET-2", ""},
      {"", secondAddr, "", "page-7", true, secondAddr, "page-7", ""},
      // An unknown address falls back to the named id; with no id it is refused.
      {"", "", "kwo1notmine", "wallet-2", true, secondAddr, "wallet-2", ""},
      {"", "", "kwo1notmine", "", false, "", "", "requested transfer source address is not in active local vault"},
  };
  for (const auto& c : cases) {
    clientTransferRequest t;
    t.mnemonic = c.mnemonic;
    t.address = c.address;
    t.from_address = c.from;
    t.wallet_id = c.walletID;
    // A value no wallet here has, so the checks below can tell whether the network was
    // overwritten.
    t.network = "elsewhere";
    auto r = companion_.hydrateTransferMnemonicFromActiveVaultR1Z1(t);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.hydrated);
    EXPECT_EQ(t.address, c.wantAddr);
    EXPECT_EQ(t.wallet_id, c.wantID);
    if (c.hydrated) {
      EXPECT_EQ(t.network, "mainnet");
      // Both address fields end up with the chosen wallet's address, even where the request had
      // sent "kwo1notmine".
      EXPECT_EQ(t.from_address, c.wantAddr);
      // Checks that the words belong to the address: address_ is the imported wallet, and any
      // other expected address is the created one.
      EXPECT_EQ(t.mnemonic, c.wantAddr == address_ ? first : second["mnemonic"].get<std::string>());
    } else {
      EXPECT_EQ(t.network, "elsewhere");
    }
  }

  ASSERT_EQ(post("/v1/vault/lock", Json::object()).status, 200);
  clientTransferRequest locked;
  // Called directly, hydration gives its own text with one marker; a locked /quote-transfer
  // answers with this text and a second marker after it.
  EXPECT_EQ(companion_.hydrateTransferMnemonicFromActiveVaultR1Z1(locked).error().message(),
            "vault password not unlocked in local companion memory; enter Vault password in /wallet before Confirm + "
            "Send; marker=KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1");
}

}  // namespace
}  // namespace kwo::companion

// Wallet address authorisation and the public transaction status over real HTTP on loopback
// through the whole front, on a real store with a hand-driven clock and the scriptable node: the
// canonical text, challenge lifetime and single use, the MAC checked against the values stored at
// the wallet's registration, token checks across merchants and time, and the node's view of a txid.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"
#include "product/store/labels.h"
#include "product/support/front_harness.h"
#include "product/web/wallet_auth.h"
#include "support/file_bytes.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using ::kwo::testing::Sha256Hex;
using kwo::product::testing::FakeNodeReply;
using kwo::product::testing::FrontHarness;
using kwo::product::testing::FrontHarnessOptions;
using kwo::product::testing::Headers;
using kwo::product::testing::HttpReply;
using kwo::product::testing::TestRingAddress;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Shifts only ASCII a to z by 32 and leaves digits, blanks and other bytes alone, so on a hex
// string it changes just a to f, whatever the locale.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// The values the console derives from a wallet's words and address.
struct Derived {
  // The verifier keys the MAC, while pub is handed back in the token answer. Both come from one
  // key, so a pair mixed from two wallets does not match.
  std::string verifier, pub;
};
// Hashes in two steps: words and address give a key, and that key under two different prefixes
// gives the two values. The key itself is not returned, and changing either the words or the
// address changes both values.
Derived Derive(const std::string& words, const std::string& address) {
  // Built with a count because a literal "\0" would be taken as an empty C string and the
  // separator would vanish from the hashed text.
  const std::string z(1, '\0');
  // The zero byte marks where the words end. Without it, "ab" followed by "c" and "a" followed by
  // "bc" would hash to the same key.
  const std::string key = Sha256Hex("kwo-wallet-auth-key-v1" + z + words + z + address);
  return {Sha256Hex("kwo-wallet-auth-verifier-v1" + z + key), Sha256Hex("kwo-wallet-auth-pub-v1" + z + key)};
}

// Holds a front with a hand-driven clock and the steps of the exchange: Register gives a merchant,
// Wallet a wallet of that merchant, Challenge the text to sign, Answer the signed body and
// Authorize the token. The helpers check their own status with EXPECT, so a failed step is
// reported but does not stop the test there.
class WalletAuth : public ::testing::Test {
 protected:
  struct Workspace {
    std::string merchantID;
    Headers key;
  };

  // Registers with the admin token that Options puts into the configuration. The plaintext API key
  // in the answer is wrapped as a header, so a test acts as a merchant just by passing its
  // Workspace.
  Workspace Register(const std::string& name) {
    auto r = h_.Do("POST", "/api/v1/admin/register", kAdmin, R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    const Json j = r.JSON();
    return {j["merchant"]["id"], {{"X-API-Key", j["api_key"]["plaintext"].get<std::string>()}}};
  }

  // A client-address wallet; with values when d is given.
  std::string Wallet(const Workspace& ws, const std::string& address, const Derived* d) {
    Json body = {{"label", "shop"}, {"mode", "client_address"}, {"address", address}};
    // Without d the two members are left out rather than sent empty, which makes a wallet that has
    // no stored values.
    if (d != nullptr) {
      body["wallet_auth_verifier"] = d->verifier;
      body["wallet_auth_pub"] = d->pub;
    }
    auto r = h_.Do("POST", "/api/v1/wallets", ws.key, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON()["wallet"]["id"];
  }

  // Names only the wallet, so the challenge is issued for the address stored with it.
  Json Challenge(const Workspace& ws, const std::string& walletID) {
    auto r = h_.Do("GET", "/api/v1/wallet-auth/challenge?wallet_id=" + walletID, ws.key);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }

  // The authorisation body answering ch with d, signed with the MAC keyed by signKey.
  static std::string Answer(const Json& ch, const Derived& d, const std::string& signKey) {
    // The values sent (d) and the key that signs (signKey) are separate arguments, so a test can
    // send one verifier and sign with another. The MAC covers the canonical text exactly as the
    // server returned it, and wallet, address and scopes are copied from the challenge, so an
    // unedited answer agrees with it.
    return Json{{"wallet_id", ch["wallet_id"]},
                {"address", ch["address"]},
                {"challenge_id", ch["challenge_id"]},
                {"wallet_auth_pub", d.pub},
                {"wallet_auth_verifier", d.verifier},
                {"signature", walletAuthMAC(signKey, ch["canonical"].get<std::string>())},
                {"scopes", ch["scopes"]}}
        .dump();
  }

  HttpReply Authorize(const Workspace& ws, const std::string& body) {
    return h_.Do("POST", "/api/v1/wallet-auth/authorize", ws.key, body);
  }

  // Static because it runs while h_ is still being initialised. The lambda keeps the bare clock
  // pointer, so the clock has to outlive the harness.
  static FrontHarnessOptions Options(ManualClock* clock) {
    FrontHarnessOptions o;
    o.configure = [clock](service::Config& c) {
      c.AdminToken = "admin-token";
      c.clock = clock;
    };
    return o;
  }

  // Whole second, so the texts are exact.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1772359200))};  // 2026-03-01T10:00:00Z
  // Must stay below clock_: members are built in order of declaration and destroyed in reverse, so
  // the clock exists for the whole life of the harness that points to it.
  FrontHarness h_{Options(&clock_)};
  const std::string words_ = "absorb abstract acoustic adjust admit adult advice aerobic";
};

TEST(WalletAuthCanonical, EightLinesWithoutAFinalLineFeed) {
  // 35 is the length of "KWO wallet address authorization v1" alone, so the constant holds no line
  // feed and the one after it in the text is added by the join.
  static_assert(store::kWalletAuthCanonicalHeader.size() == 35);
  const std::vector<std::string> scopes(std::begin(kWalletAuthScopes), std::end(kWalletAuthScopes));
  // 120 s after the fixture's start time, plus a fraction. The text carries whole seconds, so the
  // 400 ms must leave no trace in the expires_at line.
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(1772359320)) + 400ms;
  // The blanks around "m" and the tab after "a" are trimmed before the text is built. Both sides
  // of the MAC need the same bytes, so an extra blank, a final line feed or another scope order
  // would make a valid answer fail.
  EXPECT_EQ(walletAuthCanonical(" m ", "w", "a\t", "c", "n", expiry, scopes),
            "KWO wallet address authorization v1\n"
            "merchant_id=m\n"
            "wallet_id=w\n"
            "address=a\n"
            "challenge_id=c\n"
            "nonce=n\n"
            "expires_at=2026-03-01T10:02:00Z\n"
            "scopes=wallet.read_encrypted_notes,wallet.read_address_metadata");
  EXPECT_EQ(store::kWalletAuthDomain, "KWO wallet address authorization");
}

TEST_F(WalletAuth, ChallengeAddressRules) {
  ASSERT_TRUE(h_.ok());
  const Workspace ws = Register("Shop");
  const std::string address = TestRingAddress(1);
  const std::string wallet = Wallet(ws, address, nullptr);
  // A wallet whose stored address is empty: a record written before addresses were required.
  store::WalletRecord blank{"wal_blank", ws.merchantID, "old", "", "", "non_custodial", "active", {}, {}};
  ASSERT_TRUE(h_.store().CreateWallet(blank));

  // Flips the case of each letter, so the result differs from the stored address as bytes but is
  // equal when case is ignored.
  std::string swapped = address;
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    else if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  // An address without letters would come out unchanged, and the case-insensitive row below would
  // then prove nothing.
  ASSERT_NE(swapped, address);
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // The "%20" decodes to one blank, which counts as no wallet id at all. The address is optional:
  // left out it passes, given it must match the stored one apart from letter case, and a wallet
  // with an empty stored address is refused even when the query names none.
  const Case cases[] = {
      {"", 400, "wallet_id required"},
      {"wallet_id=%20", 400, "wallet_id required"},
      {"wallet_id=wal_none", 400, "wallet not found"},
      {"wallet_id=wal_blank", 400, "wallet address mismatch"},
      {"wallet_id=" + wallet + "&address=" + TestRingAddress(2), 400, "wallet address mismatch"},
      {"wallet_id=" + wallet + "&address=" + swapped, 200, ""},
      {"wallet_id=" + wallet, 200, ""},
  };
  for (const Case& c : cases) {
    auto r = h_.Do("GET", "/api/v1/wallet-auth/challenge?" + c.query, ws.key);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.error) << c.query;
    }
    // The refused rows have only an error text, so the checks on the challenge's members apply to
    // the 200 rows alone.
    if (c.status != 200) continue;
    // The stored letter case, in the answer and in the signed text.
    const Json j = r.JSON();
    EXPECT_EQ(j["address"], address);
    // The line feeds on both sides pin the whole line, so an address that is cut short or has
    // something appended would not be found.
    EXPECT_NE(j["canonical"].get<std::string>().find("\naddress=" + address + "\n"), std::string::npos);
    // Rebuilds the text from the id and nonce of this answer. The clock stands still during the
    // test, so Now() + 120s is exactly the expiry the server used.
    EXPECT_EQ(j["canonical"], walletAuthCanonical(ws.merchantID, wallet, address, j["challenge_id"].get<std::string>(),
                                                  j["nonce"].get<std::string>(), clock_.Now() + 120s,
                                                  {"wallet.read_encrypted_notes", "wallet.read_address_metadata"}));
    EXPECT_EQ(j["issued_at"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(j["expires_at"], "2026-03-01T10:02:00Z");
    EXPECT_EQ(j["version"], "kwoR1-solvane-halvern-xolun");
    EXPECT_EQ(j["domain"], "KWO wallet address authorization");
    EXPECT_EQ(j["nonce"].get<std::string>().size(), 48u);
    EXPECT_TRUE(j["challenge_id"].get<std::string>().starts_with("wchal_"));
  }
  // Another merchant's wallet; another method after the guard.
  const Workspace other = Register("Other");
  // Here the wallet exists and belongs to someone else, which gets its own error text and not
  // "wallet not found".
  EXPECT_EQ(h_.Do("GET", "/api/v1/wallet-auth/challenge?wallet_id=" + wallet, other.key).JSON()["error"],
            "wallet not owned by merchant");
  EXPECT_EQ(h_.Do("POST", "/api/v1/wallet-auth/challenge?wallet_id=" + wallet, ws.key).status, 405);
  // The same request without a key gets 401 and not 405, so the key is checked before the method.
  EXPECT_EQ(h_.Do("POST", "/api/v1/wallet-auth/challenge?wallet_id=" + wallet).status, 401);
}

TEST_F(WalletAuth, AuthorizeLifetimeSingleUseAndRetry) {
  ASSERT_TRUE(h_.ok());
  const Workspace ws = Register("Shop");
  const std::string address = TestRingAddress(1);
  const Derived d = Derive(words_, address);
  const std::string wallet = Wallet(ws, address, &d);

  // 121 s after issue: expired and gone, also for a later answer in time.
  Json late = Challenge(ws, wallet);
  // A challenge lives for 120 s, so this is one second past the end. The clock now reads 10:02:01.
  clock_.Advance(121s);
  auto r = Authorize(ws, Answer(late, d, d.verifier));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "wallet auth challenge not found or expired");
  // Back to 10:01:01, which is before the expiry at 10:02:00. A refusal now can only mean that the
  // late attempt removed the challenge, since its time alone would still allow it.
  clock_.Set(clock_.Now() - 60s);
  EXPECT_EQ(Authorize(ws, Answer(late, d, d.verifier)).JSON()["error"], "wallet auth challenge not found or expired");

  // A wrong MAC keeps the challenge; the right one then succeeds, once.
  Json ch = Challenge(ws, wallet);
  // Verifier and public value are the right ones and only the signing key is wrong, so the 401
  // comes from the MAC. This has to run before the good answer, because a success uses the
  // challenge up.
  r = Authorize(ws, Answer(ch, d, Derive("other words", address).verifier));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON()["error"], "invalid vault-derived address authorization signature");
  r = Authorize(ws, Answer(ch, d, d.verifier));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json tok = r.JSON();
  EXPECT_TRUE(tok["wallet_auth_token"].get<std::string>().starts_with("wauth_"));
  EXPECT_EQ(tok["wallet_auth_pub"], d.pub);
  EXPECT_EQ(tok["authorization_mode"], "vault-derived-read-only");
  // A token lives for 900 s: 10:01:01 plus 15 minutes gives 10:16:01.
  EXPECT_EQ(tok["expires_at"], "2026-03-01T10:16:01Z");  // issued 61 s after the start
  // The body is the same as the one just accepted. A used challenge gives the same text as an
  // expired one, so the client cannot tell the two apart.
  r = Authorize(ws, Answer(ch, d, d.verifier));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "wallet auth challenge not found or expired");
}

TEST_F(WalletAuth, AuthorizeBodyAndHexRules) {
  ASSERT_TRUE(h_.ok());
  const Workspace ws = Register("Shop");
  const std::string address = TestRingAddress(1);
  const Derived d = Derive(words_, address);
  const std::string wallet = Wallet(ws, address, &d);
  const std::string hexText = "wallet_auth_pub, wallet_auth_verifier and signature must be 32-byte hex strings";

  // Each row starts from a valid answer and edit breaks or reshapes one aspect of it, so the
  // expected error can be put down to that change.
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    int status;
    std::string error;
  };
  // Has the right length of 64, so it can fail only on the digit and not on the length check.
  const std::string g64 = std::string(63, 'a') + "g";
  const Case cases[] = {
      {"upper-case hex", [](Json& b) {
         // Changes all three hex members at once, in case and with blanks around them. The answer
         // is still accepted, so they are trimmed and compared without regard to case.
         for (const char* k : {"wallet_auth_pub", "wallet_auth_verifier", "signature"})
           b[k] = " " + Upper(b[k].get<std::string>()) + " ";
       }, 200, ""},
      {"a g in the signature", [&](Json& b) { b["signature"] = g64; }, 400, hexText},
      {"a g in the public value", [&](Json& b) { b["wallet_auth_pub"] = g64; }, 400, hexText},
      {"63 digits", [](Json& b) { b["wallet_auth_verifier"] = std::string(63, 'a'); }, 400, hexText},
      {"a number member", [](Json& b) { b["signature"] = 7; }, 400, "bad json"},
      {"scopes not a list", [](Json& b) { b["scopes"] = "wallet.read"; }, 400, "bad json"},
      {"scopes with a number", [](Json& b) { b["scopes"] = Json::array({1}); }, 400, "bad json"},
      {"another wallet id", [](Json& b) { b["wallet_id"] = "wal_x"; }, 400, "wallet auth challenge mismatch"},
      {"another address", [](Json& b) { b["address"] = TestRingAddress(2); }, 400, "wallet auth challenge mismatch"},
  };
  for (const Case& c : cases) {
    // Every row takes a fresh challenge, because the accepted first row uses its own up and would
    // otherwise spoil the rows after it.
    Json b = Json::parse(Answer(Challenge(ws, wallet), d, d.verifier));
    c.edit(b);
    auto r = Authorize(ws, b.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.error) << c.name;
    }
    if (c.status == 200) {
      // The answer shows the public value as it was registered, not the padded upper-case text
      // that was sent.
      EXPECT_EQ(r.JSON()["wallet_auth_pub"], d.pub) << c.name;
    }
  }
  EXPECT_EQ(Authorize(ws, "[").JSON()["error"], "bad json");
  // A bare null parses as JSON and acts like a body without members. The error is about the
  // challenge and not about the missing hex values, so the challenge is looked up first.
  EXPECT_EQ(Authorize(ws, "null").JSON()["error"], "wallet auth challenge not found or expired");
  // Another merchant's answer to this merchant's challenge.
  const Workspace other = Register("Other");
  // The answer itself is correct down to the MAC and only the API key belongs to someone else, so
  // the challenge is tied to the merchant who asked for it.
  EXPECT_EQ(Authorize(other, Answer(Challenge(ws, wallet), d, d.verifier)).JSON()["error"],
            "wallet auth challenge mismatch");
}

// The MAC is keyed with the verifier stored when the wallet was registered. An answer that brings
// its own verifier and a MAC made with it proves nothing and is refused, as is any answer for a
// wallet registered without values.
TEST_F(WalletAuth, OnlyTheStoredVerifierAndPublicValueAuthorize) {
  ASSERT_TRUE(h_.ok());
  const Workspace ws = Register("Shop");
  const std::string address = TestRingAddress(1);
  const Derived real = Derive(words_, address);
  // A pair that is consistent in itself and made for the same address, but from other words. Only
  // a comparison with the stored values can tell it from the real one.
  const Derived forged = Derive("guessed words", address);
  const std::string wallet = Wallet(ws, address, &real);
  // Uses an address of its own, since registering the first address again would return the first
  // wallet, values included.
  const std::string bare = Wallet(ws, TestRingAddress(3), nullptr);

  struct Case {
    std::string name;
    std::string walletID;
    Derived sent;
    std::string signKey;
    int status;
  };
  // In the second row the MAC is right and only the public value is foreign, and in the third the
  // MAC is right but the verifier sent is not the stored one. So all three are compared, and a
  // correct MAC alone is not enough.
  const Case cases[] = {
      {"own verifier, MAC made with it", wallet, forged, forged.verifier, 401},
      {"stored verifier, own public value", wallet, {real.verifier, forged.pub}, real.verifier, 401},
      {"own verifier, MAC with the stored one", wallet, {forged.verifier, real.pub}, real.verifier, 401},
      {"wallet without stored values", bare, forged, forged.verifier, 401},
      {"the stored values", wallet, real, real.verifier, 200},
  };
  for (const Case& c : cases) {
    auto r = Authorize(ws, Answer(Challenge(ws, c.walletID), c.sent, c.signKey));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The four refused rows share one text, so the client does not learn which of the values was
    // wrong or that the wallet has none stored.
    if (c.status == 401) {
      EXPECT_EQ(r.JSON()["error"], "invalid vault-derived address authorization signature");
    }
  }

  // Registering the same address again neither replaces the stored values nor makes a wallet.
  auto again = h_.Do("POST", "/api/v1/wallets", ws.key,
                     Json{{"mode", "client_address"}, {"address", address}, {"wallet_auth_verifier", forged.verifier},
                          {"wallet_auth_pub", forged.pub}}
                         .dump());
  // A repeated registration answers 201 just like a new one, so the status does not show whether
  // the values sent were taken. Only the id and the next authorisation do.
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.JSON()["wallet"]["id"], wallet);
  // The forged pair from the repeated registration is still refused, because the pair stored first
  // stays in force.
  EXPECT_EQ(Authorize(ws, Answer(Challenge(ws, wallet), forged, forged.verifier)).status, 401);
  // A wallet registered before values were sent takes them from a later registration.
  auto late = h_.Do("POST", "/api/v1/wallets", ws.key,
                    Json{{"mode", "client_address"}, {"address", TestRingAddress(3)},
                         {"wallet_auth_verifier", forged.verifier}, {"wallet_auth_pub", forged.pub}}
                        .dump());
  EXPECT_EQ(late.JSON()["wallet"]["id"], bare);
  // The pair refused for this wallet in the table above now passes, because the wallet had nothing
  // stored and the later registration filled it in.
  EXPECT_EQ(Authorize(ws, Answer(Challenge(ws, bare), forged, forged.verifier)).status, 200);
}

TEST_F(WalletAuth, RegistrationValuesMustBeHex) {
  ASSERT_TRUE(h_.ok());
  const Workspace ws = Register("Shop");
  const std::string hex = std::string(64, 'a');
  const std::string hexText = "wallet_auth_pub, wallet_auth_verifier and signature must be 32-byte hex strings";
  struct Case {
    Json values;
    int status;
    std::string error;
  };
  // The two values come as a pair: one without the other is refused with the same text as a
  // malformed one. Lengths of 64 with a bad digit and of 65 fail alike, while a number fails
  // earlier, as bad JSON.
  const Case cases[] = {
      {{{"wallet_auth_verifier", hex}}, 400, hexText},
      {{{"wallet_auth_pub", hex}}, 400, hexText},
      {{{"wallet_auth_verifier", hex}, {"wallet_auth_pub", std::string(63, 'a') + "g"}}, 400, hexText},
      {{{"wallet_auth_verifier", std::string(65, 'a')}, {"wallet_auth_pub", hex}}, 400, hexText},
      {{{"wallet_auth_verifier", 5}, {"wallet_auth_pub", hex}}, 400, "bad json"},
      {{{"wallet_auth_verifier", Upper(hex)}, {"wallet_auth_pub", hex}}, 201, ""},
  };
  // Gives each row an address of its own, so that the last row creates a wallet and is not
  // answered with an existing one.
  uint8_t seed = 10;
  for (const Case& c : cases) {
    Json body = {{"mode", "client_address"}, {"address", TestRingAddress(seed++)}};
    // Merges the row's members into the valid base body, so a value the row leaves out is absent
    // from the request.
    body.update(c.values);
    auto r = h_.Do("POST", "/api/v1/wallets", ws.key, body.dump());
    EXPECT_EQ(r.status, c.status) << body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.error) << body;
    }
  }
  // Refused registrations made nothing.
  EXPECT_EQ(h_.store().ListWallets(ws.merchantID).value().size(), 1u);
}

// Two answers to one challenge sent at once: one token at most.
TEST_F(WalletAuth, RacingAnswersYieldOneToken) {
  ASSERT_TRUE(h_.ok());
  const Workspace ws = Register("Shop");
  const std::string address = TestRingAddress(1);
  const Derived d = Derive(words_, address);
  const std::string wallet = Wallet(ws, address, &d);
  // A race may not show in a single try, so it is repeated, each time with a fresh challenge
  // because the winner uses the old one up.
  for (int round = 0; round < 5; ++round) {
    const std::string body = Answer(Challenge(ws, wallet), d, d.verifier);
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<long> statuses(4);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < statuses.size(); ++i)
      ts.emplace_back([&, i] { statuses[i] = Authorize(ws, body).status; });
    // All threads must have ended before the statuses are counted, and they refer to locals of
    // this round.
    for (auto& t : ts) t.join();
    // Exactly one of the four answers may find the challenge and take it. The other three get 400,
    // as for a challenge already used. If lookup and removal were separate steps, two could pass.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3);
  }
}

TEST_F(WalletAuth, TokenStatusAcrossMerchantsAndTime) {
  ASSERT_TRUE(h_.ok());
  const Workspace a = Register("A"), b = Register("B");
  const std::string address = TestRingAddress(1);
  const Derived d = Derive(words_, address);
  const std::string wallet = Wallet(a, address, &d);
  // Goes through the whole exchange each time, so every call returns a new token from a new
  // challenge.
  auto issue = [&] {
    return Authorize(a, Answer(Challenge(a, wallet), d, d.verifier)).JSON()["wallet_auth_token"].get<std::string>();
  };
  auto status = [&](const Workspace& ws, const std::string& token) {
    return h_.Do("GET", "/api/v1/wallet-auth/status?token=" + token, ws.key);
  };

  const std::string t1 = issue();
  // The encoded blanks around the token are trimmed before the lookup.
  auto ok = status(a, "%20" + t1 + "%20");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["wallet_id"], wallet);
  EXPECT_EQ(ok.JSON()["address"], address);
  EXPECT_EQ(ok.JSON()["scopes"], Json::array({"wallet.read_encrypted_notes", "wallet.read_address_metadata"}));
  // Merchant B's check removes A's token.
  auto foreign = status(b, t1);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.JSON()["error"], "wallet auth token invalid or expired");
  // The clock has not moved since the token was issued, so A is refused because B's check removed
  // it and not because of its age.
  EXPECT_EQ(status(a, t1).status, 401);

  const std::string t2 = issue();
  clock_.Advance(900s);
  EXPECT_EQ(status(a, t2).status, 200);  // exactly at expiry still valid
  clock_.Advance(1s);
  // One second past the end, and this check also deletes the token, which the next step relies on.
  EXPECT_EQ(status(a, t2).status, 401);
  // Back to 891 s after issue, well inside the 900 s, so a token that was merely expired would be
  // accepted again here.
  clock_.Set(clock_.Now() - 10s);
  EXPECT_EQ(status(a, t2).status, 401);  // gone, not only expired

  EXPECT_EQ(status(a, "").JSON()["error"], "token required");
  EXPECT_EQ(h_.Do("POST", "/api/v1/wallet-auth/status?token=x", a.key).status, 405);
}

// Uses the harness with its default settings. The requests below carry no API key, since the
// transaction status is public.
class TxStatus : public ::testing::Test {
 protected:
  FrontHarness h_;
};

TEST_F(TxStatus, QueryRulesAndNodeViews) {
  ASSERT_TRUE(h_.ok());
  const std::string txid(64, 'a');
  // Sets the node's next view of the txid, so it has to be called before the request that should
  // see it.
  auto node = [&](const char* state, const char* location) {
    h_.node().Script("gettxstatus", {FakeNodeReply::Result({{"state", state}, {"location", location}, {"txid", txid}})});
  };
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // Length is checked before the digits: the first two rows fail on 63 and 65 characters, the
  // third has 64 and gets as far as the "g".
  const Case bad[] = {
      {std::string(63, 'a'), 400, "txid must be 64 hex chars"},
      {std::string(65, 'a'), 400, "txid must be 64 hex chars"},
      {std::string(63, 'a') + "g", 400, "invalid txid hex"},
  };
  for (const Case& c : bad) {
    auto r = h_.Do("GET", "/api/v1/wallet-lite/tx-status?txid=" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.JSON()["error"], c.error) << c.query;
  }
  // Malformed ids are refused before the node is asked, so public requests with bad input cost it
  // nothing.
  EXPECT_EQ(h_.node().Calls("gettxstatus"), 0u);

  node("unknown", "not_found");
  // A txid the node does not know is still a 200. The absence is told by visible_in_records_query
  // and the note, not by the status.
  auto missing = h_.Do("GET", "/api/v1/wallet-lite/tx-status?txid=" + Upper(txid));
  ASSERT_EQ(missing.status, 200) << missing.body;
  Json j = missing.JSON();
  EXPECT_EQ(j["visible_in_records_query"], false);
  EXPECT_EQ(j["note"],
            "txid is not in the latest confirmed block summary and was not found in node mempool/chain at query time; "
            "pending transfer ledger may still rebroadcast if raw_tx_b64 was recorded.");
  // The query was sent in upper case and comes back in lower case.
  EXPECT_EQ(j["query_txid"], txid);
  EXPECT_EQ(j["privacy_status_only"], true);
  EXPECT_EQ(j["current_release"], "kwoR1-solvane-halvern-xolun");
  EXPECT_FALSE(j.contains("marker"));
  EXPECT_FALSE(j.contains("r1c22h5_public_tx_status_lookup_marker"));
  // The node was asked with the lower-case digits.
  EXPECT_EQ(h_.node().Requests().back().params, Json::array({txid}));

  node("pending", "mempool_v21");
  j = h_.Do("GET", "/api/v1/wallet-lite/tx-status?txid=" + txid).JSON();
  // A transaction that is only in the mempool already counts as visible, and the note about a
  // missing one is then left out.
  EXPECT_EQ(j["visible_in_records_query"], true);
  EXPECT_FALSE(j.contains("note"));

  h_.node().Script("gettxstatus", {FakeNodeReply::Error(-32603, "node busy")});
  auto failed = h_.Do("GET", "/api/v1/wallet-lite/tx-status?txid=" + txid);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.JSON()["state"], "unknown");
  // The state is "unknown" here as it is for a txid the node has not found. Only the location,
  // together with the 502, tells a failed question from a negative answer.
  EXPECT_EQ(failed.JSON()["location"], "rpc_error");
  EXPECT_EQ(h_.Do("POST", "/api/v1/wallet-lite/tx-status?txid=" + txid).status, 405);
}

TEST(TxStatusNodeDown, AnswersBadGatewayWithTheFailureMembers) {
  FrontHarnessOptions o;
  // Points the service away from the harness's own node to a port where no node is expected, so
  // the call fails at the connection and not with an error from a node.
  o.configure = [](service::Config& c) { c.RPCURL = "http://127.0.0.1:9/"; };
  FrontHarness h(o);
  ASSERT_TRUE(h.ok());
  auto r = h.Do("GET", "/api/v1/wallet-lite/tx-status?txid=" + std::string(64, 'b'));
  EXPECT_EQ(r.status, 502);
  const Json j = r.JSON();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["state"], "unknown");
  EXPECT_EQ(j["location"], "rpc_error");
  EXPECT_EQ(j["txid"], std::string(64, 'b'));
  // The wording depends on how the connection failed, so only its presence is checked.
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_FALSE(j.contains("marker"));
}

}  // namespace
}  // namespace kwo::product::web

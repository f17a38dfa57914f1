// The wallet page's transfer flow in headless Chromium against a running `kwo merchantd`, with a
// real `kwo client-scannerd` on 127.0.0.1:28999 (it answers the browser's CORS pre-flights) and the
// outcomes a real companion or node cannot give on demand answered by request interception: which
// companion base is asked, non-JSON answers, a build with bad hex, a refused submit, an accepted one
// watched to confirmation on virtual time, a second Confirm press, and a lapsed unlock window. No
// body sent to the service may carry a mnemonic, the hex of the transaction or the vault password.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "product/support/wallet_road.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using Json = nlohmann::json;

// This is the companion's port under its other host name. The page turns to it when the first base
// gives no answer at all, and the two quote cases tell the bases apart by comparing whole URLs.
const std::string kLocalhost = "http://localhost:28999";
const std::string kWalletId = "wal_sendtest1";
const std::string kSource = "kwo1" + std::string(140, 's');
const std::string kRecipient = "kwo1" + std::string(140, 'd');
// The parentheses matter: with braces, 64 and 'a' would be taken as two characters instead of a
// count and a filler.
const std::string kTxid(64, 'a');

// A companion answer (CORS open, as the companion answers) or a same-origin one.
Json CompanionAnswer(const std::string& base, const std::string& path, const Json& body, int status = 200,
                     const std::string& type = "application/json") {
  // A string body goes out verbatim, which lets a case send HTML; dump() would wrap it in JSON
  // quotes. The page comes from another origin than the companion, so without the allow-origin
  // header the browser would withhold the answer and the case would look like a network failure.
  return {{"answer", base + path}, {"status", status}, {"body", body.is_string() ? body.get<std::string>() : body.dump()},
          {"headers", {{"Content-Type", type}, {"Access-Control-Allow-Origin", "*"}}}};
}

// The table fills this with designated initializers, which must follow the order of declaration,
// so moving a field here breaks the cases that name it.
struct SendCase {
  std::string name{};
  // These are installed after the common answers. Several cases name a URL that already has a
  // common answer, such as /quote-transfer, and count on the later one being used.
  std::vector<Json> answers{};          // besides the common ones
  std::vector<std::string> fail{};      // URL patterns that fail as network errors
  // This also switches on the checks of intents and dialogs; without it both fields are ignored.
  bool confirm = false;               // press Confirm + Send after the preview
  // It has an effect only together with confirm, since the window is moved back just before the
  // press.
  bool lapsed = false;                // the unlock window has run out before Confirm
  // Besides running the watcher, this makes the test look at the exclusions sent with the last
  // balance scan.
  bool watch = false;                 // the transfer is accepted: run the watcher on virtual time
  // Preview cases can use plain "true" because the run has already waited for the preview text by
  // then.
  std::string done{};                   // page expression that is true when the case has finished
  std::string probe{};                  // page expression whose value is checked
  // Members of the probe's value that are not listed here are ignored. A listed member that is
  // absent reads as null, so expecting nullptr accepts both an absent and a null member.
  Json want{};                          // members expected in the probe's value
  // Compared as whole URLs, without wildcards, and one request is enough.
  std::vector<std::string> asked{};     // URLs that must have been requested
  std::vector<std::string> notAsked{};  // URLs that must not have been requested
  // An array with one object in it. Its length counts too: the number of dialogs the page opened
  // must equal the number of answers given here.
  Json dialogs = {{{"accept", true}}};  // answers to the confirmation and step-up dialogs
  size_t intents = 1;                   // intent requests made
};

class WalletSend : public ::testing::Test {
 protected:
  // Both skips come before any process is started, and a failed wait keeps the test body from
  // running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
    if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    merchantd_ = std::make_unique<MerchantdProcess>(Launch({"-db", dir_ / "m.sqlite"}));
    ASSERT_TRUE(merchantd_->WaitListening()) << merchantd_->Output();
    companion_ = std::make_unique<PageCompanion>(dir_ / "home/vault");
    ASSERT_TRUE(companion_->WaitReady()) << companion_->Output();
    // Same-origin answers, page addresses and expected URLs are all built by appending a path to
    // this base.
    site_ = merchantd_->URL("");
  }

  // The common answers: a logged-in vault with one address of a real wallet id, a healthy companion,
  // a one-output feed, a scan worth 5 coins and a quote that passes.
  std::vector<Json> common() const {
    // The address and wallet id here must agree with the account state that run() saves in
    // localStorage, and the email with its unlock key.
    const Json vault = {{"ok", true}, {"email", kPageEmail}, {"addresses", {kSource}},
                        {"wallets", {{{"address", kSource}, {"wallet_id", kWalletId}}}}};
    // Amounts are raw units, 100000000 to the coin: the scan's 500000000 is 5 coins and the
    // quote's 100000000 is the amount of 1 typed into the form. Output 3 is the same one the build
    // answer later selects, so the freeze and exclusion checks can follow it through the whole
    // transfer.
    return {
        CompanionAnswer(kPageCompanion, "/v1/wallet/address", vault),
        CompanionAnswer(kPageCompanion, "/health", {{"ok", true}}),
        CompanionAnswer(kPageCompanion, "/v1/status", {{"ok", true}}),
        CompanionAnswer(kPageCompanion, "/v1/vault/multichain/accounts", {{"multichain_accounts", Json::array()}}),
        {{"answer", site_ + "/api/v1/client-scan/outputs*"},
         {"body", Json{{"outputs", {{{"gidx", 3}}}}, {"total_outs", 1}, {"tip_height", 7}}.dump()},
         {"headers", {{"Content-Type", "application/json"}}}},
        CompanionAnswer(kPageCompanion, "/v1/wallet/scan-balance", {{"available_raw", 500000000}, {"owned_outputs", 1}}),
        CompanionAnswer(kPageCompanion, "/scan-outputs", {{"outputs", {{{"gidx", 3}}}}, {"total_outs", 1}, {"tip_height", 7}}),
        CompanionAnswer(kPageCompanion, "/quote-transfer", {{"can_send", true}, {"estimated_fee", 1000}, {"amount", 100000000}}),
        CompanionAnswer(kPageCompanion, "/v1/vault/login", {{"ok", true}, {"email", kPageEmail}}),
        CompanionAnswer(kPageCompanion, "/v1/vault/lock", {{"ok", true}}),
        {{"answer", site_ + "/api/v1/client-transfer/intent"}, {"body", Json{{"intent_id", "int_1"}, {"intent_hash", "h1"}}.dump()},
         {"headers", {{"Content-Type", "application/json"}}}},
    };
  }

  // Builds one script of page steps and runs it in one go. The wallet is opened twice: the first
  // visit gives access to the site's localStorage, and the second starts the page with the seeded
  // account and the intercepted answers in place. Preview, Confirm, the watcher and the probe
  // follow, each behind a wait for the state it needs.
  PageRun run(const SendCase& c) {
    Json steps = Json::array();
    steps.push_back({{"goto", site_ + "/wallet"}});
    const Json saved = {{"logged_in", true}, {"email", kPageEmail}, {"addresses", {kSource}},
                        {"wallets", {{{"address", kSource}, {"wallet_id", kWalletId}}}}};
    // localStorage belongs to an origin, so this works only after the first visit. The unlock
    // window ends 600000 ms, or ten minutes, from now, long enough for a case to preview without
    // being asked for the password.
    steps.push_back(Eval("localStorage.setItem('kwo_wallet_lite_account_state', " + JSText(saved.dump()) + ");"
                         " localStorage.setItem('kwo_wallet_lite_r1z7_vault_unlocked_until_' + " + JSText(kPageEmail) +
                         ", String(Date.now() + 600000)); true"));
    // The common answers go first so that those of the case can take their place.
    for (const Json& a : common()) steps.push_back(a);
    for (const Json& a : c.answers) steps.push_back(a);
    if (!c.fail.empty()) steps.push_back({{"fail", c.fail}});
    // Loading again makes the page's start-up code read the seeded state and meet the intercepted
    // companion.
    steps.push_back({{"goto", site_ + "/wallet"}});
    // The form may be used once the page reports both its own start and the end of its companion
    // check. The '{}' fallback keeps JSON.parse from throwing while the element is still empty.
    steps.push_back(Wait("(() => { const d = JSON.parse(document.getElementById('diagnostics').textContent || '{}');"
                         " return d.frontend_loaded && d.companion_done; })()"));
    steps.push_back(Wait("document.getElementById('send-source').options.length === 1"));
    // Setting a value from script fires no event, so the input event is sent by hand for the
    // recipient.
    steps.push_back(Eval("(() => { const $ = (id) => document.getElementById(id); $('send-to').value = " + JSText(kRecipient) +
                         "; $('send-to').dispatchEvent(new Event('input')); $('send-amount').value = '1';"
                         " $('send-preview-button').click(); return true; })()"));
    // Any text will do, an error as well as a quote, so failing previews pass this wait too.
    steps.push_back(Wait("document.getElementById('send-preview').textContent !== ''"));
    // Each press below first enables the button, because click() on a disabled button fires no
    // event. The second press therefore reaches the page's handler, and it is up to the page to
    // drop it; the count of intent requests shows whether it did.
    if (c.confirm) {
      // The window is closed after the first preview, so that preview still ran unlocked and it is
      // Confirm that finds the window lapsed. The password is typed in beforehand for the login
      // that follows.
      if (c.lapsed) {
        steps.push_back(Eval("localStorage.setItem('kwo_wallet_lite_r1z7_vault_unlocked_until_' + " + JSText(kPageEmail) +
                             ", String(Date.now() - 1)); document.getElementById('unlock-password').value = " +
                             JSText(kPageVaultPassword) + "; true"));
      }
      // The answers must be in place before the press that opens the dialogs; they are listed in
      // the order in which the dialogs appear.
      steps.push_back({{"dialog_answers", c.dialogs}});
      // Pressed twice at once: the second press lands while the first run is in flight.
      steps.push_back(Eval("(() => { const b = document.getElementById('send-confirm'); b.disabled = false; b.click();"
                           " b.disabled = false; b.click(); return true; })()"));
    }
    // The stored freeze is the sign that the accepted submit has been handled. Moving the clock
    // before that could pass over a timer that has not been set yet.
    if (c.watch) {
      // The watcher's first check comes 2.5 s after the submit; virtual time runs it.
      steps.push_back(Wait("localStorage.getItem('kwo_wallet_lite_pending_freeze_r1cy_" + kWalletId + "') !== null"));
      steps.push_back({{"advance", 3000}, {"network", true}});
    }
    steps.push_back(Wait(c.done));
    if (c.watch) {
      // A refresh after the confirmation still leaves the spent output out of the scan.
      steps.push_back(Eval("document.getElementById('balance-result').textContent = ''; document.getElementById('balance-refresh').click(); true"));
      // The escapes are the Chinese wording for a number of addresses in the balance result, so a
      // change to that wording on the page breaks this wait.
      steps.push_back(Wait("document.getElementById('balance-result').textContent.includes('\u500b\u5730\u5740')"));
    }
    // The probe has to stay the last step, since the test takes the last result as its value.
    steps.push_back(Eval(c.probe));
    return RunPage(steps);
  }

  std::unique_ptr<MerchantdProcess> merchantd_;
  std::unique_ptr<PageCompanion> companion_;
  kwo::testing::TempDir dir_;
  std::string site_;
};

// With an empty method every request to the URL counts, a CORS pre-flight included. Naming "POST"
// counts just the real calls. The URL must match in full, query string and all.
size_t Requests(const PageRun& run, const std::string& url, const std::string& method = "") {
  size_t n = 0;
  for (const Json& q : run.requests)
    n += q.value("url", "") == url && (method.empty() || q.value("method", "") == method);
  return n;
}

// Every case gets a page run of its own but shares the two processes started in SetUp. What a case
// expects is checked in the same loop, partly by its flags and partly by rules that hold for all
// of them.
TEST_F(WalletSend, FailureModesAndTheSubmit) {
  const std::string preview = "JSON.parse(document.getElementById('send-preview').textContent || '{}')";
  const std::string result = "JSON.parse(document.getElementById('send-result').textContent || '{}')";
  const std::string submit = site_ + "/api/v1/client-transfer/submit";
  // The 0x prefix and capital letters make the page normalize the hex before sending it. What
  // remains is two bytes, 0A and FF, which the submit check expects as base64.
  const Json build = {{"raw_tx_hex", "0x0AFF"}, {"txid", kTxid}, {"fee", 1000}, {"selected_gidx", 3}};
  // The inner quotes belong to the value because it is pasted into page expressions as a
  // JavaScript string. run() waits on the same key, so the two spellings must change together.
  const std::string pendingKey = "'kwo_wallet_lite_pending_freeze_r1cy_" + kWalletId + "'";
  const std::string confirmedKey = "'kwo_client_confirmed_spent_gidxs_" + kWalletId + "'";
  const std::string intent = site_ + "/api/v1/client-transfer/intent";
  const std::string reverify = site_ + "/api/v1/auth/reverify";
  // This answers every intent request, the retry after re-verification included. That is why the
  // first case ends in step_up_required with two intents: one try, one step-up, one more try, and
  // then it gives up.
  const Json stepUp = {{"answer", intent}, {"status", 403},
                       {"body", Json{{"error", "step_up_required"}, {"reauth_required", true}}.dump()}};
  // The outcomes follow from where the run stops. Canceling the password dialog leaves one intent
  // and no re-verification. A 500 carrying JSON counts as an answer, so localhost is left alone,
  // while a network failure moves on to it. The lapsed case uses three-digit hex to end the run
  // after the new login, so it needs no submit answer. In the accepted case output 3 moves from
  // the pending list, which ends empty, to the confirmed one.
  const std::vector<SendCase> cases = {
      {.name = "a step-up is asked once per call: password and code, re-verification, one more try",
       .answers = {stepUp, {{"answer", site_ + "/api/v1/auth/me"}, {"body", Json{{"user", {{"twofa_enabled", true}}}}.dump()}},
                   {{"answer", reverify}, {"body", Json{{"ok", true}}.dump()}}},
       .confirm = true, .done = "document.getElementById('send-result').textContent !== ''", .probe = result,
       .want = {{"error", "step_up_required"}}, .asked = {reverify}, .notAsked = {kPageCompanion + "/build-transfer"},
       .dialogs = {{{"accept", true}}, {{"accept", true}, {"text", "console pw 1"}}, {{"accept", true}, {"text", " 123456 "}}},
       .intents = 2},
      {.name = "a canceled step-up ends the run",
       .answers = {stepUp, {{"answer", site_ + "/api/v1/auth/me"}, {"body", Json{{"user", {{"twofa_enabled", false}}}}.dump()}}},
       .confirm = true, .done = "document.getElementById('send-result').textContent !== ''", .probe = result,
       .want = {{"error", "step_up_canceled"}}, .notAsked = {reverify},
       .dialogs = {{{"accept", true}}, {{"accept", false}}}},
      {.name = "a companion answering 500 with an error is not asked under localhost",
       .answers = {CompanionAnswer(kPageCompanion, "/quote-transfer", {{"error", "insufficient funds"}}, 500)},
       .done = "true", .probe = preview, .want = {{"error", "insufficient funds"}, {"no_broadcast", true}, {"can_send", false}},
       .asked = {kPageCompanion + "/quote-transfer"}, .notAsked = {kLocalhost + "/quote-transfer"}},
      {.name = "a companion that does not answer is asked again under localhost",
       .answers = {CompanionAnswer(kLocalhost, "/quote-transfer", {{"can_send", true}, {"estimated_fee", 1000}})},
       .fail = {kPageCompanion + "/quote-transfer"},
       .done = "!document.getElementById('send-confirm').disabled", .probe = preview, .want = {{"can_send", true}},
       .asked = {kLocalhost + "/quote-transfer"}},
      {.name = "an HTML quote answer",
       .answers = {CompanionAnswer(kPageCompanion, "/quote-transfer", "<html>proxy error</html>", 200, "text/html")},
       .done = "true", .probe = preview,
       .want = {{"error", "local_companion_non_json_response"}, {"response_kind", "html_response"}, {"can_send", false}}},
      {.name = "a build with odd-length hex sends nothing to the service",
       .answers = {CompanionAnswer(kPageCompanion, "/build-transfer", {{"raw_tx_hex", "abc"}, {"txid", kTxid}})},
       .confirm = true, .done = "document.getElementById('send-result').textContent !== ''", .probe = result,
       .want = {{"error", "raw_tx_hex empty or odd length"}, {"no_broadcast", true}}, .notAsked = {submit}},
      {.name = "a refused submit records no freeze",
       .answers = {CompanionAnswer(kPageCompanion, "/build-transfer", build),
                   {{"answer", submit}, {"body", Json{{"accepted", false}, {"error", "rejected by node"}}.dump()}}},
       .confirm = true, .done = "document.getElementById('send-result').textContent !== ''",
       .probe = "({accepted: " + result + ".accepted, frozen: localStorage.getItem(" + pendingKey + ")})",
       .want = {{"accepted", false}, {"frozen", nullptr}}, .asked = {submit}},
      {.name = "an accepted submit is frozen, watched to confirmation and stays excluded",
       .answers = {CompanionAnswer(kPageCompanion, "/build-transfer", build),
                   {{"answer", submit}, {"body", Json{{"accepted", true}, {"accepted_txid", kTxid}}.dump()}},
                   {{"answer", site_ + "/api/v1/wallet-lite/tx-status*"}, {"body", Json{{"location", "chain"}}.dump()}}},
       .confirm = true, .watch = true, .done = "document.getElementById('send-status').dataset.confirmed === " + JSText(kTxid),
       .probe = "({spent: JSON.parse(localStorage.getItem(" + confirmedKey + ")).map(e => e.selected_gidx),"
                " pending: JSON.parse(localStorage.getItem(" + pendingKey + ") || '[]').length})",
       .want = {{"spent", {3}}, {"pending", 0}}, .asked = {submit}},
      {.name = "a lapsed unlock window asks for the password and previews again before confirming",
       .answers = {CompanionAnswer(kPageCompanion, "/build-transfer", {{"raw_tx_hex", "abc"}})},
       .confirm = true, .lapsed = true, .done = "document.getElementById('send-result').textContent !== ''",
       .probe = result, .want = {{"error", "raw_tx_hex empty or odd length"}},
       .asked = {kPageCompanion + "/v1/vault/lock", kPageCompanion + "/v1/vault/login"}},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageRun r = run(c);
    // A run that did not finish has no probe value to check, so this ends the whole table, not
    // just the case.
    ASSERT_TRUE(r.ok) << r.error << "\n" << r.results.dump() << "\n" << r.dialogs.dump();
    const Json got = r.results.back();
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got.value(k, Json()), v) << k << " in " << got;
    for (const std::string& u : c.asked) EXPECT_GT(Requests(r, u), 0u) << u;
    for (const std::string& u : c.notAsked) EXPECT_EQ(Requests(r, u), 0u) << u;
    // One press series gives one intent, or two when a step-up is retried. An unexpected dialog or
    // an answer left over both show in the dialog count.
    if (c.confirm) {
      EXPECT_EQ(Requests(r, site_ + "/api/v1/client-transfer/intent", "POST"), c.intents) << "one run per press series";
      EXPECT_EQ(r.dialogs.size(), c.dialogs.size()) << r.dialogs;
    }
    for (const Json& q : r.requests) {
      // The companion is left out because it may receive the password at login. The closing slash
      // keeps a port that merely begins with the same digits from matching.
      if (!q.value("url", "").starts_with(site_ + "/")) continue;
      // Body and password are both lowered, so a difference in case cannot hide a match.
      const std::string body = ToLowerASCII(q.value("body", ""));
      EXPECT_EQ(body.find("mnemonic"), std::string::npos) << q;
      EXPECT_EQ(body.find("raw_tx_hex"), std::string::npos) << q;
      EXPECT_EQ(body.find(ToLowerASCII(kPageVaultPassword)), std::string::npos) << q;
    }
    for (const Json& q : r.requests) {
      if (q.value("url", "") != reverify) continue;
      // The whole object is compared, so an extra member fails too. The code was typed as " 123456
      // " and must arrive without its spaces.
      EXPECT_EQ(Json::parse(q.value("body", "{}")), Json({{"password", "console pw 1"}, {"otp", "123456"}}));
    }
    // Scans made before the spend carry no exclusion for it, so the loop keeps the last POST,
    // which belongs to the refresh after confirmation. Json({3}) is the array [3].
    if (c.watch) {
      Json last;
      for (const Json& q : r.requests)
        if (q.value("url", "") == kPageCompanion + "/v1/wallet/scan-balance" && q.value("method", "") == "POST")
          last = Json::parse(q.value("body", "{}"));
      EXPECT_EQ(last.value("excluded_gidxs", Json()), Json({3})) << last.dump().substr(0, 300);
    }
    if (Requests(r, submit, "POST") > 0) {
      for (const Json& q : r.requests) {
        if (q.value("url", "") != submit || q.value("method", "") != "POST") continue;
        const Json body = Json::parse(q.value("body", "{}"));
        // The bytes 0A FF split into the six-bit groups 2, 47 and 60, which are C, v and 8, and
        // one = fills the group of four.
        EXPECT_EQ(body.value("raw_tx_b64", ""), "Cv8=");
        EXPECT_EQ(body.value("raw_tx_bytes", 0), 2);
      }
    }
  }
}

}  // namespace
}  // namespace kwo::product::testing

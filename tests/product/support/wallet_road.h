// The wallet road as a customer walks it in the browser, as page driver steps (page_driver.h):
// console sign-up and a restore of a wallet's words in the console page (which leaves the wallet's
// record in local storage), a vault registered in the wallet page with the same words imported,
// the balance, a previewed and confirmed transfer with the step-up prompts answered, and the
// transfer seen confirmed. Each function gives a list of steps; a test joins them with its own
// probes and runs them in one browser, so session and local storage carry from one to the next.
//
//   json steps = ConsoleSignUp(site, "p@shop.test", "console pw");
//   Append(steps, ConsoleRestore(site, words, "vault pw 1"));
//   Append(steps, OpenWalletPage(site));
//   ...
//   PageRun run = RunPage(steps);
//   EXPECT_EQ(ServiceBodiesHolding(run, site, {"vault pw 1", "mnemonic"}), json::array());
//
// The pages call the companion on 127.0.0.1:28999 (then localhost); PageCompanion is a real
// `kwo client-scannerd` there for tests that run on the loopback of a namespace of their own.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "product/support/kwo_process.h"
#include "product/support/page_driver.h"

namespace kwo::product::testing {

inline constexpr const char* kPageCompanionReady = "KWO browser-local scanner/signer companion listening on http://";
inline const std::string kPageCompanion = "http://127.0.0.1:28999";
// The account and vault password of the browser tests of the wallet page.
inline const std::string kPageEmail = "ann@wallet.test";
inline const std::string kPageVaultPassword = "vault pass 12345";

// `kwo client-scannerd` on the pages' companion address with its vault in vaultDir.
class PageCompanion : public KwoProcess {
 public:
  // args: options after "-listen 127.0.0.1:28999" (for example "-web-origins").
  explicit PageCompanion(const std::string& vaultDir, EnvList env = {}, std::vector<std::string> args = {});
};

// Adds the steps of more to steps.
void Append(nlohmann::json& steps, const nlohmann::json& more);

// Signs a new console user up at /kwoadmin (the service runs with -public-register) and waits for
// the console to show its workspace; the session cookie then serves the wallet page too.
nlohmann::json ConsoleSignUp(const std::string& site, const std::string& email, const std::string& password);

// Opens the console (signed in) and restores the words (wordsJS: a JavaScript expression giving
// them, JSText(words) for known ones) in its Backup tab as an ordinary wallet, with the vault
// password, and waits until the page has registered it and left its local vault record. The last
// step's value is the console's answer, as text.
nlohmann::json ConsoleRestore(const std::string& site, const std::string& wordsJS, const std::string& vaultPassword,
                              const std::string& label);

// Opens the wallet page and waits until it has checked the chain and looked for the companion.
nlohmann::json OpenWalletPage(const std::string& site);

// Registers a companion vault in the wallet page (logged in afterwards).
nlohmann::json VaultRegister(const std::string& email, const std::string& password);

// Imports the words into the logged-in vault as a KWO wallet; the last step's value is
// [status class, status text] once the page has finished.
nlohmann::json VaultImport(const std::string& words, const std::string& password, const std::string& label);

// Creates a KWO wallet in the logged-in vault; the page shows its 24 words once. The last step's
// value is the words, also kept for the next steps as the expression kNewWordsJS.
nlohmann::json CreateWallet(const std::string& label, const std::string& password);
inline constexpr const char* kNewWordsJS = "sessionStorage.getItem('road_new_words')";

// Refreshes the balance until the page's balance record `b` meets the JavaScript condition; the
// last step's value is the record, also kept for later conditions as kLastBalanceJS.
nlohmann::json WaitBalanceWhere(const std::string& condition, double withinSeconds);
inline constexpr const char* kLastBalanceJS = "JSON.parse(sessionStorage.getItem('road_balance'))";

// WaitBalanceWhere for a balance of `outputs` owned outputs.
nlohmann::json WaitBalance(int outputs);

// In the console (signed in): the merchant's policy asks for a step-up on transfers once the last
// one is older than `seconds`; the step's value is [HTTP status, answer text]. The session began
// with a step-up at sign-up, so without this the flow's step-up is never asked.
nlohmann::json StepUpAfter(int seconds);

// Waits until the step-up set by StepUpAfter has lapsed (measured from that step in this tab), so
// the next transfer call meets the prompt. Usually true at once: the road takes longer.
nlohmann::json WaitStepUpDue(int seconds);

// Previews a transfer of amountText KWO to `to` and, once the preview lets it, presses Confirm +
// Send with the confirmation accepted and the step-up prompts (console password, then the code)
// answered, for up to two calls. The last step's value is the send result the page shows, as text.
nlohmann::json PreviewAndSend(const std::string& to, const std::string& amountText, const std::string& consolePassword,
                              const std::string& otp = "");

// Waits until the page's watcher has seen its transfer confirmed; the value is the transaction id
// ("not accepted" at once when the service did not accept the transfer).
nlohmann::json WaitConfirmed(double withinSeconds);

// Reloads the activity list (the service's chain summary and the page's own records) until the
// confirmed transfer has a row; the value is {"types": [row types of that txid], "summary": text}.
nlohmann::json WaitActivityOfConfirmed(double withinSeconds);

// The requests to the service (site) whose body holds any of the texts (compared without case):
// [{"url", "text"}...], empty when none does.
nlohmann::json ServiceBodiesHolding(const PageRun& run, const std::string& site, const std::vector<std::string>& texts);

// What a failed run shows: its error, each step's value cut to `cut` characters, the dialogs.
std::string Report(const PageRun& run, size_t cut = 600);

// The bodies of the POST requests to url, parsed, in order.
std::vector<nlohmann::json> PostedBodies(const PageRun& run, const std::string& url);

// What of a mnemonic a body must never hold: every two neighbouring words, space-separated (a
// single word alone may well be an ordinary member name such as "amount").
std::vector<std::string> WordPairs(const std::string& mnemonic);

}  // namespace kwo::product::testing

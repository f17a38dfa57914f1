/*
 * Builds the browser steps that take a test through the console and wallet pages, and reads the
 * PageRun that RunPage returns. The step builders only return JSON arrays; nothing happens in a
 * browser until the joined list is run. Later steps rely on what earlier ones left in the page, in
 * localStorage or in sessionStorage under road_ keys, so steps that depend on each other belong in
 * one RunPage call, whose browser profile is fresh each time.
 */
#include "product/support/wallet_road.h"

#include <filesystem>
#include <sstream>

#include "base/strings.h"

namespace kwo::product::testing {

using nlohmann::json;

// The base class is built first, so dir() already exists when the cache path is made from it. The
// listening port is fixed, so two companions in one network namespace would contend for it.
PageCompanion::PageCompanion(const std::string& vaultDir, EnvList env, std::vector<std::string> args)
    : KwoProcess("client-scannerd", kPageCompanionReady) {
  std::filesystem::create_directories(vaultDir);
  env.emplace_back("KWO_COMPANION_VAULT_DIR", vaultDir);
  // Keeps cache files in the process's own temporary directory instead of the user's cache.
  env.emplace_back("XDG_CACHE_HOME", dir() / "cache");
  args.insert(args.begin(), {"-listen", "127.0.0.1:28999"});
  Start(args, env);
}

// Splices the steps in one by one: [a] and [b, c] become [a, b, c], where pushing more itself
// would nest an array as a single step.
void Append(json& steps, const json& more) {
  for (const json& s : more) steps.push_back(s);
}

namespace {

// Pasted inside a function body in each step, so $ stays local and repeated steps do not declare
// it twice.
const std::string kById = "const $ = (id) => document.getElementById(id);";

}  // namespace

// JSText turns the email and password into quoted literals, so a quote character in them cannot
// break the script. The last wait ends when the workspace field holds something other than its "-"
// placeholder, and that text is the step's value.
json ConsoleSignUp(const std::string& site, const std::string& email, const std::string& password) {
  return json::array({
      {{"goto", site + "/kwoadmin"}},
      {{"click", "(() => { const f = document.getElementById('signup-form'); f.email.value = " + JSText(email) +
                     "; f.password.value = " + JSText(password) + "; f.querySelector('button').click(); return true; })()"},
       {"load", true}},
      {{"goto", site + "/kwoadmin"}},
      Wait("(() => { const w = document.getElementById('workspace-state'); return w && w.textContent !== '-' && w.textContent; })()"),
  });
}

// wordsJS is pasted as a JavaScript expression, not quoted like the other arguments. It can be
// sessionStorage.getItem('road_new_words') to use the words CreateWallet left; literal words must
// go through JSText first. The old answer is cleared before submitting so the final wait cannot
// end on it.
json ConsoleRestore(const std::string& site, const std::string& wordsJS, const std::string& vaultPassword,
                    const std::string& label) {
  return json::array({
      {{"goto", site + "/kwoadmin"}},
      Wait("(() => { const w = document.getElementById('workspace-state'); return w && w.textContent !== '-' && w.textContent; })()"),
      Eval("(() => { document.querySelector('[data-tab=backup]').click(); const f = document.getElementById('restore-form');"
           " document.getElementById('restore-answer').textContent = ''; f.label.value = " + JSText(label) +
           "; f.kind.value = 'non_custodial'; f.mnemonic.value = " + wordsJS + "; f.password.value = " +
           JSText(vaultPassword) + "; f.password2.value = " + JSText(vaultPassword) +
           "; f.querySelector('button[type=submit]').click(); return true; })()"),
      // The answer box fills once the service answered; the sealed record follows (the key takes a
      // while to derive) unless the answer was an error.
      Wait("(() => { const t = document.getElementById('restore-answer').textContent; let a = {};"
           " try { a = JSON.parse(t); } catch (_) {}"
           " const id = a.wallet && a.wallet.id;"
           " return t && (a.error || !id || localStorage.getItem('kwo_wallet_vault_v1_' + id) !== null) && t; })()",
           60),
  });
}

// The diagnostics text is parsed again on each check, with '{}' standing for an empty box; the
// wait ends only when all three flags are set.
json OpenWalletPage(const std::string& site) {
  return json::array({
      {{"goto", site + "/wallet"}},
      Wait("(() => { const d = JSON.parse(document.getElementById('diagnostics').textContent || '{}');"
           " return d.frontend_loaded && d.check_chain_done && d.companion_done; })()"),
  });
}

// requestSubmit runs the form's validation and submit handlers, which a plain submit() would skip.
// Registration counts as done when the account panel is visible and shows exactly this email.
json VaultRegister(const std::string& email, const std::string& password) {
  return json::array({
      Eval("(() => { " + kById + " $('register-email').value = " + JSText(email) + "; $('register-password').value = " +
           JSText(password) + "; $('register-password2').value = " + JSText(password) +
           "; $('register-form').requestSubmit(); return true; })()"),
      Wait("!document.getElementById('panel-account').hidden && document.getElementById('account-email').textContent === " +
           JSText(email)),
  });
}

// A failed import ends the wait too, so the caller must look at the returned class and text. The
// word boundaries let "status ok" match but not a class such as "token".
json VaultImport(const std::string& words, const std::string& password, const std::string& label) {
  return json::array({
      Eval("(() => { " + kById + " $('import-words').value = " + JSText(words) + "; $('import-password').value = " +
           JSText(password) + "; $('import-label').value = " + JSText(label) +
           "; $('import-chain').value = 'kwo'; $('import-form').requestSubmit(); return true; })()"),
      Wait("(() => { const s = document.getElementById('import-status');"
           " return /\\b(ok|error)\\b/.test(s.className) && [s.className, s.textContent]; })()",
           60),
  });
}

// Waits for exactly 24 words in the visible box and returns them joined by spaces. The last step
// saves them as road_new_words before it clicks words-done, so they no longer depend on what the
// page shows afterwards.
json CreateWallet(const std::string& label, const std::string& password) {
  return json::array({
      Eval("(() => { " + kById + " $('new-label').value = " + JSText(label) + "; $('new-password').value = " +
           JSText(password) + "; $('new-chain').value = 'kwo'; $('new-role').value = 'main';"
           " $('new-form').requestSubmit(); return true; })()"),
      Wait("(() => { const w = [...document.querySelectorAll('#words-list li')].map(li => li.textContent.trim());"
           " return !document.getElementById('words-box').hidden && w.length === 24 && w.join(' '); })()",
           60),
      Eval("(() => { const w = [...document.querySelectorAll('#words-list li')].map(li => li.textContent.trim()).join(' ');"
           " sessionStorage.setItem('road_new_words', w); document.getElementById('words-done').click(); return w; })()"),
  });
}

// condition is a JavaScript expression over b, the last balance record, for example
// "b.owned_outputs === 2". It is wrapped in parentheses so that an || inside it cannot bypass the
// check that b exists. A record already stored when the wait starts counts as well. The matching
// record is the step's value and is also saved as road_balance.
json WaitBalanceWhere(const std::string& condition, double withinSeconds) {
  const std::string record = "JSON.parse(localStorage.getItem('kwo_wallet_lite_account_state') || '{}').last_balance";
  // Refreshes again while the condition fails, at most every 3 s (a refresh asked during another
  // joins it); the chain may not yet hold what the condition waits for.
  return json::array({
      Eval("window.roadRefreshAt = Date.now(); document.getElementById('balance-refresh').click(); true"),
      Wait("(() => { const b = " + record + "; if (b && (" + condition + ")) {"
           " sessionStorage.setItem('road_balance', JSON.stringify(b)); return b; }"
           " if (Date.now() - window.roadRefreshAt > 3000) { window.roadRefreshAt = Date.now();"
           " document.getElementById('balance-refresh').click(); } return false; })()",
           withinSeconds),
  });
}

// Matches the exact number of owned outputs, so a wallet holding more than that keeps waiting, up
// to 120 seconds.
json WaitBalance(int outputs) { return WaitBalanceWhere("b.owned_outputs === " + std::to_string(outputs), 120); }

// Setting value from a script fires no event, so the input events are dispatched by hand for the
// page to notice the new text. The preview step yields true when the confirm button is enabled and
// the preview text when it is not. The old result and preview are emptied first, so neither wait
// can end on an earlier send.
json PreviewAndSend(const std::string& to, const std::string& amountText, const std::string& consolePassword,
                    const std::string& otp) {
  return json::array({
      Eval("(() => { " + kById + " document.querySelector('[data-panel=panel-send]').click(); $('send-to').value = " +
           JSText(to) + "; $('send-to').dispatchEvent(new Event('input')); $('send-amount').value = " + JSText(amountText) +
           "; $('send-amount').dispatchEvent(new Event('input')); $('send-result').textContent = '';"
           " $('send-preview').textContent = ''; $('send-preview-button').click(); return true; })()"),
      Wait("(() => { const p = document.getElementById('send-preview').textContent;"
           " return p && (!document.getElementById('send-confirm').disabled || p); })()",
           120),
      // The confirmation, then the password and the code for each call that asks for a step-up (the
      // intent, and the submit when the build took longer than the step-up window).
      {{"dialog_answers", json::array({{{"accept", true}}, {{"accept", true}, {"text", consolePassword}},
                                       {{"accept", true}, {"text", otp}}, {{"accept", true}, {"text", consolePassword}},
                                       {{"accept", true}, {"text", otp}}})}},
      Eval("(() => { const b = document.getElementById('send-confirm'); if (b.disabled) throw new Error('the preview did not"
           " pass: ' + document.getElementById('send-preview').textContent.slice(0, 3000)); b.click(); return true; })()"),
      Wait("document.getElementById('send-result').textContent", 180),
  });
}

// The start time is taken after the service has answered, so the window is not counted from before
// the policy was set. The step's value is the status and body, which the caller can check.
json StepUpAfter(int seconds) {
  return json::array({
      Eval("fetch('/api/v1/security/policy', {method: 'POST', headers: {'Content-Type': 'application/json'},"
           " body: JSON.stringify({high_risk_reauth_sec: " + std::to_string(seconds) + "})}).then(async (r) => {"
           " sessionStorage.setItem('road_step_up_from', String(Date.now())); return [r.status, await r.text()]; })"),
  });
}

// Needs StepUpAfter earlier in the same run: without its time the stored value reads as 0 and the
// wait ends at once. For 5 seconds it waits until more than 6000 ms have passed, one second beyond
// the window, and allows 35 seconds in all.
json WaitStepUpDue(int seconds) {
  return json::array({Wait("Date.now() - Number(sessionStorage.getItem('road_step_up_from')) > " +
                               std::to_string(seconds * 1000 + 1000),
                           double(seconds) + 30)});
}

// Goes after PreviewAndSend, on the same page: an empty or unreadable send-result counts as not
// accepted. On success the value is the confirmed mark, which WaitActivityOfConfirmed compares
// with transaction ids.
json WaitConfirmed(double withinSeconds) {
  // A transfer the service did not accept ends the wait at once (its value then says so).
  return json::array({Wait("(() => { const c = document.getElementById('send-status').dataset.confirmed; if (c) return c;"
                           " let r = {}; try { r = JSON.parse(document.getElementById('send-result').textContent); } catch (_) {}"
                           " return r.accepted !== true && 'not accepted'; })()",
                           withinSeconds)});
}

// Needs the confirmed mark that WaitConfirmed waits for; without it no row can match. The list is
// reloaded once, then the rows whose code title equals that id are collected. The value holds one
// type per matching row and the summary text.
json WaitActivityOfConfirmed(double withinSeconds) {
  return json::array({
      Eval("document.getElementById('activity-reload').click(); true"),
      Wait("(() => { const txid = document.getElementById('send-status').dataset.confirmed;"
           " const rows = [...document.querySelectorAll('#activity-list li')].filter(li => { const c = li.querySelector('code');"
           " return c && c.title === txid; });"
           " const types = rows.map(li => li.dataset.type);"
           " const summary = document.getElementById('activity-summary').textContent;"
           " return types.length && summary && {types, summary}; })()",
           withinSeconds),
  });
}

// Lists each request to the site whose body contains one of the texts, with one entry for each
// text found; an empty array means there was no match. Only bodies are searched, not URLs.
json ServiceBodiesHolding(const PageRun& run, const std::string& site, const std::vector<std::string>& texts) {
  json out = json::array();
  for (const json& q : run.requests) {
    const std::string url = q.value("url", "");
    // The slash ends the port, so a site on port 8390 does not also match one on 83901.
    if (!url.starts_with(site + "/")) continue;
    // Both sides are lowercased, so a change of letter case does not hide a match; empty texts are
    // skipped because they would match every body.
    const std::string body = ToLowerASCII(q.value("body", ""));
    for (const std::string& t : texts)
      if (!t.empty() && body.find(ToLowerASCII(t)) != std::string::npos) out.push_back({{"url", url}, {"text", t}});
  }
  return out;
}

// Makes a failure message with one line per step, numbered from 0; cut limits each step's value,
// while the error and the dialogs appear in full.
std::string Report(const PageRun& run, size_t cut) {
  std::string out = run.error + "\n";
  for (size_t i = 0; i < run.results.size(); ++i) out += std::to_string(i) + ": " + run.results[i].dump().substr(0, cut) + "\n";
  return out + "dialogs: " + run.dialogs.dump();
}

// The URL must match exactly, query included, and bodies keep the order of the requests. A body
// that is not JSON becomes a discarded value instead of throwing, so the count still equals the
// number of POSTs.
std::vector<json> PostedBodies(const PageRun& run, const std::string& url) {
  std::vector<json> out;
  for (const json& q : run.requests)
    if (q.value("url", "") == url && q.value("method", "") == "POST") out.push_back(json::parse(q.value("body", "null"), nullptr, false));
  return out;
}

// Splits on any whitespace and joins neighbours with one space: "a b c" gives "a b" and "b c", and
// 24 words give 23 pairs. Fewer than two words give an empty list. The result can serve as the
// texts for ServiceBodiesHolding.
std::vector<std::string> WordPairs(const std::string& mnemonic) {
  std::vector<std::string> words, out;
  std::istringstream in(mnemonic);
  for (std::string w; in >> w;) words.push_back(w);
  for (size_t i = 0; i + 1 < words.size(); ++i) out.push_back(words[i] + " " + words[i + 1]);
  return out;
}

}  // namespace kwo::product::testing

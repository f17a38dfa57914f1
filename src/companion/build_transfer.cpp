/*
 * Carries a transfer request from the local HTTP route to a build child and turns the child's end
 * into an answer. The handler decodes the body, asks the active vault session for the mnemonic,
 * writes the request as text and hands it to the one-shot runner, which answers 200, 502 or 504.
 * The candidate runner does the same for one chosen output, but leaves the verdict to its caller.
 * Both runners fold a failure to find the program into the run's error and read one JSON object
 * from standard output. The function that encoded a request wipes the text once the run has
 * returned.
 */
#include "companion/build_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/gofmt.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "companion/answer.h"
#include "companion/build_child.h"
#include "companion/child_run.h"
#include "companion/read_json.h"
#include "companion/server.h"

namespace kwo::companion {
namespace {

// Limits in bytes on how much of a stream's end is kept: 16000 of each stream in the crash log,
// 1200 of standard error inside the error text and 4000 of it in native_stderr_tail.
constexpr size_t kCrashLogTail = 16000;
constexpr size_t kErrorStderrTail = 1200;
constexpr size_t kAnswerStderrTail = 4000;
constexpr std::string_view kSingleCleanMarker = "KWO_R1C20H_SINGLE_CLEAN_TRANSFER_OUTPUT=1";
constexpr std::string_view kSubprocessMarker = "KWO_BUILD_TRANSFER_SUBPROCESS=1";
constexpr std::string_view kVaultSessionMarker = "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1";

std::string_view lastBytes(std::string_view s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Standard output decoded as one JSON object; anything else is an empty object.
json::Value decodeAnswer(std::string_view out) {
  if (out.empty()) return json::Value::object();
  auto v = decodeFirstJSONValue(out);
  // An array, a number or broken text becomes an empty object, because the runners set members on
  // the result without a type check and that would throw on an array or a number.
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// An unset variable and an empty one look the same to the callers, which take both as absent.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The user's cache directory, else the temporary directory.
std::filesystem::path crashLogBase() {
  std::string cache = envOr("XDG_CACHE_HOME");
  // With HOME=/home/u and no XDG_CACHE_HOME the result is /home/u/.cache.
  if (cache.empty()) {
    const std::string home = envOr("HOME");
    if (!home.empty()) cache = home + "/.cache";
  }
  if (!cache.empty()) return cache;
  const std::string tmp = envOr("TMPDIR");
  return tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
}

// Levels made here get at most mode 0700, so only the owner can enter them; levels that already
// exist keep their mode.
bool makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is expected for the levels already present, but it also comes back when the name is a
    // plain file. The stat below tells the two apart for the last level; for an earlier one the
    // next mkdir fails.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The member names must match those in appendOutputRecordText, which writes the same record as
// text. A field added to only one of them makes the two forms of the request differ.
json::Value outputRecordJSON(const clientOutputRecord& r) {
  json::Value v = json::Value::object();
  v["gidx"] = r.gidx;
  v["height"] = r.height;
  v["txid"] = r.txid;
  v["vout"] = r.vout;
  v["one_time_pub"] = r.one_time_pub;
  v["commitment"] = r.commitment;
  v["ecdh_info"] = r.ecdh_info;
  return v;
}

// The text of outputRecordJSON(r), written in place: no tree and no copy of the long notes.
void appendOutputRecordText(std::string& out, const clientOutputRecord& r) {
  const auto number = [&out](std::string_view name, uint64_t v) {
    out.append(name).append(std::to_string(v));
  };
  // The names passed in end at the colon, so AppendText has to supply the quotes and the escapes
  // of the value.
  const auto text = [&out](std::string_view name, std::string_view v) {
    out.append(name);
    json::AppendText(out, v);
  };
  // The names carry their own brace or comma, so the order of these calls is fixed: only the first
  // opens the object.
  number("{\"gidx\":", r.gidx);
  number(",\"height\":", r.height);
  text(",\"txid\":", r.txid);
  number(",\"vout\":", r.vout);
  text(",\"one_time_pub\":", r.one_time_pub);
  text(",\"commitment\":", r.commitment);
  text(",\"ecdh_info\":", r.ecdh_info);
  out.push_back('}');
}

}  // namespace

Result<std::string> clientBuildChildProgram(const std::string& program) {
  if (!program.empty()) return program;
  return selfExecutablePath();
}

namespace {

// The request's members; the output list left empty unless withOutputs.
json::Value transferRequestJSON(const clientTransferRequest& r, bool withOutputs,
                                std::optional<uint64_t> selected = std::nullopt) {
  // The argument wins over the request's own choice. With neither, the member is left out, so that
  // no choice stays distinct from gidx 0.
  if (!selected) selected = r.selected_gidx;
  json::Value v = json::Value::object();
  v["network"] = r.network;
  v["wallet_id"] = r.wallet_id;
  v["address"] = r.address;
  v["mnemonic"] = r.mnemonic;
  v["vault_session"] = r.vault_session;
  v["vault_unlocked"] = r.vault_unlocked;
  v["source_wallet_index"] = r.source_wallet_index;
  // The member is set even when the records are left out: clientTransferRequestText finds the
  // place for them by this name and would write no output list without it.
  json::Value outs = json::Value::array();
  if (withOutputs)
    for (const auto& o : r.outputs) outs.push_back(outputRecordJSON(o));
  v["outputs"] = std::move(outs);
  v["total_outs"] = r.total_outs;
  v["tip_height"] = r.tip_height;
  v["from_address"] = r.from_address;
  v["to_address"] = r.to_address;
  v["amount"] = r.amount;
  v["memo"] = r.memo;
  v["fee_mode"] = r.fee_mode;
  v["fee_safety"] = r.fee_safety;
  v["max_auto_fee"] = r.max_auto_fee;
  v["quote"] = r.quote;
  v["idempotency_key"] = r.idempotency_key;
  v["transfer_intent_id"] = r.transfer_intent_id;
  v["transfer_intent_hash"] = r.transfer_intent_hash;
  if (selected) v["selected_gidx"] = *selected;
  v["excluded_gidxs"] = r.excluded_gidxs;
  return v;
}

}  // namespace

json::Value clientTransferRequestJSON(const clientTransferRequest& r) { return transferRequestJSON(r, true); }

std::string clientTransferRequestText(const clientTransferRequest& r, std::optional<uint64_t> selectedGidx) {
  json::Value members = transferRequestJSON(r, /*withOutputs=*/false, selectedGidx);
  // An estimate for one reservation: the four texts of each record and 96 bytes for the rest of
  // it, then 4096 for the other members. A low estimate only makes the string grow; the text stays
  // the same.
  size_t size = 2;
  for (const auto& o : r.outputs)
    size += o.ecdh_info.size() + o.commitment.size() + o.one_time_pub.size() + o.txid.size() + 96;
  std::string out;
  out.reserve(size + 4096);
  out.push_back('{');
  // Member by member in their order; in the place of the output list, the records one by one.
  for (auto it = members.begin(); it != members.end(); ++it) {
    // out begins with the opening brace, so a size of 1 means that no member has been written yet.
    if (out.size() > 1) out.push_back(',');
    out.append(json::Marshal(json::Value(it.key()))).push_back(':');
    if (it.key() != "outputs") {
      // One of these values is the mnemonic, so each temporary text is wiped once it has been
      // appended.
      std::string v = json::Marshal(it.value());
      out.append(v);
      SecureWipe(v.data(), v.size());
      continue;
    }
    out.push_back('[');
    for (size_t k = 0; k < r.outputs.size(); ++k) {
      if (k > 0) out.push_back(',');
      appendOutputRecordText(out, r.outputs[k]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  // This must follow the loop, which still reads the value. The tree's text is a copy of
  // r.mnemonic, so the two sizes agree.
  SecureWipe(members["mnemonic"].get_ref<std::string&>().data(), r.mnemonic.size());
  return out;
}

// Any failure on the way, from making the directory to closing the file, gives an empty path, so a
// caller names a log only when all of it was written.
std::string writeBuildTransferCrashLog(std::string_view stderrText, std::string_view stdoutText,
                                       const std::optional<Error>& runErr) {
  const std::filesystem::path dir = crashLogBase() / "KWO" / "Companion" / "logs";
  if (!makeDirs(dir)) return "";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::filesystem::path path = dir / ("build-transfer-" + std::to_string(ns) + ".log");
  std::string text =
      "KWO R114by isolated /build-transfer failure\n"
      "version=kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1\n"
      "mainnet_balance_freeze_sync_marker=KWO_MAINNET_BALANCE_FREEZE_SYNC_CK=1\n"
      "marker=KWO_BUILD_TRANSFER_SUBPROCESS=1\n"
      "soft_tx_vweight=8000000\n"
      "max_tx_vweight=75000000\n"
      "hard_tx_vweight=75000000\n"
      "max_tx_vweight_marker=KWO_R1C22F_VWEIGHT_SOFT_8M_HARD_75M=1\n"
      "soft_tx_vweight_marker=KWO_VWEIGHT_SOFT_CAP_8M=1\n"
      "no_broadcast=true\n";
  if (runErr) text += "run_error=" + runErr->message() + "\n";
  if (!stderrText.empty()) {
    text += "\n--- stderr ---\n";
    text += lastBytes(stderrText, kCrashLogTail);
    text += "\n";
  }
  if (!stdoutText.empty()) {
    text += "\n--- stdout ---\n";
    text += lastBytes(stdoutText, kCrashLogTail);
    text += "\n";
  }
  // O_EXCL refuses a name that exists, so two failures that get the same nanosecond count cannot
  // overwrite or mix their logs; the second gets an empty path. Mode 0600 limits the file to its
  // owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  size_t off = 0;
  bool ok = true;
  // write may take only part of the text or be interrupted by a signal before it takes any; both
  // continue from off. A result of 0 counts as a failure, since repeating it might never end.
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    off += size_t(w);
  }
  // close can report a write error that was delayed until now, so it has a say in the result too.
  if (::close(fd) != 0) ok = false;
  return ok ? path.string() : "";
}

clientOneShotAnswer runBuildTransferSubprocess(std::string_view encodedRequest, const std::string& program,
                                               int timeoutSeconds) {
  clientChildOutcome run;
  // Without a program no child runs, but the error takes the same way as a failed child: a crash
  // log and status 502.
  if (auto prog = clientBuildChildProgram(program); !prog) {
    run.err = prog.error();
  } else {
    run = clientRunCommandWithTimeout(
        {.program = *prog, .command = std::string(kOneShotCommand), .input = encodedRequest}, timeoutSeconds);
  }
  // Tested before run.err, so a run marked as timed out answers 504 even if it carries an error as
  // well. Whatever the child printed is dropped and no crash log is written.
  if (run.timedOut) {
    json::Value v = json::Value::object();
    v["error"] = Sprintf("Local build_transfer subprocess timed out before producing raw_tx_hex. timeout_seconds=%d",
                         timeoutSeconds);
    v["no_broadcast"] = true;
    v["build_transfer_subprocess"] = true;
    v["marker"] = std::string(kSubprocessMarker);
    v["r1c20h_single_clean_transfer_output_marker"] = std::string(kSingleCleanMarker);
    return {std::move(v), 504};
  }
  json::Value v = decodeAnswer(run.stdoutText);
  if (run.err) {
    const std::string logPath = writeBuildTransferCrashLog(run.stderrText, run.stdoutText, run.err);
    std::string error = "Local build_transfer subprocess failed before raw_tx_hex was produced.";
    // The best cause wins: the child's own error text, then the end of its standard error, then
    // the run's error. The new text is put together before it is stored, because storing it
    // replaces the child's.
    auto own = v.find("error");
    if (own != v.end() && own->is_string() && !blank(own->get<std::string>())) {
      error += " Last error: " + own->get<std::string>();
    } else if (!blank(run.stderrText)) {
      error += " Last stderr: " + std::string(lastBytes(run.stderrText, kErrorStderrTail));
    } else {
      error += " Last error: " + run.err->message();
    }
    v["error"] = error;
    v["no_broadcast"] = true;
    v["build_transfer_subprocess"] = true;
    v["build_transfer_subprocess_marker"] = std::string(kSubprocessMarker);
    v["r1c20h_single_clean_transfer_output_marker"] = std::string(kSingleCleanMarker);
    if (!blank(run.stderrText)) v["native_stderr_tail"] = std::string(lastBytes(run.stderrText, kAnswerStderrTail));
    // An answer without crash_log means that the log could not be written.
    if (!logPath.empty()) v["crash_log"] = logPath;
    return {std::move(v), 502};
  }
  v["build_transfer_subprocess"] = true;
  v["r1c20h_single_clean_transfer_output_marker"] = std::string(kSingleCleanMarker);
  return {std::move(v), 200};
}

// Hands back the raw material of one run: answer, standard error, run error and signal. It writes
// no crash log and gives no status; clientRunCandidatePlan decides whether the end was a success,
// a crash, a time-out or a reject.
clientCandidateRun runBuildTransferCandidateSubprocessWithTimeout(const clientTransferRequest& req, uint64_t selectedGidx,
                                                                 int timeoutSeconds, std::string_view mode,
                                                                 const std::string& program) {
  clientCandidateRun out;
  std::string encoded;
  try {
    encoded = clientTransferRequestText(req, selectedGidx);
  } catch (const std::exception& e) {
    // A request that cannot be encoded starts no child; the caller sees it as a run with an error.
    out.answer = json::Value::object();
    out.answer["error"] = std::string(e.what());
    out.answer["candidate_mode"] = std::string(mode);
    out.err = Error(e.what());
    return out;
  }
  clientChildOutcome run;
  if (auto prog = clientBuildChildProgram(program); !prog) {
    run.err = prog.error();
  } else {
    run = clientRunCommandWithTimeout(
        {.program = *prog, .command = std::string(kCandidateCommand), .input = encoded}, timeoutSeconds);
  }
  // The text holds the mnemonic, so it goes before anything is done with the outcome.
  SecureWipe(encoded.data(), encoded.size());
  out.answer = decodeAnswer(run.stdoutText);
  // Set after decoding, so these members replace any that the child printed under the same names.
  out.answer["candidate_mode"] = std::string(mode);
  out.answer["candidate_timeout_seconds"] = timeoutSeconds;
  out.answer["candidate_watchdog_disabled_marker"] = "KWO_R1C19U_BUILD_TRANSFER_NO_WATCHDOG=1";
  // timed_out is what the plan loop reads later: a child stopped for its time-out may also show a
  // signal, and this flag keeps that signal from counting as a crash.
  if (run.timedOut) {
    out.answer["error"] =
        Sprintf("candidate build timed out after %ds (%s mode); R1C19U expected timeoutSeconds=0/no-watchdog",
                timeoutSeconds, std::string(mode));
    out.answer["timed_out"] = true;
    out.answer["timeout_mode"] = std::string(mode);
    out.answer["marker"] = "KWO_TRANSFER_TIMEOUT_ESCALATION_BW=1";
    out.answer["r1m_version_marker"] = "KWO_BUILDR1M_TRANSFER_TIMEOUT_ARCHITECTURE=1";
  }
  out.stderrText = std::move(run.stderrText);
  out.err = std::move(run.err);
  out.termSignal = run.termSignal;
  return out;
}

http::Response clientScannerServer::handleBuildTransfer(http::Request& req) {
  if (req.Method() != "POST") return writeClientErr(400, ErrPOSTRequired.text);

  clientTransferRequest r;
  // Declared before the body is decoded, so each return below wipes the mnemonic, the error
  // answers included. r is declared earlier and so destroyed later, which keeps the reference good
  // when the destructor runs.
  struct Wipe {
    clientTransferRequest& r;
    ~Wipe() { SecureWipe(r.mnemonic.data(), r.mnemonic.size()); }
  } wipe{r};
  // Read as it is decoded: a large body is never held whole.
  JSONFields fields;
  r.bindJSON(fields);
  ClientBodyRead seen;
  if (auto st = readClientJSON(req, fields, &seen); !st) {
    // With seen.failed set the message goes out as it is. Any other failure is reported as a parse
    // error, with the bytes seen beside the limit so that the two can be compared.
    if (seen.failed) return writeClientErr(400, st.error().message());
    return writeClientJSON(
        400, AnswerValue::Of(AnswerValue::Map{
                 {"error", Text("build_transfer_request_json_parse_failed")},
                 {"raw_error", Text(st.error().message())},
                 {"body_bytes", Number(seen.bytes)},
                 {"max_body_bytes", Number(kClientBodyLimit)},
                 {"no_broadcast", Bool(true)},
                 {"r1z8_wallet_lite_build_payload_slim_marker",
                  Text("KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1")},
             }));
  }
  // Done before the vault call, which receives the whole request and so sees the address filled
  // in.
  if (blank(r.address)) r.address = r.from_address;

  auto hydrated = hydrateTransferMnemonicFromActiveVaultR1Z1(r);
  // An error from the vault is final only when the request does not bring 24 words of its own;
  // with them the build goes on from the request's mnemonic.
  if (!hydrated && SplitFields(r.mnemonic).size() != 24)
    return writeClientErr(401, hydrated.error().message() + "; marker=" + std::string(kVaultSessionMarker));
  if (hydrated && *hydrated) {
    // Members cannot be set on an array or a number, so a quote that is no object gives way to a
    // new one. Only the marker and a flag are added, not the mnemonic.
    json::Value quote = r.quote.is_object() ? r.quote : json::Value::object();
    quote["r1z1_companion_vault_session_transfer_marker"] = std::string(kVaultSessionMarker);
    quote["vault_session_mnemonic_hydrated"] = true;
    r.quote = std::move(quote);
  }

  std::string encoded;
  try {
    encoded = clientTransferRequestText(r);
  } catch (const std::exception& e) {
    return writeClientErr(500, e.what());
  }
  auto answer = runBuildTransferSubprocess(encoded, buildChildProgram_);
  // This text is a second copy of the mnemonic, which the guard above does not reach.
  SecureWipe(encoded.data(), encoded.size());
  return writeClientJSON(answer.status, AnswerValue::FromJSON(answer.answer));
}

}  // namespace kwo::companion

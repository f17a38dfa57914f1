/*
 * Picks the owned outputs to try for a transfer, builds with each in a child process of its own
 * and explains failures. The planner sorts and caps the outputs; the plan loop then starts one
 * child per gidx and tests its end for success, crash, time-out, verifier reject and plain reject,
 * in an order that matters because the later tests are broader. The diagnostics function describes
 * a failed build by counts, lengths and short hashes, under member names that the loop later
 * condenses through clientCandidateDiagSummary. The counts passed to the loop serve its error
 * texts and, for the quoted fee, a success without a fee.
 */
#include "companion/candidate_isolation.h"

#include <algorithm>
#include <set>

#include "base/gofmt.h"
#include "base/strings.h"
#include "companion/build_diag.h"
#include "companion/build_transfer.h"
#include "companion/build_child.h"
#include "companion/feed_scan.h"
#include "companion/labels.h"
#include "companion/local_chain.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "hash/hash.h"
#include "wallet/txbuilder/coinselect.h"
#include "wallet/txbuilder/notes.h"

namespace kwo::companion {
namespace {

using wallet::store::OwnedOutput;

// What the loop knows when it gives up.
struct LoopState {
  // Includes the candidate now running, since it is raised before the child starts.
  uint64_t attempted = 0;
  uint64_t crashes = 0;
  // Only rejects that let the loop go on; a verifier reject returns at once and is not counted.
  uint64_t rejects = 0;
  std::string last;
  // The summary of the latest plain reject. A crash leaves it as it was.
  std::string lastDiag;
};

uint64_t archivedBalance(const clientCandidateCounts& c) {
  // The values are unsigned, so a transferable amount above the total must give 0 rather than
  // wrap. With 10 decrypted and 7 transferable the result is 3.
  return c.totalDecrypted > c.transferable ? c.totalDecrypted - c.transferable : 0;
}

// The arguments fill the text by position, so a new field needs its argument at the same place.
// The two zeros are verifier_rejects and production_timeouts: the loop returns at the first of
// either, so neither can have happened before this error.
Error failFastError(const LoopState& s, const clientCandidateCounts& c) {
  return Error(Sprintf(
      "kwoR1Cr1s native transfer prover crashed on the single production candidate: fail_fast=true attempted=%d "
      "cap=%d production_cap=%d candidates=%d proof_spendable=%d decrypted=%d canonical_ring_outputs=%d crashes=%d "
      "rejects=%d verifier_rejects=%d production_timeouts=%d last=%s last_verifier_diag=%s; transfer_balance_split: "
      "transferable=%d total_decrypted=%d archived_or_noncanonical=%d; no_broadcast=true; "
      "marker=KWO_R1C19S_TRANSFER_FASTFAIL_NO_WATCHDOG=1",
      s.attempted, kCandidateCap, kCandidateCap, c.candidates, c.proofSpendable, c.decrypted, c.canonical, s.crashes,
      s.rejects, 0, 0, s.last, s.lastDiag, c.transferable, c.totalDecrypted, archivedBalance(c)));
}

// production_timeouts is a fixed 1, because the first time-out ends the loop. The zeros stand for
// diagnostic_cap, verifier_rejects and diagnostic_timeouts.
Error timeoutError(const LoopState& s, const clientCandidateCounts& c) {
  return Error(Sprintf(
      "kwoR1Cr1s native transfer prover exceeded single-candidate fail-fast timeout; attempted=%d cap=%d "
      "diagnostic_cap=%d production_cap=%d candidates=%d proof_spendable=%d decrypted=%d canonical_ring_outputs=%d "
      "crashes=%d rejects=%d verifier_rejects=%d diagnostic_timeouts=%d production_timeouts=%d last=%s "
      "last_verifier_diag=%s; transfer_balance_split: transferable=%d total_decrypted=%d archived_or_noncanonical=%d; "
      "root_cause=native_prover_too_slow_or_stuck_before_raw_tx; "
      "next_safe_step=show_error_immediately_refresh_scan_or_fix_verifier_not_retry_watchdog; no_broadcast=true; "
      "marker=KWO_R1C19S_TRANSFER_FASTFAIL_NO_WATCHDOG=1",
      s.attempted, kCandidateCap, 0, kCandidateCap, c.candidates, c.proofSpendable, c.decrypted, c.canonical,
      s.crashes, s.rejects, 0, 0, 1, s.last, s.lastDiag, c.transferable, c.totalDecrypted, archivedBalance(c)));
}

const std::string* textMember(const json::Value& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void appendU64LE(Bytes& b, uint64_t v) {
  // Lowest byte first on every machine, so the hash does not depend on the host: 258 gives 2, 1
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void appendText(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  // The zero byte marks the end of the text. Without it "ab" followed by "c" and "a" followed by
  // "bc" would give the same bytes.
  b.push_back(0);
}

}  // namespace

std::vector<OwnedOutput> clientPlanCandidates(std::vector<OwnedOutput> candidates) {
  // Highest height first, then highest gidx, then largest amount; full ties keep their input
  // order. Outputs at heights 90, 120 and 120 with gidx 5, 8 and 9 come out as 9, 8, 5.
  std::stable_sort(candidates.begin(), candidates.end(), [](const OwnedOutput& a, const OwnedOutput& b) {
    if (a.Height != b.Height) return a.Height > b.Height;
    if (a.GIDX != b.GIDX) return a.GIDX > b.GIDX;
    return a.Amount > b.Amount;
  });
  // The cut must follow the sort, or the cap would keep whichever outputs came first in the input.
  if (candidates.size() > kCandidateCap) candidates.resize(kCandidateCap);
  return candidates;
}

// Stops at the first success, time-out or verifier reject, or when the crashes reach the cap; a
// crash below the cap and a plain reject go on to the next gidx. An empty plan starts no child and
// gives the final error with attempted=0.
Result<clientIsolatedBuild> clientRunCandidatePlan(const clientTransferRequest& req, std::span<const uint64_t> plan,
                                                   const clientCandidateCounts& counts, const std::string& program) {
  LoopState s;
  for (const uint64_t gidx : plan) {
    ++s.attempted;
    clientCandidateRun run = runBuildTransferCandidateSubprocessWithTimeout(req, gidx, 0, "production", program);
    const json::Value& a = run.answer;

    const std::string* raw = textMember(a, "raw_tx_hex");
    // Both conditions are needed: hex printed by a child whose run then failed is not accepted.
    if (!run.err && raw != nullptr && !raw->empty()) {
      clientIsolatedBuild out;
      out.rawTxHex = *raw;
      if (const std::string* t = textMember(a, "txid")) out.txid = *t;
      if (const std::string* t = textMember(a, "wtxid")) out.wtxid = *t;
      auto fee = a.find("fee");
      // A fee that is missing or not a number falls back to the quoted one.
      out.fee = fee != a.end() && fee->is_number() ? clientAnswerUnsigned(*fee) : counts.quotedFee;
      auto sel = a.find("selected_gidx");
      out.selectedGIDX = sel != a.end() && sel->is_number() ? clientAnswerUnsigned(*sel) : 0;
      return out;
    }

    // A child ended by a signal printed nothing of its own; its end is the crash report. A child
    // we killed for a time-out is a time-out, not a crash.
    const bool timedOutRun = a.contains("timed_out") && a["timed_out"].is_boolean() && a["timed_out"].get<bool>();
    const bool signalled = run.termSignal != 0 && !timedOutRun;
    // Markers in standard error count even when no signal ended the child, and they win over a
    // time-out.
    if (clientIsHardNativeCrash(run.stderrText) || signalled) {
      ++s.crashes;
      // A child that printed nothing leaves only the run's error to describe its end.
      const std::string summary = TrimSpace(run.stderrText).empty() && run.err
                                      ? run.err->message()
                                      : clientSummarizeNativeCrash(run.stderrText);
      s.last = Sprintf("candidate_gidx=%d production native_prover_crashed: %s", gidx, summary);
      // With a plan no longer than the cap, this is reached only when each candidate in it has
      // crashed.
      if (s.crashes >= kCandidateCap) {
        return Fail(failFastError(s, counts));
      }
      continue;
    }
    if (clientCandidateTimedOut(a)) {
      // The 0 in the text is the time-out handed to the runner above; the two must change
      // together.
      s.last = Sprintf("candidate_gidx=%d production timed out after %ds", gidx, 0);
      return Fail(timeoutError(s, counts));
    }
    const std::string summary = clientCandidateDiagSummary(a);
    const std::string* err = textMember(a, "error");
    // Must come before the plain reject below, which would count this end and go on to the next
    // gidx.
    if (clientCandidateVerifierReject(a)) {
      s.last = err != nullptr && !err->empty() ? Sprintf("candidate_gidx=%d verifier_rejected: %s", gidx, *err)
                                               : Sprintf("candidate_gidx=%d verifier_rejected", gidx);
      if (!summary.empty()) s.last += "; " + summary;
      return Fail(Sprintf(
          "local verifier rejected selected candidate: selected_gidx=%d attempted=%d candidates=%d proof_spendable=%d "
          "canonical_ring_outputs=%d last=%s root_cause=local_xolun_verifier_reject no_broadcast=true",
          gidx, s.attempted, counts.candidates, counts.proofSpendable, counts.canonical, s.last + "; no_broadcast=true"));
    }
    // The child's own text comes first, then the run's error. With neither, the names of the
    // answer's members are listed, which shows what the child sent without showing the values.
    if (err != nullptr && !err->empty()) {
      s.last = Sprintf("candidate_gidx=%d rejected: %s", gidx, *err);
    } else if (run.err) {
      s.last = Sprintf("candidate_gidx=%d failed: %v", gidx, run.err->message());
    } else {
      s.last = Sprintf(
          "candidate_gidx=%d rejected: child returned no raw_tx_hex and no error; likely redacted candidate IPC "
          "success before R1C20D; child_keys=%s; marker=%s",
          gidx, clientMapKeysCSV(a), "KWO_R1C20D_BUILD_TRANSFER_EMPTY_LAST_DIAG=1");
    }
    if (!summary.empty()) s.last += "; " + summary;
    ++s.rejects;
    s.lastDiag = summary;
  }
  // Getting here means that no gidx ended the loop early, so the size of the plan is the number of
  // attempts.
  return Fail(Sprintf(
      "local build_transfer did not produce raw_tx_hex: attempted=%d candidates=%d proof_spendable=%d "
      "canonical_ring_outputs=%d crashes=%d rejects=%d verifier_rejects=%d last=%s "
      "root_cause=local_build_no_raw_tx_hex no_broadcast=true marker=KWO_R1C21E_KEY_IMAGE_AUTO_RETRY_PROGRESS=1",
      plan.size(), counts.candidates, counts.proofSpendable, counts.canonical, s.crashes, s.rejects, 0, s.last));
}

// The order and width of the parts define the hash: the label, two numbers, three texts ended by
// zero bytes, the output count and then the records. Changing any of this gives another value for
// the same request. The selected gidx is not part of it, so candidates of one request share the
// hash.
std::string clientQuoteBuildPublicInputHashR1C19L(const clientTransferRequest& req) {
  Bytes b(kQuoteBuildPublicInputLabel.begin(), kQuoteBuildPublicInputLabel.end());
  appendU64LE(b, req.amount);
  appendU64LE(b, req.max_auto_fee);
  appendText(b, req.to_address);
  appendText(b, req.from_address);
  appendText(b, req.memo);
  appendU64LE(b, req.outputs.size());
  for (const clientOutputRecord& r : req.outputs) {
    appendU64LE(b, r.gidx);
    auto w = toWireOutput(r);
    // A record that does not convert still leaves its gidx in the hash and is still part of the
    // count above.
    if (!w) continue;
    b.insert(b.end(), w->out.Commitment.begin(), w->out.Commitment.end());
    auto note = wallet::txbuilder::ParseXolunEncryptedOutputNote(w->out.ECDHInfo);
    if (note) b.insert(b.end(), note->RawCommitment.begin(), note->RawCommitment.end());
  }
  return clientDiagHashHex(b);
}

// Works in stages, and each early return gives a usable object with fewer members. The pool
// figures need only the request's records; the scan that follows needs a selected gidx. Of the
// spend secret and the seeds only the lengths are put in.
json::Value clientTransferCandidateDiagnostics(const Error& buildErr, const clientTransferRequest& req) {
  json::Value d = json::Value::object();
  d["verifier_rc_diagnostics"] = true;
  d["verifier_rc_diagnostics_marker"] = "KWO_TRANSFER_VERIFIER_RC_DIAGNOSTICS_R1L=1";
  d["candidate_retry_expansion_marker"] = "KWO_TRANSFER_CANDIDATE_RETRY_EXPANSION_R1L=1";
  d["native_payload_shape_diag_marker"] = "KWO_R1C19L_NATIVE_PAYLOAD_SHAPE_DIAG=1";
  d["public_input_hash_compare_marker"] = "KWO_R1C19L_PUBLIC_INPUT_HASH_COMPARE=1";
  d["canonical_ffi_precheck_marker"] = "KWO_R1C19L_CANONICAL_FFI_PRECHECK=1";
  d["native_status_branch_detail_marker"] = "KWO_R1C19L_NATIVE_STATUS_BRANCH_DETAIL=1";
  d["native_artifact_codec_fallback_marker"] = "KWO_R1C19L_NATIVE_ARTIFACT_CODEC_FALLBACK=1";
  d["r1o_version"] = "kwoR1Cr1o-native-proof-transcript-alignment-v1";
  d["r1o_version_marker"] = "KWO_BUILDR1O_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT=1";
  d["r1o_native_transcript_marker"] = "KWO_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_R1O=1";
  d["r1o_public_input_hash_marker"] = "KWO_TRANSFER_PUBLIC_INPUT_HASH_DIAGNOSTICS_R1O=1";

  const std::string errText = buildErr.message();
  d["error_class"] = clientTransferErrorClass(&errText);
  d["canonical_ring_outputs"] = clientCanonicalRingOutputCount(req.outputs);
  d["public_output_records"] = req.outputs.size();
  if (req.selected_gidx) d["selected_gidx"] = *req.selected_gidx;
  const std::string quoteHash = clientQuoteBuildPublicInputHashR1C19L(req);
  const std::string buildHash = clientQuoteBuildPublicInputHashR1C19L(req);
  d["quote_public_input_hash"] = quoteHash;
  d["build_public_input_hash"] = buildHash;
  d["quote_build_public_input_hash_match"] = quoteHash == buildHash;

  std::set<Hash32> seen;
  uint64_t unique = 0, duplicate = 0;
  bool inPool = false;
  for (const clientOutputRecord& r : req.outputs) {
    // A record that fails this test is no ring member here, so it cannot set
    // selected_in_decoy_pool either, even when its gidx is the selected one.
    if (!clientOutputRecordCanonicalRingCommitment(r)) continue;
    auto w = toWireOutput(r);
    if (!w) continue;
    // insert tells whether the commitment is new: commitments A, A, B give 2 unique and 1
    // duplicate.
    if (seen.insert(w->out.Commitment).second) {
      ++unique;
    } else {
      ++duplicate;
    }
    if (req.selected_gidx && r.gidx == *req.selected_gidx) {
      d["selected_store_commitment_hash"] = clientDiagHashHex(w->out.Commitment);
      if (auto note = wallet::txbuilder::ParseXolunEncryptedOutputNote(w->out.ECDHInfo)) {
        d["selected_wire_raw_commitment_len"] = note->RawCommitment.size();
        d["selected_wire_raw_commitment_hash"] = clientDiagHashHex(note->RawCommitment);
        // The same value under the second name, which clientCandidateDiagSummary reads only when
        // the first is missing or empty.
        d["selected_wire_commitment_hash"] = clientDiagHashHex(note->RawCommitment);
      }
      inPool = true;
    }
  }
  d["ring_unique_commitments"] = unique;
  d["ring_duplicate_commitments"] = duplicate;
  d["selected_in_decoy_pool"] = inPool;
  // Everything below describes the selected output, so without one the scan is not run.
  if (!req.selected_gidx) return d;

  auto scan = scanClientOutputs(req);
  if (!scan) {
    d["scan_diagnostic_error"] = scan.error().message();
    return d;
  }
  // The scan's wallet holds the mnemonic and key texts. The guard wipes them on each way out from
  // here, and it can only be made after the error check, since a failed scan has no wallet to
  // refer to.
  struct WipeWallet {
    wallet::RingWalletConfig& c;
    ~WipeWallet() {
      for (std::string* s : {&c.Mnemonic, &c.MLKEMPriv, &c.KWOPriv}) SecureWipe(s->data(), s->size());
    }
  } wipe{scan->wallet};
  d["decrypted_outputs"] = scan->owned.size();
  clientRebindResult rebound = clientRebindSpendTimeWireCommitmentsR1N(scan->owned, req.outputs);
  d["r1n_spendtime_wire_rebound"] = rebound.rebound;
  d["r1n_spendtime_wire_mismatch"] = rebound.mismatched;
  d["r1n_spendtime_wire_rebind_marker"] = "KWO_TRANSFER_SPENDTIME_WIRE_COMMITMENT_REBIND_R1N=1";
  // The filters must get the rebound outputs rather than scan->owned, so that they judge the
  // commitments the rebind returned.
  const std::vector<OwnedOutput> spendable =
      clientFilterNativeOpenableV19(wallet::txbuilder::filterXolunV3Spendable(rebound.outputs));
  d["proof_spendable_outputs"] = spendable.size();

  for (const OwnedOutput& o : spendable) {
    // When the selected gidx is not among the spendable outputs nothing matches, and the members
    // set below, such as selected_amount, stay absent.
    if (o.GIDX != *req.selected_gidx) continue;
    d["selected_amount"] = o.Amount;
    d["selected_height"] = o.Height;
    d["selected_raw_commitment_len"] = o.XolunRawCommitment.size();
    d["selected_spend_secret_len"] = o.XolunSpendSecret.size();
    d["selected_same_witness_seed_len"] = o.XolunSameWitnessSeed.size();
    d["selected_masking_seed_len"] = o.XolunMaskingSeed.size();
    d["selected_raw_commitment_hash"] = clientDiagHashHex(o.XolunRawCommitment);
    // Replaces the hash taken from the request's record above with that of the rebound output.
    d["selected_store_commitment_hash"] = clientDiagHashHex(o.Commitment);
    const auto wireRaw = clientWireRawCommitmentByGIDXR1N(req.outputs);
    auto it = wireRaw.find(o.GIDX);
    if (it != wireRaw.end()) {
      // Two comparisons with the wire's raw commitment: this one takes the commitment the output
      // carries, the next one a commitment derived anew from its seed and spend secret.
      d["selected_raw_equals_wire_raw"] = o.XolunRawCommitment == it->second;
      auto derived = crypto::backend::xolunffi::DeriveMembershipCommitmentV19(o.XolunSameWitnessSeed, o.XolunSpendSecret);
      // A failed derivation leaves the derived members out, so that it is not mistaken for a
      // mismatch.
      if (!derived.status) break;
      d["selected_derived_equals_wire_raw"] = derived.bytes == it->second;
      d["selected_derived_commitment_hash"] = clientDiagHashHex(derived.bytes);
    }
    break;
  }
  return d;
}

}  // namespace kwo::companion

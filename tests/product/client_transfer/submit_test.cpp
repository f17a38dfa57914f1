// The client-signed submit route against the scriptable node, for the node outcomes a real node does
// not produce on demand: every outcome's answer, its ledger row, and the intent given back after
// every outcome that recorded nothing; the decoding, the body ceiling, the policy gate and the
// intent's checks; one pre-approval under concurrent submits; the ledger listing and the removed
// migration route.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "product/store/ids.h"
#include "product/web/request.h"
#include "rig.h"

namespace kwo::product::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kSend = "sendrawxolunnativetransaction";

// A value that is not a JSON number becomes -1, which none of the expected statuses (202, 400,
// 502) equals, so a string or null shows up as a failed comparison instead of an exception from
// get.
int64_t intOf(const kwo::json::Value& v) { return v.is_number() ? v.get<int64_t>() : -1; }

// The ten cases share one intent and one signed transfer. That works only because an outcome that
// recorded nothing hands the intent back: if one case used it up, the cases after it would be
// refused before reaching the node.
TEST(ClientSubmitOutcomes, EachNodeOutcomeAnswersAndLedgers) {
  ClientTransferRig rig(2s);
  ASSERT_TRUE(rig.Setup());
  // As long as a real txid in hex, so the mismatch case turns on the value and not on a malformed
  // id.
  const std::string other(64, 'f');
  struct Case {
    std::string name;
    std::vector<FakeNodeReply> send;
    std::vector<FakeNodeReply> status;
    // The status of the HTTP answer itself. It can differ from rowStatus below: "no
    // acknowledgement" answers 502 while its row holds 202.
    int http;
    std::string answerStatus;  // "status" of the answer
    std::string rootCause;     // "" when the answer has none
    // Checked twice, against submit_http_status in the answer and against the same field of the
    // ledger row, so the two have to agree.
    int64_t rowStatus;
    std::string rowState;
  };
  // The status lookup names the same foreign txid as the acknowledgement, so it gives no evidence
  // that the submitted transaction is pooled.
  const Json pooledOther = {{"state", "accepted"}, {"location", "mempool_v21"}, {"txid", other}};
  // Each refusal carries the same code, -26, so only the text can lead to the different root
  // causes in the table. The texts vary in letter case as well: KEY_IMAGE_MEMPOOL_CONFLICT and
  // key_image_chain_conflict must end in the same cause.
  const auto refusal = [](const std::string& text) { return std::vector{FakeNodeReply::Error(-26, text)}; };
  const std::string conflictCause = "selected_output_already_spent_key_image_conflict";
  const std::string weightCause = "node_mempool_xolun_v3_rawtx_weight_cap_too_low_or_tx_exceeds_4mb";
  // Five texts must map to the key image conflict and two to the weight cause. "mempool full"
  // matches neither group and shows the fallback cause, still with status node_broadcast_rejected.
  const std::vector<Case> cases = {
      {"another txid", {FakeNodeReply::Result({{"accepted", true}, {"txid", other}, {"wtxid", other}})},
       {FakeNodeReply::Result(pooledOther)}, 502, "node_ack_txid_mismatch", "", 502, "node_rpc_txid_mismatch"},
      {"no acknowledgement", {FakeNodeReply::Result({{"accepted", false}, {"state", "queued"}})},
       {FakeNodeReply::Error(-5, "not found")}, 502, "node_ack_missing", "", 202, "node_rpc_no_hard_ack"},
      {"chain conflict", refusal("key_image_chain_conflict at input 0"), {}, 400, "key_image_conflict_fail_fast",
       conflictCause, 400, "node_rpc_rejected_or_failed"},
      {"pool conflict", refusal("KEY_IMAGE_MEMPOOL_CONFLICT"), {}, 400, "key_image_conflict_fail_fast", conflictCause,
       400, "node_rpc_rejected_or_failed"},
      {"nullifier", refusal("Duplicate Xolun Nullifier"), {}, 400, "key_image_conflict_fail_fast", conflictCause, 400,
       "node_rpc_rejected_or_failed"},
      {"key image", refusal("duplicate key image"), {}, 400, "key_image_conflict_fail_fast", conflictCause, 400,
       "node_rpc_rejected_or_failed"},
      {"linking tag", refusal("linking tag already seen"), {}, 400, "key_image_conflict_fail_fast", conflictCause, 400,
       "node_rpc_rejected_or_failed"},
      {"weight", refusal("policy weight: 9000000 above cap"), {}, 400, "node_broadcast_rejected", weightCause, 400,
       "node_rpc_rejected_or_failed"},
      {"too large", refusal("tx too large"), {}, 400, "node_broadcast_rejected", weightCause, 400,
       "node_rpc_rejected_or_failed"},
      {"other", refusal("mempool full"), {}, 400, "node_broadcast_rejected",
       "node_rpc_rawtx_submit_timeout_or_payload_error", 400, "node_rpc_rejected_or_failed"},
  };
  const auto in = rig.NewIntent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.clock.Advance(1s);  // the ledger lists newest first by the second of the write
    rig.front.node().Script(kSend, c.send);
    // The refusal cases pass an empty list, which removes the script left by the case before.
    // Without this call the -5 reply of "no acknowledgement" would stay in place for them.
    rig.front.node().Script("gettxstatus", c.status);
    // Rows pile up under the one intent from case to case, so the check below is for one row more
    // than before, not for a fixed count.
    const size_t before = rig.Rows(in.id).size();
    auto r = rig.Submit(rig.SubmitBody(in));
    EXPECT_EQ(r.status, c.http) << r.body;
    const Json j = r.JSON();
    EXPECT_EQ(j.value("status", ""), c.answerStatus);
    EXPECT_EQ(j.value("root_cause", ""), c.rootCause);
    EXPECT_EQ(j.value("no_broadcast", false), true);
    // The answer repeats the status stored in the ledger, not its own HTTP status; for "no
    // acknowledgement" that is 202 inside a 502.
    EXPECT_EQ(intOf(j["submit_http_status"]), c.rowStatus);
    EXPECT_FALSE(j.contains("r1c21c_clean_transfer_output_marker"));
    EXPECT_EQ(j.value("current_release", ""), "kwoR1-solvane-halvern-xolun");
    if (c.http == 400) {
      // Every node refusal text names a marker: the client sees the audit sentence.
      EXPECT_EQ(j.value("error", ""), kAuditSentence);
      // The node's text also travels in the nested result, so replacing only the top-level error
      // would still let it through.
      EXPECT_EQ(j["node_rpc_result"].value("error", ""), kAuditSentence);
    }
    const auto rows = rig.Rows(in.id);
    // Fatal on a mismatch, because rows.front() below is undefined on an empty list.
    ASSERT_EQ(rows.size(), before + 1);
    const auto& row = rows.front();
    EXPECT_EQ(intOf(row.at("submit_http_status")), c.rowStatus);
    EXPECT_EQ(row.at("submit_state"), c.rowState);
    EXPECT_EQ(row.at("node_rpc_accepted"), false);
    EXPECT_EQ(row.at("local_txid_preview"), rig.TxID());
    // A mismatch row keeps both ids: the locally computed one in local_txid_preview and the one
    // the node claimed in accepted_txid.
    if (c.rowState == "node_rpc_txid_mismatch") {
      EXPECT_EQ(row.at("accepted_txid"), other);
    }
    // The next case submits this same intent again, so it depends on this state as much as the
    // check does.
    EXPECT_EQ(rig.IntentState(in.id), "approved");
  }
  // There are two layers here: value() requires that the lookup itself worked, and the inner
  // optional must be empty, meaning that none of the cases left a transfer behind.
  EXPECT_FALSE(rig.front.store().FindTransferByTxID(rig.merchantID, rig.TxID()).value());
}

// The node call runs out of time, then the node reports the transaction pooled: acknowledged, no
// ledger row, the transfer recorded pending and the intent used up.
TEST(ClientSubmitOutcomes, TimeoutThenPooledRecordsTheTransfer) {
  ClientTransferRig rig(1s);
  ASSERT_TRUE(rig.Setup());
  // The stall is far longer than the 1 s given to the rig, so the send cannot be answered in time
  // and only the status lookup can settle the outcome.
  rig.front.node().Script(kSend, {FakeNodeReply::Stall(30s)});
  rig.front.node().Script("gettxstatus", {FakeNodeReply::Result(
                                             {{"state", "accepted"}, {"location", "mempool_v21"}, {"txid", rig.TxID()}})});
  const auto in = rig.NewIntent();
  auto r = rig.Submit(rig.SubmitBody(in));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.JSON();
  EXPECT_EQ(j.value("status", ""), "node_broadcast_acknowledged_pending_confirmation");
  EXPECT_EQ(j.value("key_reason", ""), "node RPC timed out but txid is present in node mempool/chain");
  EXPECT_EQ(j.value("accepted", false), true);
  EXPECT_EQ(j.value("txid", ""), rig.TxID());
  EXPECT_TRUE(rig.Rows(in.id).empty());
  auto t = rig.front.store().FindTransferByTxID(rig.merchantID, rig.TxID());
  // Both layers are tested before the double dereference below: first that the lookup worked, then
  // that a transfer was found.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->State, "pending");
  EXPECT_EQ((*t)->TransferIntentID, in.id);
  EXPECT_EQ(rig.IntentState(in.id), "used");
  // The timeout is resolved by asking for the status, not by sending the transaction a second
  // time.
  EXPECT_EQ(rig.front.node().Calls(kSend), 1u);
}

TEST(ClientSubmitDecoding, RawTransactionTextAndBodyCeiling) {
  ClientTransferRig rig;
  ASSERT_TRUE(rig.Setup());
  const auto in = rig.NewIntent();
  // Holds the same transaction, but only as hex. It must be answered like a body with no
  // transaction at all, since raw_tx_hex is no substitute for raw_tx_b64.
  Json hexOnly = rig.SubmitBody(in);
  hexOnly.erase("raw_tx_b64");
  hexOnly["raw_tx_hex"] = rig.transfer->rawHex;
  Json urlSafe = rig.SubmitBody(in);
  // The bytes are right and only the alphabet and padding differ. The expected error stops before
  // the byte offset, because that depends on the contents of the transaction.
  urlSafe["raw_tx_b64"] = Base64Encode(HexDecode(rig.transfer->rawHex).value(), Base64Alphabet::URLUnpadded);
  Json empty = rig.SubmitBody(in);
  // Text made only of white space counts as missing, so it gets the audit sentence and not a
  // base64 error.
  empty["raw_tx_b64"] = "  \r\n ";
  Json padOnly = rig.SubmitBody(in);
  // Unlike the blank text, this one reaches the decoder: padding without data is reported as
  // invalid base64, not as a missing field.
  padOnly["raw_tx_b64"] = "====";

  struct Case {
    std::string name;
    std::string body;
    std::string error;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"hex only", hexOnly.dump(), kAuditSentence},
      {"blank", empty.dump(), kAuditSentence},
      {"url-safe", urlSafe.dump(), "raw_tx_b64 invalid base64: illegal base64 data at input byte ", true},
      {"padding only", padOnly.dump(), "raw_tx_b64 invalid base64: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.front.Do("POST", "/api/v1/client-transfer/submit", rig.Auth(), c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    const Json j = r.JSON();
    EXPECT_EQ(j.value("status", ""), "submit_rejected_missing_raw_tx_b64");
    EXPECT_EQ(j.value("root_cause", ""), "frontend_submit_payload_without_raw_tx_b64");
    EXPECT_EQ(j.value("raw_tx_submit_path", ""), "current_release_raw_tx_b64_only");
    EXPECT_EQ(j.value("ring_size", 0), 64);
    const std::string err = j.value("error", "");
    if (c.prefix) {
      EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(err, c.error);
    }
  }

  // One byte past the ceiling: refused as JSON before anything is parsed (the body is not JSON at
  // all), never the server's bare 413.
  std::string big(web::kClientSubmitMaxBodyBytes + 1, 'x');
  auto r = rig.front.Do("POST", "/api/v1/client-transfer/submit", rig.Auth(), big);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  Json j = r.JSON();
  EXPECT_EQ(j.value("error", ""), "bad json");
  // 33554432 is 32 * 1024 * 1024. It is written out instead of being built from the constant, so a
  // changed limit in this text makes the test fail.
  EXPECT_NE(j.value("detail", "").find("33554432"), std::string::npos) << j.dump();
  EXPECT_EQ(j.value("client_transfer_submit_body_limit_removed", false), true);
  // The missing root_cause tells this refusal from the decode failure below, which does carry one.
  EXPECT_FALSE(j.contains("root_cause"));
  EXPECT_FALSE(j.contains("client_transfer_submit_large_rawtx_json_marker"));
  EXPECT_EQ(j.value("kwo_current_release", ""), "kwoR1-solvane-halvern-xolun");
  // The same text at the ceiling is read and parsed.
  big.pop_back();
  r = rig.front.Do("POST", "/api/v1/client-transfer/submit", rig.Auth(), big);
  j = r.JSON();
  EXPECT_EQ(j.value("root_cause", ""), "client_signed_raw_tx_submit_json_decode_failed");
  // The count equals the whole ceiling, so the body was read to its end and not cut short before
  // parsing failed.
  EXPECT_EQ(j.value("body_bytes", 0), int64_t(web::kClientSubmitMaxBodyBytes));
  // Covers every request of this test: neither the four bad payloads nor the two oversized texts
  // got as far as the node, and the intent is untouched.
  EXPECT_EQ(rig.front.node().Calls(kSend), 0u);
  EXPECT_EQ(rig.IntentState(in.id), "approved");
}

// Console users pass the gate only with "transfer.write" and a recent step-up; API keys are not
// gated here. The intent's own checks follow, on the service clock.
TEST(ClientSubmitGate, ConsoleUsersKeysAndTheIntentChecks) {
  ClientTransferRig rig;
  ASSERT_TRUE(rig.Setup());
  // The last scripted reply repeats, so each submit that passes the gate and the intent checks
  // ends in node_broadcast_rejected. The rest of the test reads that status as "passed"; it also
  // leaves the intent approved.
  rig.front.node().Script(kSend, {FakeNodeReply::Error(-26, "mempool full")});
  // Creates an active user of the given role with a session and returns the cookie header for it.
  // The new session counts as freshly stepped up, at the service clock's time of creation.
  const auto session = [&](const std::string& role) {
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = rig.merchantID;
    u.Email = role + "@shop.test";
    u.Role = role;
    u.State = "active";
    // EXPECT and not ASSERT, since a fatal gtest assertion needs a function returning void and
    // this lambda returns headers.
    EXPECT_TRUE(rig.front.front().createUniqueUser(u, "h", "s"));
    std::string token;
    web::testing::WithRequest(web::testing::Req{}, [&](http::Request& r) {
      token = rig.front.front().createUserSession(u, r).value().token;
    });
    return Headers{{"Cookie", "kwo_dashboard_session=" + token}};
  };
  const Headers operatorUser = session("operator");
  const Headers viewer = session("viewer");

  const auto in = rig.NewIntent();
  // A viewer is refused before the intent is looked at.
  auto r = rig.Submit(rig.SubmitBody(in), viewer);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.JSON().value("error", ""), "insufficient permission");
  // A fresh step-up passes the gate and reaches the node.
  r = rig.Submit(rig.SubmitBody(in), operatorUser);
  EXPECT_EQ(r.JSON().value("status", ""), "node_broadcast_rejected") << r.body;

  // Sixteen minutes are 960 s, past the 900 s an intent lives as well as the step-up. The answer
  // is still 401 and not "transfer intent expired", which shows that the gate runs before the
  // intent's checks.
  rig.clock.Advance(16min);
  r = rig.Submit(rig.SubmitBody(in), operatorUser);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.JSON().value("error", ""), "step_up_required");
  EXPECT_EQ(r.JSON().value("reauth_required", false), true);
  // An API key of the same merchant is not gated.
  const auto fresh = rig.NewIntent();
  r = rig.Submit(rig.SubmitBody(fresh));
  EXPECT_EQ(r.JSON().value("status", ""), "node_broadcast_rejected") << r.body;

  // The intent's checks, each against a new intent; "" means the check passed (the node refused).
  struct Case {
    std::string name;
    std::chrono::seconds age;
    std::function<void(Json&)> change;
    std::string error;
  };
  // The two ages fix the boundary: an intent is still good at exactly 900 s and expired one second
  // later. Blanks around the memo do not break the match with the intent, and an empty built_txid
  // is not treated as a mismatch.
  const std::vector<Case> cases = {
      {"900 s old", 900s, [](Json&) {}, ""},
      {"901 s old", 901s, [](Json&) {}, "transfer intent expired"},
      {"memo blanks", 0s, [](Json& b) { b["memo"] = "\torder 7  "; }, ""},
      {"amount + 1", 0s, [](Json& b) { b["amount"] = b["amount"].get<uint64_t>() + 1; },
       "transfer submit payload does not match preapproved intent"},
      {"hash", 0s, [](Json& b) { b["transfer_intent_hash"] = std::string(64, '0'); }, "transfer intent hash mismatch"},
      {"no reference", 0s, [](Json& b) { b.erase("transfer_intent_id"); },
       "transfer_intent_id and transfer_intent_hash required"},
      {"unknown", 0s, [](Json& b) { b["transfer_intent_id"] = "txint_000000000000000000000000"; },
       "transfer intent not found"},
      {"built fee", 0s, [](Json& b) { b["built_fee"] = uint64_t(150000001); },
       "built fee exceeds preapproved intent fee cap"},
      {"blank txid", 0s, [](Json& b) { b["built_txid"] = ""; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the clock moves, so the intent is exactly c.age old at the submit. The clock
    // keeps adding up over the cases, which is harmless as each has its own intent.
    const auto i = rig.NewIntent();
    rig.clock.Advance(c.age);
    Json b = rig.SubmitBody(i);
    c.change(b);
    r = rig.Submit(b);
    // Passed and failed checks both answer 400 here, so only the body tells them apart.
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.JSON().value("status", ""), "node_broadcast_rejected") << r.body;
    } else {
      EXPECT_EQ(r.JSON().value("error", ""), c.error);
      EXPECT_EQ(r.JSON().value("no_broadcast", false), true);
    }
    // A failed check does not change the stored state; even the expired intent still reads
    // "approved".
    EXPECT_EQ(rig.IntentState(i.id), "approved");
  }
}

// Sixteen submits of one pre-approval at once: one transaction reaches the node.
TEST(ClientSubmitConcurrency, OneIntentPaysOnce) {
  ClientTransferRig rig;
  ASSERT_TRUE(rig.Setup());
  // The delay of 100 ms keeps the winning submit waiting on the node while the others arrive, so
  // they meet an intent that is taken but not yet finished.
  rig.front.node().Script(kSend, {FakeNodeReply::Result({{"accepted", true}, {"txid", rig.TxID()},
                                                         {"wtxid", rig.WTxID()}})
                                      .After(100ms)});
  rig.front.node().Script("gettxstatus", {FakeNodeReply::Result(
                                             {{"state", "accepted"}, {"location", "mempool_v21"}, {"txid", rig.TxID()}})});
  const auto in = rig.NewIntent();
  const std::string body = rig.SubmitBody(in).dump();
  // Sized before the threads start and not resized after, so each thread writes to its own element
  // through a reference that stays valid.
  std::vector<HttpReply> replies(16);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    threads.emplace_back([&] { reply = rig.front.Do("POST", "/api/v1/client-transfer/submit", rig.Auth(), body); });
  }
  // The replies may be read only after the joins, which end the threads' writes.
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      ++ok;
      EXPECT_EQ(reply.JSON().value("ledger_recorded", false), true) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 400);
      // The losers get one message whether the winner is still in flight or has already finished,
      // so the test does not depend on timing.
      EXPECT_EQ(reply.JSON().value("error", ""), "transfer intent is not approved or already used");
    }
  }
  EXPECT_EQ(ok, 1);
  // Counted at the node as well, because a second send could otherwise hide behind a refused
  // answer.
  EXPECT_EQ(rig.front.node().Calls(kSend), 1u);
  EXPECT_EQ(rig.IntentState(in.id), "used");
}

TEST(ClientTransferRoutes, RemovedRouteLedgerListingAndMethods) {
  ClientTransferRig rig;
  ASSERT_TRUE(rig.Setup());
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    // Sent without credentials: the removed route answers 410 to anyone, unlike the routes at the
    // end of this test, which answer 401 first.
    auto r = rig.front.Do(method, "/api/v1/v19-migration/import-credit");
    EXPECT_EQ(r.status, 410) << method;
    const Json j = r.JSON();
    EXPECT_EQ(j.value("ok", true), false);
    EXPECT_EQ(j.value("error", ""), kAuditSentence);
    EXPECT_FALSE(j.contains("marker"));
    EXPECT_EQ(j.value("single_current_release_marker", ""),
              "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun");
  }

  store::ClientTransferSubmitACK a;
  a.merchantID = rig.merchantID;
  a.intentID = "txint_x";
  a.submitHTTPStatus = 400;
  // The text contains a marker of the kind that submit answers replace with the audit sentence;
  // the listing below must return it unchanged.
  a.errorText = "node RPC failed; marker=KWO_X=1";
  // 25 rows lie between the default page of 20 and the largest limit of 100, so the count shows
  // which of the two was applied. Identical records are not merged.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(rig.front.store().RecordClientTransferSubmitACK(a));
  struct Case {
    std::string query;
    size_t count;
  };
  // A limit of 0, 101 or "x" falls back to 20 and is not clamped: clamping 101 to 100 would list
  // all 25 rows. Blanks around the number are accepted, and the intent filter applies together
  // with the limit.
  for (const Case& c : std::vector<Case>{{"", 20}, {"?limit=0", 20}, {"?limit=101", 20}, {"?limit=x", 20},
                                         {"?limit=%203%20", 3}, {"?limit=100", 25},
                                         {"?limit=100&transfer_intent_id=other", 0}}) {
    auto r = rig.front.Do("GET", "/api/v1/client-transfer/submit-acks" + c.query, rig.Auth());
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    const Json j = r.JSON();
    EXPECT_EQ(j["acks"].size(), c.count) << c.query;
    EXPECT_EQ(j.value("count", 0), int64_t(c.count)) << c.query;
    // Rows are a list of records: their texts reach the client whole.
    if (c.count > 0) {
      EXPECT_EQ(j["acks"][0].value("error", ""), a.errorText);
    }
  }

  // The guard comes before the method: without credentials 401, with them 405.
  struct Route {
    std::string path, wrongMethod;
  };
  for (const Route& rt : std::vector<Route>{{"/api/v1/client-transfer/intent", "GET"},
                                            {"/api/v1/client-transfer/submit", "GET"},
                                            {"/api/v1/client-transfer/record", "PUT"},
                                            {"/api/v1/client-transfer/submit-acks", "POST"}}) {
    EXPECT_EQ(rig.front.Do(rt.wrongMethod, rt.path).status, 401) << rt.path;
    auto r = rig.front.Do(rt.wrongMethod, rt.path, rig.Auth());
    EXPECT_EQ(r.status, 405) << rt.path;
    EXPECT_EQ(r.JSON().value("error", ""), "method not allowed");
  }
}

}  // namespace
}  // namespace kwo::product::testing

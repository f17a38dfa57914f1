/*
 * Answers the client-transfer requests of a merchant: preapproving a transfer as an intent,
 * submitting the transaction the client signed, recording one by its txid, and listing the kept
 * submit acknowledgements. Intent, submit and record each authenticate the merchant, check the
 * method, decode the body and apply the session policy before the service creates or claims an
 * intent. A claim taken by submit or record is given back when no transfer gets recorded. After
 * its claim, submit keeps its state in one SubmitCall and ends in one of four answer builders,
 * chosen by what the node said or failed to say.
 */
#include "product/web/client_transfer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "product/service/request_body.h"
#include "product/service/transfer_send.h"
#include "product/store/transfer_intent.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/field_limits.h"
#include "product/web/public_values.h"
#include "rpcclient/client.h"
#include "wire/xolun/native_tx.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;
using Map = PublicValue::Map;

// ---- Constant members the answers carry (the public sanitiser removes them) ----

constexpr std::pair<std::string_view, std::string_view> kPolicyGateMarker{"client_transfer_policy_gate_marker",
                                                                          "KWO_CLIENT_TRANSFER_POLICY_GATE_CM=1"};
constexpr std::pair<std::string_view, std::string_view> kPreapprovalMarker{"transfer_intent_preapproval_marker",
                                                                           "KWO_TRANSFER_INTENT_PREAPPROVAL_CM=1"};
constexpr std::pair<std::string_view, std::string_view> kLargeRawTxMarker{
    "client_transfer_submit_large_rawtx_json_marker", "KWO_CLIENT_TRANSFER_SUBMIT_LARGE_RAWTX_JSON_BZ=1"};
constexpr std::pair<std::string_view, std::string_view> kBodyLimitRemovedMarker{
    "client_transfer_submit_body_limit_removed_marker", "KWO_R1C22H_CLIENT_SUBMIT_BODY_LIMIT_REMOVED=1"};
constexpr std::pair<std::string_view, std::string_view> kRing64Marker{"r1c21c_privacy_ring64_size_profile_marker",
                                                                      "KWO_R1C21C_PRIVACY_RING64_SIZE_PROFILE=1"};
constexpr std::pair<std::string_view, std::string_view> kB64SubmitMarker{"r1c21c_rawtx_b64_submit_marker",
                                                                         "KWO_R1C21C_RAWTX_B64_SUBMIT=1"};
constexpr std::pair<std::string_view, std::string_view> kArtifactSizeMarker{"r1c21c_artifact_size_breakdown_marker",
                                                                            "KWO_R1C21C_ARTIFACT_SIZE_BREAKDOWN=1"};
constexpr std::pair<std::string_view, std::string_view> kCleanOutputMarker{"r1c21c_clean_transfer_output_marker",
                                                                           "KWO_R1C21C_CLEAN_TRANSFER_OUTPUT=1"};
// Put on the answer to any node error, not only on key image conflicts, since submitNodeError adds
// it without looking at the class of the refusal.
constexpr std::pair<std::string_view, std::string_view> kKeyImageRetryMarker{
    "r1c21c_key_image_auto_retry_marker", "KWO_R1C21C_KEY_IMAGE_CONFLICT_AUTO_RETRY=1"};
constexpr std::pair<std::string_view, std::string_view> kAckTimeoutCheckMarker{
    "r1c21c_node_ack_timeout_check_marker", "KWO_R1C21C_NODE_ACK_TIMEOUT_TXID_CHECK=1"};
constexpr std::pair<std::string_view, std::string_view> kLedgerMarker{"r1c20c_submit_ack_ledger_marker",
                                                                      "KWO_R1C20C_SUBMIT_ACK_LEDGER=1"};
constexpr std::pair<std::string_view, std::string_view> kHardGateMarker{"r1c20c_broadcast_ack_hard_gate_marker",
                                                                        "KWO_R1C20C_BROADCAST_ACK_HARD_GATE=1"};
// The success answer's release-history markers.
constexpr std::pair<std::string_view, std::string_view> kSuccessHistoryMarkers[] = {
    {"r1c21d_gateway_timeout_fix_marker", "KWO_R1C21D_GATEWAY_TIMEOUT_FIX=1"},
    {"r1c21d_proxy_timeout_300_marker", "KWO_R1C21D_PROXY_TIMEOUT_300S=1"},
    {"r1c21d_submit_timeout_300_marker", "KWO_R1C21D_SUBMIT_TIMEOUT_300S=1"},
    {"r1c21e_effective_excluded_gidxs_marker", "KWO_R1C21E_EFFECTIVE_EXCLUDED_GIDXS=1"},
    {"r1c21e_latest_output_selection_marker", "KWO_R1C21E_LATEST_CONFIRMED_OUTPUT_SELECTION=1"},
    {"r1c22a_safe_proof_minwire_audit_marker", "KWO_R1C22A_SAFE_PROOF_MINWIRE_AUDIT=1"},
    {"r1c22a_q28_bitpacking_active_marker", "KWO_R1C22A_Q28_BITPACKING_ACTIVE=1"},
    {"r1c22a_unsafe_q14_rejected_marker", "KWO_R1C22A_UNSAFE_Q14_PACKING_REJECTED=1"},
    {"r1c22b_hidden_vector_ipa_minwire_marker", "KWO_R1C22B_HIDDEN_VECTOR_IPA_MINWIRE=1"},
    {"r1c22b_folded_v11_production_verify_marker", "KWO_R1C22B_FOLDED_V11_PRODUCTION_VERIFY=1"},
    {"r1c22b_no_explicit_cbit_wire_marker", "KWO_R1C22B_NO_EXPLICIT_CBIT_WIRE=1"},
    {"r1c22b_fail_closed_no_q28v8_fallback_marker", "KWO_R1C22B_FAIL_CLOSED_NO_Q28V8_FALLBACK=1"},
    {"r1c22b_round28_compact_ipa_testfix_marker", "KWO_R1C22B_ROUND28_COMPACT_IPA_TESTFIX=1"},
    {"r1c22b_transfer_tamper_testfix_marker", "KWO_R1C22B_TRANSFER_TAMPER_TESTFIX=1"},
    {"r1c22b_availability_statusfix_marker", "KWO_R1C22B_AVAILABILITY_STATUSFIX=1"},
    {"r1c22g_durable_pending_rebroadcast_marker", "KWO_R1C22G_DURABLE_PENDING_REBROADCAST=1"},
    {"r1c22g_durable_rawtx_ledger_marker", "KWO_R1C22G_DURABLE_RAWTX_LEDGER=1"},
    {"r1c22g_rebroadcast_telemetry_marker", "KWO_R1C22G_REBROADCAST_TELEMETRY=1"},
    {"r1c22g_activity_miner_inclusion_telemetry_marker", "KWO_R1C22G_ACTIVITY_MINER_INCLUSION_TELEMETRY=1"},
};

constexpr std::string_view kRawTxSubmitPath = "r1c22b_hidden_vector_ipa_minwire_raw_tx_b64_only";
constexpr std::string_view kRawTxTransport = "plain-clean-raw_tx_b64-json";
// Also the answer when only raw_tx_hex was sent: that member is decoded from the body, but
// decodeClientTransferRawTxR1C21C looks at raw_tx_b64 alone.
constexpr std::string_view kMissingB64Text =
    "raw_tx_b64 required for R1C21C privacy-ring64 binary submit; raw_tx_hex JSON submit is disabled for this path";
constexpr std::string_view kProofWireSlimmingNote =
    "R1C22A packs every proof coefficient in exactly 28 bits on the wire; the unsafe 14-bit packing is refused and "
    "no wider fallback exists";
// Reaches the client only with a readable size profile, because the breakdown returns before
// adding it in the other cases.
constexpr std::string_view kSizeDiagnosis =
    "R1C21C keeps privacy ring64; the proof artifact dominates the transaction size, so a large transaction is "
    "expected and is never shrunk by lowering the ring size";
constexpr std::string_view kRemovedMigrationText =
    "pre-V19 migration/import is removed in R1 clean canonical-only runtime; deploy a clean chain and use only fresh "
    "V19 canonical outputs";
constexpr std::string_view kTimeoutAckReason = "node RPC timed out but txid is present in node mempool/chain";
// This text and the next serve the two cases of submitUnacknowledged. Each goes into both the
// ledger row and the answer, so the two tell the same story.
constexpr std::string_view kMismatchText = "accepted txid differs from local txid preview";
constexpr std::string_view kNoAckText = "node RPC returned without accepted=true and txid";


// A later put of the same key replaces the earlier value. The size breakdown relies on this: it
// sets profile_available to false first and turns it to true only at the end.
void put(Map& m, std::string_view k, json::Value v) { m.insert_or_assign(std::string(k), scalar(std::move(v))); }
void put(Map& m, const std::pair<std::string_view, std::string_view>& marker) {
  put(m, marker.first, std::string(marker.second));
}

Map errorMap(std::string_view text) {
  Map m;
  put(m, "error", std::string(text));
  return m;
}

// An absent or null member counts as 0, so the caller cannot tell it from a sent 0. Integers are
// taken as doubles; a number in quotes is refused. No range is checked here.
Result<double> numberMember(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return Fail(Error(service::ErrBadJSON, "bad json: \"" + std::string(key) + "\" is not a number"));
  return it->get<double>();
}

// ---- The request's body ----

// The submit body read whole, up to one byte past the limit so that a longer one is seen as such.
Result<std::string> readSubmitBody(http::Request& r) {
  auto body = r.ReadBodyPrefix(kClientSubmitMaxBodyBytes + 1);
  if (!body) return Fail(Error(service::ErrBadJSON, "read request body: " + body.error().message()));
  // A body of exactly the limit passes. With one byte more the read returns limit + 1 bytes and
  // the body is refused, rather than being cut and then failing as broken JSON with a misleading
  // detail.
  if (body->size() > kClientSubmitMaxBodyBytes) {
    return Fail(Error(service::ErrBadJSON, "request body exceeds the limit of " +
                                               std::to_string(kClientSubmitMaxBodyBytes) + " bytes"));
  }
  return std::move(*body);
}

// Intent and record bodies: the 1 MiB window the shared reader decodes; nothing past it is read.
Result<std::string> readWindowedBody(http::Request& r) {
  auto body = r.ReadBodyPrefix(service::kMaxRequestBodyBytes);
  // The reader's own message is dropped because the intent and record handlers answer a plain "bad
  // json" whatever went wrong. Unlike the submit body, a body longer than the window is not
  // reported as too long; the decoder just gets its first part.
  if (!body) return Fail(service::ErrBadJSON);
  return std::move(*body);
}

// The hex length is derived, not measured: 3000 raw bytes give 6000 hex characters. The callers
// pass the base64 length as the client sent it, so surrounding blanks and line breaks count there,
// and it may exceed the 4000 characters those bytes need.
Map sizeMembers(Map m, size_t rawBytes, size_t b64Chars) {
  put(m, "raw_tx_bytes", int64_t(rawBytes));
  put(m, "raw_tx_hex_chars_internal", int64_t(rawBytes) * 2);
  put(m, "raw_tx_b64_chars", int64_t(b64Chars));
  put(m, "ring_size", kClientRingSize);
  return m;
}

// Carries over what the intent check and the record have in common, without the raw transaction.
// The claim is made with exactly this form; SubmitCall::recordRequest later adds the raw
// transaction and puts the final ids in place of the built ones.
service::ClientSignedTransferRecordRequest recordRequestOf(const ClientTransferSubmitRequest& s) {
  service::ClientSignedTransferRecordRequest q;
  q.WalletID = s.WalletID;
  q.ToAddress = s.ToAddress;
  q.Amount = s.Amount;
  q.Memo = s.Memo;
  q.FeeMode = s.FeeMode;
  q.FeeSafety = s.FeeSafety;
  q.MaxAutoFee = s.MaxAutoFee;
  q.IdempotencyKey = s.IdempotencyKey;
  q.ClientSigner = s.ClientSigner;
  q.IntentID = s.IntentID;
  q.IntentHash = s.IntentHash;
  q.BuiltTxID = s.BuiltTxID;
  q.BuiltWTxID = s.BuiltWTxID;
  q.BuiltFee = s.BuiltFee;
  q.BuiltVWeight = s.BuiltVWeight;
  return q;
}

// Gives JSON null both for an absent key and for a value that is no object, so that the copied
// node result has the same members whatever the node left out.
json::Value memberOrNull(const json::Value& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it != m.end() ? *it : json::Value(nullptr);
}

// The transfer as the submit's answer shows it: the stored state, not its public form.
Map transferSummary(const store::Transfer& t) {
  // The list below decides what leaves the stored record. The full recipient address is not on it;
  // only the shortened form is added afterwards. A listed member that the record lacks is skipped
  // rather than shown as null.
  const json::Value j = store::TransferJSON(t);
  Map m;
  for (const char* k : {"id", "wallet_id", "amount", "fee", "memo", "txid", "wtxid", "vweight", "rebroadcast_attempts",
                        "last_rebroadcast_at", "rebroadcast_result", "miner_inclusion_diagnostics", "last_status",
                        "transfer_intent_id", "created_at", "updated_at", "confirmed_at"}) {
    auto it = j.find(k);
    if (it == j.end()) continue;
    m.insert_or_assign(k, it->is_object() ? PublicValue::Record(*it) : scalar(*it));
  }
  put(m, "to_address_short", shortAddressR1C21C(t.ToAddress));
  put(m, "state", t.State);
  return m;
}

// A node error that means the node's answer did not arrive in time: the text says so, or the
// cause is the HTTP client's own time-out (the two race at the same limit).
bool isNodeTimeout(const Error& e) {
  // The text is lowered first, so the wording matches in any case. A true result matters to the
  // submit: it makes the handler ask the node about the transaction before it reports a refusal
  // and gives the claim back.
  if (ToLowerASCII(e.message()).find("context deadline exceeded") != std::string::npos) return true;
  return Is(e, ErrContextDeadlineExceeded) || Is(e, httpclient::ErrTimeout);
}

}  // namespace

// Picks the body ceiling by path alone. The query is cut off first, so
// "/api/v1/client-transfer/submit?x=1" gets the large ceiling; without a "?" the whole target is
// compared. The match is exact, so a trailing slash falls back to the ordinary limit.
uint64_t merchantMaxBodyFor(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/v1/client-transfer/submit") return kClientSubmitServerCeiling;
  return kMerchantMaxBodyBytes;
}

// ---- Decoders ----

Result<ClientTransferSubmitRequest> decodeClientTransferSubmitRequest(std::string_view body) {
  const nlohmann::json j = KWO_TRY(service::DecodeWholeRequestBody(body));
  // Valid JSON of another kind, such as an array or a bare number, is refused here, because the
  // lookups below go by member name.
  if (!j.is_object()) return Fail(Error(service::ErrBadJSON, "bad json: the body is not a JSON object"));
  ClientTransferSubmitRequest q;
  // A lambda with a Status of its own, so that a failing KWO_TRY leaves only the lambda. The loop
  // below can then replace the general error with one that names the member.
  const auto text = [&](std::string_view k, std::string& out) -> Status {
    out = KWO_TRY(service::StringMember(j, k));
    return Ok();
  };
  const auto uint = [&](std::string_view k, uint64_t& out) -> Status {
    out = KWO_TRY(service::UintMember(j, k));
    return Ok();
  };
  // Pairs each JSON name with the field it fills. The names differ from the fields in places:
  // transfer_intent_id goes to IntentID, for example. A new text member needs only a line here to
  // get the same check and error text.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"raw_tx_hex", &q.RawTxHex},         {"raw_tx_b64", &q.RawTxB64},
      {"wallet_id", &q.WalletID},          {"to_address", &q.ToAddress},
      {"memo", &q.Memo},                   {"fee_mode", &q.FeeMode},
      {"idempotency_key", &q.IdempotencyKey}, {"client_signer", &q.ClientSigner},
      {"transfer_intent_id", &q.IntentID}, {"transfer_intent_hash", &q.IntentHash},
      {"built_txid", &q.BuiltTxID},        {"built_wtxid", &q.BuiltWTxID},
  };
  // Stops at the first bad member, so the client hears of one at a time, in table order. The "bad
  // json: " at the front is part of a convention: parserDetail takes it off again before the text
  // is shown.
  for (const auto& [k, out] : texts) {
    if (Status s = text(k, *out); !s) return Fail(Error(service::ErrBadJSON, "bad json: \"" + std::string(k) + "\" is not a string"));
  }
  const std::pair<std::string_view, uint64_t*> numbers[] = {
      {"amount", &q.Amount}, {"max_auto_fee", &q.MaxAutoFee}, {"built_fee", &q.BuiltFee},
      {"built_vweight", &q.BuiltVWeight}};
  for (const auto& [k, out] : numbers) {
    if (Status s = uint(k, *out); !s) {
      return Fail(Error(service::ErrBadJSON, "bad json: \"" + std::string(k) + "\" is not an unsigned 64-bit number"));
    }
  }
  q.FeeSafety = KWO_TRY(numberMember(j, "fee_safety"));
  auto signedFlag = service::BoolMember(j, "client_signed");
  if (!signedFlag) return Fail(Error(service::ErrBadJSON, "bad json: \"client_signed\" is not a boolean"));
  q.ClientSigned = *signedFlag;
  return q;
}

Result<service::ClientSignedTransferRecordRequest> decodeClientTransferRecordRequest(std::string_view body) {
  const nlohmann::json j = KWO_TRY(service::DecodeRequestBody(body));
  if (!j.is_object()) return Fail(service::ErrBadJSON);
  service::ClientSignedTransferRecordRequest q;
  q.WalletID = KWO_TRY(service::StringMember(j, "wallet_id"));
  // The client's txid, fee and vweight land in the Built fields, where the submit keeps the values
  // of its built transaction. That lets both routes go through the same intent claim.
  q.BuiltTxID = KWO_TRY(service::StringMember(j, "txid"));
  q.ToAddress = KWO_TRY(service::StringMember(j, "to_address"));
  q.Amount = KWO_TRY(service::UintMember(j, "amount"));
  q.Memo = KWO_TRY(service::StringMember(j, "memo"));
  q.FeeMode = KWO_TRY(service::StringMember(j, "fee_mode"));
  q.FeeSafety = KWO_TRY(numberMember(j, "fee_safety"));
  q.MaxAutoFee = KWO_TRY(service::UintMember(j, "max_auto_fee"));
  q.IdempotencyKey = KWO_TRY(service::StringMember(j, "idempotency_key"));
  q.BuiltFee = KWO_TRY(service::UintMember(j, "fee"));
  q.BuiltVWeight = KWO_TRY(service::UintMember(j, "vweight"));
  q.IntentID = KWO_TRY(service::StringMember(j, "transfer_intent_id"));
  q.IntentHash = KWO_TRY(service::StringMember(j, "transfer_intent_hash"));
  // Lengths are measured on the trimmed text, so blanks around a value do not count against its
  // limit. The request itself keeps the text as sent; trimming it is left to those who use it.
  KWO_TRY(checkTextFields({{"idempotency_key", TrimSpace(q.IdempotencyKey), kMaxKeyChars},
                           {"to_address", TrimSpace(q.ToAddress), maxAddressChars()}}));
  return q;
}

Result<service::CreateClientTransferIntentRequest> decodeClientTransferIntentRequest(std::string_view body) {
  const nlohmann::json j = KWO_TRY(service::DecodeRequestBody(body));
  if (!j.is_object()) return Fail(service::ErrBadJSON);
  // Only these five members are taken; others in the body are ignored. An absent member does not
  // name itself in an error, as the handler turns any failure into "bad json".
  service::CreateClientTransferIntentRequest q;
  q.WalletID = KWO_TRY(service::StringMember(j, "wallet_id"));
  q.ToAddress = KWO_TRY(service::StringMember(j, "to_address"));
  q.Amount = KWO_TRY(service::UintMember(j, "amount"));
  q.Memo = KWO_TRY(service::StringMember(j, "memo"));
  q.MaxAutoFee = KWO_TRY(service::UintMember(j, "max_auto_fee"));
  return q;
}

// Turns the submitted base64 into the hex form that the breakdown and the node call work on.
// "AQI=" decodes to the bytes 1 and 2 and returns "0102". Empty text, bad base64 and text that
// decodes to no bytes each fail with a message the handler shows as the answer's error.
Result<std::string> decodeClientTransferRawTxR1C21C(const ClientTransferSubmitRequest& req) {
  const std::string_view b64 = TrimSpace(req.RawTxB64);
  if (b64.empty()) return Fail(Error(std::string(kMissingB64Text)));
  // Trimming covers only the ends, while base64 is often wrapped in lines; the decoder skips the
  // breaks inside.
  auto raw = Base64DecodeSkippingLineBreaks(b64);
  if (!raw) return Fail(Error("raw_tx_b64 invalid base64: " + raw.error().message(), raw.error()));
  if (raw->empty()) return Fail(Error("raw_tx_b64 decoded to empty transaction"));
  return HexEncode(*raw);
}

// ---- Size breakdown ----

store::PublicValue::Map r1c21CArtifactSizeBreakdown(std::string_view hexText) {
  // Blanks and one lower-case "0x" are taken off, with a second trim after the prefix: " 0x 0102"
  // becomes "0102", which counts as 4 characters and 2 bytes.
  std::string_view hex = TrimSpace(hexText);
  if (hex.starts_with("0x")) hex = TrimSpace(hex.substr(2));
  Map m;
  put(m, "marker", std::string(kArtifactSizeMarker.second));
  put(m, "raw_tx_hex_chars_internal", int64_t(hex.size()));
  put(m, "raw_tx_bytes", int64_t(hex.size() / 2));
  // Set before the first check so that every early return below already says the profile is
  // missing. The size members above are there in those cases too.
  put(m, "profile_available", false);
  // With an odd length the byte count above has been rounded down: 5 characters are reported as 2
  // bytes, next to this error.
  if (hex.empty() || hex.size() % 2 != 0) {
    put(m, "error", "raw_tx_hex_empty_or_odd_length");
    return m;
  }
  auto raw = HexDecode(hex);
  if (!raw) {
    put(m, "error", "raw_tx_hex_decode_failed");
    return m;
  }
  auto parsed = wire::ParseXolunNativeTxV1(*raw);
  if (!parsed) {
    put(m, "error", "raw_tx_parse_failed: " + parsed.error().message());
    return m;
  }
  const wire::XolunNativeTxV1& tx = parsed->Tx;
  put(m, "wire_tx_version", tx.Version);
  put(m, "tx_version", 21);
  // How far the parser read, to be compared with raw_tx_bytes, which is the length of the whole
  // input.
  put(m, "parsed_bytes", int64_t(parsed->Consumed));
  put(m, "input_count", int64_t(tx.Vin.size()));
  put(m, "output_count", int64_t(tx.Vout.size()));
  put(m, "range_proof_bytes", int64_t(tx.RangeProof.size()));
  put(m, "fee", tx.Fee);
  // The weight shown is the length of the full serialisation, held at the 32-bit maximum of
  // 4294967295 instead of wrapping round to a small number.
  const size_t full = tx.SerializeFull().size();
  put(m, "weight", full > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(full));

  // A missing profile does not undo the breakdown: the counts and sizes gathered so far are still
  // returned. The detail is added only when the summary itself failed, since a summary without a
  // profile has no error to quote.
  auto summary = tx.XolunSummary();
  if (!summary || !summary->HasSizeProfile) {
    put(m, "profile_error", "xolun_artifact_size_profile_missing_or_unparseable");
    if (!summary) put(m, "profile_error_detail", summary.error().message());
    return m;
  }
  const wire::XolunArtifactSizeProfile& p = summary->SizeProfile;
  put(m, "profile_available", true);
  put(m, "profile_marker", "KWO_XOLUN_ARTIFACT_SIZE_PROFILE_R1C16=1");
  put(m, "artifact_bytes", p.ArtifactBytes);
  // The sections of the artifact in their listed order; the first of equal sizes is named.
  const std::pair<std::string_view, uint64_t> sections[] = {
      {"public_preimage_bytes", p.PublicPreimageBytes},
      {"compact_proof_bytes", p.CompactProofBytes},
      {"native_proof_bytes", p.NativeProofBytes},
      {"extra_public_data_bytes", p.ExtraPublicDataBytes},
      {"action_commitment_bytes", p.ActionCommitmentBytes},
      {"input_rings_bytes", p.InputRingsBytes},
      {"linking_tags_bytes", p.LinkingTagsBytes},
      {"outputs_bytes", p.OutputsBytes},
      {"fee_block_bytes", p.FeeBlockBytes},
      {"header_bytes", p.HeaderBytes},
      {"artifact_digest_bytes", p.ArtifactDigestBytes},
      {"size_profile_bytes", p.SizeProfileBytes},
  };
  // Stays empty if every section is 0 bytes, as nothing then exceeds the starting 0; the answer
  // names "" with 0 bytes. With compact and native proof both at 900 bytes and the rest smaller,
  // the earlier one stays and is reported as "compact_proof".
  std::string_view largest;
  uint64_t largestBytes = 0;
  for (const auto& [name, bytes] : sections) {
    put(m, name, bytes);
    if (bytes > largestBytes) {
      largest = name;
      largestBytes = bytes;
    }
  }
  // The section's name without its unit.
  if (largest.ends_with("_bytes")) largest.remove_suffix(6);
  put(m, "largest_component", std::string(largest));
  put(m, "largest_component_bytes", largestBytes);
  put(m, "diagnosis", std::string(kSizeDiagnosis));
  return m;
}

// Up to 28 bytes come back whole. A longer address keeps its first 14 and last 10 bytes around an
// ellipsis, so one of 29 loses 5 from the middle. The result is for display and cannot be turned
// back into the address.
std::string shortAddressR1C21C(std::string_view address) {
  const std::string_view a = TrimSpace(address);
  if (a.size() <= 28) return std::string(a);
  return std::string(a.substr(0, 14)) + "\u2026" + std::string(a.substr(a.size() - 10));
}

// Sorts the node's error text by the words in it, key image conflicts first: a text that names
// both a linking tag and a weight counts as a conflict. What matches nothing, time-outs included,
// takes the last return, so there is an answer for any text.
NodeRefusalClass classifyClientSubmitNodeError(std::string_view errorText) {
  const std::string lower = ToLowerASCII(errorText);
  const auto has = [](std::string_view text, std::string_view w) { return text.find(w) != std::string_view::npos; };
  constexpr std::string_view kRejectedReason =
      "node RPC rejected or timed out for current-release privacy transaction raw_tx_b64";
  // These are compared with the lowered text, so a word added here must be in lower case or it can
  // never match. The size words further down are compared with the text as the node wrote it.
  for (std::string_view w : {"key_image_chain_conflict", "key_image_mempool_conflict", "duplicate xolun nullifier",
                             "duplicate key image", "linking tag"}) {
    if (has(lower, w)) {
      return {true, "key_image_conflict_fail_fast",
              "selected output is already spent or conflicts by duplicate key image; client must exclude "
              "selected_gidx and rebuild",
              "selected_output_already_spent_key_image_conflict", "client_rebuild_excluding_selected_gidx"};
    }
  }
  if (has(errorText, "tx too large") || has(errorText, "weight:")) {
    return {false, "node_broadcast_rejected", kRejectedReason,
            "node_mempool_xolun_v3_rawtx_weight_cap_too_low_or_tx_exceeds_4mb",
            "deploy matching compact-ref capable Linux node binary on SIN/US/SIN; do not mark transfer as broadcast "
            "unless node RPC returns accepted=true"};
  }
  return {false, "node_broadcast_rejected", kRejectedReason, "node_rpc_rawtx_submit_timeout_or_payload_error",
          "node did not return ACK inside timeout; check local_txid_preview with gettxstatus before retrying"};
}

// ---- Policy gate ----

bool requireClientTransferSessionPolicy(Front& f, http::Response& w, const http::Request& r, const MerchantAuth& who,
                                        std::string_view toAddress) {
  // API keys are limited by their scopes in the merchant guard; this gate is for console users.
  if (who.apiKey) return true;
  auto found = f.sessionFromRequest(r);
  if (!found || !*found) return true;
  const AuthContext& ac = **found;
  // Here and in the refusals below, w already holds the finished answer when false is returned.
  // The callers therefore return w at once and must not build another answer.
  if (!hasPermission(&ac.User, "transfer.write")) {
    writeErr(w, 403, "insufficient permission");
    return false;
  }
  auto policy = f.getOrCreatePolicy(who.merchant.ID);
  // The default holds unless the merchant's policy gives a positive number of seconds; a setting
  // of 0 means unset, not "ask every time".
  std::chrono::seconds window = kDefaultStepUpAge;
  if (policy && policy->HighRiskReauthSec > 0) window = std::chrono::seconds(policy->HighRiskReauthSec);
  const store::Time now = f.svc().clock().Now();
  // A session that never confirmed its login has the zero time and is asked at once. Otherwise the
  // limit itself still passes: with a window of 300 seconds an age of 300 is accepted and 301 is
  // not. The 401 with reauth_required lets the page ask for the confirmation and try again.
  if (ac.Session.StepUpAt == store::Time{} || now - ac.Session.StepUpAt > window) {
    Map m = errorMap("step_up_required");
    put(m, "reauth_required", true);
    put(m, kPolicyGateMarker);
    writeJSON(w, 401, PublicValue::Of(std::move(m)));
    return false;
  }
  if (!policy || !policy->RequireBeneficiaryAllowlist) return true;
  auto b = f.svc().Store().GetBeneficiaryByAddress(who.merchant.ID, TrimSpace(toAddress));
  // Only an entry found for this merchant in state "active" lets the transfer through. A failed
  // lookup, no entry and an entry in another state all end in the same refusal below.
  if (b && *b && (*b)->State == "active") return true;
  Map m = errorMap("recipient not active in beneficiary allowlist");
  put(m, kPolicyGateMarker);
  writeJSON(w, 403, PublicValue::Of(std::move(m)));
  return false;
}

// ---- Intent ----

http::Response handleClientTransferIntent(Front& f, http::Request& r) {
  http::Response w;
  // On failure the refusal is already written into w. The successful answer is built separately by
  // mapAnswer and does not use w.
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  auto body = readWindowedBody(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = decodeClientTransferIntentRequest(*body);
  if (!req) return errorAnswer(400, "bad json");
  // Comes after decoding because the allowlist check needs the recipient, and before the intent is
  // created, so that a refused user gets no intent.
  if (!requireClientTransferSessionPolicy(f, w, r, *who, req->ToAddress)) return w;
  auto intent = f.svc().CreateClientTransferIntent(who->merchant.ID, *req);
  if (!intent) return errorAnswer(400, intent.error().message());
  const json::Value j = store::TransferIntentJSON(*intent);
  Map m;
  put(m, "ok", true);
  m["transfer_intent"] = PublicValue::Record(j);
  put(m, "intent_id", intent->ID);
  put(m, "intent_hash", intent->IntentHash);
  // Taken from the JSON form rather than from the intent, so that it is written just as in the
  // record that transfer_intent is made from.
  put(m, "expires_at", j.at("expires_at"));
  // Fixed values, not the result of a check: they tell the client that recipient and amount are
  // bound by the server's intent and not proved by the chain.
  put(m, "chain_verified_recipient_amount", false);
  put(m, "privacy_tx_intent_binding", "server_preapproved_intent_only");
  put(m, kPolicyGateMarker);
  put(m, kPreapprovalMarker);
  return mapAnswer(200, std::move(m));
}

// ---- Submit ----

namespace {

// Everything the submit's steps after the node call share.
struct SubmitCall {
  // These refer to locals of handleClientTransferSubmit, so a SubmitCall must not outlive that
  // call. The handler fills the struct by position; moving or adding a member here means changing
  // that list as well.
  Front& f;
  const MerchantAuth& who;
  const ClientTransferSubmitRequest& req;
  const store::TransferIntent& intent;
  std::string hex;
  size_t rawBytes = 0;
  Map breakdown;
  std::string localTxID, localWTxID;

  // Builds a ledger row for any outcome, refusals included. The ids the client computed are kept
  // beside those the node named, so a row shows both when they differ. The httpStatus stored is
  // that of the outcome and need not be the status of the HTTP answer.
  store::ClientTransferSubmitACK row(int64_t httpStatus, std::string_view state, const json::Value& nodeResult,
                                     bool accepted, std::string_view txid, std::string_view wtxid,
                                     std::string_view error) const {
    store::ClientTransferSubmitACK a;
    a.merchantID = who.merchant.ID;
    a.walletID = std::string(TrimSpace(req.WalletID));
    a.intentID = intent.ID;
    a.intentHash = intent.IntentHash;
    a.idempotencyKey = std::string(TrimSpace(req.IdempotencyKey));
    a.localTxIDPreview = localTxID;
    a.localWTxIDPreview = localWTxID;
    a.submitHTTPStatus = httpStatus;
    a.submitState = std::string(state);
    a.nodeRPCResultJSON = json::Marshal(nodeResult);
    a.nodeRPCAccepted = accepted;
    a.acceptedTxID = std::string(txid);
    a.acceptedWTxID = std::string(wtxid);
    a.rawTxBytes = int64_t(rawBytes);
    a.errorText = std::string(error);
    return a;
  }
  Status writeRow(const store::ClientTransferSubmitACK& a) const { return f.svc().Store().RecordClientTransferSubmitACK(a); }
  // A claim that recorded no transfer is given back, so the page may try again until expiry.
  void release() const { (void)f.svc().releaseClientTransferIntentClaim(intent); }  // a stuck claim only costs a new intent
  // The ids passed in replace the ones the client built: the node's own after an acceptance, and
  // after a time-out the node's txid with the client's wtxid.
  service::ClientSignedTransferRecordRequest recordRequest(std::string_view txid, std::string_view wtxid) const {
    service::ClientSignedTransferRecordRequest q = recordRequestOf(req);
    q.RawTxHex = hex;
    q.RawTxB64 = std::string(TrimSpace(req.RawTxB64));
    q.BuiltTxID = std::string(txid);
    q.BuiltWTxID = std::string(wtxid);
    return q;
  }
};

// Ends a submit the node refused or did not answer. The class of the error text picks the reason
// and the next step, the row is written, and the claim goes back since no transfer was recorded.
// The answer is 400 for each class.
http::Response submitNodeError(const SubmitCall& c, const Error& err) {
  const std::string text = err.message();
  const NodeRefusalClass k = classifyClientSubmitNodeError(text);
  // A failed call brings no result from the node, so one is put together here. The row and the
  // answer both use it and thus agree.
  json::Value node = json::Value::object();
  node["accepted"] = false;
  node["error"] = text;
  node["local_txid_preview"] = c.localTxID;
  node["local_wtxid_preview"] = c.localWTxID;
  node["root_cause"] = std::string(k.rootCause);
  (void)c.writeRow(c.row(400, "node_rpc_rejected_or_failed", node, false, "", "", text));  // the answer reports the refusal
  c.release();
  Map m = sizeMembers({}, c.rawBytes, c.req.RawTxB64.size());
  put(m, "status", std::string(k.status));
  put(m, "error", text);
  put(m, "key_reason", std::string(k.keyReason));
  put(m, "root_cause", std::string(k.rootCause));
  put(m, "next_safe_step", std::string(k.nextSafeStep));
  put(m, "submit_http_status", 400);
  m["artifact_size_breakdown"] = PublicValue::Of(c.breakdown);
  m["node_rpc_result"] = PublicValue::FromJSON(node);
  put(m, "local_txid_preview", c.localTxID);
  put(m, "local_wtxid_preview", c.localWTxID);
  put(m, "accepted_txid", "");
  put(m, "accepted_wtxid", "");
  put(m, "no_broadcast", true);
  put(m, kRing64Marker);
  put(m, kKeyImageRetryMarker);
  put(m, kCleanOutputMarker);
  return mapAnswer(400, std::move(m));
}

// The node call timed out but the node holds the transaction: the same acknowledgement as a
// success, and the transfer is recorded from the node's status so that a pooled transaction is
// never left unrecorded with its intent still reusable.
http::Response submitTimeoutAcknowledged(const SubmitCall& c, const rpcclient::TxStatus& st) {
  // The result cannot be empty: the handler comes here only when localTxID is set, and that stands
  // in when the node's status names no txid.
  std::string txid(TrimSpace(st.TxID));
  if (txid.empty()) txid = c.localTxID;
  json::Value status = service::txStatusToMap(st);
  // Fills the gap in the status too, so that the recording step and the answer work from the same
  // id.
  if (TrimSpace(json::StringMember(status, "txid")).empty()) status["txid"] = txid;
  auto recorded = c.f.svc().recordClientSignedTransferSubmit(c.who.merchant.ID, c.recordRequest(txid, c.localWTxID), status);
  // A failed recording gives the claim back but does not change the answer: it stays a 200,
  // because the node does hold the transaction.
  if (!recorded) c.release();
  Map m;
  put(m, "status", "node_broadcast_acknowledged_pending_confirmation");
  put(m, "key_reason", std::string(kTimeoutAckReason));
  put(m, "submit_http_status", 200);
  put(m, "accepted", true);
  put(m, "accepted_txid", txid);
  put(m, "txid", txid);
  put(m, "accepted_wtxid", c.localWTxID);
  put(m, "wtxid", c.localWTxID);
  put(m, "local_txid_preview", c.localTxID);
  put(m, "local_wtxid_preview", c.localWTxID);
  put(m, "raw_tx_bytes", int64_t(c.rawBytes));
  put(m, "raw_tx_b64_chars", int64_t(c.req.RawTxB64.size()));
  put(m, "ring_size", kClientRingSize);
  m["artifact_size_breakdown"] = PublicValue::Of(c.breakdown);
  put(m, kAckTimeoutCheckMarker);
  return mapAnswer(200, std::move(m));
}

// Whether the node holds the transaction whose call timed out; asked within a fresh limit.
std::optional<rpcclient::TxStatus> heldAfterTimeout(const SubmitCall& c) {
  // Without a well-formed id there is nothing to ask about. Like a failed status call or an
  // unknown transaction, this leads the handler to report the original node error.
  auto txid = rpcclient::ParseHex32(c.localTxID);
  if (!txid) return std::nullopt;
  rpcclient::TxStatus st;
  const Context ctx = Context::WithTimeout(Context::Background(), kSubmitTimeoutCheckLimit);
  if (!c.f.svc().rpc().GetTxStatus(ctx, *txid, st)) return std::nullopt;
  // One sign is enough, a known location or a known state: an unlisted location with state
  // "confirmed" still counts as held. Any other pair means not held, and the time-out is then
  // treated as a refusal.
  const bool held = st.Location == "mempool_v21" || st.Location == "chain" || st.Location == "chain_xolunnative" ||
                    st.State == "accepted" || st.State == "confirmed";
  if (!held) return std::nullopt;
  return st;
}

http::Response submitUnacknowledged(const SubmitCall& c, const json::Value& result, bool mismatch,
                                    std::string_view acceptedTxID, std::string_view acceptedWTxID) {
  // Two outcomes share this builder. On a mismatch the row keeps the ids the node named, for
  // comparison with the previews; without an acknowledgement there are none to keep and they stay
  // empty.
  if (mismatch) {
    (void)c.writeRow(c.row(502, "node_rpc_txid_mismatch", result, false, acceptedTxID, acceptedWTxID, kMismatchText));  // reported by the answer
  } else {
    (void)c.writeRow(c.row(202, "node_rpc_no_hard_ack", result, false, "", "", kNoAckText));  // reported by the answer
  }
  c.release();
  Map m;
  put(m, "status", mismatch ? "node_ack_txid_mismatch" : "node_ack_missing");
  put(m, "error", std::string(mismatch ? kMismatchText : kNoAckText));
  put(m, "key_reason", mismatch ? "node accepted a different txid than local preview" : "node did not acknowledge broadcast");
  // This member repeats the status stored in the row, 502 or 202. The HTTP answer itself is 502 in
  // both cases, so a client that looks only at the status does not take the 202 case for a
  // success.
  put(m, "submit_http_status", mismatch ? 502 : 202);
  m["node_rpc_result"] = PublicValue::FromJSON(result);
  put(m, "local_txid_preview", c.localTxID);
  if (!mismatch) put(m, "local_wtxid_preview", c.localWTxID);
  // Given as empty strings when the node named no ids, so the two members are present in either
  // case.
  put(m, "accepted_txid", mismatch ? std::string(acceptedTxID) : std::string());
  put(m, "accepted_wtxid", mismatch ? std::string(acceptedWTxID) : std::string());
  put(m, "no_broadcast", true);
  put(m, kCleanOutputMarker);
  return mapAnswer(502, std::move(m));
}

// Ends a submit the node accepted. The transfer is recorded first, then the ledger row is written,
// and the answer reports each result in members of its own. It is a 200 even if either write
// fails, because the transaction has reached the node by then.
http::Response submitAccepted(const SubmitCall& c, const json::Value& result, const std::string& txid,
                              const std::string& wtxid) {
  json::Value node = json::Value::object();
  node["accepted"] = true;
  node["txid"] = txid;
  node["wtxid"] = wtxid;
  // Only these four members of the node's result are passed on, null where the node gave none;
  // anything else it returned stays out of the answer and the ledger.
  for (const char* k : {"state", "location", "fee", "vweight"}) node[k] = memberOrNull(result, k);
  // Puts the keys in a fixed order before the object is used twice, as JSON text in the ledger row
  // and as a member of the answer.
  node = store::sortedMap(node);

  Map m = sizeMembers({}, c.rawBytes, c.req.RawTxB64.size());
  put(m, "status", "node_broadcast_acknowledged_pending_confirmation");
  put(m, "key_reason", "node RPC accepted current-release privacy transaction raw_tx_b64");
  put(m, "submit_http_status", 200);
  put(m, "accepted", true);
  put(m, "accepted_txid", txid);
  put(m, "txid", txid);
  put(m, "accepted_wtxid", wtxid);
  put(m, "wtxid", wtxid);
  put(m, "local_txid_preview", c.localTxID);
  put(m, "local_wtxid_preview", c.localWTxID);
  put(m, "raw_tx_submit_path", std::string(kRawTxSubmitPath));
  put(m, "raw_tx_transport", std::string(kRawTxTransport));
  put(m, "tx_version", 21);
  put(m, "consensus_tx_version", 21);
  put(m, "node_rpc_accepted", true);
  m["node_rpc_result"] = PublicValue::FromJSON(node);
  put(m, "transfer_intent_id", c.intent.ID);
  put(m, "transfer_intent_hash", c.intent.IntentHash);
  put(m, "client_signed", true);
  const std::string_view signer = TrimSpace(c.req.ClientSigner);
  // A client that does not name its signer is shown as "browser". The default is for this answer
  // only; the recorded request keeps what was sent.
  put(m, "client_signer", signer.empty() ? std::string("browser") : std::string(signer));
  put(m, "proof_wire_slimming_note", std::string(kProofWireSlimmingNote));
  m["artifact_size_breakdown"] = PublicValue::Of(c.breakdown);
  put(m, "to_address_short", shortAddressR1C21C(c.req.ToAddress));
  put(m, kRing64Marker);
  put(m, kArtifactSizeMarker);
  put(m, kCleanOutputMarker);
  put(m, kB64SubmitMarker);
  for (const auto& marker : kSuccessHistoryMarkers) put(m, marker);

  // The recorded status is this answer: it carries "txid" and "accepted" but no location, so the
  // transfer is stored pending with the built fee and weight.
  json::Value status = json::Value::object();
  status["accepted"] = true;
  status["txid"] = txid;
  auto recorded = c.f.svc().recordClientSignedTransferSubmit(c.who.merchant.ID, c.recordRequest(txid, wtxid), status);

  // Written whether or not the transfer could be recorded, so the node's acceptance leaves a trace
  // even then. A failure is not fatal: it shows in submit_ack_ledger_recorded and its error text.
  const Status ledger = c.writeRow(c.row(200, "node_rpc_accepted", node, true, txid, wtxid, ""));
  put(m, "submit_ack_ledger_recorded", bool(ledger));
  if (!ledger) put(m, "submit_ack_ledger_error", ledger.error().message());

  if (recorded) {
    // Already "used" by the claim; the conditional update leaves it so.
    (void)c.f.svc().Store().MarkTransferIntentUsed(c.intent.ID, c.f.svc().clock().Now());  // the claim holds either way
    m["transfer"] = PublicValue::Of(transferSummary(*recorded));
    put(m, "ledger_recorded", true);
  } else {
    // No transfer was stored, so the claim is given back. The client learns of it from
    // ledger_recorded and ledger_error, next to the txid the node accepted.
    c.release();
    put(m, "ledger_recorded", false);
    put(m, "ledger_error", recorded.error().message());
  }
  return mapAnswer(200, std::move(m));
}

// Added to the two refusals that concern the body itself, reading and decoding. Later refusals do
// not carry these members.
Map bodyLimitMembers(Map m) {
  put(m, "client_transfer_submit_body_limit_removed", true);
  put(m, kLargeRawTxMarker);
  put(m, kBodyLimitRemovedMarker);
  return m;
}

// The detail of a decode failure: the parser's text after the "bad json: " it was given.
std::string parserDetail(const Error& e) {
  std::string_view s = e.message();
  // The prefix is 10 characters long. The answer's error member already says "bad json", so the
  // detail for a wrong amount starts at the name of the member. A message without the prefix is
  // kept whole.
  if (s.starts_with("bad json: ")) s.remove_prefix(10);
  return std::string(s);
}

}  // namespace

http::Response handleClientTransferSubmit(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");

  // The body may be very large, so it is read only once the merchant and the method have been
  // accepted.
  auto body = readSubmitBody(r);
  if (!body) {
    Map m = errorMap("bad json");
    put(m, "detail", parserDetail(body.error()));
    return mapAnswer(400, bodyLimitMembers(std::move(m)));
  }
  auto req = decodeClientTransferSubmitRequest(*body);
  if (!req) {
    Map m = errorMap("bad json");
    put(m, "detail", parserDetail(req.error()));
    put(m, "body_bytes", int64_t(body->size()));
    put(m, "root_cause", "client_signed_raw_tx_submit_json_decode_failed");
    put(m, "next_safe_step", "verify dashboard posts raw_tx_b64; no transaction was accepted");
    put(m, "no_broadcast", true);
    return mapAnswer(400, bodyLimitMembers(std::move(m)));
  }
  // The decoded request has its own copy of the transaction. Freeing the JSON text here keeps a
  // large submit from holding both through the node call. The refusal above still needs the body's
  // size, so this cannot move up.
  body->clear();
  body->shrink_to_fit();

  // Done before the policy check and the claim, so that a payload without a usable transaction
  // does not use up the intent.
  auto hex = decodeClientTransferRawTxR1C21C(*req);
  if (!hex) {
    Map m = errorMap(hex.error().message());
    put(m, "status", "submit_rejected_missing_raw_tx_b64");
    put(m, "key_reason", "submit payload did not contain raw_tx_b64");
    put(m, "root_cause", "frontend_submit_payload_without_raw_tx_b64");
    put(m, "no_broadcast", true);
    put(m, "raw_tx_submit_path", std::string(kRawTxSubmitPath));
    put(m, "raw_tx_transport", std::string(kRawTxTransport));
    put(m, "ring_size", kClientRingSize);
    put(m, kRing64Marker);
    put(m, kB64SubmitMarker);
    return mapAnswer(400, std::move(m));
  }
  // Computed while hex is still whole, since it is moved into the SubmitCall below. A transaction
  // that cannot be parsed does not stop the submit: the breakdown carries the error and the node
  // decides.
  Map breakdown = r1c21CArtifactSizeBreakdown(*hex);

  if (!requireClientTransferSessionPolicy(f, w, r, *who, req->ToAddress)) return w;

  service::ClientSignedTransferRecordRequest check = recordRequestOf(*req);
  // From here on the intent is claimed. Each way out of this function must either record the
  // transfer or release the claim, which the four answer builders do; a new early return would
  // have to do the same.
  auto intent = f.svc().verifyAndClaimClientTransferIntent(who->merchant.ID, check);
  if (!intent) {
    Map m = errorMap(intent.error().message());
    put(m, "no_broadcast", true);
    put(m, kPreapprovalMarker);
    put(m, kPolicyGateMarker);
    return mapAnswer(400, std::move(m));
  }

  // The values follow the member order of SubmitCall. rawBytes starts at 0 and is set from c.hex
  // on the next line, because hex has been moved from by then; two hex digits make one byte.
  SubmitCall c{f, *who, *req, *intent, std::move(*hex), 0, std::move(breakdown),
               std::string(TrimSpace(req->BuiltTxID)), std::string(TrimSpace(req->BuiltWTxID))};
  c.rawBytes = c.hex.size() / 2;

  // The node call runs on a context of its own (not the client's connection) within the node
  // client's time-out: once sent, the transaction's fate is followed to the end.
  auto result = f.svc().sendAndCheck(c.hex);
  if (!result) {
    // The question to the node needs the client's own txid, as a timed-out call returned none. A
    // time-out without that id, or one whose transaction the node does not hold, is answered like
    // any other node error.
    if (isNodeTimeout(result.error()) && !c.localTxID.empty()) {
      if (auto st = heldAfterTimeout(c)) return submitTimeoutAcknowledged(c, *st);
    }
    return submitNodeError(c, result.error());
  }
  const std::string txid(TrimSpace(json::StringMember(*result, "txid")));
  const std::string wtxid(TrimSpace(json::StringMember(*result, "wtxid")));
  const auto acc = result->find("accepted");
  // Only the JSON boolean true counts. The text "true", the number 1 or a missing member leave
  // this false, and the submit is then reported as not acknowledged.
  const bool accepted = acc != result->end() && acc->is_boolean() && acc->get<bool>();
  if (accepted && !txid.empty()) {
    // Hex may come in either case, so "AB" and "ab" are the same id. A client that sent no preview
    // leaves nothing to compare, and the node's txid is taken as it is.
    if (c.localTxID.empty() || EqualFoldASCII(c.localTxID, txid)) return submitAccepted(c, *result, txid, wtxid);
    return submitUnacknowledged(c, *result, true, txid, wtxid);
  }
  // Reached without accepted=true, and also when the node accepted but named no txid, as there
  // would be no id to record the transfer under.
  return submitUnacknowledged(c, *result, false, "", "");
}

// ---- Record ----

http::Response handleClientTransferRecord(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  auto body = readWindowedBody(r);
  if (!body) return errorAnswer(400, "bad json");
  auto req = decodeClientTransferRecordRequest(*body);
  if (!req) return errorAnswer(400, "bad json");
  // Placed before the claim, so that a user who still has to confirm the login finds the intent
  // unclaimed on the next try.
  if (!requireClientTransferSessionPolicy(f, w, r, *who, req->ToAddress)) return w;

  // The fee the client reports stands in for the built fee in the intent's checks.
  auto intent = f.svc().verifyAndClaimClientTransferIntent(who->merchant.ID, *req);
  if (!intent) {
    Map m = errorMap(intent.error().message());
    put(m, kPreapprovalMarker);
    put(m, kPolicyGateMarker);
    return mapAnswer(400, std::move(m));
  }
  // The claimed intent's own id and hash replace what the client sent, so that the transfer is
  // recorded against the intent that was checked.
  req->IntentID = intent->ID;
  req->IntentHash = intent->IntentHash;
  service::ClientRecordOutcome out = f.svc().RecordClientSignedTransferByTxID(who->merchant.ID, *req);
  if (out.error) {
    (void)f.svc().releaseClientTransferIntentClaim(*intent);  // a stuck claim only costs a new intent
    return errorAnswer(400, out.error->message());
  }
  (void)f.svc().Store().MarkTransferIntentUsed(intent->ID, f.svc().clock().Now());  // the claim holds either way
  Map m;
  put(m, "ok", true);
  put(m, "ledger_recorded", true);
  // A recording without an error may still bring no transfer. The member is then marked absent
  // instead of being read from an empty optional.
  m["transfer"] = out.transfer ? PublicValue::Of(*out.transfer) : PublicValue::Absent();
  m["tx_status"] = PublicValue::FromJSON(out.status);
  put(m, "chain_verified_recipient_amount", false);
  put(m, "privacy_tx_intent_binding", "server_preapproved_intent_only");
  put(m, kPolicyGateMarker);
  put(m, kPreapprovalMarker);
  return mapAnswer(200, std::move(m));
}

// ---- Acknowledgement ledger ----

http::Response handleClientTransferSubmitACKs(Front& f, http::Request& r) {
  http::Response w;
  auto who = f.requireMerchant(w, r);
  if (!who) return w;
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  // Stays in force for any limit that is not a whole number from 1 to 100. "50" gives 50, while
  // "50x", "0", "101" and "+5" all give 20; the request is not refused for it.
  int64_t limit = 20;
  const std::string limitText(TrimSpace(r.QueryValue("limit")));
  int64_t parsed = 0;
  // from_chars stops at the first character that is no digit and still reports success. The test
  // below therefore also asks that the end of the text was reached.
  const auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), parsed);
  if (!limitText.empty() && ec == std::errc() && end == limitText.data() + limitText.size() && parsed >= 1 &&
      parsed <= 100) {
    limit = parsed;
  }
  const std::string intentID(TrimSpace(r.QueryValue("transfer_intent_id")));
  auto rows = f.svc().Store().ListClientTransferSubmitACKs(who->merchant.ID, intentID, limit);
  if (!rows) {
    Map m = errorMap(rows.error().message());
    put(m, kLedgerMarker);
    return mapAnswer(500, std::move(m));
  }
  json::Value list = json::Value::array();
  // The keys of each row are put in sorted order, so rows read the same from one answer to the
  // next.
  for (const auto& row : *rows) list.push_back(json::SortedObject(row));
  Map m;
  put(m, "ok", true);
  put(m, "count", int64_t(rows->size()));
  m["acks"] = PublicValue::Record(std::move(list));
  put(m, "transfer_intent_id", intentID);
  put(m, kLedgerMarker);
  put(m, kHardGateMarker);
  return mapAnswer(200, std::move(m));
}

// ---- Removed migration route ----

http::Response handleRemovedV19MigrationImportCredit(Front&, http::Request&) {
  // The same answer for any caller and method: the request is not looked at and nobody is
  // authenticated. Status 410 says the route is gone for good, so a client has no reason to retry.
  Map m;
  put(m, "ok", false);
  put(m, "error", std::string(kRemovedMigrationText));
  put(m, "marker", "KWO_PRE_V19_IMPORT_REMOVED_R1=1");
  put(m, "clean_latest_canonical_only_marker", "KWO_CLEAN_LATEST_CANONICAL_ONLY_R1=1");
  put(m, "single_transfer_path_marker", "KWO_V19_SINGLE_TRANSFER_PATH_R1=1");
  return mapAnswer(410, std::move(m));
}

}  // namespace kwo::product::web

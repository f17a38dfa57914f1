/*
 * Checks the wrapper around the native library: return codes become errors, output buffers are
 * copied and released, and inputs arrive as pointer and length pairs. Cases that create a
 * FakeLibrary replace entries of its function table and then inspect what was recorded in g_fake.
 * The stubs capture nothing, so they exchange data with the test through static locals and g_fake.
 * The LinkedLibrary cases create no fake and run the same wrappers against the real library.
 */
#include "crypto/backend/xolunffi/xolunffi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/hex.h"
#include "support/fake_library.h"
#include "wire/proto/proto.h"

namespace kwo::crypto::backend::xolunffi {
namespace {

using kwo::testing::FakeLibrary;
using kwo::testing::g_fake;
using kwo::testing::MakeBuffer;

// Success gives a fixed text, so comparing it with an expected error fails readably instead of
// asking a successful status for its error.
std::string ErrText(const Status& s) { return s ? std::string("<ok>") : s.error().message(); }

// Fields 1 (status) and 2 (message) of a library answer.
std::pair<uint64_t, std::string> StatusOf(const Bytes& answer) {
  auto fields = wire::parseProtoFields(answer);
  EXPECT_TRUE(fields.has_value());
  std::pair<uint64_t, std::string> out{0, ""};
  // Unparsable bytes are recorded as a failure and read as status 0, which differs from the 1 that
  // the set-up tests expect for success.
  if (!fields) return out;
  for (const auto& f : *fields) {
    // If a field is repeated, the last one wins; other field numbers are ignored.
    if (f.num == 1) out.first = f.u;
    if (f.num == 2) out.second.assign(f.bytes.begin(), f.bytes.end());
  }
  return out;
}

// A failing init returns its code as the error and the buffer's bytes with it; the buffer is
// released exactly once.
TEST(XolunFfi, FailedInitReturnsErrorAndLibraryBytes) {
  FakeLibrary fake;
  // A small protobuf message: field 1 holds 3, field 2 holds the four bytes "oops". The escape for
  // the length ends before the "o" because that is no hex digit.
  static const Bytes kAnswer = ToBytes("\x08\x03\x12\x04oops");
  static const uint8_t* handed_out = nullptr;
  fake.lib.init = [](const uint8_t*, uint64_t, XolunByteBuffer* out) -> uint32_t {
    *out = MakeBuffer(kAnswer);
    // The address is kept so that the release can be matched to this very buffer and not just
    // counted.
    handed_out = out->ptr;
    return 3;
  };
  Output r = Init(ToBytes("cfg"));
  EXPECT_EQ(ErrText(r.status), "xolun init failed: rc=3");
  EXPECT_EQ(r.bytes, kAnswer);
  // Must stop the test on failure, because the next line indexes the list.
  ASSERT_EQ(g_fake.freed.size(), 1u);
  EXPECT_EQ(g_fake.freed[0], handed_out);
}

// A buffer with a NULL pointer or a zero length gives empty bytes and is never released.
TEST(XolunFfi, NullOrEmptyBuffersAreNotReleased) {
  FakeLibrary fake;
  // This memory does not come from the library's allocator, so handing it back for release would
  // be wrong.
  static uint8_t stray[4];
  fake.lib.load_crs = [](const uint8_t*, uint64_t, XolunByteBuffer* out) -> uint32_t {
    *out = {nullptr, 5};
    return 0;
  };
  fake.lib.transfer_proof_gen = [](const uint8_t*, uint64_t, XolunByteBuffer* out) -> uint32_t {
    *out = {stray, 0};
    return 0;
  };
  // The first stub claims five bytes behind a null pointer, the second a valid pointer with no
  // bytes. Neither is an error: the status stays successful and the output is empty.
  Output a = LoadCRS({});
  Output b = TransferProofGen({});
  EXPECT_TRUE(a.status.has_value());
  EXPECT_TRUE(b.status.has_value());
  EXPECT_TRUE(a.bytes.empty());
  EXPECT_TRUE(b.bytes.empty());
  EXPECT_TRUE(g_fake.freed.empty());
}

TEST(XolunFfi, EmptyInputPassesAsNullAndZero) {
  FakeLibrary fake;
  // Records the raw arguments, so the test sees what crosses the C boundary and not only the
  // wrapper's result.
  fake.lib.verify_transfer_tx = [](const uint8_t* p, uint64_t n, XolunByteBuffer*) -> uint32_t {
    g_fake.last_ptr = p;
    g_fake.last_len = n;
    return 0;
  };
  (void)VerifyTransferTx({});
  EXPECT_EQ(g_fake.last_ptr, nullptr);
  EXPECT_EQ(g_fake.last_len, 0u);
  const Bytes req = ToBytes("abc");
  (void)VerifyTransferTx(req);
  // The same address proves that the caller's bytes are passed directly, without a copy.
  EXPECT_EQ(g_fake.last_ptr, req.data());
  EXPECT_EQ(g_fake.last_len, 3u);
}

TEST(XolunFfi, EncryptCopiesBothBuffersKemFirstAlsoOnFailure) {
  FakeLibrary fake;
  static const uint8_t* kem_ptr = nullptr;
  static const uint8_t* payload_ptr = nullptr;
  // Fills both outputs and still returns an error code, so that copying and releasing are tested
  // on the failure path.
  fake.lib.encrypt_note_ml_kem_768_aead_v1 = [](const uint8_t*, uint64_t, const uint8_t*, uint64_t, const uint8_t*,
                                                uint64_t, XolunByteBuffer* kem, XolunByteBuffer* payload) -> uint32_t {
    *kem = MakeBuffer(ToBytes("kem"));
    *payload = MakeBuffer(ToBytes("payload"));
    kem_ptr = kem->ptr;
    payload_ptr = payload->ptr;
    return 4;
  };
  // 1184 bytes is the size of an ML-KEM-768 public key; its contents do not matter to the stub.
  NoteCiphertexts r = EncryptNoteMLKEM768AEADV1(Bytes(1184), ToBytes("n"), ToBytes("c"));
  EXPECT_EQ(ErrText(r.status), "xolun encrypt_note_ml_kem_768_aead_v1 failed: rc=4");
  EXPECT_EQ(r.kem_ciphertext, ToBytes("kem"));
  EXPECT_EQ(r.payload, ToBytes("payload"));
  // Both buffers are released although the call failed, the KEM ciphertext before the payload.
  ASSERT_EQ(g_fake.freed.size(), 2u);
  EXPECT_EQ(g_fake.freed[0], kem_ptr);
  EXPECT_EQ(g_fake.freed[1], payload_ptr);
}

// Every operation names itself in "xolun %s failed: rc=%d".
TEST(XolunFfi, ErrorTextsNameTheOperation) {
  FakeLibrary fake;
  auto& l = fake.lib;
  l.global_init = [] { return 9u; };
  l.set_runtime_mode = [](uint32_t) { return 9u; };
  // These four operations share one signature, so a single stub serves them all.
  auto buf_fail = [](const uint8_t*, uint64_t, XolunByteBuffer*) { return 9u; };
  l.init = l.load_crs = l.transfer_proof_gen = l.verify_transfer_tx = buf_fail;
  l.derive_membership_commitment_v19 = [](const uint8_t*, uint64_t, const uint8_t*, uint64_t, XolunByteBuffer*) {
    return 9u;
  };
  l.validate_membership_commitment_v19 = [](const uint8_t*, uint64_t) { return 9u; };
  l.encrypt_note_ml_kem_768_aead_v1 = [](const uint8_t*, uint64_t, const uint8_t*, uint64_t, const uint8_t*,
                                         uint64_t, XolunByteBuffer*, XolunByteBuffer*) { return 9u; };
  l.decrypt_note_ml_kem_768_aead_v1 = [](const uint8_t*, uint64_t, const uint8_t*, uint64_t, const uint8_t*,
                                         uint64_t, const uint8_t*, uint64_t, XolunByteBuffer*) { return 9u; };
  l.self_test = [](XolunByteBuffer*) { return 9u; };

  // Pairs each operation's name with a call that reduces its result to a Status. The membership
  // opening check is left out because it tests sizes first, so empty inputs would never reach a
  // stub; it has its own case below.
  const std::pair<std::string, std::function<Status()>> cases[] = {
      {"global_init", [] { return GlobalInit(); }},
      {"set_runtime_mode", [] { return SetRuntimeMode(RuntimeModePQProd); }},
      {"init", [] { return Init({}).status; }},
      {"load_crs", [] { return LoadCRS({}).status; }},
      {"transfer_proof_gen", [] { return TransferProofGen({}).status; }},
      {"verify_transfer_tx", [] { return VerifyTransferTx({}).status; }},
      {"derive_membership_commitment_v19", [] { return DeriveMembershipCommitmentV19({}, {}).status; }},
      {"validate_membership_commitment_v19", [] { return ValidateMembershipCommitmentV19({}); }},
      {"encrypt_note_ml_kem_768_aead_v1", [] { return EncryptNoteMLKEM768AEADV1({}, {}, {}).status; }},
      {"decrypt_note_ml_kem_768_aead_v1", [] { return DecryptNoteMLKEM768AEADV1({}, {}, {}, {}).status; }},
      {"self_test", [] { return SelfTest().status; }},
  };
  for (const auto& [op, call] : cases) EXPECT_EQ(ErrText(call()), "xolun " + op + " failed: rc=9");
  // The stubs never fill a buffer, so nothing may be released.
  EXPECT_TRUE(g_fake.freed.empty());
}

TEST(XolunFfi, ReadinessBitsAndCapabilityWords) {
  FakeLibrary fake;
  // The stubs read these variables when called, so changing one changes the next answer without
  // installing a new stub.
  static uint32_t v19 = 0, v20 = 0, cap = 0;
  fake.lib.product_target_v19_rc1_status = [] { return v19; };
  fake.lib.product_target_v20_rc1_status = [] { return v20; };
  fake.lib.v20_hidden_mlwe_logup_obrin_available = [] { return cap; };
  fake.lib.native_build_info = []() -> const char* { return nullptr; };

  // 163 is 0xA3 and 161 is 0xA1: they differ only in the bit of value 2, and without it the target
  // is not ready. 0xFF shows that extra bits do no harm.
  const std::tuple<uint32_t, bool> v20_cases[] = {{163, true}, {161, false}, {0xFF, true}, {0xA1, false}, {0, false}};
  for (auto [word, ready] : v20_cases) {
    v20 = word;
    EXPECT_EQ(ProductTargetV20RC1Status(), word);
    EXPECT_EQ(ProductTargetV20RC1Ready(), ready) << word;
  }
  // Bits 22 and 23 are both needed; either one alone is not enough, and other bits may be set as
  // well.
  const std::tuple<uint32_t, bool> v19_cases[] = {
      {(1u << 22) | (1u << 23), true}, {1u << 22, false}, {1u << 23, false}, {0xFFFFFFFFu, true}};
  for (auto [word, ready] : v19_cases) {
    v19 = word;
    EXPECT_EQ(ProductTargetV19RC1Ready(), ready) << word;
  }
  // Each call reads the library again.
  cap = 0;
  EXPECT_FALSE(V20HiddenMLWELogUpObrinAvailable());
  // 2 also counts as available, so the word is not compared with 1.
  cap = 2;
  EXPECT_TRUE(V20HiddenMLWELogUpObrinAvailable());
  // The stub returns a null pointer, from which a std::string must not be built; the wrapper turns
  // it into empty text.
  EXPECT_EQ(NativeBuildInfo(), "");
}

// The opening check refuses wrong sizes before the library reads anything, passes the inputs
// through as given, and reports a refusal as the operation's code.
TEST(XolunFfi, MembershipOpeningSizesAreCheckedBeforeTheCall) {
  FakeLibrary fake;
  static uint64_t amount_seen = 0;
  static std::vector<uint64_t> lengths_seen;
  // The five lengths are captured in parameter order, so two swapped inputs of different sizes
  // would show up in the comparison below.
  fake.lib.check_membership_opening_v19 = [](const uint8_t*, uint64_t c, const uint8_t*, uint64_t s, const uint8_t*,
                                             uint64_t ss, const uint8_t*, uint64_t m, const uint8_t*, uint64_t a,
                                             uint64_t amount) -> uint32_t {
    ++g_fake.calls;
    lengths_seen = {c, s, ss, m, a};
    amount_seen = amount;
    return 0;
  };
  struct Case {
    const char* name;
    size_t commitment, seed, secret, masking, asset;
    std::string err;  // empty: the library is called
  };
  const std::string prefix = "xolun check_membership_opening_v19: invalid input size: ";
  // Each refused row changes one size from the first, accepted row. The commitment may have
  // exactly two sizes, 911 or 1819; the seeds and the asset id must be 32 bytes; the spend secret
  // has only a lower bound, so a single byte passes.
  const Case cases[] = {
      {"packed commitment", 911, 32, 2064, 32, 32, ""},
      {"plain commitment", 1819, 32, 1, 32, 32, ""},
      {"empty commitment", 0, 32, 2064, 32, 32, prefix + "commitment got=0 want=911 or 1819"},
      {"commitment one short", 910, 32, 2064, 32, 32, prefix + "commitment got=910 want=911 or 1819"},
      {"commitment one long", 912, 32, 2064, 32, 32, prefix + "commitment got=912 want=911 or 1819"},
      {"commitment between the forms", 1818, 32, 2064, 32, 32, prefix + "commitment got=1818 want=911 or 1819"},
      {"short seed", 911, 31, 2064, 32, 32, prefix + "same-witness seed got=31 want=32"},
      {"long seed", 911, 33, 2064, 32, 32, prefix + "same-witness seed got=33 want=32"},
      {"short masking seed", 911, 32, 2064, 31, 32, prefix + "masking seed got=31 want=32"},
      {"empty masking seed", 911, 32, 2064, 0, 32, prefix + "masking seed got=0 want=32"},
      {"long asset id", 911, 32, 2064, 32, 33, prefix + "asset id got=33 want=32"},
      {"empty spend secret", 911, 32, 0, 32, 32, prefix + "spend secret got=0 want=at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter grows with every stub call, so it is reset to make the expected 0 or 1 hold for
    // this row alone.
    g_fake.calls = 0;
    const Status st = CheckMembershipOpeningV19(Bytes(c.commitment, 1), Bytes(c.seed, 2), Bytes(c.secret, 3),
                                                Bytes(c.masking, 4), Bytes(c.asset, 5), 77);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << ErrText(st);
      EXPECT_EQ(g_fake.calls, 1);
      EXPECT_EQ(lengths_seen, (std::vector<uint64_t>{c.commitment, c.seed, c.secret, c.masking, c.asset}));
      EXPECT_EQ(amount_seen, 77u);
    } else {
      EXPECT_EQ(ErrText(st), c.err);
      // The error can also be matched by identity, so a caller can tell malformed input from a
      // refusal by the library without reading the text.
      EXPECT_TRUE(Is(st.error(), ErrBadMembershipOpeningInput));
      EXPECT_EQ(g_fake.calls, 0);
    }
  }

  // The new stub refuses every opening. The inputs that follow have valid sizes, so the error must
  // come from the return code and not from the size check.
  fake.lib.check_membership_opening_v19 = [](const uint8_t*, uint64_t, const uint8_t*, uint64_t, const uint8_t*,
                                             uint64_t, const uint8_t*, uint64_t, const uint8_t*, uint64_t,
                                             uint64_t) -> uint32_t { return XOLUN_ERR_NOT_OPENED; };
  const Status refused = CheckMembershipOpeningV19(Bytes(911, 1), Bytes(32), Bytes(1), Bytes(32), Bytes(32), 1);
  EXPECT_EQ(ErrText(refused), "xolun check_membership_opening_v19 failed: rc=15");
  // A refusal by the library must not look like bad input.
  EXPECT_FALSE(Is(refused.error(), ErrBadMembershipOpeningInput));
}

// The linked library opens a derived (amount-unbound) commitment with its own witness only.
TEST(XolunFfi, LinkedLibraryMembershipOpening) {
  const Bytes seed(32, 0x21), secret(2064, 0x01), masking(32, 0x5c), asset(32, 0xa5);
  // Derivation takes only the seed and the secret, so the masking seed, asset id and amount passed
  // to the check are arbitrary values of the right size.
  const Output derived = DeriveMembershipCommitmentV19(seed, secret);
  ASSERT_TRUE(derived.status.has_value()) << ErrText(derived.status);
  EXPECT_TRUE(CheckMembershipOpeningV19(derived.bytes, seed, secret, masking, asset, 5).has_value());
  // Only the seed differs from the successful call, so the refusal comes from the witness and not
  // from a size.
  EXPECT_EQ(ErrText(CheckMembershipOpeningV19(derived.bytes, Bytes(32, 0x22), secret, masking, asset, 5)),
            "xolun check_membership_opening_v19 failed: rc=15");
}

// The linked library: set-up calls succeed on every call, and the configuration messages that
// the verifier and the wallet send are accepted.
TEST(XolunFfi, LinkedLibrarySetUp) {
  // Repeating the calls shows that a second initialisation is no error.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(GlobalInit().has_value());
    EXPECT_TRUE(SetRuntimeMode(RuntimeModePQProd).has_value());
  }
  EXPECT_EQ(RuntimeMode(), RuntimeModePQProd);

  // A protobuf message written out in hex: fields 1 and 2 hold 1, field 3 holds 19 (hex 13), field
  // 4 the six bytes "pqprod", and field 7 a four-byte varint. That makes 8 + 6 + 5 = 19 bytes,
  // which the next line checks to catch a mistyped digit.
  const Bytes init = *HexDecode("0801100118132206" + HexEncode(ToBytes("pqprod")) + "3880808010");
  ASSERT_EQ(init.size(), 19u);
  Output r = Init(init);
  EXPECT_TRUE(r.status.has_value()) << ErrText(r.status);
  // The return code and the status inside the answer are separate signals; success shows as 1 in
  // the answer.
  EXPECT_EQ(StatusOf(r.bytes).first, 1u);

  Bytes crs = *HexDecode("080110011813");
  wire::protoAppendBytesField(crs, 4, Bytes(32, 0xA1));
  wire::protoAppendBytesField(crs, 5, Bytes(32, 0xB2));
  // Field 6 is nested: the 32 bytes are first wrapped in a message of their own, which adds two
  // bytes. The total is 6 + 34 + 34 + 36 = 110.
  wire::protoAppendBytesField(crs, 6, wire::protoBytesValue(Bytes(32, 0xC3)));
  ASSERT_EQ(crs.size(), 110u);
  r = LoadCRS(crs);
  EXPECT_TRUE(r.status.has_value()) << ErrText(r.status);

  // A configuration for another parameter set is refused, with a status message.
  Bytes other = *HexDecode("080110011814");
  // Field 3 is 20 (hex 14) here instead of the accepted 19.
  r = Init(other);
  EXPECT_FALSE(r.status.has_value());
  auto [status, message] = StatusOf(r.bytes);
  // Zero is also what StatusOf gives when the status field is absent, and 1 means success, so a
  // real refusal must be neither.
  EXPECT_NE(status, 0u);
  EXPECT_NE(status, 1u);
  EXPECT_FALSE(message.empty());

  EXPECT_TRUE(ProductTargetV19RC1Ready());
  EXPECT_TRUE(ProductTargetV20RC1Ready());
  EXPECT_TRUE(V20HiddenMLWELogUpObrinAvailable());
  // Availability and production availability are separate answers: the feature is present in the
  // linked library but not offered for production.
  EXPECT_FALSE(V20HiddenMLWELogUpObrinProductionAvailable());
  EXPECT_FALSE(V20NextgenProductionAvailable());
  // Pins a phrase of the library's own description, so a library with different wording fails
  // here.
  EXPECT_NE(NativeBuildInfo().find("NOT zero-knowledge"), std::string::npos);
  Output st = SelfTest();
  EXPECT_TRUE(st.status.has_value()) << ErrText(st.status);
  EXPECT_EQ(StatusOf(st.bytes).first, 1u);
}

TEST(XolunFfi, LinkedLibraryNoteRoundTrip) {
  uint8_t pk[1184], sk[64];
  // The key pair comes straight from the library table. Without it the rest would run on
  // uninitialised arrays, so a failure stops the test.
  ASSERT_EQ(LinkedLibrary().kem_generate_keypair(pk, sk), XOLUN_OK);
  const Bytes note = ToBytes("XolunNotePayloadV1 ... plaintext");
  const Bytes ctx(32, 0x42);
  NoteCiphertexts enc = EncryptNoteMLKEM768AEADV1(ByteSpan(pk), note, ctx);
  ASSERT_TRUE(enc.status.has_value()) << ErrText(enc.status);
  // 1088 bytes is the fixed ciphertext size of ML-KEM-768.
  EXPECT_EQ(enc.kem_ciphertext.size(), 1088u);
  EXPECT_FALSE(enc.payload.empty());
  Output dec = DecryptNoteMLKEM768AEADV1(ByteSpan(sk), enc.kem_ciphertext, enc.payload, ctx);
  ASSERT_TRUE(dec.status.has_value()) << ErrText(dec.status);
  EXPECT_EQ(dec.bytes, note);
  // Only the context differs from the successful call. It is bound into the authenticated
  // encryption, so decryption must fail, and no plaintext may come back with the error.
  Output bad = DecryptNoteMLKEM768AEADV1(ByteSpan(sk), enc.kem_ciphertext, enc.payload, ToBytes("other"));
  EXPECT_FALSE(bad.status.has_value());
  EXPECT_TRUE(bad.bytes.empty());
}

}  // namespace
}  // namespace kwo::crypto::backend::xolunffi

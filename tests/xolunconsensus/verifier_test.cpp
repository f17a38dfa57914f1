// Verifier set-up, configuration messages, transcript shape, verifier context, VerifyArtifact and
// VerifyTxV3. The library's verify operation is answered by a fake through the bindings' function
// table; the set-up runs against the linked library unless a test says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>

#include "base/hex.h"
#include "fake_library.h"
#include "support/xolunconsensus_fixture.h"
#include "hash/hash.h"
#include "wire/proto/proto.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/verify_msg.h"
#include "xolunconsensus/labels.h"
#include "xolunconsensus/verifier.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::xolunconsensus {
namespace {

using testfx::FakeLibrary;
using testfx::g_fake;
using testfx::VerifyAnswer;

// The result is unwrapped unchecked, so only well-formed hex literals belong here. Adjacent pieces
// such as "080110011813" "2220" are joined into one string before decoding.
Bytes Hex(std::string_view h) { return HexDecode(h).value(); }
std::string StatusText(const Status& st) { return st ? std::string("ok") : st.error().message(); }

// A summary that passes the transcript shape, and an artifact inside the byte window. VerifyArtifact
// does not read the artifact itself: the library does.
wire::XolunArtifactSummary ShapeOK() {
  wire::XolunArtifactSummary s;
  s.HeaderRaw = {0x08, 0x01};
  s.ParameterSet = 19;
  s.HasCRSID = true;
  s.CRSID.fill(0x42);
  s.NetworkID = 0x4b57;
  s.Epoch = 9;
  s.ProofSystem = 1;
  s.NativeProof = {1, 2, 3};
  s.RingSize = 64;
  // The counts and the raw vectors have to agree: one input brings one ring and one linking tag,
  // two outputs bring two entries. Changing a count without its vector makes the shape check
  // refuse the summary.
  s.InputCount = 1;
  s.InputRingsRaw = {{0xAA}};
  s.LinkingTagsRaw = {{0xBB}};
  s.OutputCount = 2;
  s.OutputsRaw = {{0xCC}, {0xDD}};
  return s;
}
// 50000 bytes lies between the gate's limits of 40960 and 102400, so a test that uses this
// artifact is not stopped by its size.
const Bytes kArtifact(50000, 0x11);

TEST(ConfigMessages, InitConfigIsByteExact) {
  // The first eight bytes end in 06, the length of the text that follows; six text bytes and five
  // closing bytes bring the total to 8 + 6 + 5 = 19. Comparing bytes also pins the field order,
  // which a protobuf reader would not mind.
  Bytes expect = Hex("0801100118132206");
  Append(expect, AsBytes("pqprod"));
  Append(expect, Hex("3880808010"));
  EXPECT_EQ(buildXolunConsensusInitConfigPB(), expect);
  EXPECT_EQ(expect.size(), 19u);
}

TEST(ConfigMessages, CrsConfigIsByteExact) {
  const Hash32 id = ConsensusCRSID();
  EXPECT_EQ(id, hash::Sha256(AsBytes(labels::kCRSBinding)));
  // The sizes add up to 110: 8 bytes of fields and length, seed A (32), a 2-byte header, seed H
  // (32), 4 bytes for the nested message's headers, then the 32-byte id. The id therefore starts
  // at 8 + 32 + 2 + 32 + 4 = 78.
  Bytes expect = Hex("080110011813" "2220");
  Append(expect, hash::Sha256(AsBytes(labels::kCRSSeedA)));
  Append(expect, Hex("2a20"));
  Append(expect, hash::Sha256(AsBytes(labels::kCRSSeedH)));
  Append(expect, Hex("3222" "0a20"));
  Append(expect, id);
  const Bytes got = buildXolunConsensusDefaultCrsConfigPB(id);
  EXPECT_EQ(got.size(), 110u);
  EXPECT_EQ(got, expect);
  EXPECT_NE(ConsensusCRSSeedA(), ConsensusCRSSeedH());
  EXPECT_NE(ConsensusCRSSeedA(), id);

  // Overwriting 32 bytes at offset 78 must give the message built for another id, which shows that
  // the argument affects nothing but those bytes. The nested message measures 34 bytes: a 2-byte
  // header and the id, the 0x22 in the expected bytes.
  Bytes other = got;
  Hash32 someID{};
  someID[0] = 1;
  std::copy(someID.begin(), someID.end(), other.begin() + 78);
  EXPECT_EQ(buildXolunConsensusDefaultCrsConfigPB(someID), other);
  EXPECT_EQ(protoBytesValue(someID).size(), 34u);
}

// Three labels, each closed by a zero byte, precede the hash: 34 + 1 + 43 + 1 + 48 + 1 = 128, and
// the 32 hash bytes make 160. Renaming a label to another length moves every offset after it.
TEST(VerifierContext, LayoutBindsThePublicInputHash) {
  const auto s = ShapeOK();
  const Bytes ctx = buildR1OVerifierContext(s);
  ASSERT_EQ(ctx.size(), 160u);
  EXPECT_EQ(AsString(ByteSpan(ctx).subspan(0, 34)), labels::kTransferDomain);
  EXPECT_EQ(ctx[34], 0);
  EXPECT_EQ(AsString(ByteSpan(ctx).subspan(35, 43)), labels::kTranscriptAlignment);
  EXPECT_EQ(ctx[78], 0);
  EXPECT_EQ(AsString(ByteSpan(ctx).subspan(79, 48)), labels::kPublicInputHash);
  EXPECT_EQ(ctx[127], 0);
  const Hash32 pih = wire::XolunArtifactPublicInputHashR1O(s);
  EXPECT_TRUE(std::equal(pih.begin(), pih.end(), ctx.begin() + 128));

  // Only one raw output differs, and the labels are constant, so the contexts can differ only
  // through the public input hash.
  auto changed = s;
  changed.OutputsRaw[1] = {0xDE};
  EXPECT_NE(buildR1OVerifierContext(changed), ctx);
}

TEST(TranscriptShape, Table) {
  // Every refusal of the shape check ends with this marker, so it is kept once and appended to
  // each expected text.
  const std::string m = " marker=KWO_NATIVE_PROOF_TRANSCRIPT_ALIGNMENT_R1O=1";
  struct Case {
    const char* name;
    std::function<void(wire::XolunArtifactSummary&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"good", [](auto&) {}, "ok"},
      {"parameter set", [](auto& s) { s.ParameterSet = 20; },
       "R1O verifier transcript parameter_set mismatch: got=20 want=19" + m},
      {"no CRS id", [](auto& s) { s.HasCRSID = false; }, "R1O verifier transcript missing CRS id" + m},
      {"proof system", [](auto& s) { s.ProofSystem = 2; },
       "R1O verifier transcript requires native proof system and native proof bytes" + m},
      {"no native proof", [](auto& s) { s.NativeProof.clear(); },
       "R1O verifier transcript requires native proof system and native proof bytes" + m},
      {"ring size", [](auto& s) { s.RingSize = 32; }, "R1O verifier ring size mismatch: got=32 want=64" + m},
      {"rings", [](auto& s) { s.InputRingsRaw.clear(); },
       "R1O verifier raw public-input shape mismatch: input_rings_raw=0 linking_tags_raw=1 outputs_raw=2 "
       "input_count=1 output_count=2" + m},
      {"tags", [](auto& s) { s.LinkingTagsRaw.push_back({1}); },
       "R1O verifier raw public-input shape mismatch: input_rings_raw=1 linking_tags_raw=2 outputs_raw=2 "
       "input_count=1 output_count=2" + m},
      {"outputs", [](auto& s) { s.OutputCount = 3; },
       "R1O verifier raw public-input shape mismatch: input_rings_raw=1 linking_tags_raw=1 outputs_raw=2 "
       "input_count=1 output_count=3" + m},
  };
  for (const auto& c : cases) {
    // Each row edits a fresh copy, so a refusal comes from that row's change alone. The rows upset
    // the counts from both sides: "tags" grows the vector and leaves InputCount at 1, while
    // "outputs" raises OutputCount to 3 and leaves two entries.
    auto s = ShapeOK();
    c.edit(s);
    EXPECT_EQ(StatusText(verifyR1OTranscriptShape(s)), c.want) << c.name;
  }
}

TEST(Setup, LinkedLibraryAcceptsTheConsensusConfiguration) {
  // The call in the streamed message runs only if the assertion fails. It then reports the same
  // error, because the outcome of the first set-up is kept for the process.
  ASSERT_TRUE(ensureXolunConsensusBackend()) << ensureXolunConsensusBackend().error().message();
  EXPECT_EQ(crypto::backend::xolunffi::RuntimeMode(), kRuntimeModePQProd);
  EXPECT_TRUE(ensureXolunConsensusBackend());
}

// The first set-up of a process is permanent, so each failing case runs in a fresh process of its
// own (a death test re-executes the binary) with a library whose set-up fails at one step.
TEST(Setup, FirstFailureIsPermanentWithoutFurtherLibraryCalls) {
  // The default style forks, and the child would inherit a set-up already done by an earlier test
  // in the parent. Re-executing the binary gives each case a process where no set-up has happened
  // yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Points at the return code in g_fake that this row makes fail, so the same body can set it
    // before the first attempt and clear it before the second.
    uint32_t* rc;
    uint32_t value;
    std::string want;
    int calls_after;  // library set-up calls of the first attempt
  };
  // The rows follow the order of set-up, and a failing step stops the later ones. A failure in
  // step n thus leaves n calls: for "crs", 1 + 1 + 1 + 0 = 3.
  const Case cases[] = {
      {"global init", &g_fake.global_init_rc, 7, "xolun global_init failed: rc=7", 1},
      {"init", &g_fake.init_rc, 3, "xolun consensus init failed: xolun init failed: rc=3", 2},
      {"crs", &g_fake.load_crs_rc, 4, "xolun consensus CRS bind failed: xolun load_crs failed: rc=4", 3},
      {"runtime mode", &g_fake.runtime_rc, 5, "xolun set_runtime_mode failed: rc=5", 4},
  };
  for (const auto& c : cases) {
    // The body runs in a child process, where a failed EXPECT would not reach the parent. All
    // conditions are therefore folded into the exit code, with details on stderr; the empty
    // pattern accepts whatever is printed there.
    EXPECT_EXIT(
        {
          FakeLibrary fake(/*fakeSetup=*/true);
          *c.rc = c.value;
          auto calls = [] {
            // Summing all four entry points catches a repeated call to any of them, so an
            // unchanged total after the second and the direct attempt proves that the stored error
            // was returned.
            return g_fake.global_init_calls + g_fake.init_calls + g_fake.load_crs_calls + g_fake.runtime_calls;
          };
          auto first = VerifyArtifact(ShapeOK(), kArtifact);
          const int after_first = calls();
          *c.rc = 0;  // the library would succeed now
          auto second = VerifyArtifact(ShapeOK(), kArtifact);
          auto direct = ensureXolunConsensusBackend();
          bool ok = !first && !second && !direct && first.error().message() == c.want &&
                    second.error().message() == c.want && direct.error().message() == c.want &&
                    after_first == c.calls_after && calls() == c.calls_after && g_fake.verify_calls == 0;
          if (!ok) std::cerr << "first=" << StatusText(first) << " second=" << StatusText(second) << " calls=" << calls();
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST(Setup, SendsTheConfigurationMessagesInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This also needs a fresh process, because a set-up done earlier would leave the fake with no
  // configuration calls to record. The second verification must raise verify_calls to 2 while
  // init_calls stays at 1.
  EXPECT_EXIT(
      {
        FakeLibrary fake(/*fakeSetup=*/true);
        g_fake.verify_answer = VerifyAnswer(1, true, "");
        auto st = VerifyArtifact(ShapeOK(), kArtifact);
        bool ok = st && g_fake.global_init_calls == 1 && g_fake.init_calls == 1 && g_fake.load_crs_calls == 1 &&
                  g_fake.runtime_calls == 1 && g_fake.last_mode == 100 &&
                  g_fake.last_init == buildXolunConsensusInitConfigPB() &&
                  g_fake.last_crs == buildXolunConsensusDefaultCrsConfigPB(ConsensusCRSID());
        st = VerifyArtifact(ShapeOK(), kArtifact);
        ok = ok && st && g_fake.init_calls == 1 && g_fake.verify_calls == 2;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VerifyArtifact, AnswerTable) {
  struct Case {
    const char* name;
    uint32_t rc;
    Bytes answer;
    std::string want;
  };
  // Acceptance takes return code 0, status 1 and valid set together. An empty answer reads as
  // status 0 and valid false, an empty message is replaced by a default text, and a nonzero return
  // code wins even over an accepting answer.
  const Case cases[] = {
      {"status 1 and valid", 0, VerifyAnswer(1, true, "fine"), "ok"},
      {"status 1, valid unset", 0, VerifyAnswer(1, false, ""),
       "xolun verifier rejected artifact: status=1 valid=false message=\"invalid xolun artifact\""},
      {"status 2, valid set", 0, VerifyAnswer(2, true, ""),
       "xolun verifier rejected artifact: status=2 valid=true message=\"invalid xolun artifact\""},
      {"library message quoted", 0, VerifyAnswer(0, false, "bad \"ring\"\n"),
       "xolun verifier rejected artifact: status=0 valid=false message=\"bad \\\"ring\\\"\\n\""},
      {"empty answer", 0, {}, "xolun verifier rejected artifact: status=0 valid=false message=\"invalid xolun artifact\""},
      {"answer does not read", 0, {0x00}, "bad protobuf field number"},
      {"library error", 9, VerifyAnswer(1, true, ""), "xolun verify_transfer_tx failed: rc=9"},
  };
  for (const auto& c : cases) {
    // Set-up is not faked here, so the linked library must accept the configuration first. The
    // fake is created before its answers are set, and a new one per row lets the call count be
    // compared with 1 each time.
    FakeLibrary fake;
    g_fake.verify_rc = c.rc;
    g_fake.verify_answer = c.answer;
    EXPECT_EQ(StatusText(VerifyArtifact(ShapeOK(), kArtifact)), c.want) << c.name;
    EXPECT_EQ(g_fake.verify_calls, 1) << c.name;
  }
}

TEST(VerifyArtifact, RequestCarriesArtifactSummaryAndContext) {
  FakeLibrary fake;
  g_fake.verify_answer = VerifyAnswer(1, true, "");
  const auto s = ShapeOK();
  ASSERT_TRUE(VerifyArtifact(s, kArtifact));
  // The whole request is compared, so the artifact, the summary and the context derived from that
  // same summary must all arrive unchanged.
  EXPECT_EQ(g_fake.last_request, wire::BuildXolunVerifyTransferRequest(s, kArtifact, buildR1OVerifierContext(s)));
}

TEST(VerifyArtifact, RefusedBeforeTheLibraryIsAsked) {
  FakeLibrary fake;
  g_fake.verify_answer = VerifyAnswer(1, true, "");
  // One byte above the maximum of 102400. The fake would accept, so the refusal can only come from
  // the checks made before the call, as the final count of 0 confirms.
  EXPECT_EQ(StatusText(VerifyArtifact(ShapeOK(), Bytes(102401, 1))),
            "kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=102401 min=40960 max=102400 "
            "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1");
  auto s = ShapeOK();
  s.RingSize = 63;
  EXPECT_FALSE(VerifyArtifact(s, kArtifact));
  EXPECT_EQ(g_fake.verify_calls, 0);
}

// Chain-state resolver for whole-transaction verification: member hashes and, for compact
// references, outputs by global index.
class ChainResolver : public CommitmentResolver, public wire::XolunOutputByGidxResolver {
 public:
  std::set<Hash32> known;
  std::map<uint64_t, wire::TxOutXolunNative> outs;
  // Known hashes and stored outputs are separate, so a test can remove one and keep the other to
  // reach a particular failure.
  Result<bool> HasOutputCommitmentHash(const Hash32& h) override { return known.contains(h); }
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t g) override {
    auto it = outs.find(g);
    // An unknown index is a successful Result holding an empty optional, not an error, which
    // leaves it to the caller to report the missing index.
    if (it == outs.end()) return std::optional<wire::TxOutXolunNative>{};
    return std::optional(it->second);
  }
};

// Knows every hash but does not implement the lookup by global index, so it lacks what a compact
// reference needs.
class HashOnlyResolver : public CommitmentResolver {
 public:
  Result<bool> HasOutputCommitmentHash(const Hash32&) override { return true; }
};

// Stores the members of Transfer()'s first ring at global indexes 500.. and knows their hashes.
void StoreRing(ChainResolver& r, std::vector<uint64_t>* refs) {
  // Member k is commitment 1000 + k stored at index 500 + k, so index 510 holds member 10. The
  // ring has 64 members, hence indexes 500 to 563.
  for (uint32_t k = 0; k < 64; ++k) {
    const Bytes c = testfx::Commitment(1000 + k);
    wire::TxOutXolunNative out;
    out.Commitment = wire::HashXolunCommitment(c);
    // Commitment keeps only a hash, so the commitment bytes themselves travel here, wrapped as
    // field 2.
    out.ECDHInfo = testfx::Field(2, c);
    r.outs[500 + k] = out;
    r.known.insert(out.Commitment);
    // References are appended in ring order, so the list passed in should start empty; null skips
    // this for transactions that carry the full ring.
    if (refs) refs->push_back(500 + k);
  }
}

TEST(VerifyTxV3, Version3RunsEveryLayer) {
  FakeLibrary fake;
  g_fake.verify_answer = VerifyAnswer(1, true, "");
  const auto tx = testfx::TxV3(testfx::Build(testfx::Transfer()));
  ChainResolver r;
  StoreRing(r, nullptr);
  ASSERT_TRUE(VerifyTxV3(tx, &r, DefaultConsensusLimits()));
  auto fields = wire::parseProtoFields(g_fake.last_request).value();
  bool sawArtifact = false;
  // Field 10 of the request carries the artifact, which for version 3 is the transaction's
  // RangeProof as it stands.
  for (const auto& f : fields) sawArtifact |= f.num == 10 && f.bytes == tx.RangeProof;
  EXPECT_TRUE(sawArtifact);

  // A missing member stops before the library.
  r.known.erase(*r.known.begin());
  // The successful run above already counted one call, so the counter is cleared before checking
  // that the next attempt makes none.
  g_fake.verify_calls = 0;
  auto st = VerifyTxV3(tx, &r, DefaultConsensusLimits());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrXolunRingMemberMissing));
  EXPECT_EQ(g_fake.verify_calls, 0);

  // Precheck failures come first.
  auto bad = tx;
  // The resolver still lacks a member here, so getting the fee error instead of the missing-member
  // error proves the order of the two checks.
  bad.Fee = 1;
  EXPECT_EQ(StatusText(VerifyTxV3(bad, &r, DefaultConsensusLimits())), "xolun fee mismatch: tx=1 artifact=1500");
}

TEST(VerifyTxV3, CompactReferenceIsRebuiltBeforeVerification) {
  // The stripped artifact must itself sit inside the byte window, so the native proof carries most
  // of its bytes; the full artifact adds the 64-member ring.
  auto spec = testfx::Transfer(1, 1, 700);
  const Bytes probe = testfx::Build(spec);
  auto stripped0 = wire::StripXolunArtifactInputRingsR1C20(probe).value();
  // Grows the native proof until the stripped artifact has at least 41500 bytes, just above the
  // minimum of 40960. The subtraction is unsigned, so the probe's stripped form must be smaller
  // than 41500.
  spec.nativeProof.resize(spec.nativeProof.size() + (41500 - stripped0.Payload.StrippedArtifact.size()), 0xAB);
  const Bytes full = testfx::Build(spec);
  auto cut = wire::StripXolunArtifactInputRingsR1C20(full).value();

  wire::XolunNativeTxV1 tx;
  tx.Version = 20;
  // Has to equal the fee given to Transfer above, since the precheck compares the transaction's
  // fee with the artifact's.
  tx.Fee = 700;
  tx.RangeProof = cut.Payload.StrippedArtifact;
  ChainResolver r;
  // Fills the reference list inside the payload, so it must run before the payload is copied into
  // CompactRef; otherwise the transaction would carry a list without these indexes.
  StoreRing(r, &cut.Payload.RingGidxRefs[0]);
  tx.CompactRef = cut.Payload;
  // Each input repeats its linking tag hash and the same ring references as the payload, so the
  // transaction and the compact reference describe one ring.
  for (const auto& h : cut.Summary.LinkingTagHashes) {
    tx.Vin.push_back(wire::TxInXolunNative{.KeyImage = h, .RingRefsGIDX = cut.Payload.RingGidxRefs[0]});
  }
  tx.Vout = cut.Summary.Outputs;

  FakeLibrary fake;
  g_fake.verify_answer = VerifyAnswer(1, true, "");
  ASSERT_TRUE(VerifyTxV3(tx, &r, DefaultConsensusLimits())) << StatusText(VerifyTxV3(tx, &r, DefaultConsensusLimits()));
  // The library saw the rebuilt full artifact, not the stripped one.
  auto fields = wire::parseProtoFields(g_fake.last_request).value();
  bool sawFull = false;
  // Equality with the artifact built before stripping means the rebuild has to restore it byte for
  // byte, not merely to an equivalent encoding.
  for (const auto& f : fields) sawFull |= f.num == 10 && f.bytes == full;
  EXPECT_TRUE(sawFull);

  HashOnlyResolver hashOnly;
  // A resolver without index lookup and no resolver at all end in the same refusal.
  EXPECT_EQ(StatusText(VerifyTxV3(tx, &hashOnly, DefaultConsensusLimits())),
            "compact-ref xolun verify requires gidx output resolver");
  EXPECT_EQ(StatusText(VerifyTxV3(tx, nullptr, DefaultConsensusLimits())),
            "compact-ref xolun verify requires gidx output resolver");

  // Only the stored output goes; its hash stays known. The failure therefore comes from the lookup
  // by index, not from the membership check.
  r.outs.erase(510);
  EXPECT_EQ(StatusText(VerifyTxV3(tx, &r, DefaultConsensusLimits())), "compact-ref missing ring gidx=510");
}

}  // namespace
}  // namespace kwo::xolunconsensus

// Transfer proofs of the lattice library, judged by the node's own code: artifact reader,
// stripping and reconstruction, the consensus verifier, the coinbase mint rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "crypto/backend/xolunffi/xolunffi.h"
#include "fixture.h"
#include "internal/artifact.h"
#include "internal/commitment.h"
#include "kwosolvane/kwosolvane.h"
#include "wire/proto/proto.h"
#include "wire/xolun/verify_msg.h"
#include "xolunconsensus/verifier.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::lattice_test {
namespace {

namespace ffi = crypto::backend::xolunffi;
namespace xc = xolunconsensus;

// Proves transfers on a test chain and puts the artifacts before two judges: the node's consensus
// verifier, through VerifyV3 and VerifyV20, and the library's verify call, through AskLibrary.
// ProveOk chooses the ring, writes the request and returns it with the artifact, because the node
// checks need the same ring again. The chain carries state between steps: a minted or received
// note is the input of the next proof, and Confirm yields the outputs that Receive opens. The
// tampering test flips single bytes at offsets that Layout computes.
Status VerifyV3(Chain& chain, const Bytes& artifact, const std::vector<uint64_t>& ring) {
  return xc::VerifyTxV3(TxV3(artifact, ring), &chain, xc::DefaultConsensusLimits());
}
Status VerifyV20(Chain& chain, const Bytes& artifact, const std::vector<uint64_t>& ring) {
  return xc::VerifyTxV3(TxV20(artifact, ring), &chain, xc::DefaultConsensusLimits());
}

// The library's answer to the verify request a node writes for this artifact.
wire::XolunVerifyTransferResponse AskLibrary(const Bytes& artifact, std::optional<Bytes> context = std::nullopt) {
  auto s = wire::ParseXolunArtifactSummary(artifact);
  // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the next line returns an empty response before s is dereferenced.
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return {};
  // The default context comes from the very artifact being asked about, so a changed artifact
  // still gets a matching context and the answer concerns the changed section.
  const Bytes ctx = context.value_or(xc::buildR1OVerifierContext(*s));
  auto out = ffi::VerifyTransferTx(wire::BuildXolunVerifyTransferRequest(*s, artifact, ctx));
  EXPECT_TRUE(out.status.has_value());
  auto r = wire::ParseXolunVerifyTransferResponse(out.bytes);
  EXPECT_TRUE(r.has_value());
  return r.value_or(wire::XolunVerifyTransferResponse{});
}

struct Proved {
  TransferRequest req;
  Bytes artifact;
};
Proved ProveOk(Chain& chain, const OwnedNote& in, const std::vector<Payment>& pay, uint64_t fee) {
  // RingAround fills in real, the spent note's place in the ring, so it has to run before the
  // request is written.
  size_t real = 0;
  const auto ring = RingAround(chain, in, real);
  Proved p{WriteTransferRequest(chain, in, ring, real, pay, fee), {}};
  const ProofAnswer a = Prove(p.req.bytes);
  EXPECT_EQ(a.rc, XOLUN_OK) << a.message;
  EXPECT_EQ(a.status, XOLUN_STATUS_OK) << a.message;
  p.artifact = a.artifact;
  return p;
}

TEST(TransferProof, CoinbaseThenTwoTransfersPassTheNodesRules) {
  BindWalletRuntime();
  Chain chain;
  Recipient miner, alice, bob;
  const Mint mint = MintTo(chain, miner, 50'000);  // checked by the coinbase mint rules
  EXPECT_EQ(mint.note.amount, 50'000u);
  EXPECT_EQ(mint.note.commitment.size(), 911u);

  // The miner spends the coinbase output (an amount-unbound member).
  const Proved first = ProveOk(chain, mint.note, {{&alice, 30'000}, {&miner, 19'000}}, 1'000);
  auto s = wire::ParseXolunArtifactSummary(first.artifact);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->InputCount, 1u);
  EXPECT_EQ(s->OutputCount, 2u);
  EXPECT_EQ(s->Fee, 1'000u);
  EXPECT_EQ(s->NetworkID, 1u);
  EXPECT_TRUE(s->HasCRSID);
  EXPECT_EQ(s->CRSID, WalletCrsId());
  EXPECT_EQ(s->AssetID, NativeAsset());
  EXPECT_FALSE(s->NativeProof.empty());
  // The canonical writer of compact references rebuilds the artifact byte for byte.
  EXPECT_EQ(wire::BuildXolunArtifactCanonicalR1C20(*s, s->InputRingsRaw), first.artifact);
  // The streamed text is evaluated only when the expectation fails, so error() is not read from a
  // passing Status.
  EXPECT_TRUE(VerifyV3(chain, first.artifact, first.req.ring)) << VerifyV3(chain, first.artifact, first.req.ring).error().message();
  EXPECT_TRUE(VerifyV20(chain, first.artifact, first.req.ring));

  // Alice finds her note, and it opens to what was sent.
  const auto outs = Confirm(chain, first.artifact);
  const OwnedNote note = Receive(chain, outs[0], alice);
  EXPECT_EQ(note.amount, 30'000u);
  EXPECT_EQ(note.witness, first.req.output_witnesses[0]);
  EXPECT_EQ(xolun_validate_membership_commitment_v19(note.commitment.data(), note.commitment.size()), XOLUN_OK);
  EXPECT_EQ(Receive(chain, outs[1], miner).amount, 19'000u);

  // She spends it (an amount-bound member) on to Bob.
  const Proved second = ProveOk(chain, note, {{&bob, 28'500}}, 1'500);
  EXPECT_TRUE(VerifyV3(chain, second.artifact, second.req.ring));
  EXPECT_TRUE(VerifyV20(chain, second.artifact, second.req.ring));
  EXPECT_EQ(Receive(chain, Confirm(chain, second.artifact)[0], bob).amount, 28'500u);

  // A second spend of the coinbase output, in another ring, repeats its key image.
  const Proved again = ProveOk(chain, mint.note, {{&bob, 49'000}}, 1'000);
  // The third proof is only made, not verified: equal tags from different rings show that the tag
  // follows the spent note. The lambda dereferences the summary unchecked, so it needs an artifact
  // that parses.
  const auto key_image = [](const Bytes& a) { return wire::ParseXolunArtifactSummary(a)->LinkingTagHashes.at(0); };
  EXPECT_EQ(key_image(again.artifact), key_image(first.artifact));
  EXPECT_NE(key_image(second.artifact), key_image(first.artifact));
}

TEST(TransferProof, OneToFiveOutputsFitTheSizeWindow) {
  BindWalletRuntime();
  Chain chain;
  Recipient owner;
  for (size_t n = 1; n <= 5; ++n) {
    const OwnedNote in = MintTo(chain, owner, 1'000'000).note;
    std::vector<Payment> pay(n, Payment{&owner, 1'000});
    // The first output takes what the others and the fee leave. With n = 5 it is 1,000,000 - 4,000
    // - 2,000 = 994,000, and with n = 1 it is 998,000.
    pay[0].amount = 1'000'000 - 1'000 * (n - 1) - 2'000;
    const Proved p = ProveOk(chain, in, pay, 2'000);
    const auto tx20 = TxV20(p.artifact, p.req.ring);
    SCOPED_TRACE(testing::Message() << n << " outputs: full " << p.artifact.size() << ", stripped "
                                    << tx20.RangeProof.size());
    // The lower bound is tested on the stripped form and the upper on the full one, which covers
    // both as long as stripping does not lengthen an artifact.
    EXPECT_GE(tx20.RangeProof.size(), 40'960u);
    EXPECT_LE(p.artifact.size(), 102'400u);
    EXPECT_TRUE(kwosolvane::EnforceArtifactBytes(int64_t(p.artifact.size())));
    EXPECT_TRUE(kwosolvane::EnforceArtifactBytes(int64_t(tx20.RangeProof.size())));
    auto st = xc::VerifyTxV3(tx20, &chain, xc::DefaultConsensusLimits());
    EXPECT_TRUE(st) << st.error().message();
  }
}

// Offsets of an artifact's parts, read with the library's own reader (its views point into the
// artifact).
struct Layout {
  // Held by reference, so the artifact must outlive the Layout and keep its buffer. It must also
  // be well formed, since the constructor dereferences both parse results.
  const Bytes& artifact;
  lattice::ArtifactView a;
  lattice::NativeProofView p;
  explicit Layout(const Bytes& art) : artifact(art) {
    a = *lattice::ParseTransferArtifact(artifact);
    p = *lattice::ParseNativeProof(a.native_proof);
  }
  // The part must be a view into this same artifact, or the pointer difference means nothing. An
  // offset may run past the part: the input amount row steps over the owner key and one more byte.
  size_t At(ByteSpan part, size_t plus = 0) const { return size_t(part.data() - artifact.data()) + plus; }
};

// Spends an amount-bound note in a two-output transfer.
struct Tamper : testing::Test {
  Spendable s;
  Recipient carol;
  Proved proved;
  void SetUp() override {
    MakeSpendable(s);
    // Carol's 400,000, the owner's change and the fee of 700 add up to the whole note.
    proved = ProveOk(s.chain, s.note, {{&carol, 400'000}, {&s.owner, s.note.amount - 400'000 - 700}}, 700);
  }
};

TEST_F(Tamper, OneChangedByteInAnySectionIsRefused) {
  const Layout l(proved.artifact);
  // The ring member row changes the neighbour (real + 1) % 64, which wraps from 63 to 0 and leaves
  // the spent member intact. At 914 bytes a member, the data of member 1 starts at ring offset 917
  // and its last byte is at 1,827.
  const size_t real = size_t(l.p.real_index);
  // Every member is 0A 8F 07 and its 911 bytes.
  auto member = [&](size_t k) { return l.At(l.a.ring, 914 * k + 3); };
  const auto out0 = *lattice::ParseOutput(l.a.outputs[0]);
  const lattice::FeeBlockView fee = *lattice::ParseFeeBlock(l.a.fee_block);
  // An opening is 08, the amount's varint, 12 20 and the blind.
  Bytes amount_varint;
  wire::protoAppendVarint(amount_varint, l.p.openings[0].amount);
  // Counts back from the blind over 12 20 and the varint to the amount's first byte. For 400,000
  // the varint takes 3 bytes, so this is 5 before the blind, and flipping the lowest bit gives
  // 400,001 with the length unchanged.
  const size_t opening_amount = l.At(l.p.openings[0].blind) - 2 - amount_varint.size();
  struct Row {
    const char* section;
    size_t at;
    uint8_t mask;
    const char* library_says;
  };
  // The texts pin which check answers. Sections such as the header, payload and fee block are
  // caught by the owner signature, while the tag, openings, digest and padding are each refused
  // with a more specific text.
  const Row rows[] = {
      {"header (network id)", l.At(l.a.header, 3), 0x01, "owner signature does not verify"},
      {"ring member", member((real + 1) % 64) + 910, 0x01, "owner signature does not verify"},
      {"linking tag", l.At(l.a.linking_tag, 20), 0x01, "linking tag does not belong to the spent member"},
      {"output commitment", l.At(out0.commitment, 57), 0x01, "output 0 amount does not open its commitment"},
      {"output KEM ciphertext", l.At(out0.kem_ciphertext, 100), 0x01, "owner signature does not verify"},
      {"output payload", l.At(out0.payload, 100), 0x01, "owner signature does not verify"},
      {"fee block", l.At(fee.commitment, 100), 0x01, "owner signature does not verify"},
      {"alignment record", l.At(l.a.extra, 2), 0x01, "owner signature does not verify"},
      {"action commitment", l.At(l.a.action), 0x01, "owner signature does not verify"},
      {"real index", l.At(l.a.native_proof, 3), 0x01, "spend key does not own ring member"},
      {"input amount", l.At(l.p.owner_pk, l.p.owner_pk.size() + 1), 0x01,
       "input amount does not open the spent commitment"},
      {"opening amount", opening_amount, 0x01, "output 0 amount does not open its commitment"},
      {"opening blind", l.At(l.p.openings[0].blind, 5), 0x01, "output 0 amount does not open its commitment"},
      {"owner public key", l.At(l.p.owner_pk, 40), 0x01, "spend key does not own ring member"},
      {"signature", l.At(l.p.signature, 40), 0x01, "owner signature does not verify"},
      {"compact proof", l.At(l.a.compact_proof, 7), 0x01, "compact proof does not match"},
      {"digest", l.At(l.a.digest, 31), 0x01, "artifact digest does not match"},
      {"padding", l.At(l.p.padding, l.p.padding.size() / 2), 0x01, "native proof padding is not zero"},
  };
  // The untouched artifact must pass first, or the refusals below would prove nothing about the
  // changed byte.
  ASSERT_TRUE(VerifyV3(s.chain, proved.artifact, proved.req.ring));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.section);
    // A fresh copy for each row keeps the changes from adding up, and the offsets stay right
    // because the length is the same.
    Bytes bad = proved.artifact;
    bad.at(r.at) ^= r.mask;
    const auto answer = AskLibrary(bad);
    EXPECT_EQ(answer.Status, XOLUN_STATUS_REFUSED);
    EXPECT_FALSE(answer.Valid);
    EXPECT_THAT(answer.Message, testing::HasSubstr(r.library_says));
    const Status node = VerifyV3(s.chain, bad, proved.req.ring);
    // Fatal, because error() below may be read only from a failed Status.
    ASSERT_FALSE(node);
    // For a changed ring member the node only has to refuse; its wording is not compared with the
    // library's.
    if (std::string_view(r.section) != "ring member") {
      EXPECT_NE(node.error().message().find(r.library_says), std::string::npos) << node.error().message();
    }
  }
  // A context the node built for another artifact.
  const Proved other = ProveOk(s.chain, s.coinbase_note, {{&carol, s.coinbase_note.amount - 10}}, 10);
  const auto other_summary = wire::ParseXolunArtifactSummary(other.artifact);
  // Both the artifact and the context are genuine here, so the refusal can come only from their
  // not belonging together.
  EXPECT_EQ(AskLibrary(proved.artifact, xc::buildR1OVerifierContext(*other_summary)).Message,
            "verifier context does not belong to this artifact");
}

}  // namespace
}  // namespace kwo::lattice_test

// Transfer proofs of the lattice library, judged by the node's own code: artifact reader,
// stripping and reconstruction, the consensus verifier, the coinbase mint rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "crypto/backend/xolunffi/xolunffi.h"
#include "crypto/dilithium/dilithium.h"
#include "support/lattice_proof_fixture.h"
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

// Makes transfer proofs with the lattice library and has them judged by the node's verifier and by
// the library's own verify call. A test mints outputs on a Chain, proves a spend with ProveOk, and
// hands the artifact and its ring to VerifyV3, VerifyV20 or AskLibrary. The refusal tests change
// bytes of a proved artifact, or split it with Disassemble, edit it and sign it again with
// Reassemble. An output must be on the chain before a ring can be drawn around it, and the library
// must be set up before it proves.
Status VerifyV3(Chain& chain, const Bytes& artifact, const std::vector<uint64_t>& ring) {
  return xc::VerifyTxV3(TxV3(artifact, ring), &chain, xc::DefaultConsensusLimits());
}
// Goes through the same verifier entry, but with the transaction made by TxV20, which carries the
// artifact in its stripped form.
Status VerifyV20(Chain& chain, const Bytes& artifact, const std::vector<uint64_t>& ring) {
  return xc::VerifyTxV3(TxV20(artifact, ring), &chain, xc::DefaultConsensusLimits());
}

// The library's answer to the verify request a node writes for this artifact.
wire::XolunVerifyTransferResponse AskLibrary(const Bytes& artifact, std::optional<Bytes> context = std::nullopt) {
  // The node's reader comes first, so a changed artifact must still parse there to reach the
  // library. If it does not, the failure is recorded and the caller gets a default response.
  auto s = wire::ParseXolunArtifactSummary(artifact);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return {};
  // By default the context is built from the artifact under test, so a changed artifact arrives
  // with a context of its own and is not refused for a mismatch. Passing a context tests that
  // binding by itself.
  const Bytes ctx = context.value_or(xc::buildR1OVerifierContext(*s));
  auto out = ffi::VerifyTransferTx(wire::BuildXolunVerifyTransferRequest(*s, artifact, ctx));
  EXPECT_TRUE(out.status.has_value());
  auto r = wire::ParseXolunVerifyTransferResponse(out.bytes);
  EXPECT_TRUE(r.has_value());
  return r.value_or(wire::XolunVerifyTransferResponse{});
}

// The request stays beside the artifact because later checks need its ring and its output
// witnesses.
struct Proved {
  TransferRequest req;
  Bytes artifact;
};
// Payments and fee must add up to the input amount, for example 30,000 + 19,000 + 1,000 = 50,000.
// A refused proof is recorded as a failure but does not end the calling test.
Proved ProveOk(Chain& chain, const OwnedNote& in, const std::vector<Payment>& pay, uint64_t fee) {
  size_t real = 0;
  // RingAround also sets real, the position of the spent note in the ring, so it must run before
  // the request is written.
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
  // The streamed text is evaluated only on failure, so error() is not called on a success.
  EXPECT_TRUE(VerifyV3(chain, first.artifact, first.req.ring))
      << VerifyV3(chain, first.artifact, first.req.ring).error().message();
  EXPECT_TRUE(VerifyV20(chain, first.artifact, first.req.ring));

  // Alice finds her note, and it opens to what was sent.
  const auto outs = Confirm(chain, first.artifact);
  // Outputs keep the order of the payments: outs[0] is Alice's 30,000 and outs[1] the miner's
  // 19,000.
  const OwnedNote note = Receive(chain, outs[0], alice);
  EXPECT_EQ(note.amount, 30'000u);
  // The witness recovered from the chain must equal the one the sender wrote into the request, or
  // Alice could read the note but not spend it.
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
  // Each artifact here has one input, so entry 0 is its only key image. It depends on the note
  // spent and not on ring or outputs: first and again agree, while second spends another note and
  // differs.
  const auto key_image = [](const Bytes& a) { return wire::ParseXolunArtifactSummary(a)->LinkingTagHashes.at(0); };
  EXPECT_EQ(key_image(again.artifact), key_image(first.artifact));
  EXPECT_NE(key_image(second.artifact), key_image(first.artifact));
}

TEST(TransferProof, OneToFiveOutputsFitTheSizeWindow) {
  BindWalletRuntime();
  Chain chain;
  Recipient owner;
  for (size_t n = 1; n <= 5; ++n) {
    // Each round spends a newly minted output, so no round repeats an earlier key image.
    const OwnedNote in = MintTo(chain, owner, 1'000'000).note;
    std::vector<Payment> pay(n, Payment{&owner, 1'000});
    // The first payment takes what the others and the fee leave. For n = 3 it is 1,000,000 - 2,000
    // - 2,000 = 996,000, and 996,000 + 2 * 1,000 + 2,000 gives the input again.
    pay[0].amount = 1'000'000 - 1'000 * (n - 1) - 2'000;
    const Proved p = ProveOk(chain, in, pay, 2'000);
    const auto tx20 = TxV20(p.artifact, p.req.ring);
    SCOPED_TRACE(testing::Message() << n << " outputs: full " << p.artifact.size() << ", stripped "
                                    << tx20.RangeProof.size());
    // The lower bound is put on the stripped form and the upper bound on the full one, the two
    // ends where each is closest to the limit.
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
  // A reference, not a copy: the views in a and p point into this artifact, so it must outlive the
  // Layout and must not be resized.
  const Bytes& artifact;
  lattice::ArtifactView a;
  lattice::NativeProofView p;
  // Both parse results are dereferenced unchecked, so this is for artifacts known to parse. The
  // order matters, since p is read from the native proof that a has located.
  explicit Layout(const Bytes& art) : artifact(art) {
    a = *lattice::ParseTransferArtifact(artifact);
    p = *lattice::ParseNativeProof(a.native_proof);
  }
  // Turns a view into an offset by pointer difference, which works only for parts that point into
  // this artifact. The offset then holds for any copy of it: At(digest, 31) is the last byte of
  // the 32-byte digest.
  size_t At(ByteSpan part, size_t plus = 0) const { return size_t(part.data() - artifact.data()) + plus; }
};

// Spends an amount-bound note in a two-output transfer.
struct Tamper : testing::Test {
  Spendable s;
  Recipient carol;
  Proved proved;
  void SetUp() override {
    // Must come first: it fills the chain, the owner and the note that the next line spends.
    MakeSpendable(s);
    // Carol's 400,000, the change and the fee of 700 add up to the note's amount, so the starting
    // artifact balances.
    proved = ProveOk(s.chain, s.note, {{&carol, 400'000}, {&s.owner, s.note.amount - 400'000 - 700}}, 700);
  }
};

// Flips one bit per row and requires both judges to refuse. The expected text names the check that
// must catch the change, so a refusal for another reason fails the row.
TEST_F(Tamper, OneChangedByteInAnySectionIsRefused) {
  const Layout l(proved.artifact);
  // The ring row changes the member after this one, wrapping from 63 to 0. The spent member stays
  // intact, so ownership still holds and the signature has to notice the change.
  const size_t real = size_t(l.p.real_index);
  // Every member is 0A 8F 07 and its 911 bytes.
  auto member = [&](size_t k) { return l.At(l.a.ring, 914 * k + 3); };
  const auto out0 = *lattice::ParseOutput(l.a.outputs[0]);
  const lattice::FeeBlockView fee = *lattice::ParseFeeBlock(l.a.fee_block);
  // An opening is 08, the amount's varint, 12 20 and the blind.
  Bytes amount_varint;
  // Encoded only for its length, which is needed to step back from the blind to the amount.
  wire::protoAppendVarint(amount_varint, l.p.openings[0].amount);
  // Steps back over the two bytes 12 20 and the varint to the amount's first byte. 400,000 takes
  // three varint bytes, so this is the blind's offset minus 5; flipping bit 0 there makes it
  // 400,001.
  const size_t opening_amount = l.At(l.p.openings[0].blind) - 2 - amount_varint.size();
  struct Row {
    const char* section;
    // Offset into the whole artifact, not into the section.
    size_t at;
    uint8_t mask;
    const char* library_says;
  };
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
  // The unchanged artifact must pass first, or the refusals below would show nothing.
  ASSERT_TRUE(VerifyV3(s.chain, proved.artifact, proved.req.ring));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.section);
    Bytes bad = proved.artifact;
    // at() throws on an offset outside the artifact instead of writing past its end.
    bad.at(r.at) ^= r.mask;
    const auto answer = AskLibrary(bad);
    EXPECT_EQ(answer.Status, XOLUN_STATUS_REFUSED);
    EXPECT_FALSE(answer.Valid);
    EXPECT_THAT(answer.Message, testing::HasSubstr(r.library_says));
    // The node gets the ring of the unchanged request. With a changed ring member it can object in
    // words of its own, so the text is compared for the other rows only.
    const Status node = VerifyV3(s.chain, bad, proved.req.ring);
    ASSERT_FALSE(node);
    if (std::string_view(r.section) != "ring member") {
      EXPECT_NE(node.error().message().find(r.library_says), std::string::npos) << node.error().message();
    }
  }
  // A context the node built for another artifact.
  const Proved other = ProveOk(s.chain, s.coinbase_note, {{&carol, s.coinbase_note.amount - 10}}, 10);
  // This context is valid for its own artifact; the pairing is the only thing wrong.
  const auto other_summary = wire::ParseXolunArtifactSummary(other.artifact);
  EXPECT_EQ(AskLibrary(proved.artifact, xc::buildR1OVerifierContext(*other_summary)).Message,
            "verifier context does not belong to this artifact");
}

// Only the canonical byte form verifies: anything the node's reader would skip or accept in a longer
// form is refused by the library itself.
TEST_F(Tamper, OtherByteFormsOfTheSameArtifactAreRefused) {
  // Summary and context come from the unchanged artifact, and the requests below are written
  // without AskLibrary, so the artifact bytes are all that differs.
  const auto summary = *wire::ParseXolunArtifactSummary(proved.artifact);
  const Bytes context = xc::buildR1OVerifierContext(summary);
  Bytes extra_field = proved.artifact;
  wire::protoAppendBytesField(extra_field, 60, AsBytes("x"));
  Bytes long_length = proved.artifact;  // the header's length as a two-byte varint
  ASSERT_LT(long_length[1], 0x80);
  // Setting the top bit and adding a zero byte keeps the value: a length 2A would become AA 00,
  // which still decodes to 42. The assertion above makes sure the length was a single byte.
  long_length[1] |= 0x80;
  long_length.insert(long_length.begin() + 2, 0x00);
  Bytes swapped = proved.artifact;  // compact proof (30) moved behind the native proof (32)
  {
    const Layout l(proved.artifact);
    // The view starts at the value, so stepping back 3 bytes gives the start of the field: two key
    // bytes and one length byte.
    const size_t c = l.At(l.a.compact_proof) - 3, n = l.At(l.a.native_proof);  // key F2 01, length 20
    const size_t n_end = n + l.a.native_proof.size();
    // The compact proof field is 3 + 32 = 35 bytes. Rotating by 35 moves it to the end of the
    // range and slides the native proof field forward to its place; bytes outside the range do not
    // move.
    std::rotate(swapped.begin() + ptrdiff_t(c), swapped.begin() + ptrdiff_t(c + 35),
                swapped.begin() + ptrdiff_t(n_end));
  }
  for (const Bytes* bad : {&extra_field, &long_length, &swapped}) {
    auto out = ffi::VerifyTransferTx(wire::BuildXolunVerifyTransferRequest(summary, *bad, context));
    auto r = wire::ParseXolunVerifyTransferResponse(out.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, XOLUN_STATUS_REFUSED);
    EXPECT_EQ(r->Message, "artifact is not a canonical one-input transfer artifact");
  }
}

// The parts of an artifact an adversary can rearrange. Reassemble signs them with a key of the
// adversary's choice exactly as the prover would (statement, signature, compact proof, padding,
// size profile, digest), so a refusal is about the content, never the form.
struct Parts {
  // Owned copies, so an edit does not touch the artifact they came from. Signature, compact proof,
  // size profile and digest are left out because Reassemble computes them.
  Bytes header, ring, linking_tag, fee_block, extra, action;
  std::vector<Bytes> outputs;
  uint64_t real_index = 0, input_amount = 0;
  Bytes input_blind;
  std::vector<std::pair<uint64_t, Bytes>> openings;
  // Only the length is kept, since the padding is all zeros.
  size_t padding = 0;
};

Parts Disassemble(const Bytes& artifact) {
  const Layout l(artifact);
  Parts x;
  auto copy = [](ByteSpan b) { return Bytes(b.begin(), b.end()); };
  x.header = copy(l.a.header);
  x.ring = copy(l.a.ring);
  x.linking_tag = copy(l.a.linking_tag);
  x.fee_block = copy(l.a.fee_block);
  x.extra = copy(l.a.extra);
  x.action = copy(l.a.action);
  for (ByteSpan o : l.a.outputs) x.outputs.push_back(copy(o));
  x.real_index = l.p.real_index;
  x.input_amount = l.p.input_amount;
  x.input_blind = copy(l.p.input_blind);
  for (const auto& o : l.p.openings) x.openings.emplace_back(o.amount, copy(o.blind));
  x.padding = l.p.padding.size();
  return x;
}

// Each step feeds the next: the statement is signed, the compact proof covers statement and
// signature, the native proof holds the signature, the size profile needs all of these, and the
// digest comes last. Changing the order would leave a later value computed over stale fields.
Bytes Reassemble(const Parts& x, const lattice::OwnerKey& signer) {
  // This view and p hold no bytes of their own; x and the local arrays must stay alive until
  // WriteFields returns.
  lattice::ArtifactView a;
  a.header = x.header;
  a.ring = x.ring;
  a.linking_tag = x.linking_tag;
  for (const Bytes& o : x.outputs) a.outputs.push_back(o);
  a.fee_block = x.fee_block;
  a.extra = x.extra;
  a.action = x.action;
  lattice::NativeProofView p;
  p.real_index = x.real_index;
  // The signer's key takes the place of the owner key in the artifact, so the signature matches
  // the key stated there even when that key does not own the member.
  p.owner_pk = signer.pk;
  p.input_amount = x.input_amount;
  p.input_blind = x.input_blind;
  for (const auto& [amount, blind] : x.openings) p.openings.push_back({amount, blind});
  const Hash32 statement = lattice::SignedStatement(a, lattice::EncodeNativeProofCore(p));
  std::array<uint8_t, lattice::kOwnerSignatureBytes> sig{};
  EXPECT_TRUE(crypto::dilithium::Sign(sig, statement, signer.sk));
  p.signature = sig;
  const Hash32 compact = lattice::CompactProof(statement, sig);
  a.compact_proof = compact;
  const Bytes padding(x.padding, 0);
  p.padding = padding;
  const Bytes native = lattice::EncodeNativeProof(p);
  a.native_proof = native;
  // Zeros give the digest field its full size while the size profile is computed; the real digest
  // can follow only when the profile is in place.
  Hash32 digest{};
  a.digest = digest;
  const Bytes profile = lattice::ComputeSizeProfile(a);
  a.size_profile = profile;
  digest = lattice::ArtifactDigest(a);  // a.digest views this array
  return lattice::WriteFields(a, lattice::kFAll);
}

// Leaves out the masking seed, which AmountBlind takes as a separate argument.
lattice::NoteWitness WitnessOf(const wallet::txbuilder::XolunV3Witness& w) {
  return {w.SameWitnessSeed, w.SpendSecret};
}

// Output i committed to another amount with its own witness, as its sender can.
void Recommit(Parts& x, size_t i, uint64_t amount, const wallet::txbuilder::XolunV3Witness& w) {
  const auto o = *lattice::ParseOutput(x.outputs[i]);
  // Copied because the parsed views point into x.outputs[i], which is replaced below.
  const Bytes kem(o.kem_ciphertext.begin(), o.kem_ciphertext.end()), payload(o.payload.begin(), o.payload.end());
  lattice::OwnerKey key;
  lattice::DeriveOwnerKey(WitnessOf(w), key);
  const Hash32 blind = lattice::AmountBlind(WitnessOf(w), w.MaskingSeed);
  const Hash32 tag = lattice::AmountTag(NativeAsset(), amount, blind);
  const Bytes c = lattice::BuildCommitment(WitnessOf(w), key.own, &tag);
  // The context depends on the position, the commitment and the linking tag, so a new commitment
  // needs a new context.
  const Hash32 ctx = lattice::TransferNoteContext(WalletCrsId(), i, NativeAsset(), c, x.linking_tag);
  x.outputs[i] = lattice::EncodeOutput({NativeAsset(), c, kem, payload, ctx});
  // The opening must change with the commitment. The output then opens correctly, and the edit can
  // be caught only by checks on the transfer as a whole.
  x.openings[i] = {amount, Bytes(blind.begin(), blind.end())};
}

// Byte equality shows that taking apart and signing again changes nothing, so a refusal in the
// tests below comes from the edit. It relies on Sign giving the same signature for the same
// statement and key.
TEST_F(Tamper, TheForgeryHarnessReproducesTheProversArtifact) {
  lattice::OwnerKey owner;
  lattice::DeriveOwnerKey(WitnessOf(s.note.witness), owner);
  EXPECT_EQ(Reassemble(Disassemble(proved.artifact), owner), proved.artifact);
}

TEST_F(Tamper, AnOwnerWhoInflatesAndResignsIsRefused) {
  lattice::OwnerKey owner;
  lattice::DeriveOwnerKey(WitnessOf(s.note.witness), owner);
  const auto& out0 = proved.req.output_witnesses[0];
  struct Row {
    const char* name;
    std::function<void(Parts&)> edit;
    const char* library_says;
  };
  // The first output holds 400,000. Raising only its opening contradicts the commitment; moving
  // both to 401,000 or 399,000 opens but no longer balances. The fourth row keeps its amount and
  // so the balance, leaving the repeated owner as the cause.
  const Row rows[] = {
      {"opening claims more than the commitment binds", [](Parts& x) { x.openings[0].first += 1'000; },
       "output 0 amount does not open its commitment"},
      {"output re-committed to more", [&](Parts& x) { Recommit(x, 0, x.openings[0].first + 1'000, out0); },
       "unbalanced transfer"},
      {"output re-committed to less", [&](Parts& x) { Recommit(x, 0, x.openings[0].first - 1'000, out0); },
       "unbalanced transfer"},
      {"second output re-committed to the first's witness",
       [&](Parts& x) { Recommit(x, 1, x.openings[1].first, out0); }, "output 1 repeats another output's owner"},
      {"input and output inflated together",
       [&](Parts& x) {
         // Input and output both rise by 1,000, so the balance holds and the refusal must come
         // from the commitment of the spent note, which binds its amount.
         x.input_amount += 1'000;
         Recommit(x, 0, x.openings[0].first + 1'000, out0);
       },
       "input amount does not open the spent commitment"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken apart anew for each row, so edits do not add up.
    Parts x = Disassemble(proved.artifact);
    r.edit(x);
    // Signed with the real owner's key, so ownership and signature hold and only the edited
    // content can be refused.
    const Bytes forged = Reassemble(x, owner);
    const auto answer = AskLibrary(forged);
    EXPECT_EQ(answer.Status, XOLUN_STATUS_REFUSED);
    EXPECT_THAT(answer.Message, testing::HasSubstr(r.library_says));
    EXPECT_FALSE(VerifyV3(s.chain, forged, proved.req.ring));
  }
}

TEST_F(Tamper, ANonOwnersKeyIsRefused) {
  // Carol holds a note of her own; her key signs a spend of the owner's member.
  const OwnedNote theirs = MintTo(s.chain, carol, 5).note;
  lattice::OwnerKey foreign;
  lattice::DeriveOwnerKey(WitnessOf(theirs.witness), foreign);
  // Nothing is edited; only the signing key differs. The signature verifies under Carol's key, so
  // the refusal must come from comparing that key with the ring member.
  const Bytes forged = Reassemble(Disassemble(proved.artifact), foreign);
  const auto answer = AskLibrary(forged);
  EXPECT_EQ(answer.Status, XOLUN_STATUS_REFUSED);
  EXPECT_THAT(answer.Message, testing::HasSubstr("spend key does not own ring member"));
  EXPECT_FALSE(VerifyV3(s.chain, forged, proved.req.ring));
}

// Coinbase-created outputs bind no amount (the mint is checked without the library, and derivation
// is given no amount), so whoever spends one states its amount and the verifier takes it as given.
// This pins that documented limit of the stand-in: changing it must be a deliberate decision.
TEST(TransferProof, CoinbaseCreatedInputAmountIsTakenAsClaimed) {
  Spendable s;
  MakeSpendable(s);
  Recipient carol;
  const Proved p = ProveOk(s.chain, s.coinbase_note, {{&carol, 600'000}, {&s.owner, 399'000}}, 1'000);
  lattice::OwnerKey owner;
  lattice::DeriveOwnerKey(WitnessOf(s.coinbase_note.witness), owner);
  Parts x = Disassemble(p.artifact);
  // Both sides rise by 5,000, so the transfer still balances: 605,000 + 399,000 + 1,000 =
  // 1,005,000, which is 5,000 above the amount first stated.
  x.input_amount += 5'000;
  Recommit(x, 0, x.openings[0].first + 5'000, p.req.output_witnesses[0]);
  const Bytes inflated = Reassemble(x, owner);
  EXPECT_EQ(AskLibrary(inflated).Status, XOLUN_STATUS_OK);
  EXPECT_TRUE(VerifyV3(s.chain, inflated, p.req.ring));
}

// Overwrites in place the first match only. The lengths must be equal, or the length prefixes
// around the field would no longer fit. A failed assertion returns from this helper, not from the
// test that called it.
void ReplaceFirst(Bytes& b, ByteSpan from, ByteSpan to) {
  auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
  ASSERT_NE(it, b.end());
  ASSERT_EQ(from.size(), to.size());
  std::copy(to.begin(), to.end(), it);
}

TEST(TransferProof, GenerationRefusesWhatItCannotProve) {
  Spendable s;
  MakeSpendable(s);
  Recipient carol;
  size_t real = 0;
  const auto ring = RingAround(s.chain, s.note, real);
  const uint64_t fee = 500;
  // Chain, ring and fee are fixed, so a row differs from the working request only in the argument
  // it varies.
  auto request = [&](const OwnedNote& in, uint64_t pay, size_t real_index) {
    return WriteTransferRequest(s.chain, in, ring, real_index, {{&carol, pay}}, fee);
  };
  // The one payment that balances; the first row asks for one unit more.
  const uint64_t all = s.note.amount - fee;

  // Copies of a good note with one part exchanged, so each stays well formed and fails on the
  // mismatch alone.
  OwnedNote wrong_witness = s.note;
  wrong_witness.witness = s.coinbase_note.witness;
  OwnedNote wrong_commitment = s.note;
  // The ring neighbour's commitment is a real one, just not at the stated position; the modulo
  // wraps from 63 to 0.
  wrong_commitment.commitment = s.chain.Commitment(ring[(real + 1) % 64]);
  struct Row {
    const char* name;
    Bytes request;
    // XOLUN_OK means the call went through and the refusal is in the answer's status. Any other
    // code is expected both as return value and as status.
    uint32_t rc;
    const char* says;
  };
  // Valid ring positions are 0 to 63, so 64 is the first one outside.
  std::vector<Row> rows = {
      {"unbalanced", request(s.note, all + 1, real).bytes, XOLUN_OK, "unbalanced"},
      {"witness of another note", request(wrong_witness, all, real).bytes, XOLUN_OK,
       "witness does not open ring member"},
      {"input names another member", request(wrong_commitment, all, real).bytes, XOLUN_OK,
       "is not the real input's commitment"},
      {"real index outside the ring", request(s.note, all, 64).bytes, XOLUN_ERR_BAD_MESSAGE, "real index 64"},
  };
  {
    // A destination whose commitment is not the one its witness derives.
    auto r = request(s.note, all, real);
    const auto w = r.output_witnesses[0];
    XolunByteBuffer out{};
    // Derives the destination's commitment again to know which bytes to look for in the finished
    // request.
    ASSERT_EQ(xolun_derive_membership_commitment_v19(w.SameWitnessSeed.data(), 32, w.SpendSecret.data(),
                                                     w.SpendSecret.size(), &out),
              XOLUN_OK);
    // Must be copied before the library's buffer is freed on the next line.
    const Bytes derived(out.ptr, out.ptr + out.len);
    xolun_free_byte_buffer(out);
    // Puts in a well-formed commitment that belongs to another note, so the refusal is about
    // ownership and not about form.
    ReplaceFirst(r.bytes, derived, s.chain.Commitment(ring[(real + 2) % 64]));
    rows.push_back({"destination commitment of another witness", r.bytes, XOLUN_OK,
                    "destination 0 commitment is not the one its witness derives"});
  }
  {
    const auto w = *wallet::txbuilder::NewXolunV3Witness();
    const std::vector<wallet::txbuilder::XolunV3Witness> twice = {w, w};
    // The amounts 1 and all - 1 still balance, so the repeated witness is the only cause of
    // refusal.
    auto r = WriteTransferRequest(s.chain, s.note, ring, real, {{&carol, 1}, {&carol, all - 1}}, fee, &twice);
    rows.push_back({"two outputs of one witness", r.bytes, XOLUN_OK, "destinations 0 and 1 carry the same witness"});
  }
  {
    auto r = request(s.note, all, real);
    const Hash32 unknown{7};
    ReplaceFirst(r.bytes, WalletCrsId(), unknown);  // field 4 comes first
    rows.push_back({"crs never loaded", r.bytes, XOLUN_ERR_NOT_INITIALIZED, "never loaded"});
  }
  {
    auto r = request(s.note, all, real);
    r.bytes.back() = 0x02;  // prover options {.., 7: 2}
    rows.push_back({"other prover options", r.bytes, XOLUN_ERR_UNSUPPORTED, "prover options"});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ProofAnswer a = Prove(r.request);
    EXPECT_EQ(a.rc, r.rc);
    EXPECT_EQ(a.status, r.rc == XOLUN_OK ? XOLUN_STATUS_REFUSED : r.rc);
    EXPECT_THAT(a.message, testing::HasSubstr(r.says));
    // A refused request must not leave a partial artifact behind.
    EXPECT_TRUE(a.artifact.empty());
  }
  // The request these rows were made from proves.
  EXPECT_EQ(Prove(request(s.note, all, real).bytes).status, XOLUN_STATUS_OK);
}

TEST(TransferProof, VerifiesInParallelWhileTheLibraryIsReconfigured) {
  Spendable s;
  MakeSpendable(s);
  Recipient carol;
  const Proved a = ProveOk(s.chain, s.note, {{&carol, 1'000}, {&s.owner, s.note.amount - 1'500}}, 500);
  const Proved b = ProveOk(s.chain, s.coinbase_note, {{&carol, s.coinbase_note.amount - 900}}, 900);
  ASSERT_TRUE(VerifyV3(s.chain, a.artifact, a.req.ring));  // the node's verifier set-up runs once here
  // Both transactions are built before any thread starts, and the threads only read them.
  const auto tx_a = TxV3(a.artifact, a.req.ring);
  const auto tx_b = TxV20(b.artifact, b.req.ring);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, reloads{0};
  std::thread reloader([&] {
    const Bytes consensus_crs = xc::buildXolunConsensusDefaultCrsConfigPB(xc::ConsensusCRSID());
    // Runs until stop is set, which happens only after the verifiers have finished.
    while (!stop) {
      // The wallet's set-up before each build, and the consensus CRS again.
      bool ok = ffi::GlobalInit().has_value() && ffi::Init(WalletInitConfig()).status.has_value() &&
                ffi::LoadCRS(WalletCrsConfig()).status.has_value() && ffi::LoadCRS(consensus_crs).status.has_value() &&
                ffi::SetRuntimeMode(ffi::RuntimeModePQProd).has_value();
      if (!ok) ++failures;
      // Counted even when a step failed; otherwise the verifiers, which wait for the first reload,
      // would spin for ever.
      ++reloads;
    }
  });
  std::vector<std::thread> verifiers;
  for (int t = 0; t < 4; ++t) {
    verifiers.emplace_back([&, t] {
      while (reloads == 0) std::this_thread::yield();  // verify while set-up is being re-run
      for (int i = 0; i < 10; ++i) {
        // Alternates the two forms within a thread and between neighbours: at i = 0, threads 0 and
        // 2 take tx_a while 1 and 3 take tx_b.
        const auto& tx = (t + i) % 2 == 0 ? tx_a : tx_b;
        // Failures are counted here and checked once after the joins; 4 threads of 10 rounds make
        // 40 verifications.
        if (!xc::VerifyTxV3(tx, &s.chain, xc::DefaultConsensusLimits())) ++failures;
      }
    });
  }
  // Verifiers are joined before stop is set, so set-up keeps being re-run until the last
  // verification is done.
  for (auto& v : verifiers) v.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(failures, 0);
}

// Derivation and note sealing need no set-up; proofs need xolun_init and a CRS. Run in a fresh
// process, since set-up is for the life of one.
TEST(TransferProofDeathTest, ProofsNeedInitAndACrsDerivationDoesNot) {
  // In this style gtest starts the test binary again for the child instead of only forking, so
  // set-up made by earlier tests is not inherited. It must be set before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Returns a bool because the result crosses the process boundary only as exit code 0 or 1.
  auto run = [] {
    Chain chain;
    Recipient owner;
    const OwnedNote in = MintTo(chain, owner, 10'000).note;  // derive, seal and open without set-up
    size_t real = 0;
    const auto ring = RingAround(chain, in, real);
    const Bytes req = WriteTransferRequest(chain, in, ring, real, {{&owner, 9'000}}, 1'000).bytes;
    // 08 01 is field 1 with value 1; 52 01 00 is field 10 with one byte, 00. That is no real
    // artifact, but the return code only tells whether the call could run.
    const Bytes verify_req = {0x08, 0x01, 0x52, 0x01, 0x00};  // {1: 1, 10: 00}
    auto verify_rc = [&] {
      XolunByteBuffer out{};
      const uint32_t rc = xolun_verify_transfer_tx(verify_req.data(), verify_req.size(), &out);
      // Frees the buffer whatever the return code was; it starts out zeroed.
      xolun_free_byte_buffer(out);
      return rc;
    };
    // Both entry points must refuse before any set-up. From here on each && skips the remaining
    // steps once one has failed.
    bool ok = Prove(req).rc == XOLUN_ERR_NOT_INITIALIZED && verify_rc() == XOLUN_ERR_NOT_INITIALIZED;
    ok = ok && xolun_global_init() == XOLUN_OK && xolun_set_runtime_mode(100) == XOLUN_OK &&
         ffi::Init(WalletInitConfig()).status.has_value();
    // Repeated between init and the CRS load to show that init alone is not enough.
    ok = ok && verify_rc() == XOLUN_ERR_NOT_INITIALIZED;  // no CRS yet
    ok = ok && ffi::LoadCRS(WalletCrsConfig()).status.has_value();
    // The same two requests as at the start now go through, so set-up is all that changed.
    ok = ok && verify_rc() == XOLUN_OK && Prove(req).status == XOLUN_STATUS_OK;
    return ok;
  };
  EXPECT_EXIT(std::exit(run() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kwo::lattice_test

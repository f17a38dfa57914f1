// The ring block payload: codec, commitment, checked storage, application once and in canonical
// order whatever order payloads arrive in, and disconnection of payloads that were never applied.
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/hex.h"
#include "chain/chain.h"
#include "chain/payload.h"
#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "support/ring_world.h"
#include "wire/varint.h"

namespace kwo::chain {
namespace {

using testing::DeliverPayload;
using testing::Feed;
using testing::MineWithPayload;
using testing::Node;
using testing::PayloadBlock;
using testing::RingWorld;

// Turns a status into one comparable string, so a failed expectation shows the refusal text.
std::string Text(const Status& st) { return st ? "ok" : st.error().message(); }

TEST(RingPayloadCodec, Table) {
  RingWorld w;
  const wire::XolunNativeTxV1 a = w.Mint(5).tx, b = w.Mint(6).tx;
  const Bytes one = EncodeRingBlockPayload({a});
  const Bytes txBytes = a.SerializeFull();

  // An empty list is not empty bytes: it is a single count byte of 0. Each transaction after the
  // count has its own length prefix.
  EXPECT_EQ(EncodeRingBlockPayload({}), Bytes{0x00});
  Bytes expectOne{0x01};
  wire::AppendVarBytes(expectOne, txBytes);
  EXPECT_EQ(one, expectOne);
  EXPECT_EQ(DecodeRingBlockPayload(EncodeRingBlockPayload({a, b})).value(), (RingPayload{a, b}));

  // Count 253: the three-byte form.
  Bytes count253{0xfd, 0xfd, 0x00};
  // 253 is the first count that does not fit in one byte: 0xfd, then 253 as two bytes, low byte
  // first. The same transaction is repeated, which the codec accepts, since it does not look for
  // duplicates.
  for (int i = 0; i < 253; ++i) wire::AppendVarBytes(count253, txBytes);
  EXPECT_EQ(EncodeRingBlockPayload(RingPayload(253, a)), count253);

  // The length prefix here covers one byte more than the transaction needs. The framing is valid,
  // so the decoder must notice that the parser did not use the whole span.
  Bytes innerTrailing{0x01};
  Bytes padded = txBytes;
  padded.push_back(0);
  wire::AppendVarBytes(innerTrailing, padded);
  // Here the extra byte lies outside the last transaction, which gives a different error from the
  // one above.
  Bytes trailing = one;
  trailing.push_back(0);
  Bytes overLimit{0x01, 0xfe};
  // Declares 16,777,217 bytes, one over the limit, with no body behind it. The limit therefore has
  // to be tested before the available bytes, or the answer would be "short varbytes".
  PutU32LE(overLimit, 16 * 1024 * 1024 + 1);

  struct Case {
    const char* name;
    Bytes in;
    std::string want;  // "ok:<count>" on success
  };
  // In the count cases, 0x11 0x27 read low byte first is 0x2711, or 10,001, and 0xfd 0x05 0x00
  // spells 5 in a form that is too long for it.
  const std::vector<Case> cases = {
      {"empty list", Bytes{0x00}, "ok:0"},
      {"253 transactions", count253, "ok:253"},
      {"count below 253 in the three-byte form", Bytes{0xfd, 0x05, 0x00}, "non-canonical varint"},
      {"10,001 transactions, refused before any is read", Bytes{0xfd, 0x11, 0x27},
       "too many xolunnative txs in payload"},
      {"no count", Bytes{}, "short varint"},
      {"transaction that does not parse", Bytes{0x01, 0x02, 0xff, 0xff}, "bad xolunnative tx in payload"},
      {"transaction followed by bytes inside its length", innerTrailing, "bad xolunnative tx in payload"},
      {"bytes after the last transaction", trailing, "trailing ring payload bytes"},
      {"length above 16 MiB", overLimit, "varint/varbytes too large"},
      {"cut transaction", Bytes(one.begin(), one.end() - 1), "short varbytes"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRingBlockPayload(c.in);
    EXPECT_EQ(r ? "ok:" + std::to_string(r->size()) : r.error().message(), c.want) << c.name;
    if (!r) {
      EXPECT_EQ(KindOf(r.error()), RefusalKind::Malformed) << c.name;
    }
  }
}

TEST(RingPayloadCommitment, Extraction) {
  const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = hex64;
  // The cast keeps toupper defined where plain char is signed and a value could be negative.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto blockWithScript = [](std::string script) {
    wire::BlockV1 b;
    b.Txns.push_back(testing::Coinbase(1, 1, std::nullopt));
    b.Txns[0].TxIn[0].ScriptSig = ToBytes(script);
    return b;
  };
  struct Case {
    const char* name;
    wire::BlockV1 block;
    std::optional<std::string> want;
  };
  wire::BlockV1 noInputs = blockWithScript("");
  noInputs.Txns[0].TxIn.clear();
  // The marker may stand anywhere in the first input's script and needs 64 hex characters after
  // it. Upper case is accepted but returned in lower case. The first marker decides: when it is
  // bad, the search does not go on to a later one.
  const std::vector<Case> cases = {
      {"no transactions", wire::BlockV1{}, std::nullopt},
      {"first transaction without inputs", noInputs, std::nullopt},
      {"no marker", blockWithScript("coinbase:1:2:tag"), std::nullopt},
      {"miner's form", blockWithScript("coinbase:1:2:tag:ringpayload:" + hex64), hex64},
      {"marker first, text after", blockWithScript("ringpayload:" + hex64 + ":more"), hex64},
      {"63 characters", blockWithScript("x:ringpayload:" + hex64.substr(1)), std::nullopt},
      {"upper case", blockWithScript("ringpayload:" + upper), hex64},
      {"first marker not hex, second ignored",
       blockWithScript("ringpayload:" + std::string(64, 'g') + ":ringpayload:" + hex64), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractRingPayloadCommitmentHexFromBlock(c.block), c.want) << c.name;

  RingWorld w;
  const RingPayload p{w.Mint(1).tx};
  const Bytes enc = EncodeRingBlockPayload(p);
  // The commitment is the double hash of the encoded payload, so a change to the encoding would
  // change every commitment. The raw form gives the same result from bytes that have not been
  // decoded.
  EXPECT_EQ(ringPayloadCommitmentHex(p), HexEncode(hash::Hash256d(enc)));
  EXPECT_EQ(RingPayloadCommitmentHexFromRaw(enc), ringPayloadCommitmentHex(p));
}

TEST(RingPayloadStore, OnlyThePayloadTheCoinbaseCommitsTo) {
  Node n;
  RingWorld w;
  const RingPayload mine{w.Mint(uint64_t(consensus::Subsidy(n.params, 1))).tx};
  const RingPayload other{w.Mint(7).tx};
  const PayloadBlock pb = MineWithPayload(n.params, n.TipBI(), 1, mine);
  const std::string key = dbkeys::RingBlockPayload(pb.Hash());

  // The commitment is read from the stored block, so a payload that comes before its block cannot
  // be checked yet. That is a conflict with this node's chain, not an invalid payload.
  auto early = n->StoreXolunNativeBlockPayload(pb.Hash(), mine);
  EXPECT_EQ(Text(early), "missing block raw") << "block first";
  EXPECT_EQ(KindOf(early.error()), RefusalKind::ConflictChain) << "the sender may have the block; this node not yet";
  n.Store(pb.block);
  auto wrong = n->StoreXolunNativeBlockPayload(pb.Hash(), other);
  EXPECT_EQ(Text(wrong), "ring payload commitment mismatch: got=" + ringPayloadCommitmentHex(other) +
                             " want=" + ringPayloadCommitmentHex(mine));
  EXPECT_EQ(KindOf(wrong.error()), RefusalKind::ConsensusInvalid);
  // The first arrow goes through the read's result and has_value asks whether the key exists: a
  // mismatch must write nothing.
  EXPECT_FALSE(n.db->Get(key)->has_value());
  EXPECT_EQ(Text(n->StoreXolunNativeBlockPayload(pb.Hash(), mine)), "ok");
  // A peer cannot replace it, nor remove it with an empty list.
  EXPECT_FALSE(n->StoreXolunNativeBlockPayload(pb.Hash(), other));
  // An empty list is checked against the commitment like any other, so it cannot be used to erase
  // a stored payload.
  EXPECT_TRUE(Is(n->StoreXolunNativeBlockPayload(pb.Hash(), {}).error(), ErrRingPayloadCommitmentMismatch));
  EXPECT_EQ(n.db->Get(key)->value(), EncodeRingBlockPayload(mine));
  EXPECT_EQ(LoadXolunNativeBlockPayload(n.db.get(), pb.Hash())->value(), mine);

  // A block whose coinbase commits to nothing takes no payload; an empty list clears its key.
  const PayloadBlock plain = MineWithPayload(n.params, n.TipBI(), 2, {});
  n.Store(plain.block);
  auto uncommitted = n->StoreXolunNativeBlockPayload(plain.Hash(), mine);
  EXPECT_EQ(Text(uncommitted), "missing coinbase for ring payload commitment");
  EXPECT_EQ(KindOf(uncommitted.error()), RefusalKind::ConsensusInvalid);
  // Planted directly in the store, past the commitment check, so that there is something for the
  // empty list to clear.
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(plain.Hash()), Bytes{0}));
  EXPECT_EQ(Text(n->StoreXolunNativeBlockPayload(plain.Hash(), {})), "ok");
  EXPECT_FALSE(n.db->Get(dbkeys::RingBlockPayload(plain.Hash()))->has_value());

  // Loaders: an empty value is no payload; no store is "nil db".
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(plain.Hash()), Bytes{}));
  EXPECT_FALSE(LoadXolunNativeBlockPayloadRaw(n.db.get(), plain.Hash())->has_value());
  EXPECT_EQ(LoadXolunNativeBlockPayloadRaw(nullptr, plain.Hash()).error().message(), "nil db");
}

TEST(RingPayloadApply, OnceWithIndexRowsMarkerAndSample) {
  Node n;
  RingWorld w;
  const PayloadBlock pb = w.MintBlocks(n, 1)[0];
  const Hash32 txid = pb.payload[0].TxID();
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), pb.Hash()).value());
  EXPECT_EQ(n->LookupRingTransaction(txid).value(), (RingTxLocation{pb.Hash(), 0, 1}));
  EXPECT_EQ(n.db->Get(dbkeys::RingFeeRateHeight(1))->value(), Bytes(8, 0)) << "a mint pays no fee";
  EXPECT_EQ(n->RingState->OutSet->GetOutCount().value(), 1u);

  // The dump taken before the second application is compared key by key with the one after it,
  // which would expose a repeated output, index row or marker.
  const testing::KeyDump once = n.Dump();
  ASSERT_TRUE(n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(pb.Hash())));
  EXPECT_EQ(n.Dump(), once) << "applying again writes nothing";

  ASSERT_TRUE(n.db->Put(dbkeys::RingTxIndex(txid), Bytes(43, 1)));
  EXPECT_FALSE(n->LookupRingTransaction(txid).value().has_value()) << "a 43-byte row reads as not found";
}

TEST(RingPayloadApply, SideBlockPayloadWaitsUntilItsBlockIsCanonical) {
  Node n;
  RingWorld w;
  const BlockIndex g = n.TipBI();
  // This block arrives first and stays the tip; the next one, at the same height, becomes a side
  // block.
  n.Store(MineWithPayload(n.params, g, 1, {}).block);
  const PayloadBlock side = MineWithPayload(n.params, g, 2, {w.Mint(uint64_t(consensus::Subsidy(n.params, 1))).tx});
  Feed(n, side);
  // The payload is stored with its side block, but the privacy state follows the canonical chain
  // and stays empty.
  EXPECT_FALSE(XolunNativeBlockPayloadApplied(n.db.get(), side.Hash()).value());
  EXPECT_EQ(n->RingState->OutSet->GetOutCount().value(), 0u);

  // A child at height 2 makes the side branch the longer one. Its stored payload is then applied
  // during the reorganisation, without being delivered again.
  n.Store(MineWithPayload(n.params, n.BI(side.Hash()), 3, {}).block);  // its branch wins
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), side.Hash()).value());
  EXPECT_EQ(n->RingState->OutSet->GetOutCount().value(), 1u);
}

// Blocks 1, 3 and 4 mint, block 2 commits to nothing. One node gets each payload right after its
// block; the other gets all blocks first and then the payloads newest first.
TEST(RingPayloadApply, LatePayloadsAreAppliedInChainOrder) {
  Node inOrder, late;
  RingWorld w;
  std::vector<PayloadBlock> blocks;
  for (uint64_t h = 1; h <= 4; ++h) {
    RingPayload p;
    // Minting in height order, each for the subsidy of its own height, keeps the world's output
    // numbers equal to those the nodes will assign.
    if (h != 2) p.push_back(w.Mint(uint64_t(consensus::Subsidy(inOrder.params, int64_t(h)))).tx);
    blocks.push_back(MineWithPayload(inOrder.params, inOrder.TipBI(), h, p));
    Feed(inOrder, blocks.back());
  }
  // The last argument holds the payload back, so this node has the full chain and none of its
  // payloads.
  for (const auto& pb : blocks) Feed(late, pb, true);
  // The marker holds the lowest height still waiting, here 1, as eight bytes with the high byte
  // first.
  EXPECT_EQ(late.db->Get(dbkeys::MetaRingPending())->value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

  EXPECT_TRUE(DeliverPayload(late, blocks[3]));
  EXPECT_TRUE(DeliverPayload(late, blocks[2]));
  EXPECT_FALSE(XolunNativeBlockPayloadApplied(late.db.get(), blocks[3].Hash()).value())
      << "an earlier payload is still missing";
  EXPECT_EQ(late->RingState->OutSet->GetOutCount().value(), 0u);

  // Block 1 was the gap. Filling it lets the node go on through block 2, which needs no payload,
  // and apply the stored payloads of blocks 3 and 4 in the same call.
  EXPECT_TRUE(DeliverPayload(late, blocks[0]));
  for (const auto& pb : blocks) {
    // Block 2 never gets an applied marker, because it has no payload to apply.
    EXPECT_EQ(XolunNativeBlockPayloadApplied(late.db.get(), pb.Hash()).value(), !pb.payload.empty());
  }
  // Equal dumps prove that arrival order leaves no trace in the store, the output numbers
  // included.
  const auto a = inOrder.Dump(), b = late.Dump();
  EXPECT_EQ(a, b) << testing::DumpDiff(a, b);
  EXPECT_FALSE(b.contains(dbkeys::MetaRingPending()));
  // Mint outputs are numbered by height: block 3's mint holds index 1.
  EXPECT_EQ(late->RingState->OutSet->GetOutput(1).value()->Meta.Height, 3u);
}

// A reorganisation across blocks whose payloads were never applied disconnects them without
// touching the privacy state, and the state afterwards is that of a node fed in order.
TEST(RingPayloadDisconnect, NeverAppliedPayloadsDoNotStallAReorganisation) {
  Node inOrder, stalled;
  RingWorld w;
  std::vector<PayloadBlock> blocks;
  for (uint64_t h = 1; h <= 2; ++h) {
    blocks.push_back(MineWithPayload(inOrder.params, inOrder.TipBI(), h,
                                     {w.Mint(uint64_t(consensus::Subsidy(inOrder.params, int64_t(h)))).tx}));
    Feed(inOrder, blocks.back());
  }
  Feed(stalled, blocks[0], true);  // its payload never arrives before the rewind
  Feed(stalled, blocks[1]);        // stored, waiting behind block 1
  ASSERT_FALSE(XolunNativeBlockPayloadApplied(stalled.db.get(), blocks[1].Hash()).value());

  // With false the detached blocks stay stored, which the reconnection below relies on.
  ASSERT_TRUE(stalled->RewindToHeight(0, false));
  EXPECT_EQ(stalled.TipBI().Height, 0);
  // No connected block is waiting any more, so the marker goes. Block 2's payload was stored
  // though never applied, and its transaction is queued for another offer to the pool.
  EXPECT_FALSE(stalled.db->Get(dbkeys::MetaRingPending())->has_value());
  EXPECT_TRUE(stalled.db->Get(dbkeys::RingReorgQueue(blocks[1].payload[0].TxID()))->has_value());

  // Accepted although block 1 is now detached: the check needs the stored block, not a canonical
  // one.
  ASSERT_TRUE(stalled->StoreXolunNativeBlockPayload(blocks[0].Hash(), blocks[0].payload));
  stalled.Store(blocks[1].block);  // stored already: the branch is connected again
  const auto a = inOrder.Dump(), b = stalled.Dump();
  EXPECT_EQ(a, b) << testing::DumpDiff(a, b);
}

// The replay drain reads the pool's answer by its category, never by its text: only an admission
// or a conflict with the chain (a key image it has spent) is final.
TEST(ReplayQueue, AnEntryLeavesOnlyWhenAdmittedOrInConflictWithTheChain) {
  using enum RefusalKind;
  const Error spent("duplicate xolun nullifier/linking tag");
  struct Case {
    const char* name;
    Status offered;
    bool settled;
  };
  // A settled entry leaves the queue. The third and fourth rows are the telling pair: the category
  // settles an entry under any text, and the familiar text without the category does not.
  const std::vector<Case> cases = {
      {"admitted", Ok(), true},
      {"key image spent on chain", Refuse(ConflictChain, Errorf("key_image_chain_conflict: %w", spent)), true},
      {"a conflict with the chain under any text", Refuse(ConflictChain, Error("elsewhere")), true},
      {"the chain-conflict text without its category", Fail(Errorf("key_image_chain_conflict: %w", spent)), false},
      {"conflict with the pool", Refuse(ConflictPool, Errorf("key_image_mempool_conflict: %w", spent)), false},
      {"policy", Refuse(Policy, Error("policy_feerate: insufficient effective feerate")), false},
      {"evicted at once", Refuse(Resource, Error("evicted-low-feerate-or-capacity-r1c")), false},
      {"consensus-invalid", Refuse(ConsensusInvalid, Error("verify_xolun_ring_members: missing")), false},
      {"malformed", Refuse(Malformed, Error("weight: bad weight")), false},
      {"failure of this node", Refuse(Internal, Error("key_image_chain_lookup: disk")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplayOfferSettled(c.offered), c.settled) << c.name;
}

// A payload whose mint claims one unit too many is refused and marked failed: nothing of it is
// applied, and the next block's payload is applied as if it were absent.
TEST(RingPayloadApply, RefusedPayloadIsMarkedFailedAndLaterOnesApply) {
  Node n;
  RingWorld w;
  lattice_test::Chain aside;  // the refused mint's output is never numbered
  // Minting on a separate chain keeps the shared world's numbering in step with the node, so the
  // later valid mint still expects index 0.
  const PayloadBlock bad = MineWithPayload(
      n.params, n.TipBI(), 1, {lattice_test::MintTo(aside, w.miner, uint64_t(consensus::Subsidy(n.params, 1)) + 1).tx});
  n.Store(bad.block);
  const auto verdict = n->CheckRingPayload(1, bad.payload);
  // The verdict has two layers: the outer one says that the check could run, the inner one holds
  // the refusal if there is one.
  ASSERT_TRUE(verdict && *verdict);
  EXPECT_EQ((*verdict)->message(), "xolun coinbase tx[0]: xolun coinbase mint amount mismatch");
  EXPECT_EQ(KindOf(**verdict), RefusalKind::ConsensusInvalid);
  EXPECT_EQ(Text(DeliverPayload(n, bad)), "ok") << "the refusal is the block's, not a failure of this node";
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), bad.Hash()).value());
  EXPECT_FALSE(XolunNativeBlockPayloadApplied(n.db.get(), bad.Hash()).value());
  EXPECT_FALSE(n->LookupRingTransaction(bad.payload[0].TxID()).value().has_value());
  EXPECT_FALSE(n.db->Get(dbkeys::RingFeeRateHeight(1))->has_value());
  // No undo record is written either, since a refused payload leaves nothing to undo when its
  // block is detached.
  EXPECT_FALSE(n.db->Get(dbkeys::UndoV21(bad.Hash()))->has_value());
  const testing::KeyDump settled = n.Dump();
  // Delivery succeeds again, and the failed marker keeps the payload from being judged a second
  // time.
  EXPECT_TRUE(DeliverPayload(n, bad));
  EXPECT_EQ(n.Dump(), settled) << "a refused payload is judged once";

  const PayloadBlock next =
      MineWithPayload(n.params, n.TipBI(), 2, {w.Mint(uint64_t(consensus::Subsidy(n.params, 2))).tx});
  n.Store(next.block);
  EXPECT_EQ(Text(DeliverPayload(n, next)), "ok");
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), next.Hash()).value());
  // A failed payload counts as dealt with: height 1 no longer holds back height 2.
  EXPECT_FALSE(n.db->Get(dbkeys::MetaRingPending())->has_value());
  ASSERT_EQ(n->RingState->OutSet->GetOutCount().value(), 1u);
  // Index 0 belongs to the mint of height 2, so the refused mint used up no output number.
  EXPECT_EQ(n->RingState->OutSet->GetOutput(0).value()->Meta.Height, 2u);
}

// A coinbase may commit to bytes that do not decode (a transaction whose encoding does not read
// back): that payload is refused like any other, and detaching its block is no failure.
TEST(RingPayloadApply, CommittedBytesThatDoNotDecodeAreRefused) {
  Node n;
  wire::XolunNativeTxV1 unreadable;
  unreadable.Version = 3;
  const Bytes enc = unreadable.SerializeFull();
  const auto back = wire::ParseXolunNativeTxV1(enc);
  // Guards the test's own premise: parsing must either fail or leave bytes over, or the cases
  // below would prove nothing.
  ASSERT_FALSE(back && back->Consumed == enc.size()) << "the transaction must not read back";
  const PayloadBlock pb = MineWithPayload(n.params, n.TipBI(), 1, {unreadable});
  n.Store(pb.block);
  EXPECT_EQ(Text(DeliverPayload(n, pb)), "ok");
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), pb.Hash()).value());

  ASSERT_TRUE(n->RewindToHeight(0, false));
  // The failed marker belongs to the connected block and is removed when that block is detached.
  EXPECT_FALSE(XolunNativeBlockPayloadFailed(n.db.get(), pb.Hash()).value());
  n.Store(pb.block);
  // Connecting the block again judges the stored payload afresh and reaches the same refusal, with
  // no new delivery.
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), pb.Hash()).value());

  // Stored bytes the coinbase does not commit to were damaged on this node: an error, no marker.
  const PayloadBlock next = MineWithPayload(n.params, n.TipBI(), 2, {unreadable});
  n.Store(next.block);
  // One transaction of length zero, written straight to the store. It does not decode either, but
  // unlike the payload above it does not match the coinbase's commitment.
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(next.Hash()), Bytes{0x01, 0x00}));
  const Status damaged = n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(next.Hash()));
  EXPECT_EQ(Text(damaged), "bad xolunnative tx in payload");
  EXPECT_EQ(KindOf(damaged.error()), RefusalKind::Internal) << "whoever sent the block is not at fault";
  // Without a marker the block is not condemned for bytes it never committed to.
  EXPECT_FALSE(XolunNativeBlockPayloadFailed(n.db.get(), next.Hash()).value());
}

}  // namespace
}  // namespace kwo::chain

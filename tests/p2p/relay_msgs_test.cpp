// The transaction, inventory, address, compact-block, proof and sidecar handlers against a real node
// over a real chain, each message handed to the node's dispatch table for one registered peer whose
// connection records every frame; time comes from a manual clock.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "chain/payload.h"
#include "dbkeys/dbkeys.h"
#include "merkle/merkle.h"
#include "p2p/addrman.h"
#include "p2p/capture_conn.h"
#include "p2p/cmpct.h"
#include "rig.h"
#include "node_support.h"
#include "wire/varint.h"

namespace kwo::p2p::testing {
namespace {

using chain::testing::Mine;
using chain::testing::Spec;

// Byte i is seed * 7 + i modulo 256, so distinct seeds give distinct hashes because 7 is odd. The
// first byte is 7 for seed 1, 35 for seed 5 and 63 for seed 9, so small seeds also sort in seed
// order, which the sorted-ids test relies on.
Hash32 RelayHash(uint8_t seed) {
  Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(seed * 7 + i);
  return h;
}

// A small privacy transaction in the generic form (decodes; never valid on a chain).
wire::XolunNativeTxV1 RelayTx(uint8_t seed) {
  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  // The seed goes into the lock time and, through offsets, into the hashes. RelayTx(1) and
  // RelayTx(2) share some hashes but still differ as whole transactions, so they give different
  // payload commitments.
  tx.LockTime = seed;
  tx.Vin = {{RelayHash(seed), {1, 2, 3}, RelayHash(uint8_t(seed + 1))}};
  tx.Vout = {{RelayHash(uint8_t(seed + 2)), RelayHash(uint8_t(seed + 3)), {1, 2}}};
  tx.Fee = 10;
  tx.RangeProof = {1};
  tx.XolunMembershipProofs = {{2}};
  tx.KWOAuth = wire::KWOAuthData{258, {2}, {3}};
  return tx;
}

// Builds one witness record: the type as two little-endian bytes, then the value behind its
// length. An empty value still yields a well-formed record with length zero.
Bytes Record(uint16_t type, ByteSpan value) {
  Bytes out;
  PutU16LE(out, type);
  wire::AppendVarBytes(out, value);
  return out;
}

// One peer of a real node, driven through the node's dispatch table.
class Harness {
 public:
  Harness() {
    pc.remote = "198.18.5.5:18444";
    pc.conn = conn;
    // The policy runs on the manual clock, so budgets and timeouts move only when a test calls
    // Advance. The same policy goes to registerPeer below, so tests can read and set the state the
    // handlers work on.
    pc.policy = newPeerPolicy(&t.chain.params, clock);
    pc.gotVerack = true;
    EXPECT_TRUE(t.node->registerPeer(pc.remote, conn, true, "", pc.policy));
    NodeLock lock(t.node->peersMu);
    t.node->peerEstablished.insert(pc.remote);  // past its handshake, as gotVerack says
  }
  // The handler's verdict: false ends the connection.
  bool Send(const std::string& cmd, ByteSpan payload = {}) {
    {
      // The inner scope releases the policy mutex before the cleanup and the handler run, since
      // both are given this same policy.
      NodeLock lock(pc.policy->mu);
      pc.policy->lastCmd = cmd;
    }
    // The pending compact-block pass runs before every message, whatever its command. A test that
    // advances the clock therefore has to send something before a re-request or a give-up can
    // show.
    t.node->cleanupCmpctPending(pc.remote, *pc.conn, *pc.policy);
    // at() throws for a command missing from the table, so a misspelt name fails the test instead
    // of passing as silence.
    return t.node->msgHandlers.at(cmd)(pc, payload);
  }
  // Commands sent to the peer since the last call, with their payloads.
  std::vector<std::pair<std::string, Bytes>> Sent() {
    // The connection keeps every frame it was ever given, and seen_ marks how many were already
    // returned. Each call therefore consumes its frames.
    auto all = conn->Frames();
    std::vector<std::pair<std::string, Bytes>> out(all.begin() + long(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  // Goes through Sent(), so it consumes the payloads too. A test that needs both the command and
  // the payload must call Sent() instead.
  std::vector<std::string> SentCmds() {
    std::vector<std::string> out;
    for (auto& [c, p] : Sent()) out.push_back(c);
    return out;
  }
  int64_t Ban() {
    NodeLock lock(pc.policy->mu);
    return pc.policy->banScore;
  }
  // Builds a block on the current tip without storing it. The chain does not know the block until
  // Store or a message brings it in.
  wire::BlockV1 MineOnTip(const chain::testing::BlockSpec& spec) {
    chain::ReaderLock lock(t.chain->engineMu);
    return Mine(t.chain.params, t.chain.TipBI(), spec);
  }
  // Puts the block straight into the chain, past the message handlers, so no frame is sent and no
  // payload is attached.
  Hash32 Store(const wire::BlockV1& b) {
    chain::WriterLock lock(t.chain->engineMu);
    return t.chain.Store(b);
  }
  Hash32 Tip() {
    chain::ReaderLock lock(t.chain->engineMu);
    return t.chain->Head().value_or(Hash32{});
  }
  // A failed read and an absent payload both come back as nullopt, so a test cannot tell them
  // apart here.
  std::optional<Bytes> StoredPayload(const Hash32& h) {
    chain::ReaderLock lock(t.chain->engineMu);
    auto r = chain::LoadXolunNativeBlockPayloadRaw(t.chain.db.get(), h);
    return r && *r ? **r : std::optional<Bytes>();
  }

  // The declaration order matters. Members are built top to bottom: the node needs the clock, the
  // connection takes the node, and the constructor body then wires both into pc. Destruction runs
  // the other way round.
  BudgetScope budgets;
  ManualClock clock{T0()};
  TestNode t{clock};
  std::shared_ptr<CaptureConn> conn = std::make_shared<CaptureConn>(false, t.node.get());
  peerConn pc;

 private:
  size_t seen_ = 0;
};

// Dereferences the decode result unchecked, so the payload must be a valid inventory message.
std::vector<InvVector> Invs(const Bytes& payload) { return *DecodeInv(payload); }

// --- "inv" ---------------------------------------------------------------------------------------

TEST(InvMessage, BlockEntriesFeedTheWindowAndEndTheAwaitedPage) {
  Harness h;
  const auto known = h.t.Extend(2);
  {
    NodeLock lock(h.pc.policy->mu);
    // Set by hand, as if a page of block announcements had been requested and not yet answered.
    h.pc.policy->ibdAwaitingInv = true;
  }
  // Two of the three blocks are already on the chain. The page length counts all three, while the
  // getdata that follows names just the unknown one.
  ASSERT_TRUE(h.Send("inv", EncodeInv({{kInvBlock, known[0]}, {kInvBlock, RelayHash(9)}, {kInvBlock, known[1]}})));
  {
    NodeLock lock(h.pc.policy->mu);
    EXPECT_EQ(h.pc.policy->ibdLastPageLen, 3);  // known entries count too
    EXPECT_TRUE(h.pc.policy->ibdActive);
    EXPECT_TRUE(h.pc.policy->ibdSawInv);
    EXPECT_FALSE(h.pc.policy->ibdAwaitingInv);
  }
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "getdata");
  EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvBlock, RelayHash(9)}}));
  {
    NodeLock lock(h.pc.policy->mu);
    h.pc.policy->ibdAwaitingInv = true;
  }
  // An awaited page with no block entries ends the download from this peer; the transparent pool
  // never holds anything, so every announced transaction is asked for, all in one getdata.
  ASSERT_TRUE(h.Send("inv", EncodeInv({{kInvTx, RelayHash(1)}, {kInvTx, RelayHash(2)}, {7, RelayHash(3)}})));
  {
    NodeLock lock(h.pc.policy->mu);
    EXPECT_FALSE(h.pc.policy->ibdActive);
    EXPECT_EQ(h.pc.policy->ibdLastPageLen, 0);
  }
  sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvTx, RelayHash(1)}, {kInvTx, RelayHash(2)}}));
  // Without a transparent pool transactions are not asked for at all.
  h.t.node->MP.reset();
  // Removing the pool leaves the handler nothing to check announcements against, and it stays
  // silent rather than asking for everything.
  ASSERT_TRUE(h.Send("inv", EncodeInv({{kInvTx, RelayHash(4)}})));
  EXPECT_TRUE(h.SentCmds().empty());
  EXPECT_TRUE(h.Send("inv", Bytes{0xff}));  // undecodable: dropped, free
  EXPECT_EQ(h.Ban(), 0);
}

// --- "getdata" -----------------------------------------------------------------------------------

TEST(GetDataMessage, ServesBlocksSidecarsAndCompactBlocks) {
  Harness h;
  const Hash32 plain = h.t.Extend(1)[0];
  const std::vector<wire::XolunNativeTxV1> payload{RelayTx(1), RelayTx(2)};
  // The block commits to the payload by hash, but the block itself does not carry it. That is why
  // the payload is stored in a separate step below.
  const auto committed = h.MineOnTip(Spec(3).Commit(chain::ringPayloadCommitmentHex(payload)));
  const Hash32 ch = h.Store(committed);
  {
    chain::WriterLock lock(h.t.chain->engineMu);
    ASSERT_TRUE(h.t.chain->StoreXolunNativeBlockPayload(ch, payload));
  }
  // A block without a commitment is answered by a single frame. The committed block further down
  // brings a second frame with its payload, sent after the block.
  ASSERT_TRUE(h.Send("getdata", EncodeInv({{kInvBlock, plain}})));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"block"}));
  ASSERT_TRUE(h.Send("getdata", EncodeInv({{kInvBlock, ch}})));
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "block");
  EXPECT_EQ(sent[0].second, committed.Serialize());
  EXPECT_EQ(sent[1].first, "blockxolunna");
  auto sc = DecodeXolunNativeBlockSidecar(sent[1].second);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->BlockHash, ch);
  EXPECT_EQ(sc->Txs, payload);
  // One request mixes a compact block that exists with a block and a transaction that do not. The
  // single reply shows that unknown entries are skipped without a not-found message and do not
  // stop the rest.
  ASSERT_TRUE(h.Send("getdata", EncodeInv({{kInvCmpctBlock, ch}, {kInvBlock, RelayHash(1)}, {kInvTx, RelayHash(2)}})));
  sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);  // nothing for what is not here
  EXPECT_EQ(sent[0].first, "cmpctblock");
  auto m = DecodeCmpctBlock(sent[0].second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->TxIDs, (std::vector<Hash32>{committed.Txns[0].TxID()}));
  // A serialized block starts with its 80-byte header, so the compact form must repeat those first
  // bytes exactly.
  EXPECT_TRUE(std::equal(m->Header.begin(), m->Header.end(), committed.Serialize().begin()));
}

// --- "tx" and "txxolunnativ" -----------------------------------------------------------------------

TEST(TxMessage, UnparsableTransactionsCloseWithBadBlockParse) {
  Harness h;
  Bytes raw = chain::testing::TransparentSpend(1).Serialize(true);
  raw.push_back(0);  // one byte after a valid transaction
  // Each failure costs 25. Scores of 25, 50 and 75 leave the connection open, and the fourth
  // failure ends it.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(h.Send("tx", raw)) << i;
    EXPECT_EQ(h.Ban(), 25 * i);
  }
  EXPECT_FALSE(h.Send("tx", raw));
  EXPECT_EQ(h.pc.closeReason, "bad_block_parse");
}

TEST(TxMessage, TransparentRelayIsMisbehaviour) {
  Harness h;
  // This transaction parses cleanly, unlike the one in the previous test, so the charge comes from
  // relaying it at all. The arithmetic is the same, but the close reason differs.
  const Bytes raw = chain::testing::TransparentSpend(2).Serialize(true);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(h.Send("tx", raw));
  EXPECT_EQ(h.Ban(), 75);
  EXPECT_FALSE(h.Send("tx", raw));
  EXPECT_EQ(h.pc.closeReason, "unknown");  // the handler reports the ban trigger at exit
  EXPECT_TRUE(h.SentCmds().empty());       // nothing relayed
}

TEST(TxMessage, RingRecordDrainsBothBudgets) {
  Harness h;
  wire::TxV1 tx = chain::testing::TransparentSpend(3);
  // An empty record of type 513 is enough to have the transaction treated as a ring spend and
  // charged to the ring budget as well.
  tx.TxIn[0].WitnessExt = Record(513, Bytes{});
  const Bytes raw = tx.Serialize(true);
  ASSERT_EQ(h.t.node->cheapCheckTx(&tx, 1).has_value(), true);  // the ring deployment is active
  ASSERT_TRUE(h.Send("tx", raw));
  EXPECT_EQ(h.Ban(), 25);  // reached the pool, which refuses every non-coinbase transaction
  {
    NodeLock lock(h.pc.policy->mu);
    // One transaction empties both budgets, and with the clock standing still nothing refills them
    // before this check.
    EXPECT_EQ(h.pc.policy->verifyTokens, 0u);
    EXPECT_EQ(h.pc.policy->ringTokens, 0u);
  }
  h.clock.Advance(std::chrono::milliseconds(1'500));
  ASSERT_TRUE(h.Send("tx", raw));
  // The size of the charge tells which check refused it: 25 + 20 = 45 for the budget, where a
  // second refusal by the pool would have made it 50.
  EXPECT_EQ(h.Ban(), 45);  // refused by the ring budget
}

TEST(TxMessage, CheapCheckGatesWitnessRecordsByDeployment) {
  Harness h;
  // The parameters are changed after the node was built and still take effect, since the check
  // reads them at call time. The ring deployment starts at height 10, and -1 leaves the other one
  // off.
  h.t.chain.params.Deploy.Ring = 10;
  h.t.chain.params.Deploy.KWO = -1;
  wire::TxV1 ring = chain::testing::TransparentSpend(4);
  ring.TxIn[0].WitnessExt = Record(513, Bytes{});
  wire::TxV1 pq = chain::testing::TransparentSpend(5);
  pq.TxIn[0].WitnessExt = Record(258, Bytes{1});
  // Height 9 is refused and height 10 accepted, so the activation height itself already counts as
  // active.
  EXPECT_EQ(h.t.node->cheapCheckTx(&ring, 9).error().message(), "ring witness not active");
  EXPECT_TRUE(h.t.node->cheapCheckTx(&ring, 10));
  // Height 100 is far past any start, yet the record is still refused, so a deployment height of
  // -1 is not treated as already reached.
  EXPECT_EQ(h.t.node->cheapCheckTx(&pq, 100).error().message(), "kwo witness not active");
  EXPECT_EQ(h.t.node->cheapCheckTx(nullptr, 1).error().message(), "nil tx");
}

TEST(TxErrors, BenignPhrasesMatchWithExactCase) {
  // A phrase matches anywhere inside the error text, as the dust entry with words on both sides
  // shows. Changing the case breaks the match, so "Mempool Full" counts as an invalid transaction.
  const struct {
    const char* text;
    bool invalid;
  } cases[] = {
      {"insufficient fee rate", false}, {"x: dust output here", false},     {"mempool full", false},
      {"mempool overweight", false},    {"too many outputs", false},        {"too few outputs", false},
      {"tx overweight", false},         {"already in mempool", false},      {"too many ancestors", false},
      {"rbf insufficient feerate", false}, {"Mempool Full", true},          {"bad signature", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLikelyInvalidTxErr(Error(c.text)), c.invalid) << c.text;
  // No error at all must not count as an invalid transaction.
  EXPECT_FALSE(isLikelyInvalidTxErr(std::nullopt));
}

TEST(XolunNativeTxMessage, ChargedOnlyThePoolsRefusal) {
  Harness h;
  ASSERT_TRUE(h.Send("txxolunnativ", Bytes{1, 2}));
  EXPECT_EQ(h.Ban(), 25);  // does not decode
  ASSERT_TRUE(h.Send("txxolunnativ", RelayTx(1).SerializeFull()));
  {
    NodeLock lock(h.pc.policy->mu);
    // Both budgets are still at their maximum after one undecodable and one decodable message, so
    // neither of the two drew on them.
    EXPECT_EQ(h.pc.policy->verifyTokens, VerifyBudgetMax.load());  // no budget is charged
    EXPECT_EQ(h.pc.policy->ringTokens, RingBudgetMax.load());
  }
  EXPECT_TRUE(h.SentCmds().empty());
}

// --- "addr" and "getaddr" ------------------------------------------------------------------------

TEST(AddrMessages, StoreOnlyDialableEntries) {
  Harness h;
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return NetAddr{Bytes{a, b, c, d}, 18444}; };
  // Loopback, link-local, multicast and unspecified addresses are each dropped, and the public one
  // is stored. The counters must add up: 5 received = 4 dropped + 1 stored.
  ASSERT_TRUE(h.Send("addr", EncodeAddr({v4(127, 0, 0, 1), v4(169, 254, 1, 1), v4(224, 0, 0, 1), v4(0, 0, 0, 0),
                                         v4(8, 8, 4, 4)})));
  EXPECT_EQ(h.t.node->addrAddrReceived.load(), 5u);
  EXPECT_EQ(h.t.node->addrAddrDropped.load(), 4u);
  EXPECT_EQ(h.t.node->addrAddrStored.load(), 1u);
  EXPECT_TRUE(h.t.node->addrMan->GetPeer("8.8.4.4:18444").second);
  EXPECT_TRUE(h.SentCmds().empty());
}

TEST(AddrMessages, GetAddrAnsweredOncePerTenMinutesAndNotFromAnEmptyBook) {
  Harness h;
  ASSERT_TRUE(h.Send("getaddr"));
  EXPECT_TRUE(h.SentCmds().empty());
  h.t.node->addrMan->AddAddress("8.8.8.8:18444");
  ASSERT_TRUE(h.Send("getaddr"));  // the empty book set no mark
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "addr");
  EXPECT_EQ(*DecodeAddr(sent[0].second), (std::vector<NetAddr>{{Bytes{8, 8, 8, 8}, 18444}}));
  // 599 seconds after the answer a request is still ignored, and one more second makes exactly
  // 600, which is answered. The limit is therefore inclusive.
  h.clock.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(h.Send("getaddr"));
  EXPECT_TRUE(h.SentCmds().empty());
  h.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.Send("getaddr"));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"addr"}));
  // Four requests were made but two were answered, each with the single address in the book.
  // Refused and empty-book requests do not count as served.
  EXPECT_EQ(h.t.node->addrGetAddrServed.load(), 2u);
  EXPECT_EQ(h.t.node->addrAddrSent.load(), 2u);
}

TEST(AddrMessages, MaybeRequestAddrsAsksOncePerTenMinutes) {
  Harness h;
  h.t.node->maybeRequestAddrs();
  // The second call falls at the same instant as the first and must send nothing, so one getaddr
  // is expected from the pair.
  h.t.node->maybeRequestAddrs();
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getaddr"}));
  EXPECT_EQ(h.t.node->addrGetAddrSent.load(), 1u);
  EXPECT_EQ(h.t.node->addrLastGetReqUnix.load(), h.clock.UnixSeconds());
  h.clock.Advance(std::chrono::seconds(600));
  h.t.node->maybeRequestAddrs();
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getaddr"}));
  EXPECT_EQ(h.t.node->addrGetAddrSent.load(), 2u);
}

// --- compact blocks ----------------------------------------------------------------------------------

Header80 HeaderOf(const wire::BlockV1& b) {
  Header80 h{};
  const Bytes raw = b.Serialize();
  // Takes the header from the serialized block, so the compact message carries the same bytes a
  // full block would.
  std::copy_n(raw.begin(), 80, h.begin());
  return h;
}

TEST(CompactBlocks, MissingIdsAskedSortedAndRebuiltInBlockOrder) {
  Harness h;
  h.t.node->MP.reset();  // without a pool every id is missing
  const wire::BlockV1 b = h.MineOnTip(Spec(5));
  // The ids need not belong to the block: the handler can only check them once the transactions
  // arrive. They are given out of order so that the sorted request below proves something.
  const std::vector<Hash32> ids{RelayHash(9), RelayHash(1), RelayHash(5)};
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), ids)));
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "getblocktxn");
  auto m = DecodeGetBlockTxn(sent[0].second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BlockHash, b.Header.HashLE());
  EXPECT_EQ(m->Missing, (std::vector<Hash32>{RelayHash(1), RelayHash(5), RelayHash(9)}));

  // The second half calls assembleBlock directly on a hand-made record. The ids are listed t2, t1,
  // and the output must follow that list, not the key order of the transaction map.
  pendingCompactBlock p;
  p.header80 = HeaderOf(b);
  const wire::TxV1 t1 = chain::testing::TransparentSpend(1), t2 = chain::testing::TransparentSpend(2);
  p.txids = {t2.TxID(), t1.TxID()};
  p.txs = {{t1.TxID(), t1}, {t2.TxID(), t2}};
  Bytes want(p.header80.begin(), p.header80.end());
  // The transaction count takes one byte here because it is small.
  want.push_back(2);
  t2.AppendTo(want, true);
  t1.AppendTo(want, true);
  EXPECT_EQ(assembleBlock(p), want);
  // With one transaction missing, the result is the bare 80-byte header without even a count. That
  // is how an incomplete record shows in the return value.
  p.txs.erase(t1.TxID());
  EXPECT_EQ(assembleBlock(p), Bytes(p.header80.begin(), p.header80.end()));
}

TEST(CompactBlocks, BlockTxnCompletesTheRecordAndStoresTheBlock) {
  Harness h;
  // The block is mined but not stored, so the tip can only move to it if the block rebuilt from
  // the answer is accepted.
  const wire::BlockV1 b = h.MineOnTip(Spec(6));
  const Hash32 hash = b.Header.HashLE();
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), {b.Txns[0].TxID()})));
  ASSERT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
  // The coinbase is asked for; the server's getblocktxn answer is what the peer sends back. The
  // block's own coinbase has nothing to verify: an empty budget does not refuse it.
  {
    NodeLock lock(h.pc.policy->mu);
    h.pc.policy->verifyTokens = 0;
  }
  ASSERT_TRUE(h.Send("blocktxn", EncodeBlockTxn(hash, {b.Txns[0].Serialize(true)})));
  EXPECT_EQ(h.Tip(), hash);
  EXPECT_EQ(h.Ban(), 0);
  // Taken last because Ban() above locks the same mutex.
  NodeLock lock(h.pc.policy->mu);
  EXPECT_TRUE(h.pc.policy->cmpctPending.empty());
}

TEST(CompactBlocks, RerequestsThenGivesUp) {
  Harness h;
  const wire::BlockV1 b = h.MineOnTip(Spec(7));
  const Hash32 hash = b.Header.HashLE();
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), {RelayHash(3)})));
  ASSERT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
  // An empty inventory asks for nothing itself. It serves to trigger the cleanup pass that Send
  // runs before each message.
  const Bytes ping = EncodeInv({});
  // The timeline of one record: nothing at 11 s, a first re-request at 12 s, a second at 24 s, and
  // at 25 s the whole block is asked for. As 25 s is under the age limit tested below, it is the
  // used-up retries that end the record.
  h.clock.Advance(std::chrono::seconds(11));
  ASSERT_TRUE(h.Send("inv", ping));
  EXPECT_TRUE(h.SentCmds().empty());
  h.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.Send("inv", ping));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
  h.clock.Advance(std::chrono::seconds(12));
  ASSERT_TRUE(h.Send("inv", ping));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
  h.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.Send("inv", ping));
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "getdata");
  EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvBlock, hash}}));

  // Past 30 s a record is given up whatever its retries.
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), {RelayHash(3)})));
  h.Sent();
  // No message is sent in between, so no re-request was made. The first cleanup pass finds the
  // record too old and goes straight to getdata, without another getblocktxn.
  h.clock.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(h.Send("inv", ping));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getdata"}));
}

TEST(CompactBlocks, OneRecordPerPeerAndEveryOtherBlockComesWhole) {
  Harness h;
  wire::BlockV1 b = h.MineOnTip(Spec(8));
  auto header = [&](uint32_t nonce) {
    // Changing the nonce gives a new block hash on the same parent, so one mined block provides as
    // many distinct announcements as the test needs.
    b.Header.Nonce = nonce;  // a header need not meet its bits to be held
    return std::pair{HeaderOf(b), b.Header.HashLE()};
  };
  auto pending = [&] {
    NodeLock lock(h.pc.policy->mu);
    std::vector<Hash32> out;
    for (const auto& [hh, rec] : h.pc.policy->cmpctPending) out.push_back(hh);
    return out;
  };
  // Consumes the frames sent so far and holds only if exactly one getdata for this one block is
  // among them.
  auto wholeBlockAsked = [&](const Hash32& hash) {
    auto sent = h.Sent();
    return sent.size() == 1 && sent[0].first == "getdata" &&
           Invs(sent[0].second) == std::vector<InvVector>{{kInvBlock, hash}};
  };
  const auto [first, firstHash] = header(1);
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(first, {RelayHash(1)})));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
  // A second block while one waits.
  const auto [second, secondHash] = header(2);
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(second, {RelayHash(2)})));
  EXPECT_TRUE(wholeBlockAsked(secondHash));
  EXPECT_EQ(pending(), std::vector<Hash32>{firstHash});
  // The same block again replaces its own record.
  ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(first, {RelayHash(3)})));
  EXPECT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
  EXPECT_EQ(pending(), std::vector<Hash32>{firstHash});
  {
    NodeLock lock(h.pc.policy->mu);
    // The missing set holds just the id from the second announcement. Merging the two would have
    // left both ids 1 and 3.
    EXPECT_EQ(h.pc.policy->cmpctPending.at(firstHash)->missing, std::set<Hash32>{RelayHash(3)});
  }
  // One id's worth of budget is in use, so the replaced record gave back its share. A leak would
  // show here as twice that amount.
  EXPECT_EQ(h.t.node->cmpctBudget->InUse(), kCmpctPendingIDBytes);

  // Records that are never made, each block asked for whole instead: an id named twice (which one
  // transaction would fill twice), more ids than a record holds, more than the node's budget has room for.
  std::vector<Hash32> many(CmpctPendingMaxTotalIDs + 1);
  // Writing the index into the first bytes makes all ids distinct, so the long lists cannot be
  // refused for a repeated id.
  for (size_t i = 0; i < many.size(); ++i) std::memcpy(many[i].data(), &i, sizeof i);
  const std::vector<std::pair<const char*, std::vector<Hash32>>> refused = {
      {"repeated id", {RelayHash(1), RelayHash(2), RelayHash(1)}},
      {"too many ids", many},
      {"over the node's budget", std::vector<Hash32>(many.begin(), many.begin() + 60'000)},
  };
  for (const auto& [what, ids] : refused) {
    SCOPED_TRACE(what);
    Harness g;
    // The budget is one byte short of what 60'000 ids need, so the last case fails by the smallest
    // possible margin. It is swapped in before the message is sent.
    g.t.node->cmpctBudget = std::make_shared<ByteBudget>(60'000 * kCmpctPendingIDBytes - 1);
    const auto [hdr, hash] = header(10);
    ASSERT_TRUE(g.Send("cmpctblock", EncodeCmpctBlock(hdr, ids)));
    auto sent = g.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "getdata");
    EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvBlock, hash}}));
    NodeLock lock(g.pc.policy->mu);
    EXPECT_TRUE(g.pc.policy->cmpctPending.empty());
    // A refused record must leave nothing reserved, or repeated refusals would use up the budget
    // shared by the whole node.
    EXPECT_EQ(g.t.node->cmpctBudget->InUse(), 0u);
  }
}

TEST(CompactBlocks, BlockTxnMustAnswerExactlyTheAskedIdsWithinABlock) {
  const wire::TxV1 t1 = chain::testing::TransparentSpend(1), t2 = chain::testing::TransparentSpend(2);
  wire::TxV1 big = chain::testing::TransparentSpend(3);
  // A hundred outputs with scripts of the maximum size make this transaction larger than the
  // lowered block limit used in the last case.
  big.TxOut.assign(100, wire::TxOut{1, Bytes(wire::kMaxScriptBytes, 0x6a)});
  struct Case {
    const char* what;
    std::vector<Bytes> answer;
    uint32_t maxBlockWeight;  // 0: the chain's own
  };
  // Two ids are asked for in every case. The answers fail in different ways: three transactions
  // for two ids, the right count with one id repeated, too few, and finally the right ids with too
  // many bytes.
  const Case cases[] = {
      {"one more than asked", {t1.Serialize(true), t2.Serialize(true), t1.Serialize(true)}, 0},
      {"one asked id twice", {t1.Serialize(true), t1.Serialize(true)}, 0},
      {"fewer than asked", {t1.Serialize(true)}, 0},
      {"larger than a block", {t1.Serialize(true), big.Serialize(true)}, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // Lowered before the block is mined, so mining and the handler work with the same limit.
    if (c.maxBlockWeight != 0) h.t.chain.params.MaxBlockWeight = c.maxBlockWeight;
    const wire::BlockV1 b = h.MineOnTip(Spec(11));
    const Hash32 hash = b.Header.HashLE();
    const Hash32 second = c.maxBlockWeight != 0 ? big.TxID() : t2.TxID();
    ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), {t1.TxID(), second})));
    ASSERT_EQ(h.SentCmds(), (std::vector<std::string>{"getblocktxn"}));
    ASSERT_TRUE(h.Send("blocktxn", EncodeBlockTxn(hash, c.answer)));
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The outcome is the same for every case: the record is dropped, the whole block is requested,
    // the tip stays put and the peer is not charged.
    EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvBlock, hash}}));
    EXPECT_NE(h.Tip(), hash);
    EXPECT_EQ(h.Ban(), 0);
    NodeLock lock(h.pc.policy->mu);
    EXPECT_TRUE(h.pc.policy->cmpctPending.empty());
  }
}

TEST(CompactBlocks, BlockTxnPartialUnaskedAndOverBudget) {
  const wire::TxV1 t1 = chain::testing::TransparentSpend(1), t2 = chain::testing::TransparentSpend(2),
                   t3 = chain::testing::TransparentSpend(3);
  {
    SCOPED_TRACE("partial answer");
    Harness h;
    const wire::BlockV1 b = h.MineOnTip(Spec(9));
    const Hash32 hash = b.Header.HashLE();
    ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), {t1.TxID(), t2.TxID()})));
    h.Sent();
    uint64_t before = 0;
    {
      NodeLock lock(h.pc.policy->mu);
      before = h.pc.policy->verifyTokens;
    }
    // t3 was not asked for: dropped, its cost still spent.
    ASSERT_TRUE(h.Send("blocktxn", EncodeBlockTxn(hash, {t1.Serialize(true), t3.Serialize(true)})));
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvBlock, hash}}));
    NodeLock lock(h.pc.policy->mu);
    EXPECT_TRUE(h.pc.policy->cmpctPending.empty());
    const auto [cost, ring] = h.t.node->estimateVerifyCosts(t1, 0);
    // Both transactions are paid for, the unasked one included, and t3 is taken to cost the same
    // as t1. An estimate of zero still counts as one token. The clock has not moved, so no refill
    // blurs the difference.
    EXPECT_EQ(before - h.pc.policy->verifyTokens, 2 * uint64_t(std::max<uint32_t>(cost, 1)));
  }
  {
    SCOPED_TRACE("over budget");
    Harness h;
    const wire::BlockV1 b = h.MineOnTip(Spec(10));
    const Hash32 hash = b.Header.HashLE();
    ASSERT_TRUE(h.Send("cmpctblock", EncodeCmpctBlock(HeaderOf(b), {t1.TxID()})));
    h.Sent();
    {
      NodeLock lock(h.pc.policy->mu);
      // The coinbase in the earlier test passes with an empty budget, but an ordinary transaction
      // does not: it costs the peer 20, and the block is still fetched whole.
      h.pc.policy->verifyTokens = 0;
    }
    ASSERT_TRUE(h.Send("blocktxn", EncodeBlockTxn(hash, {t1.Serialize(true)})));
    EXPECT_EQ(h.Ban(), 20);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Invs(sent[0].second), (std::vector<InvVector>{{kInvBlock, hash}}));
    NodeLock lock(h.pc.policy->mu);
    EXPECT_TRUE(h.pc.policy->cmpctPending.empty());
  }
}

TEST(CompactBlocks, DecodeFailuresCostTen) {
  Harness h;
  // The four commands share one harness, so the score climbs 10, 20, 30, 40 and the connection
  // stays open throughout.
  int64_t want = 0;
  for (const char* cmd : {"cmpctblock", "getblocktxn", "blocktxn", "blockxolunna"}) {
    ASSERT_TRUE(h.Send(cmd, Bytes{1})) << cmd;
    want += 10;
    EXPECT_EQ(h.Ban(), want) << cmd;
  }
  EXPECT_TRUE(h.SentCmds().empty());
}

TEST(CompactBlocks, GetBlockTxnServesTheAskedTransactions) {
  Harness h;
  const Hash32 hash = h.t.Extend(1)[0];
  wire::BlockV1 b;
  {
    chain::ReaderLock lock(h.t.chain->engineMu);
    // Copied out while the lock is held, so the block can be used after the lock is released.
    b = *h.t.chain->loadBlock(hash);
  }
  // The unknown id is left out of the answer without any marker, so the reply can be shorter than
  // the request. The receiver has to match transactions by id, not by position.
  ASSERT_TRUE(h.Send("getblocktxn", EncodeGetBlockTxn(hash, {RelayHash(1), b.Txns[0].TxID()})));
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto m = DecodeBlockTxn(sent[0].second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Txs, (std::vector<Bytes>{b.Txns[0].Serialize(true)}));
  ASSERT_TRUE(h.Send("getblocktxn", EncodeGetBlockTxn(RelayHash(4), {RelayHash(1)})));
  EXPECT_TRUE(h.SentCmds().empty());
}

// --- "gettxproof" --------------------------------------------------------------------------------

TEST(TxProof, AnswersWithABranchToTheMerkleRoot) {
  Harness h;
  const Hash32 hash = h.t.Extend(1)[0];
  wire::BlockV1 b;
  {
    chain::ReaderLock lock(h.t.chain->engineMu);
    b = *h.t.chain->loadBlock(hash);
  }
  const Hash32 txid = b.Txns[0].TxID();
  // Payloads of 31 and 33 bytes are both ignored: the request must be exactly one 32-byte id. The
  // ban check at the end shows that wrong lengths are not charged.
  ASSERT_TRUE(h.Send("gettxproof", Bytes(txid.begin(), txid.end() - 1)));
  Bytes longer(txid.begin(), txid.end());
  longer.push_back(0);
  ASSERT_TRUE(h.Send("gettxproof", longer));
  EXPECT_TRUE(h.SentCmds().empty());
  ASSERT_TRUE(h.Send("gettxproof", Bytes(txid.begin(), txid.end())));
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "txproof");
  // block hash, position u32, then the branch as a CompactSize list of hashes
  const Bytes& p = sent[0].second;
  // The smallest answer is 32 bytes of block hash, 4 of position and 1 for the branch count, 37 in
  // all.
  ASSERT_GE(p.size(), 37u);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), p.begin()));
  const auto n = wire::ReadVarInt(ByteSpan(p).subspan(36));
  ASSERT_TRUE(n);
  std::vector<Hash32> branch(n->value);
  // Hash i starts at 36 + n->used + 32 * i. With a one-byte count the first would start at offset
  // 37.
  for (size_t i = 0; i < branch.size(); ++i) std::copy_n(p.begin() + 36 + long(n->used) + 32 * long(i), 32, branch[i].begin());
  // The coinbase sits at position 0. For a block with a single transaction the branch is empty and
  // the root is the id itself.
  EXPECT_EQ(merkle::RootFromBranch(txid, branch, 0), b.Header.MerkleRoot);

  // A stored position not below the transaction count gets nothing.
  Bytes rec(hash.begin(), hash.end());
  // Imitates an index record: 32 bytes of block hash, position 1, then zeros up to 44 bytes. The
  // block has no transaction at position 1, so the lookup finds the record but cannot prove
  // anything from it.
  PutU32LE(rec, 1);
  rec.resize(44);
  const Hash32 stale = RelayHash(7);
  ASSERT_TRUE(h.t.chain.db->Put(dbkeys::TxIndex(stale), rec));
  ASSERT_TRUE(h.Send("gettxproof", Bytes(stale.begin(), stale.end())));
  EXPECT_TRUE(h.SentCmds().empty());
  EXPECT_EQ(h.Ban(), 0);
}

// --- sidecars ----------------------------------------------------------------------------------------

TEST(Sidecar, IgnoredWhenEmptyOrNotTheCommittedPayload) {
  Harness h;
  const std::vector<wire::XolunNativeTxV1> payload{RelayTx(1)};
  const auto b = h.MineOnTip(Spec(3).Commit(chain::ringPayloadCommitmentHex(payload)));
  const Hash32 hash = h.Store(b);
  // This sidecar is well formed but holds a different transaction, so its hash does not match the
  // commitment and nothing is stored.
  ASSERT_TRUE(h.Send("blockxolunna", EncodeXolunNativeBlockSidecar(hash, {RelayTx(2)})));
  EXPECT_FALSE(h.StoredPayload(hash));
  ASSERT_TRUE(h.Send("blockxolunna", EncodeXolunNativeBlockSidecar(hash, payload)));
  const auto stored = h.StoredPayload(hash);
  ASSERT_TRUE(stored);
  // An empty sidecar must not erase or replace the payload stored just before.
  ASSERT_TRUE(h.Send("blockxolunna", EncodeXolunNativeBlockSidecar(hash, {})));
  EXPECT_EQ(h.StoredPayload(hash), stored);
  EXPECT_EQ(h.Ban(), 0);
}

// The committed payload of the tip block that the engine refuses to apply (its transaction is not
// valid on the chain): kept and settled as refused, so the node neither bans the peer (the block
// committed to those bytes) nor asks for the block again, which would bring the same bytes; the
// same sidecar again changes nothing.
TEST(Sidecar, RefusedApplicationIsSettledWithoutAReplay) {
  Harness h;
  const std::vector<wire::XolunNativeTxV1> payload{RelayTx(1)};
  const auto b = h.MineOnTip(Spec(3).Commit(chain::ringPayloadCommitmentHex(payload)));
  const Hash32 hash = h.Store(b);
  // The block becomes the tip before its payload is there, so the sidecar below is applied to the
  // current tip.
  ASSERT_EQ(h.Tip(), hash);
  (void)h.Sent();
  InfoLog info;
  // The second pass sends the same bytes once more, and every check must hold again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.Send("blockxolunna", EncodeXolunNativeBlockSidecar(hash, payload)));
    EXPECT_TRUE(h.StoredPayload(hash));
    {
      chain::ReaderLock lock(h.t.chain->engineMu);
      auto failed = chain::XolunNativeBlockPayloadFailed(h.t.chain.db.get(), hash);
      // Separates a failed read from the flag itself, which is checked on the next line.
      ASSERT_TRUE(failed);
      EXPECT_TRUE(*failed);
    }
    EXPECT_EQ(h.Tip(), hash);
    EXPECT_EQ(h.Ban(), 0);
    EXPECT_TRUE(h.SentCmds().empty());
    EXPECT_EQ(info.Count("requesting block replay"), 0u);
  }
}

TEST(Sidecar, EarlySidecarIsHeldInMemoryUntilItsBlock) {
  Harness h;
  const std::vector<wire::XolunNativeTxV1> payload{RelayTx(1), RelayTx(2)};
  const auto b = h.MineOnTip(Spec(4).Commit(chain::ringPayloadCommitmentHex(payload)));
  const Hash32 hash = b.Header.HashLE();
  // A full dump of the database serves as the reference. Comparing against it catches any write,
  // not just one under the payload's own key.
  const auto before = h.t.chain.Dump();
  ASSERT_TRUE(h.Send("blockxolunna", EncodeXolunNativeBlockSidecar(hash, payload)));
  EXPECT_EQ(h.t.chain.Dump(), before) << chain::testing::DumpDiff(h.t.chain.Dump(), before);
  EXPECT_EQ(h.t.node->sidecarCache.Size(), 1u);
  InfoLog info;
  ASSERT_TRUE(h.Send("block", b.Serialize()));
  // The block's arrival takes the waiting sidecar out of the cache and stores its payload, so
  // there is no reason to request the block again.
  EXPECT_EQ(h.Tip(), hash);
  EXPECT_TRUE(h.StoredPayload(hash));
  EXPECT_EQ(h.t.node->sidecarCache.Size(), 0u);
  ASSERT_TRUE(h.Send("inv", EncodeInv({})));  // the next frame: a held replay would go now
  for (const auto& c : h.SentCmds()) EXPECT_NE(c, "getdata");
  EXPECT_EQ(info.Count("requesting block replay"), 0u);
}

TEST(Sidecar, CacheForUnknownBlocksStaysBounded) {
  Harness h;
  const auto before = h.t.chain.Dump();
  // The 70 hashes are distinct and unknown to the chain, so each sidecar would need its own entry.
  // The count stops at the maximum instead.
  for (uint8_t i = 0; i < 70; ++i) {
    ASSERT_TRUE(h.Send("blockxolunna", EncodeXolunNativeBlockSidecar(RelayHash(i), {RelayTx(i)})));
  }
  EXPECT_EQ(h.t.chain.Dump(), before);
  EXPECT_EQ(h.t.node->sidecarCache.Size(), kSidecarCacheMaxEntries);

  SidecarCache c;
  // The size is passed in by the caller, so tiny transactions can stand for entries of 20 MiB.
  // Five would make 100 MiB; three are kept, 60 MiB in all, so the byte limit applies well before
  // the entry limit.
  const size_t big = 20u << 20;
  for (uint8_t i = 0; i < 5; ++i) c.Put(RelayHash(i), {RelayTx(i)}, big);
  EXPECT_LE(c.Bytes(), kSidecarCacheMaxBytes);
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_FALSE(c.Take(RelayHash(0)));  // the oldest went first
  EXPECT_TRUE(c.Take(RelayHash(4)));
  // Take removes what it returns, so a second call for the same block finds nothing.
  EXPECT_FALSE(c.Take(RelayHash(4)));
}

}  // namespace
}  // namespace kwo::p2p::testing

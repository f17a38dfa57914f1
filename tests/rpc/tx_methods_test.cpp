// The transaction and pool methods over loopback RPC: real transfers from the lattice library's
// fixture on a chain whose first 64 blocks mint the ring members, a peer node with recording
// connections in its peer table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "chain/payload.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "p2p/capture_conn.h"
#include "p2p/node.h"
#include "p2p/rig.h"
#include "rpc/methods.h"
#include "rpc/rpc_support.h"
#include "support/pool_fixture.h"
#include "support/ring_world.h"

namespace kwo::rpc {
namespace {

using chain::testing::Feed;
using chain::testing::kFee;
using chain::testing::MineWithPayload;
using chain::testing::PayloadBlock;
using p2p::testing::CaptureConn;
using testing::kToken;

// Fixture with a chain, a peer node that owns both pools, and a server that borrows them. SetUp
// builds the chain and node; a test then registers recording peers, calls Start, and talks to the
// server through Call or Err. Chain changes made by the test itself go through Confirm and
// ExtendEmpty, which take the engine lock.
class TxMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Minting changes the chain, so it needs the writer lock; the scope gives the lock back
      // before the peer node is built on that chain.
      chain::WriterLock lock(n->engineMu);
      w.MintBlocks(n);
    }
    // Built but not started: its pools and peer table are usable without a listener.
    // AConnectedPeerReceivesTheSubmittedTransaction is the test that starts it.
    node = p2p::NewNode(&n.params, n.db.get(), n.chain.get(), "", "", {}, 0);
    // The sink may run on a server or peer thread while the test reads the lines, hence the mutex
    // here and in Logged.
    log::SetSinkForTest([this](const std::string& l) {
      std::lock_guard<std::mutex> g(logMu);
      logLines.push_back(l);
    });
  }
  // The server goes first because it uses the node and its pools. The sink is removed last, so
  // lines logged during the shutdown still find logLines alive.
  void TearDown() override {
    if (srv) srv->Stop();
    node->Stop();
    log::SetSinkForTest(nullptr);
  }
  // Starts the server; the pool and the peer node are the node's unless switched off.
  void Start(bool withPool = true, bool withP2P = true) {
    // withPool = false hides just the privacy pool from the server; the node keeps it, and the
    // transparent pool is passed either way.
    srv = New("127.0.0.1:0", n.chain.get(), node->MP.get(), withPool ? node->MP21.get() : nullptr, n.db.get(),
              kToken);
    if (withP2P) srv->SetP2P(node.get());
    ASSERT_TRUE(srv->Start());
  }
  // Puts a recording connection straight into the peer table, without a socket or a handshake. The
  // node and the test share it, so frames can still be read after the node lets go. With failing
  // set, it stands for a peer whose writes break.
  std::shared_ptr<CaptureConn> Peer(const std::string& name, bool failing = false) {
    auto c = std::make_shared<CaptureConn>(failing, node.get());
    EXPECT_TRUE(node->registerPeer(name, c, true, "", nullptr));
    return c;
  }
  // Empty params leave the member out of the request, which is a different case from "[]". The raw
  // body is kept in last for failure messages.
  nlohmann::json Call(const std::string& method, const std::string& params) {
    http::testing::RawClient c(srv->ListenAddr());
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (!params.empty()) body += ",\"params\":" + params;
    body += "}";
    EXPECT_TRUE(c.Send(http::testing::Post("/", body, std::string("X-RPC-Token: ") + kToken + "\r\n")));
    auto r = c.Read();
    EXPECT_TRUE(r);
    // Becomes a JSON null, on which contains() is false, so callers fail an assertion on the
    // missing result.
    if (!r) return nullptr;
    last = r->body;
    return nlohmann::json::parse(r->body);
  }
  // {code, message} of an error reply.
  std::pair<int64_t, std::string> Err(const std::string& method, const std::string& params) {
    auto j = Call(method, params);
    // A reply without an error gives code 0 and the whole reply as message, so a failed comparison
    // shows what came back instead.
    if (!j.contains("error")) return {0, j.dump()};
    return {j["error"]["code"].get<int64_t>(), j["error"]["message"].get<std::string>()};
  }
  // Does no escaping, so it suits hex strings and plain words only.
  static std::string Quoted(const std::string& s) { return "[\"" + s + "\"]"; }
  std::string RawHex(const wire::XolunNativeTxV1& tx) { return HexEncode(tx.SerializeFull()); }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(logMu);
    return std::any_of(logLines.begin(), logLines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Confirms tx in a block on the tip.
  PayloadBlock Confirm(const wire::XolunNativeTxV1& tx, uint64_t tag) {
    // The lock spans reading the tip and feeding the block, so the tip cannot move in between. The
    // mint of kFee comes first in the payload and tx second, which is why the lookup later expects
    // pos 1.
    chain::WriterLock lock(n->engineMu);
    PayloadBlock b = MineWithPayload(n.params, n.TipBI(), tag, {w.Mint(kFee).tx, tx});
    Feed(n, b);
    return b;
  }
  // Mints 0 because the block carries no transaction that pays a fee. It serves to push earlier
  // blocks one confirmation deeper.
  void ExtendEmpty(uint64_t tag) {
    chain::WriterLock lock(n->engineMu);
    Feed(n, MineWithPayload(n.params, n.TipBI(), tag, {w.Mint(0).tx}));
  }

  // Members are destroyed in reverse order: the server before the node, the node before the chain
  // they both point into. Keep this order when adding members. logLines goes before all of these,
  // so TearDown has to detach the sink.
  chain::testing::Node n{chain::testing::HalvingEveryBlock()};
  chain::testing::RingWorld w;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<Server> srv;
  std::string last;
  std::mutex logMu;
  std::vector<std::string> logLines;
};

// Follows one transaction from submission through relay to the pool, then asks each lookup method
// about it and expects the same transaction back.
TEST_F(TxMethods, SubmissionRelaysTheFullTransactionAndTheLookupFindsItPooled) {
  auto a = Peer("127.0.0.2:1000");
  auto b = Peer("127.0.0.3:1000");
  Start();
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  const std::string id = HexEncode(t.TxID());
  auto r = Call("sendrawxolunnativetransaction", Quoted(RawHex(t)));
  ASSERT_TRUE(r.contains("result")) << last;
  // Both sides are dumped from a type that sorts its keys, so the strings compare equal regardless
  // of written order, and an extra member in the reply would fail the test.
  EXPECT_EQ(r["result"].dump(), nlohmann::json({{"accepted", true}, {"state", "pending"}, {"txid", id},
                                                {"wtxid", HexEncode(t.WTxID())}}).dump());
  for (auto& c : {a, b}) {
    auto f = c->Frames();
    // Exactly one frame for each peer, holding the full serialization and not a mere announcement
    // of the id.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, "txxolunnativ");
    EXPECT_EQ(f[0].second, t.SerializeFull());
  }

  // The id is sent in upper case with two spaces before and one after it, so the method has to
  // trim and fold case before looking it up.
  auto s = Call("gettxstatus", "[\"  " + [&] { std::string u = id; std::transform(u.begin(), u.end(), u.begin(), ::toupper); return u; }() + " \"]");
  ASSERT_TRUE(s.contains("result")) << last;
  const auto& st = s["result"];
  EXPECT_EQ(st["location"], "mempool_v21");
  EXPECT_EQ(st["txid"], id) << "answered in lower case";
  // A pooled transaction is described by its location; rejected and confirmed ones also carry a
  // state.
  EXPECT_FALSE(st.contains("state"));
  EXPECT_EQ(st["fee"], kFee);
  EXPECT_TRUE(st.contains("weight") && st.contains("vweight"));
  auto sum = t.XolunSummary();
  const bool profiled = sum && sum->HasSizeProfile;
  size_t profileMembers = 0;
  // rfind with position 0 matches only at the start of the name, so this counts members with the
  // prefix xolun_. All 15 appear when the summary has a size profile, and none otherwise.
  for (auto& [k, v] : st.items()) profileMembers += k.rfind("xolun_", 0) == 0;
  EXPECT_EQ(profileMembers, profiled ? 15u : 0u);

  auto raw = Call("getrawtransaction", Quoted(id));
  EXPECT_EQ(raw["result"], RawHex(t));
  auto tx = Call("gettransaction", Quoted(id));
  EXPECT_EQ(tx["result"]["version"], t.Version);
  EXPECT_EQ(tx["result"]["inputs"], t.Vin.size());

  auto pool = Call("getrawmempool", "");
  EXPECT_EQ(pool["result"]["txids"], nlohmann::json::array({id}));
  auto entry = Call("getmempoolentry", Quoted(id));
  EXPECT_EQ(entry["result"]["location"], "mempool_v21");
  auto mraw = Call("getmempoolrawtransaction", Quoted(id));
  // This method answers with an object, unlike the bare string of getrawtransaction. raw_tx_bytes
  // counts bytes, so it is half the length of the hex text.
  EXPECT_EQ(mraw["result"]["raw_tx_hex"], RawHex(t));
  EXPECT_EQ(mraw["result"]["raw_tx_bytes"], t.SerializeFull().size());
  EXPECT_EQ(Call("getmempoolinfo", "")["result"]["txs"], 1);
}

// A refusal must show the same reason in four places: the error reply, the pool's memory, the log
// line and the later status lookup.
TEST_F(TxMethods, ARefusedSpendAnswersTheRememberedReason) {
  Start();
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  // Spends the note of t but has its own txid; otherwise the status lookup below would find the
  // pooled t and not a rejection.
  const wire::XolunNativeTxV1 t2 = w.Transfer(w.mints[0].note, kFee, false);  // the same note again
  ASSERT_TRUE(Call("sendrawxolunnativetransaction", Quoted(RawHex(t))).contains("result")) << last;
  auto [code, msg] = Err("sendrawxolunnativetransaction", Quoted(RawHex(t2)));
  EXPECT_EQ(code, -32000);
  const std::string id2 = HexEncode(t2.TxID());
  EXPECT_EQ(msg, node->MP21->RejectReason(t2.TxID()).value());
  EXPECT_TRUE(Logged("[RPC][sendrawxolunnativetransaction] rejected txid=" + id2 + " reason=" + msg));
  auto s = Call("gettxstatus", Quoted(id2));
  EXPECT_EQ(s["result"].dump(), nlohmann::json({{"location", "rejected"}, {"reason", msg}, {"state", "rejected"},
                                                {"txid", id2}}).dump());
}

TEST_F(TxMethods, SubmissionParameterErrors) {
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  Start();
  struct Case {
    std::string params;
    int64_t code;
    std::string msg;
  } cases[] = {
      {Quoted(RawHex(t) + "00"), -32602, "bad xolunnative tx payload"},
      {Quoted("zz"), -32602, "bad hex"},
      {"[]", -32602, "missing raw tx hex"},
      {"", -32602, "missing raw tx hex"},
  };
  // One extra byte after a complete transaction is refused, so decoding has to use up the whole
  // input. An empty array and absent params get the same answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Err("sendrawxolunnativetransaction", c.params), std::make_pair(c.code, c.msg));
  }
}

// The node's pool is still handed to the server, but the node itself is not, so the submission has
// to reach the pool without the relay path.
TEST_F(TxMethods, WithoutAPeerNodeTheTransactionGoesToThePool) {
  Start(true, false);
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  ASSERT_TRUE(Call("sendrawxolunnativetransaction", Quoted(RawHex(t))).contains("result")) << last;
  EXPECT_TRUE(node->MP21->GetTx(t.TxID()));
  // No txid is passed, yet the answer is not "missing txid": the absent peer node is reported
  // before the parameters are looked at.
  EXPECT_EQ(Err("rebroadcasttx", ""), std::make_pair(int64_t{-32603}, std::string("p2p disabled")));
  EXPECT_EQ(Err("rebroadcastmempool", ""), std::make_pair(int64_t{-32603}, std::string("p2p disabled")));
}

// Without the pool the submission fails, while the read methods still answer with empty results.
TEST_F(TxMethods, WithoutAPrivacyPool) {
  Start(false, true);
  const std::string id(64, 'a');
  // The missing pool is reported as -32603, not as a -32602 complaint about the one-byte payload.
  EXPECT_EQ(Err("sendrawxolunnativetransaction", Quoted("00")),
            std::make_pair(int64_t{-32603}, std::string("xolunnative mempool unavailable")));
  // The list is null here, not an empty array; clients see the difference.
  EXPECT_TRUE(Call("getrawmempool", "")["result"]["txids"].is_null());
  EXPECT_EQ(Call("getmempoolentry", Quoted(id))["result"]["location"], "not_found");
  EXPECT_EQ(Call("getmempoolrawtransaction", Quoted(id))["result"].dump(),
            nlohmann::json({{"location", "not_found"}, {"marker", "KWO_MEMPOOL_REBROADCAST_RPC_R1C=1"},
                            {"txid", id}}).dump());
  auto info = Call("getmempoolinfo", "")["result"];
  EXPECT_EQ(info["txs"], 0);
  // The limit is reported although there is no pool to apply it.
  EXPECT_EQ(info["max_large_xolun_txs"], 16);
  auto mp = Call("getmempool", "")["result"];
  EXPECT_EQ(mp["txs"], 0);
  EXPECT_EQ(mp["mempool_v21"], info);
}

TEST_F(TxMethods, TxidParameterErrorsAndTheRetiredMethod) {
  Start();
  struct Case {
    std::string params;
    std::string msg;
  } cases[] = {
      {"[]", "missing txid"}, {"", "missing txid"}, {"[5]", "bad txid"},
      {Quoted(std::string(62, 'a')), "bad txid"}, {Quoted(std::string(66, 'a')), "bad txid"},
  };
  // Six methods must agree on five bad inputs. A value of the wrong type is "bad", not "missing";
  // 62 and 66 digits are 31 and 33 bytes, one off on either side of 32. Start attaches the peer
  // node, without which rebroadcasttx would answer "p2p disabled".
  for (const char* m : {"gettxstatus", "gettransaction", "getrawtransaction", "getmempoolentry",
                        "getmempoolrawtransaction", "rebroadcasttx"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m) + " " + c.params);
      EXPECT_EQ(Err(m, c.params), std::make_pair(int64_t{-32602}, c.msg));
    }
  }
  EXPECT_EQ(Err("gettxstatus", Quoted(std::string(64, 'b')))
                .first, 0) << "a well-formed unknown txid is no error";
  // The id is sent as capital B's and comes back in lower case, even when nothing is found.
  EXPECT_EQ(Call("gettxstatus", Quoted(std::string(64, 'B')))["result"].dump(),
            nlohmann::json({{"location", "not_found"}, {"txid", std::string(64, 'b')}}).dump());
  EXPECT_EQ(Err("importv19migrationcredit", "[1,\"x\"]"),
            std::make_pair(int64_t{-32010}, std::string(kMigrationCreditRemoved)));
}

// Covers two ways to find a confirmed transaction: t through the ring index, and the coinbase
// through a transaction index record that the test writes by hand.
TEST_F(TxMethods, ConfirmedTransactionsByRingIndexAndTransactionIndex) {
  Start();
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, true);
  // The block is fed to the chain directly and t is not submitted to the pool, so the lookup
  // cannot be answered from there.
  const PayloadBlock b = Confirm(t, 1);
  const std::string id = HexEncode(t.TxID());
  auto s = Call("gettxstatus", Quoted(id))["result"];
  EXPECT_EQ(s["location"], "chain_xolunnative");
  // The containing block counts as the first confirmation: 1 at the tip, 2 once ExtendEmpty has
  // added a block.
  EXPECT_EQ(s["confirmations"], 1);
  EXPECT_EQ(s["blockhash"], HexEncode(b.Hash()));
  EXPECT_EQ(s["pos"], 1);
  EXPECT_EQ(s["vin_xolunnative"], t.Vin.size());
  ExtendEmpty(2);
  EXPECT_EQ(Call("gettxstatus", Quoted(id))["result"]["confirmations"], 2);
  EXPECT_EQ(Call("getrawtransaction", Quoted(id))["result"], RawHex(t));

  // Rejected and confirmed: the index stage comes first.
  mempool::MempoolV21TestPeer(*node->MP21).Rejects().Set(t.TxID(), "stage: refused");
  EXPECT_EQ(Call("gettxstatus", Quoted(id))["result"]["state"], "confirmed");

  // A transaction index record naming the coinbase of block b, then damaged ones.
  const wire::TxV1& cb = b.block.Txns[0];
  // Writes a 44-byte record: 32 bytes of block hash, the position in 4 bytes with the lowest
  // first, then the height in 8 bytes with the highest first. Position 7 becomes 07 00 00 00,
  // while height 7 would end in 07. The two byte orders differ, so keep them apart when editing.
  auto put = [&](const Hash32& txid, const Hash32& block, uint32_t pos, uint64_t height) {
    Bytes v(block.begin(), block.end());
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(pos >> (8 * i)));
    for (int i = 7; i >= 0; --i) v.push_back(uint8_t(height >> (8 * i)));
    std::string key = "b2:txi:";
    // The length is given explicitly because a txid may contain zero bytes, at which a plain C
    // string would end.
    key.append(reinterpret_cast<const char*>(txid.data()), txid.size());
    ASSERT_TRUE(n.db->Put(key, v));
  };
  int64_t height = 0;
  {
    chain::ReaderLock lock(n->engineMu);
    // Block b lies one below the tip since ExtendEmpty, so its height is the tip's minus 1 and the
    // expected confirmations are 2.
    height = n.TipBI().Height - 1;
  }
  put(cb.TxID(), b.Hash(), 0, uint64_t(height));
  auto c = Call("gettxstatus", Quoted(HexEncode(cb.TxID())))["result"];
  EXPECT_EQ(c["location"], "chain");
  EXPECT_EQ(c["height"], height);
  EXPECT_EQ(c["confirmations"], 2);
  EXPECT_EQ(Call("getrawtransaction", Quoted(HexEncode(cb.TxID())))["result"], HexEncode(cb.Serialize(true)));
  auto g = Call("gettransaction", Quoted(HexEncode(cb.TxID())))["result"];
  EXPECT_FALSE(g.contains("txid"));
  EXPECT_EQ(g["inputs"], 1);

  Hash32 bad{};
  bad[0] = 9;
  // Hash and height are those of b; the position is what makes the record bad. The rejection set
  // next is a decoy: if the lookup went on past the index, it would answer "rejected" in place of
  // the error.
  put(bad, b.Hash(), 7, uint64_t(height));
  mempool::MempoolV21TestPeer(*node->MP21).Rejects().Set(bad, "stage: refused");
  EXPECT_EQ(Err("gettxstatus", Quoted(HexEncode(bad))), std::make_pair(int64_t{-32603}, std::string("bad tx index")))
      << "a damaged record never falls through";
  bad[0] = 10;
  // Here the block itself cannot be found, which has its own message, apart from the one for a bad
  // position.
  put(bad, Hash32{}, 0, 0);
  EXPECT_EQ(Err("gettransaction", Quoted(HexEncode(bad))),
            std::make_pair(int64_t{-32603}, std::string("missing block for tx index")));
}

// The transaction is submitted before any peer is registered, so a frame recorded later can only
// come from a rebroadcast.
TEST_F(TxMethods, RebroadcastReportsEveryPeer) {
  Start();
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  ASSERT_TRUE(Call("sendrawxolunnativetransaction", Quoted(RawHex(t))).contains("result")) << last;
  const std::string id = HexEncode(t.TxID());
  const size_t rawBytes = t.SerializeFull().size();
  // With no peers the two collections are an empty array and an empty object, not null.
  auto none = Call("rebroadcasttx", Quoted(id))["result"];
  EXPECT_EQ(none["peers_attempted"], 0);
  EXPECT_EQ(none["peers_sent"].dump(), "[]");
  EXPECT_EQ(none["failed"].dump(), "{}");

  // Registered with .3 before .2, while the report is expected in name order.
  auto good = Peer("127.0.0.3:1000");
  Peer("127.0.0.2:1000", true);
  // A send is placed in each peer's queue and leaves on that peer's writer, so the report counts
  // both peers as sent; the broken one loses its link when its writer fails.
  auto r = Call("rebroadcasttx", Quoted(id))["result"];
  EXPECT_EQ(r.dump(), nlohmann::json({{"failed", nlohmann::json::object()},
                                      {"large_relay_marker", "KWO_P2P_LARGE_XOLUN_RELAY_R1C=1"},
                                      {"location", "mempool_v21"},
                                      {"marker", "KWO_MEMPOOL_REBROADCAST_RPC_R1C=1"},
                                      {"peers_attempted", 2},
                                      {"peers_sent", {"127.0.0.2:1000", "127.0.0.3:1000"}},
                                      {"raw_tx_bytes", rawBytes},
                                      {"txid", id}}).dump());
  auto f = good->Frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].second, t.SerializeFull());
  auto all = Call("rebroadcastmempool", "")["result"];
  EXPECT_EQ(all["txs"], 1);
  ASSERT_EQ(all["results"].size(), 1u);
  // The failing peer is expected to be gone from the table by now, so the second round names just
  // the working one.
  EXPECT_EQ(all["results"][0]["peers_sent"], nlohmann::json::array({"127.0.0.3:1000"}));
  // An unknown id is a normal result with a location, not an error.
  EXPECT_EQ(Call("rebroadcasttx", Quoted(std::string(64, 'c')))["result"]["location"], "not_found");
}

// The same submission to a peer connected over loopback TCP after the version handshake.
TEST_F(TxMethods, AConnectedPeerReceivesTheSubmittedTransaction) {
  // The node was built from these params in SetUp and has lists of its own, so both sets are
  // cleared. This must happen before Start, or the node could try to reach hosts outside the test.
  n.params.Seeds.clear();
  n.params.DNSSeeds.clear();
  n.params.RelayGateways.clear();
  node->SetAutoNATMapping(false);
  node->Seeds.clear();
  node->DNSSeeds.clear();
  node->RelayURLs.clear();
  node->ListenAddr = "127.0.0.1:0";
  ASSERT_TRUE(node->Start());
  auto peer = p2p::testing::ScriptedPeer::Dial(node->BoundAddr(), 2, n.params.Magic);
  ASSERT_TRUE(peer);
  // The version message carries the chain tag and genesis hash taken from the node's own params,
  // so the scripted peer presents itself as being on the same chain.
  peer->Handshake(p2p::EncodeVersionV3(p2p::kProtoVersion, n.params.DefaultPort, p2p::ChainIDTag(n.params.ChainID),
                                       *hash::ParseHex32LE(n.params.GenesisHashHex)));
  Start();
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  ASSERT_TRUE(Call("sendrawxolunnativetransaction", Quoted(RawHex(t))).contains("result")) << last;
  Bytes payload;
  std::string cmd;
  // Skips other messages the node may send after the handshake. An empty command ends the loop
  // too, so a closed or silent link fails the assertion below and does not spin forever. payload
  // then belongs to the last command read.
  while (!(cmd = peer->NextCmd(&payload)).empty() && cmd != "txxolunnativ") {
  }
  ASSERT_EQ(cmd, "txxolunnativ");
  EXPECT_EQ(payload, t.SerializeFull());
}

}  // namespace
}  // namespace kwo::rpc

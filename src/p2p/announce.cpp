// Sends that are not answers to a request: announcements of transactions and blocks, block
// sidecars, block replay requests, and the submission and rebroadcast entry points of local
// producers. The engine lock is released before the first send, and a send only places the frame
// in the peer's queue: a peer that does not read never holds up block storage or the miner.
#include <algorithm>
#include <map>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "log/log.h"
#include "p2p/codec.h"
#include "p2p/node.h"

namespace kwo::p2p {
namespace {

// The height a submission is admitted at: the tip's, 0 without a head or without its index entry.
int64_t submitHeight(const chain::Chain& c) REQUIRES_SHARED(c.engineMu) {
  auto head = c.Head();
  // A failed head look-up and an all-zero head hash are treated alike: both mean there is no chain
  // to take a height from.
  if (!head || *head == Hash32{}) return 0;
  auto bi = c.GetBI(*head);
  // Two checks, because the look-up itself can fail or can succeed without finding an entry;
  // dereferencing after only the first would read an empty optional.
  if (!bi || !bi->has_value()) return 0;
  return (*bi)->Height;
}

// Returned as an ordinary result, not an error, so that RebroadcastXolunNativeMempool carries on
// with the other transactions when one has left the pool since they were listed.
json::Value notFoundObject(const Hash32& txid) {
  std::map<std::string, json::Value> m{
      {"location", "not_found"}, {"marker", kMarkerMempoolRebroadcast}, {"txid", HexEncode(txid)}};
  return json::SortedObject(m);
}

}  // namespace

// Callers loop over this copy and write with peersMu free. The shared pointers keep each
// connection object alive even if its peer is unregistered meanwhile; an entry may hold a null
// connection, so callers test for it.
std::vector<std::pair<std::string, std::shared_ptr<net::Conn>>> Node::peerTableCopy() {
  NodeLock lock(peersMu);
  return {peers.begin(), peers.end()};
}

void Node::broadcast(std::string_view cmd, ByteSpan payload, const std::string& except) {
  for (const auto& [name, conn] : peerTableCopy()) {
    if (name == except || !conn) continue;
    (void)writePeer(name, *conn, cmd, payload);  // a dead link is noticed by its own message loop
  }
}

void Node::broadcastInvTx(const Hash32& txid, const std::string& except) {
  broadcast("inv", EncodeInv({InvVector{kInvTx, txid}}), except);
}

void Node::broadcastInvBlock(const Hash32& hash, const std::string& except) {
  broadcast("inv", EncodeInv({InvVector{kInvBlock, hash}}), except);
}

void Node::BroadcastXolunNativeBlockSidecar(const Hash32& hash, const std::vector<wire::XolunNativeTxV1>& txs) {
  // Without transactions there is no payload to deliver, so no frame is sent.
  if (txs.empty()) return;
  const Bytes payload = EncodeXolunNativeBlockSidecar(hash, txs);
  broadcast("blockxolunna", payload, "");
}

void Node::requestBlockWithXolunNativeSidecar(const std::string& peer, net::Conn* conn, const Hash32& hash,
                                              std::string_view reason) {
  // acceptOne passes null when a waiting block's sender has left before the block could be stored:
  // nobody is there to ask.
  if (conn == nullptr) return;
  log::Infof("[XolunNative][PayloadSync] requesting block replay peer=%s block=%s reason=%s", peer,
             HexEncode(hash), reason);
  const std::vector<InvVector> invs{InvVector{kInvBlock, hash}};
  // With a registered policy the request goes through sendGetData, which is given that policy;
  // without one the same inventory is written as a plain getdata.
  if (auto policy = policyOf(peer)) {
    (void)sendGetData(peer, *conn, *policy, invs);
  } else {
    (void)writePeer(peer, *conn, "getdata", EncodeInv(invs));
  }
}

// Unlike broadcastInvTx, this pushes the whole serialized transaction at once instead of its id.
void Node::broadcastXolunNativeTx(const wire::XolunNativeTxV1& tx, const std::string& except) {
  broadcast("txxolunnativ", tx.SerializeFull(), except);
}

Status Node::SubmitTx(const wire::TxV1& tx) {
  if (!MP) return Fail(ErrMempoolDisabled);
  if (Chain == nullptr) {
    KWO_TRY(MP->AddTx(tx, 0));
  } else {
    // One exclusive hold covers both the height look-up and the admission, so the tip cannot move
    // between them: with the tip at 120 the pool is given 120. A refusal returns from here, before
    // anything is announced.
    chain::WriterLock lock(Chain->engineMu);
    KWO_TRY(MP->AddTx(tx, submitHeight(*Chain)));
  }
  broadcastInvTx(tx.TxID(), "");
  return Ok();
}

Status Node::SubmitXolunNativeTx(const wire::XolunNativeTxV1& tx) {
  if (!MP21) return Fail(ErrXolunNativeMempoolDisabled);
  if (Chain == nullptr) {
    KWO_TRY(MP21->AddTx(tx, 0));
  } else {
    chain::WriterLock lock(Chain->engineMu);
    KWO_TRY(MP21->AddTx(tx, submitHeight(*Chain)));
  }
  broadcastXolunNativeTx(tx, "");
  return Ok();
}

Result<json::Value> Node::RebroadcastXolunNativeTx(const Hash32& txid) {
  if (!MP21) return Fail(ErrXolunNativeMempoolDisabled);
  std::optional<wire::XolunNativeTxV1> tx;
  if (Chain == nullptr) {
    tx = MP21->GetTx(txid);
  } else {
    chain::ReaderLock lock(Chain->engineMu);
    // The transaction is held by value, so it can be serialized after the lock is released.
    tx = MP21->GetTx(txid);
  }
  if (!tx) return notFoundObject(txid);
  const Bytes payload = tx->SerializeFull();
  const auto table = peerTableCopy();
  std::vector<std::string> sent;
  std::map<std::string, json::Value> failed;
  for (const auto& [name, conn] : table) {
    // Success means the frame was accepted for sending, not that the peer received it. Each table
    // entry ends in exactly one list: of three peers, one without a connection and one whose write
    // fails, peers_attempted is 3, with one sent and two failed.
    Status st = conn ? writePeer(name, *conn, "txxolunnativ", payload) : Status(Fail(ErrNoConnection));
    if (st) {
      sent.push_back(name);
    } else {
      failed[name] = st.error().message();
    }
  }
  std::sort(sent.begin(), sent.end());
  std::map<std::string, json::Value> m{
      {"failed", json::SortedObject(failed)},
      {"large_relay_marker", kMarkerLargeXolunRelay},
      {"location", "mempool_v21"},
      {"marker", kMarkerMempoolRebroadcast},
      {"peers_attempted", table.size()},
      {"peers_sent", sent.empty() ? json::Value::array() : json::Value(sent)},
      {"raw_tx_bytes", payload.size()},
      {"txid", HexEncode(txid)},
  };
  return json::SortedObject(m);
}

Result<json::Value> Node::RebroadcastXolunNativeMempool() {
  if (!MP21) return Fail(ErrXolunNativeMempoolDisabled);
  std::vector<Hash32> ids;
  if (Chain == nullptr) {
    ids = MP21->TxIDBytes();
  } else {
    // Held only to list the ids: RebroadcastXolunNativeTx takes the engine lock itself for each
    // one.
    chain::ReaderLock lock(Chain->engineMu);
    ids = MP21->TxIDBytes();
  }
  json::Value results = json::Value::array();
  for (const Hash32& id : ids) {
    json::Value obj = KWO_TRY(RebroadcastXolunNativeTx(id));
    results.push_back(std::move(obj));
  }
  std::map<std::string, json::Value> m{
      {"large_relay_marker", kMarkerLargeXolunRelay},
      {"marker", kMarkerMempoolRebroadcast},
      {"results", std::move(results)},
      {"txs", ids.size()},
  };
  return json::SortedObject(m);
}

}  // namespace kwo::p2p

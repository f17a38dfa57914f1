// A scriptable JSON-RPC node on the real HTTP server layer at 127.0.0.1 on an ephemeral port; the one
// node double of the merchant and companion tests (build no second one).
//
//   FakeNode node;                                     // node.URL() is "http://127.0.0.1:<port>/"
//   node.ServeChain(CaptureSharedChain());             // answers from the real captured chain
//   node.Script("getblockcount", {FakeNodeReply::Result(64)});
//   node.Script("estimatefee", {FakeNodeReply::Error(-32603, "fee estimator unavailable")});
//   node.Script("getbestblockhash", {FakeNodeReply::Result("00..").After(200ms)});
//   node.Script("getblockcount", {FakeNodeReply::Stall(60s)});   // held; ends early when the caller hangs up
//   node.CorruptRecord(7);  /  node.CorruptBlock(12);             // one damaged record or block
//   node.WaitPeerClosed("getblockcount", 5s);  node.Requests();   // the request log
//
// A method answers from its script when it has one; otherwise, after ServeChain, the chain methods
// ("getwalletsynchint", "getxolunnativeoutcount", "getoutputsrange", "getoutputbygidx",
// "getbestblockhash", "getblockcount", "getblockbyheight", "getblock", "getblockheader",
// "estimatefee") answer as the real node answered over the captured chain, with its error objects
// for unknown heights, hashes and indexes; after AcceptTransactions, "sendrawxolunnativetransaction"
// and "gettxstatus" answer as a node's pool does; anything else gets -32601 "method not found".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"
#include "product/support/chain_capture.h"

namespace kwo::product::testing {

struct FakeNodeReply {
  nlohmann::json result;
  // A node error object {"code", "message"} instead of a result.
  std::optional<std::pair<int64_t, std::string>> error;
  // Held back this long before answering.
  std::chrono::milliseconds delay{0};
  // Held this long while watching the caller's connection: a caller that closes its side ends the
  // call at once (logged as peerClosed, no answer written); otherwise answered afterwards. Also
  // ended when the node is destroyed.
  std::chrono::milliseconds stall{0};
  // The result as JSON text, written in place of result when not empty (a window of feed records
  // is tens of megabytes: built as a tree, copied and dumped, it took seconds on a busy machine).
  std::string resultText{};

  static FakeNodeReply Result(nlohmann::json r) { return {std::move(r), std::nullopt, {}, {}, {}}; }
  static FakeNodeReply Error(int64_t code, std::string message) {
    return {nullptr, std::make_pair(code, std::move(message)), {}, {}, {}};
  }
  // A call that hangs; when it is still open after d it answers with result.
  static FakeNodeReply Stall(std::chrono::milliseconds d, nlohmann::json result = nullptr) {
    return {std::move(result), std::nullopt, {}, d, {}};
  }
  // This reply, held back d first.
  FakeNodeReply After(std::chrono::milliseconds d) const {
    FakeNodeReply r = *this;
    r.delay = d;
    return r;
  }
};

struct FakeNodeRequest {
  std::string method;
  nlohmann::json params;
  std::string authorization;
  // A stalled call whose caller closed the connection before it was answered.
  bool peerClosed = false;
};

class FakeNode {
 public:
  FakeNode();
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::string URL() const;
  // Requests for method take the replies in turn; the last one repeats. An empty list removes the
  // script (the chain answer, or "method not found", comes back).
  void Script(const std::string& method, std::vector<FakeNodeReply> replies) EXCLUDES(mu_);
  std::vector<FakeNodeRequest> Requests() const EXCLUDES(mu_);
  // How many requests for method arrived so far.
  size_t Calls(const std::string& method) const EXCLUDES(mu_);
  // The most calls of method that were in progress at once, from their arrival to their answer.
  size_t MostAtOnce(const std::string& method) const EXCLUDES(mu_);

  // Serves the chain methods from a captured chain (copied; later calls replace it).
  void ServeChain(const SharedChain& chain) EXCLUDES(mu_);
  // Grows the served output feed to total records: past the chain's own, the decoys in turn, each
  // renumbered to its global index when served (nothing is held per record). A later call moves
  // the end, as a new block does; a total at or below the chain's own serves the chain alone.
  void GrowFeed(uint64_t total, std::vector<nlohmann::json> decoys) EXCLUDES(mu_);
  // Damages one served item (a later call moves the damage; the captured chain is never changed):
  // the record of gidx gets the last hex digit of member flipped, wherever it is served; the raw
  // block at height gets the byte at offset flipped (the default lies in the merkle root), in
  // "getblock" and "getblockbyheight" answers, its hash and header answers left as captured.
  void CorruptRecord(uint64_t gidx, const std::string& member = "commitment") EXCLUDES(mu_);
  void CorruptBlock(int64_t height, size_t offset = 40) EXCLUDES(mu_);

  // Takes each transaction sent with "sendrawxolunnativetransaction" into a pool as a node does:
  // a payload that does not decode is refused with the node's error, a decoded one is answered
  // accepted with its own txid and wtxid, and "gettxstatus" then finds it in the pool (other txids
  // "not_found"). A script for either method still answers first.
  void AcceptTransactions() EXCLUDES(mu_);

  // Waits up to limit until a stalled call of method saw its caller close the connection.
  bool WaitPeerClosed(const std::string& method, std::chrono::milliseconds limit) EXCLUDES(mu_);

 private:
  struct Corruption {
    std::optional<uint64_t> gidx;
    std::string member;
    std::optional<int64_t> height;
    size_t offset = 0;
  };

  http::Response handle(http::Request& r) EXCLUDES(mu_);
  // The chain answer to method, or nullopt when it is not a chain method or no chain is served.
  std::optional<FakeNodeReply> chainReply(const std::string& method, const nlohmann::json& params) EXCLUDES(mu_);
  // The pool's answer to method, or nullopt when it is not a pool method or the pool is off.
  std::optional<FakeNodeReply> poolReply(const std::string& method, const nlohmann::json& params) EXCLUDES(mu_);
  nlohmann::json record(uint64_t gidx) const REQUIRES(mu_);
  // record(gidx) as its dump() writes it, from texts made once per record of the chain and decoy.
  void appendRecordText(uint64_t gidx, std::string& out) REQUIRES(mu_);
  std::string rawBlock(size_t i) const REQUIRES(mu_);
  // Holds a taken-over connection for the reply's stall; true when the caller closed it first.
  bool stall(http::Request& r, const FakeNodeReply& reply, const std::string& body) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<FakeNodeReply>> scripts_ GUARDED_BY(mu_);
  std::map<std::string, size_t> served_ GUARDED_BY(mu_);
  std::map<std::string, size_t> inProgress_ GUARDED_BY(mu_);
  std::map<std::string, size_t> mostAtOnce_ GUARDED_BY(mu_);
  std::vector<FakeNodeRequest> requests_ GUARDED_BY(mu_);
  std::optional<SharedChain> chain_ GUARDED_BY(mu_);
  uint64_t grownTotal_ GUARDED_BY(mu_) = 0;
  std::vector<nlohmann::json> decoys_ GUARDED_BY(mu_);
  Corruption corrupt_ GUARDED_BY(mu_);
  // Dumped texts of the chain's records, and of each decoy split where its "gidx" value goes; made
  // when first needed, dropped when the chain or the decoys change.
  std::vector<std::string> ownText_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> decoyText_ GUARDED_BY(mu_);
  bool pooling_ GUARDED_BY(mu_) = false;
  // txid -> the "gettxstatus" answer of a pooled transaction.
  std::map<std::string, nlohmann::json> pool_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
};

}  // namespace kwo::product::testing

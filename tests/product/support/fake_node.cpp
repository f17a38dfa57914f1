/*
 * Answers JSON-RPC requests over a local HTTP server, logging each parsed request before choosing
 * its reply. The reply comes from the first source that has one: the method's script, then the
 * transaction pool, then the captured chain, and last a "method not found" error. Server threads
 * and the test share the log, scripts, chain and damage settings, all guarded by mu_; the chain
 * and pool lookups take that lock themselves, so the handler calls them without it. Delays and
 * stalls also run unlocked, so one held call does not block the others.
 */
#include "product/support/fake_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "base/hex.h"
#include "net/conn.h"
#include "rpcclient/client.h"

namespace kwo::product::testing {

namespace {

constexpr int64_t kInvalidParams = -32602;

// The hex digit that differs from c in its lowest bit.
char flipHex(char c) {
  static const std::string digits = "0123456789abcdef";
  const size_t i = digits.find(char(std::tolower(static_cast<unsigned char>(c))));
  // Flipping the lowest bit of the index pairs neighbouring digits: '0' with '1', 'a' (10) with
  // 'b' (11). The result differs from c and is lower case; a character that is not hex becomes
  // '0'.
  return i == std::string::npos ? '0' : digits[i ^ 1];
}

std::string envelope(const nlohmann::json& id, const FakeNodeReply& reply) {
  // An error wins over resultText, and resultText wins over result. The hand-written order works
  // because nlohmann's default object keeps its keys sorted, so both branches give the same
  // layout.
  if (!reply.error && !reply.resultText.empty()) {
    // The members in the order dump() writes them.
    std::string out = "{\"id\":" + id.dump() + ",\"jsonrpc\":\"2.0\",\"result\":";
    out.reserve(out.size() + reply.resultText.size() + 1);
    out += reply.resultText;
    out += '}';
    return out;
  }
  nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", id}};
  if (reply.error) {
    out["error"] = {{"code", reply.error->first}, {"message", reply.error->second}};
  } else {
    out["result"] = reply.result;
  }
  return out.dump();
}

// A parameter as a non-negative number; the first parameter as text.
std::optional<uint64_t> uintParam(const nlohmann::json& p, size_t i) {
  // Absent, fractional and negative values all give nullopt, so callers cannot tell them apart.
  // Values of 2^63 and up turn negative in the int64_t read and are refused too.
  if (!p.is_array() || p.size() <= i || !p[i].is_number_integer() || p[i].get<int64_t>() < 0) return std::nullopt;
  return p[i].get<uint64_t>();
}
std::optional<std::string> textParam(const nlohmann::json& p) {
  if (!p.is_array() || p.empty() || !p[0].is_string()) return std::nullopt;
  return p[0].get<std::string>();
}

}  // namespace

FakeNode::FakeNode() {
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return handle(r); }, http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) {
    // A failed listen is recorded as a test failure without throwing, and the object is left with
    // a server that was not started.
    ADD_FAILURE() << "fake node listen: " << l.error().message();
    return;
  }
  server_->Start(std::move(*l));
}

FakeNode::~FakeNode() {
  {
    MutexLock l(mu_);
    // Set before Stop() so that a handler in stall() sees it on its next pass, after a read of at
    // most 50 ms, instead of holding its connection for the whole stall.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->Stop();
}

std::string FakeNode::URL() const { return "http://" + server_->Addr() + "/"; }

void FakeNode::Script(const std::string& method, std::vector<FakeNodeReply> replies) {
  MutexLock l(mu_);
  if (replies.empty()) {
    scripts_.erase(method);
  } else {
    scripts_[method] = std::move(replies);
  }
  // Restarts the count, so a new script begins at its first reply however many calls the old one
  // served.
  served_[method] = 0;
}

std::vector<FakeNodeRequest> FakeNode::Requests() const {
  MutexLock l(mu_);
  return requests_;
}

size_t FakeNode::MostAtOnce(const std::string& method) const {
  MutexLock l(mu_);
  const auto it = mostAtOnce_.find(method);
  return it == mostAtOnce_.end() ? 0 : it->second;
}

size_t FakeNode::Calls(const std::string& method) const {
  MutexLock l(mu_);
  return size_t(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.method == method; }));
}

void FakeNode::ServeChain(const SharedChain& chain) {
  MutexLock l(mu_);
  chain_ = chain;
  // These texts were dumped from the previous chain's records. The decoy texts do not depend on
  // the chain and stay.
  ownText_.clear();
}

void FakeNode::GrowFeed(uint64_t total, std::vector<nlohmann::json> decoys) {
  MutexLock l(mu_);
  // Without decoys the total must be 0: any index past the chain's own records is mapped with a
  // modulo by the number of decoys.
  grownTotal_ = decoys.empty() ? 0 : total;
  decoys_ = std::move(decoys);
  decoyText_.clear();
}

void FakeNode::CorruptRecord(uint64_t gidx, const std::string& member) {
  MutexLock l(mu_);
  // The whole setting is replaced, so damaging a record ends any damage to a block, and the other
  // way round.
  corrupt_ = {gidx, member, std::nullopt, 0};
}

void FakeNode::CorruptBlock(int64_t height, size_t offset) {
  MutexLock l(mu_);
  corrupt_ = {std::nullopt, "", height, offset};
}

void FakeNode::AcceptTransactions() {
  MutexLock l(mu_);
  pooling_ = true;
}

bool FakeNode::WaitPeerClosed(const std::string& method, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock l(mu_);
  for (;;) {
    // The log is searched before the clock is checked, so a hang-up that came before this call
    // counts, and a limit of 0 still gets one look.
    for (const auto& r : requests_) {
      if (r.method == method && r.peerClosed) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    l.WaitUntil(changed_, until);
  }
}

nlohmann::json FakeNode::record(uint64_t gidx) const {
  const size_t own = chain_->records.size();
  // Past the chain's own records the decoys repeat: with 100 own records and 3 decoys, gidx 104
  // gives (104 - 100) % 3 = 1, the second decoy. The caller has checked gidx against the served
  // total.
  nlohmann::json r = gidx < own ? chain_->records[gidx] : decoys_[(gidx - own) % decoys_.size()];
  if (gidx >= own) r["gidx"] = gidx;
  // An unset corrupt_.gidx equals no index. A member that is missing or not a string leaves the
  // record as it is.
  if (corrupt_.gidx == gidx && r.contains(corrupt_.member) && r[corrupt_.member].is_string()) {
    std::string v = r[corrupt_.member].get<std::string>();
    if (!v.empty()) v.back() = flipHex(v.back());
    r[corrupt_.member] = v;
  }
  return r;
}

void FakeNode::appendRecordText(uint64_t gidx, std::string& out) {
  const size_t own = chain_->records.size();
  // The damaged record is dumped afresh and kept out of the cached texts, so moving the damage
  // needs no cache to be dropped.
  if (corrupt_.gidx == gidx) {
    out += record(gidx).dump();
  } else if (gidx < own) {
    if (ownText_.empty()) {
      for (const nlohmann::json& r : chain_->records) ownText_.push_back(r.dump());
    }
    out += ownText_[gidx];
  } else {
    if (decoyText_.empty()) {
      // A marker no record holds stands where the index goes; the text is cut around it.
      constexpr uint64_t kMarker = 18446744073709551557u;
      const std::string marker = std::to_string(kMarker);
      for (nlohmann::json d : decoys_) {
        d["gidx"] = kMarker;
        const std::string text = d.dump();
        const size_t at = text.find("\"gidx\":" + marker);
        if (at == std::string::npos) throw std::logic_error("fake node: a decoy's text has no index");
        // The head ends just after "gidx": and the tail starts just after the marker's digits, so
        // head, number and tail join into valid JSON.
        const size_t cut = at + std::string("\"gidx\":").size();
        decoyText_.emplace_back(text.substr(0, cut), text.substr(cut + marker.size()));
      }
    }
    // The same modulo as in record(), so a window and a single lookup serve the same decoy for an
    // index.
    const auto& [head, tail] = decoyText_[(gidx - own) % decoyText_.size()];
    out += head;
    out += std::to_string(gidx);
    out += tail;
  }
}

std::string FakeNode::rawBlock(size_t i) const {
  std::string raw = chain_->blocks[i].raw;
  // raw is hex, two digits a byte, so byte 40 is characters 80 and 81. Changing the second one
  // flips the byte's lowest bit; an offset past the end changes nothing.
  if (corrupt_.height == chain_->blocks[i].height && 2 * corrupt_.offset + 1 < raw.size()) {
    raw[2 * corrupt_.offset + 1] = flipHex(raw[2 * corrupt_.offset + 1]);
  }
  return raw;
}

std::optional<FakeNodeReply> FakeNode::chainReply(const std::string& method, const nlohmann::json& params) {
  using R = FakeNodeReply;
  MutexLock l(mu_);
  // An empty chain counts as none, which also keeps the tip lookups below away from an empty block
  // list.
  if (!chain_ || chain_->blocks.empty()) return std::nullopt;
  const SharedChain& c = *chain_;
  const uint64_t total = std::max<uint64_t>(c.records.size(), grownTotal_);
  auto blockByHash = [&](const std::string& h) -> std::optional<size_t> {
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      if (c.blocks[i].hash == h) return i;
    }
    return std::nullopt;
  };

  if (method == "getwalletsynchint" || method == "getxolunnativeoutcount") return R::Result(c.syncHint);
  if (method == "getbestblockhash") return R::Result(c.bestHash());
  if (method == "getblockcount") return R::Result(c.tipHeight());
  if (method == "estimatefee") return R::Result(c.estimateFee);
  if (method == "getoutputsrange") {
    // As the node: limit 0 or absent is 256, at most 2048; records from start while there are any.
    const auto start = uintParam(params, 0);
    if (!start) return R::Error(kInvalidParams, "missing start");
    // A negative or non-integer limit reads as absent: -1 becomes 256, while 5000 is cut to 2048.
    uint64_t limit = uintParam(params, 1).value_or(0);
    limit = std::min<uint64_t>(limit == 0 ? 256 : limit, 2048);
    // Written as text, the members in the order dump() writes them.
    R reply;
    std::string& out = reply.resultText;
    out = "{\"limit\":" + std::to_string(limit) + ",\"outputs\":[";
    // A start at or past total gives an empty list, not an error. With total 100, start 90 and
    // limit 256, ten records are written and the answer still says limit 256.
    for (uint64_t g = *start; g < total && g - *start < limit; ++g) {
      if (g != *start) out += ',';
      appendRecordText(g, out);
    }
    out += "],\"start\":" + std::to_string(*start) + ",\"tip_height\":" + std::to_string(c.tipHeight()) +
           ",\"total_outs\":" + std::to_string(total) + "}";
    return reply;
  }
  if (method == "getoutputbygidx") {
    const auto g = uintParam(params, 0);
    if (!g) return R::Error(kInvalidParams, "missing gidx");
    if (*g >= total) return R::Error(kInvalidParams, "unknown gidx");
    return R::Result(record(*g));
  }
  if (method == "getblockbyheight") {
    const auto h = uintParam(params, 0);
    if (!h) return R::Error(kInvalidParams, "missing or bad height");
    // The height is used as the index into blocks, so the chain must run from height 0 without
    // gaps.
    if (*h >= c.blocks.size()) return R::Error(kInvalidParams, "unknown height");
    return R::Result({{"hash", c.blocks[*h].hash}, {"height", c.blocks[*h].height}, {"raw", rawBlock(*h)}});
  }
  if (method == "getblock" || method == "getblockheader") {
    const auto h = textParam(params);
    if (!h) return R::Error(kInvalidParams, "missing params");
    const auto i = blockByHash(*h);
    // The lookup failed either way; decoding only picks the message, "unknown block" for a
    // well-formed hash and "bad hash" for other text.
    if (!i) return R::Error(kInvalidParams, HexDecode32(*h) ? "unknown block" : "bad hash");
    if (method == "getblock") return R::Result(rawBlock(*i));
    return R::Result({{"header80", c.blocks[*i].header80}, {"height", c.blocks[*i].height}});
  }
  return std::nullopt;
}

std::optional<FakeNodeReply> FakeNode::poolReply(const std::string& method, const nlohmann::json& params) {
  using R = FakeNodeReply;
  MutexLock l(mu_);
  if (!pooling_) return std::nullopt;
  if (method == "sendrawxolunnativetransaction") {
    const auto raw = textParam(params);
    if (!raw) return R::Error(kInvalidParams, "missing raw tx hex");
    auto tx = rpcclient::ParseRingTx(*raw);
    if (!tx) return R::Error(kInvalidParams, "bad xolunnative tx payload");
    const std::string txid = HexEncode(tx->TxID());
    // Keyed by txid, so sending the same transaction again replaces its entry and is accepted
    // again.
    pool_[txid] = {{"fee", tx->Fee}, {"location", "mempool_v21"}, {"txid", txid}, {"weight", tx->Weight()}};
    return R::Result({{"accepted", true}, {"state", "pending"}, {"txid", txid}, {"wtxid", HexEncode(tx->WTxID())}});
  }
  if (method == "gettxstatus") {
    const auto txid = textParam(params);
    if (!txid || !HexDecode32(*txid)) return R::Error(kInvalidParams, "bad txid");
    const auto it = pool_.find(*txid);
    if (it != pool_.end()) return R::Result(it->second);
    return R::Result({{"location", "not_found"}, {"txid", *txid}});
  }
  return std::nullopt;
}

bool FakeNode::stall(http::Request& r, const FakeNodeReply& reply, const std::string& body) {
  http::Request::TakenOver t = r.TakeOver();
  const auto until = std::chrono::steady_clock::now() + reply.stall;
  bool closed = false;
  // A node client sends nothing after its request, so any read that ends the stream (or fails
  // other than by the short deadline) is the caller hanging up.
  while (std::chrono::steady_clock::now() < until) {
    {
      MutexLock l(mu_);
      // closed stays false here, so the answer is still written before the connection is closed.
      if (stopping_) break;
    }
    std::array<uint8_t, 256> buf{};
    // The short deadline sets how soon the loop notices stopping_ or the end of the stall; a
    // timeout just means the caller is still there.
    t.conn->SetReadDeadline(net::DeadlineIn(std::chrono::milliseconds(50)));
    auto n = t.conn->Read(buf);
    if (!n && !Is(n.error(), net::ErrTimeout)) {
      closed = true;
      break;
    }
  }
  if (!closed) {
    // The server no longer writes to this connection, so the whole HTTP response is made by hand.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    t.conn->SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(5)));
    (void)t.conn->Write(AsBytes(head + body));
  }
  t.conn->Close();
  return closed;
}

http::Response FakeNode::handle(http::Request& r) {
  auto body = r.ReadBody();
  if (!body) return {400, {}, ""};
  nlohmann::json req = nlohmann::json::parse(*body, nullptr, false);
  // Bad JSON and anything but an object, a batch array included, get status 400 and do not enter
  // the log.
  if (req.is_discarded() || !req.is_object()) return {400, {}, ""};
  FakeNodeRequest rec{req.value("method", ""), req.value("params", nlohmann::json()), r.Header("Authorization")};

  std::optional<FakeNodeReply> reply;
  size_t index = 0;
  {
    MutexLock l(mu_);
    // An index, not a reference, because other requests may grow the vector meanwhile; entries are
    // not removed, so it stays valid.
    index = requests_.size();
    requests_.push_back(rec);
    size_t& now = ++inProgress_[rec.method];
    mostAtOnce_[rec.method] = std::max(mostAtOnce_[rec.method], now);
    auto it = scripts_.find(rec.method);
    if (it != scripts_.end() && !it->second.empty()) {
      size_t& n = served_[rec.method];
      // The last reply repeats: with two replies, calls 0, 1, 2, 3 take replies 0, 1, 1, 1.
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
  }
  changed_.notify_all();
  // Lowers the in-progress count on every way out of the handler, exceptions included. It is
  // created after the block above has released mu_, since its destructor takes that lock.
  struct Answered {
    FakeNode& node;
    const std::string& method;
    ~Answered() {
      MutexLock l(node.mu_);
      --node.inProgress_[method];
    }
  } answered{*this, rec.method};
  if (!reply) reply = poolReply(rec.method, rec.params);
  if (!reply) reply = chainReply(rec.method, rec.params);
  if (!reply) reply = FakeNodeReply::Error(-32601, "method not found");
  // Comes before any stall, so a reply with both is held for their sum. The sleep is not cut short
  // by stopping_.
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);

  std::string out = envelope(req.value("id", nlohmann::json(1)), *reply);
  if (reply->stall.count() > 0) {
    if (stall(r, *reply, out)) {
      {
        MutexLock l(mu_);
        requests_[index].peerClosed = true;
      }
      changed_.notify_all();
    }
    return {200, {}, ""};  // not written: the connection was taken over
  }
  return {200, {{"Content-Type", "application/json"}}, std::move(out)};
}

}  // namespace kwo::product::testing

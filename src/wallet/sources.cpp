// The two output sources: the local chain's privacy output set and a node over JSON-RPC.
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "wallet/sync.h"

namespace kwo::wallet {

namespace {

// A node answers "invalid params" for an index or height it does not have.
constexpr int64_t kNotFoundCode = -32602;
// The JSON-RPC code for a method the node does not offer.
constexpr int64_t kMethodNotFoundCode = -32601;

// Needs an error object from the node with this code, so a failed transport is not mistaken for a
// missing block or output.
bool notFound(const Error& err) {
  auto re = rpcclient::FindRPCError(err);
  return re && re->Code == kNotFoundCode;
}

// The deadline starts when the context is made, so each request builds its own instead of sharing
// one.
Context callContext(const rpcclient::Client& c) { return Context::WithTimeout(Context::Background(), c.Timeout); }

OutputRecord fromRPC(rpcclient::OutputRecord&& r) {
  return OutputRecord{r.GIDX, r.Height, r.TxID32, r.Vout, std::move(r.Output)};
}

// Gives one entry per transaction in payload order, with its key images in input order. A
// transaction without inputs still gets an entry.
std::vector<BlockSpend> spendsOf(const chain::RingPayload& txs) {
  std::vector<BlockSpend> out;
  out.reserve(txs.size());
  for (const wire::XolunNativeTxV1& tx : txs) {
    BlockSpend s{.TxID = tx.TxID(), .KeyImages = {}};
    s.KeyImages.reserve(tx.Vin.size());
    for (const wire::TxInXolunNative& in : tx.Vin) s.KeyImages.push_back(in.KeyImage);
    out.push_back(std::move(s));
  }
  return out;
}

using SpendsResult = Result<std::optional<std::vector<BlockSpend>>>;

// Keeps three outcomes apart: an empty optional for a height the node does not have, an empty list
// for a block without a payload, and an error for anything that failed.
SpendsResult fetchBlockSpends(rpcclient::Client* client, uint64_t height) {
  auto got = client->GetRingPayloadByHeight(callContext(*client), height);
  if (!got) {
    if (notFound(got.error())) return std::optional<std::vector<BlockSpend>>();
    // Gets an error identity of its own, so a caller can tell a node without this method from a
    // failed call; the node's error is kept as the cause.
    if (auto re = rpcclient::FindRPCError(got.error()); re && re->Code == kMethodNotFoundCode) {
      return Fail(Error(ErrBlockSpendsUnsupported, "getxolunnativepayloadbyheight: method not found", got.error()));
    }
    return Fail(got.error());
  }
  if (!got->Present) return std::optional<std::vector<BlockSpend>>(std::vector<BlockSpend>{});
  const chain::RingPayload txs = KWO_TRY(chain::DecodeRingBlockPayload(*got->Raw));
  return std::optional<std::vector<BlockSpend>>(spendsOf(txs));
}

// Reads of the blocks of one announced run: workers fetch the heights in order, at most kWindow
// past the one the sync waits for; each answer goes to the read of its height once. A new run, or
// a read of another height, drops what the last run fetched (a fetch still under way when that
// happens is discarded on its return).
class BlockReadahead {
 public:
  static constexpr size_t kWorkers = 4;
  // Bounds the answers held in memory when the sync is slower than the node: while it waits for
  // height 100, the workers go no further than 131.
  static constexpr uint64_t kWindow = 32;

  explicit BlockReadahead(rpcclient::Client* c) : client_(c) {}
  ~BlockReadahead() {
    {
      MutexLock l(mu_);
      // Set under the mutex, so a worker cannot miss it between testing its condition and going to
      // sleep.
      stop_ = true;
    }
    cv_.notify_all();
    // A worker in the middle of a fetch finishes it first, so this can last as long as the call
    // does.
    for (std::thread& t : workers_) t.join();
  }

  void Start(uint64_t from, uint64_t through) {
    {
      MutexLock l(mu_);
      // The new number makes answers still under way for the old run recognisable as stale.
      ++run_;
      active_ = true;
      next_ = want_ = from;
      through_ = through;
      done_.clear();
    }
    // Wakes the workers left from an earlier run; the loop below creates threads only until there
    // are four, so later runs reuse them.
    cv_.notify_all();
    while (workers_.size() < kWorkers) workers_.emplace_back([this] { work(); });
  }

  // The answer for height when the run reads it next; nullopt (and the run ended) otherwise.
  std::optional<SpendsResult> Take(uint64_t height) {
    MutexLock l(mu_);
    // Reads must follow the run without gaps. If 105 is due and 107 is asked for, the run ends,
    // its answers are dropped and the caller has to fetch the height itself.
    if (!active_ || height != want_) {
      active_ = false;
      done_.clear();
      return std::nullopt;
    }
    while (!done_.contains(height)) l.Wait(cv_);
    // The wait above ends for failed fetches too, since a failure is stored as an answer.
    // Extracting the entry hands it out once and frees its place.
    auto node = done_.extract(height);
    // Taking the last height ends the run; otherwise the window moves on by one, and the workers
    // are woken to fill it.
    if (++want_ > through_) active_ = false;
    cv_.notify_all();
    return std::optional<SpendsResult>(std::move(node.mapped()));
  }

 private:
  void work() {
    for (;;) {
      uint64_t height = 0, run = 0;
      {
        MutexLock l(mu_);
        while (!stop_ && !(active_ && next_ <= through_ && next_ < want_ + kWindow)) l.Wait(cv_);
        // Tested before a height is claimed, so no fetch starts once the stop is set.
        if (stop_) return;
        // Claimed under the mutex, so no two workers fetch the same height of a run. The fetch
        // itself runs unlocked, which lets the workers overlap.
        height = next_++;
        run = run_;
      }
      SpendsResult got = fetchBlockSpends(client_, height);
      {
        MutexLock l(mu_);
        // If a fetch for run 1 returns after Start has moved to run 2, the numbers differ and the
        // answer is discarded, so it cannot pass for one of the new run.
        if (run == run_ && active_) done_.emplace(height, std::move(got));
      }
      // Readers and workers wait on the same condition variable, so waking just one could pick a
      // worker and leave the reader asleep.
      cv_.notify_all();
    }
  }

  rpcclient::Client* const client_;
  Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool active_ GUARDED_BY(mu_) = false;
  uint64_t run_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 0;  // the next height a worker fetches
  uint64_t want_ GUARDED_BY(mu_) = 0;  // the next height the sync reads
  uint64_t through_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, SpendsResult> done_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_;  // started and joined by the sync's thread
};

}  // namespace

// Holds what was fetched before it was asked for: at most one output range, and the blocks of one
// run.
struct RPCOutputSource::Ahead {
  explicit Ahead(rpcclient::Client* c) : blocks(c) {}
  // The range fetched for the next read, and its arguments.
  uint64_t rangeStart = 0, rangeLimit = 0;
  // Comes from std::async, so destroying it waits for the call to end.
  std::future<Result<rpcclient::OutputsRangeResult>> range;
  BlockReadahead blocks;
};

RPCOutputSource::RPCOutputSource(rpcclient::Client* c) : Client(c), ahead_(std::make_unique<Ahead>(c)) {}

// Defined here because the unique_ptr needs the complete Ahead type to destroy it.
RPCOutputSource::~RPCOutputSource() = default;

Result<uint64_t> chainOutputSource::GetOutCount() {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  // Tested under the engine lock, as the pointers belong to the state that it guards.
  if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
  return Chain->RingState->OutSet->GetOutCount();
}

Result<std::optional<OutputRecord>> chainOutputSource::GetOutputRecord(uint64_t gidx) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
  auto got = KWO_TRY(Chain->RingState->OutSet->GetOutput(gidx));
  if (!got) return std::optional<OutputRecord>();
  return std::optional<OutputRecord>(OutputRecord{gidx, got->Meta.Height, got->Meta.TxID, got->Meta.Vout, got->Out});
}

Status chainOutputSource::GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                                          uint64_t* total) {
  // The engine lock is taken anew for the count and for each record, not held over the whole
  // range. The count read here stays the upper bound even if outputs are added meanwhile.
  const uint64_t count = KWO_TRY(GetOutCount());
  *total = count;
  // Limit 0 means everything from start on: start 10 of 25 gives 15. The check of start comes
  // first, or the unsigned subtraction would wrap.
  if (limit == 0) {
    if (start >= count) return Ok();
    limit = count - start;
  }
  // An index without a record is skipped and does not use up the limit. With records empty, start
  // 10, limit 3 and 11 absent, the result is 10, 12 and 13.
  for (uint64_t i = start; i < count && records->size() < limit; ++i) {
    auto rec = KWO_TRY(GetOutputRecord(i));
    if (rec) records->push_back(std::move(*rec));
  }
  return Ok();
}

Result<std::optional<Hash32>> chainOutputSource::GetBlockHash(uint64_t height) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  return Chain->CanonHash(static_cast<int64_t>(height));
}

Result<std::optional<std::vector<BlockSpend>>> chainOutputSource::GetBlockSpends(uint64_t height) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  std::optional<Bytes> raw;
  {
    // One lock covers both reads, so the hash and the payload come from the same state of the
    // chain. Decoding needs no chain access and is done after the release.
    chain::ReaderLock lock(Chain->engineMu);
    const std::optional<Hash32> hash = KWO_TRY(Chain->CanonHash(static_cast<int64_t>(height)));
    if (!hash) return std::optional<std::vector<BlockSpend>>();
    raw = KWO_TRY(chain::LoadXolunNativeBlockPayloadRaw(Chain->DB, *hash));
  }
  // The block exists but has no payload, which is a known empty list and not a missing block.
  if (!raw) return std::optional<std::vector<BlockSpend>>(std::vector<BlockSpend>{});
  const chain::RingPayload txs = KWO_TRY(chain::DecodeRingBlockPayload(*raw));
  return std::optional<std::vector<BlockSpend>>(spendsOf(txs));
}

Result<uint64_t> RPCOutputSource::GetOutCount() {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  return Client->GetXolunNativeOutCount(callContext(*Client));
}

Result<std::optional<OutputRecord>> RPCOutputSource::GetOutputRecord(uint64_t gidx) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  auto rec = Client->GetOutputByGIDX(callContext(*Client), gidx);
  if (!rec) {
    if (notFound(rec.error())) return std::optional<OutputRecord>();
    return Fail(rec.error());
  }
  return std::optional<OutputRecord>(fromRPC(std::move(*rec)));
}

void RPCOutputSource::WillReadOutputs(uint64_t start, uint64_t limit) {
  if (Client == nullptr) return;
  // The stored arguments describe the fetch under way, so it has to end before they are replaced.
  if (ahead_->range.valid()) ahead_->range.wait();
  ahead_->rangeStart = start;
  ahead_->rangeLimit = limit;
  // The async policy starts the call at once on another thread; a deferred one would run only when
  // the result is asked for.
  ahead_->range = std::async(std::launch::async, [c = Client, start, limit] {
    return c->GetOutputsRange(callContext(*c), start, limit);
  });
}

void RPCOutputSource::WillReadBlocks(uint64_t from, uint64_t through) {
  // A reversed range holds no blocks and is ignored.
  if (Client == nullptr || through < from) return;
  ahead_->blocks.Start(from, through);
}

Status RPCOutputSource::GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                                        uint64_t* total) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  std::optional<Result<rpcclient::OutputsRangeResult>> ahead;
  if (ahead_->range.valid()) {
    // Taking the result empties the future, so a fetched range serves one read at most.
    auto got = ahead_->range.get();
    // Both arguments must match, or the answer is dropped and the range is asked for again below.
    // A matching failure is returned as it is, without a second try.
    if (ahead_->rangeStart == start && ahead_->rangeLimit == limit) ahead = std::move(got);
  }
  if (!ahead) ahead = Client->GetOutputsRange(callContext(*Client), start, limit);
  auto r = KWO_TRY(std::move(*ahead));
  *total = r.TotalOuts;
  records->reserve(records->size() + r.Outputs.size());
  for (auto& rec : r.Outputs) records->push_back(fromRPC(std::move(rec)));
  return Ok();
}

Result<std::optional<Hash32>> RPCOutputSource::GetBlockHash(uint64_t height) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  nlohmann::json raw;
  auto st = Client->Call(callContext(*Client), "getblockbyheight", nlohmann::json::array({height}), &raw);
  if (!st) {
    if (notFound(st.error())) return std::optional<Hash32>();
    return Fail(st.error());
  }
  // The shape is checked before the value is read, so an unexpected answer becomes a decode error
  // and not a JSON exception.
  if (!raw.is_object() || !raw.contains("hash") || !raw["hash"].is_string()) {
    return Fail(Error(rpcclient::ErrDecode, "getblockbyheight: missing hash"));
  }
  auto h = HexDecode32(raw["hash"].get<std::string>());
  if (!h) return Fail(Error(rpcclient::ErrDecode, "getblockbyheight: bad hash", h.error()));
  return std::optional<Hash32>(*h);
}

Result<std::optional<std::vector<BlockSpend>>> RPCOutputSource::GetBlockSpends(uint64_t height) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  // The answer may be a failure from a worker, which is passed on without asking again. A direct
  // fetch happens only when no run covers this height.
  if (auto got = ahead_->blocks.Take(height)) return std::move(*got);
  return fetchBlockSpends(Client, height);
}

}  // namespace kwo::wallet

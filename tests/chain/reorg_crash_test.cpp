// A reorganisation killed with SIGKILL at every write it makes in turn, on real RocksDB with real
// privacy transfers in the payloads: on reopening, the store holds either the state before the
// switch or the state after it, whole, and the node then accepts and refuses exactly what a node
// that never stopped does. The same for a plain extension of the head by a block with a payload.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/hex.h"
#include "chain/chain.h"
#include "chain/payload.h"
#include "chainstate/chainstate.h"
#include "support/child_process.h"
#include "support/ring_world.h"

namespace kwo::chain {
namespace {

using testing::KeyDump;
using testing::kFee;
using testing::MineWithPayload;
using testing::Node;
using testing::PayloadBlock;
using testing::TempDir;

void CopyStore(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

std::string Outcome(const Status& st) { return st ? "ok" : st.error().message(); }

// A node over a store directory left by another process (or a crash), opened the way a
// restarting node opens it.
struct Reopened {
  explicit Reopened(const std::string& dir) : params(testing::HalvingEveryBlock()) {
    auto opened = store::OpenWithBackend(dir, {.Backend = "rocksdb", .SyncMode = "normal"});
    if (!opened) throw std::runtime_error(opened.error().message());
    db = std::make_unique<store::DB>(std::move(*opened));
    chain = NewChain(db.get(), &params);
  }
  ~Reopened() {
    chain.reset();
    (void)db->Close();
  }
  KeyDump Dump() {
    KeyDump out;
    auto st = db->IterPrefix("", [&](const std::string& k, const Bytes& v) {
      out.emplace(k, v);
      return true;
    });
    if (!st) throw std::runtime_error(st.error().message());
    return out;
  }
  std::string Store(const wire::BlockV1& b) {
    WriterLock lock(chain->engineMu);
    auto h = chain->StoreBlock(b);
    return h ? "ok" : h.error().message();
  }
  std::string Deliver(const PayloadBlock& pb) {
    WriterLock lock(chain->engineMu);
    if (auto st = chain->StoreXolunNativeBlockPayload(pb.Hash(), pb.payload); !st) return st.error().message();
    const auto bi = chain->GetBI(pb.Hash());
    if (!bi || !*bi) return "no index record";
    return Outcome(chain->MaybeApplyStoredXolunNativeForCanonicalBlock(**bi));
  }

  params::ChainParams params;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<Chain> chain;
};

KeyDump DumpOf(const std::string& dir) { return Reopened(dir).Dump(); }

// What a node in dir does next: connects the winning tip (nothing to do when it is the tip
// already), takes a block whose payload spends a note the winning branch spent, rewinds it away
// and takes a block with a valid transfer. Every outcome, then every key.
struct NextSteps {
  std::string transcript;
  KeyDump dump;
  friend bool operator==(const NextSteps&, const NextSteps&) = default;
};

class ReorgCrash : public ::testing::Test {
 protected:
  // Old branch a65, a66 (the head) and new branch b65 to b67 above the 64 minting blocks; both
  // branches spend the first mint, so the new branch only connects once the old one is gone
  // whole. The new branch's blocks and payloads are all stored.
  void SetUp() override {
    Node n{testing::HalvingEveryBlock()};
    {
      WriterLock lock(n->engineMu);
      w.MintBlocks(n);
      const BlockIndex fork = n.TipBI();
      auto onTip = [&](uint64_t tag, size_t mint) REQUIRES(n->engineMu) {
        const auto t = w.Transfer(w.mints[mint].note, kFee, false);
        PayloadBlock pb = MineWithPayload(n.params, n.TipBI(), tag, {w.Mint(kFee).tx, t});
        testing::Feed(n, pb);
        return pb;
      };
      b65 = onTip(1001, 0);
      b66 = onTip(1002, 2);
      b67 = onTip(1003, 3);
      ASSERT_TRUE(n->RewindToHeight(fork.Height, false));
      a65 = onTip(2001, 0);
      a66 = onTip(2002, 1);
      ASSERT_EQ(n.TipBI().Hash, a66.Hash());
      ASSERT_GT(n.BI(b67.Hash()).Work(), n.TipBI().Work());
      ASSERT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), a65.Hash()).value());

      const BlockIndex top = n.BI(b67.Hash());
      doubleSpend = MineWithPayload(n.params, top, 3001, {w.Mint(kFee).tx, w.Transfer(w.mints[0].note, kFee, false)});
      valid = MineWithPayload(n.params, top, 3002, {w.Mint(kFee).tx, w.Transfer(w.mints[4].note, kFee, false)});
    }
    n.chain.reset();
    ASSERT_TRUE(n.db->Close());
    CopyStore(n.dir.path(), onOldBranch.path() + "/s");
  }

  std::string Store(const std::string& dir) const { return dir + "/s"; }

  NextSteps Next(const std::string& dir) {
    Reopened r(dir);
    NextSteps out;
    out.transcript += "tip: " + r.Store(b67.block) + "\n";
    out.transcript += "double spend block: " + r.Store(doubleSpend.block) + "\n";
    out.transcript += "double spend payload: " + r.Deliver(doubleSpend) + "\n";
    {
      WriterLock lock(r.chain->engineMu);
      out.transcript += "rewind: " + Outcome(r.chain->RewindToHeight(67, true)) + "\n";
    }
    out.transcript += "valid block: " + r.Store(valid.block) + "\n";
    out.transcript += "valid payload: " + r.Deliver(valid) + "\n";
    ReaderLock lock(r.chain->engineMu);
    const auto tip = r.chain->Tip();
    out.transcript += "tip: " + (tip && *tip ? HexEncode((*tip)->Hash) : std::string("none")) + "\n";
    out.dump = r.Dump();
    return out;
  }

  // Runs the child on a copy of the store in from, killed at kill after (-1: never); its wait
  // status and, when it finished, what it printed.
  std::pair<int, std::string> RunChild(const std::string& from, const std::string& to, long killAfter) {
    CopyStore(from, to);
    kwo::testing::ChildProcess child("chain_reorg_crash_child", {to, HexEncode(b67.Hash()), std::to_string(killAfter)});
    EXPECT_TRUE(child.started());
    child.CloseStdin();
    std::string out = child.ReadAll();
    return {child.Wait(), out};
  }

  // Kills the connection of b67 on the store in before at every write in turn.
  void KillAtEveryWrite(const std::string& before, const std::string& label) {
    TempDir uninterrupted;
    const auto [status, printed] = RunChild(before, Store(uninterrupted.path()), -1);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << ": status " << status;
    ASSERT_TRUE(printed.starts_with("writes=")) << printed;
    const long writes = std::stol(printed.substr(7));
    ASSERT_GE(writes, 1);

    const KeyDump old = DumpOf(before), fresh = DumpOf(Store(uninterrupted.path()));
    ASSERT_NE(old, fresh);
    {
      Reopened r(Store(uninterrupted.path()));
      ReaderLock lock(r.chain->engineMu);
      ASSERT_EQ(r.chain->Tip().value()->Hash, b67.Hash()) << label;
      ASSERT_TRUE(XolunNativeBlockPayloadApplied(r.db.get(), b67.Hash()).value());
      ASSERT_FALSE(XolunNativeBlockPayloadApplied(r.db.get(), a65.Hash()).value());
    }
    TempDir copyOld, copyNew;
    CopyStore(before, Store(copyOld.path()));
    CopyStore(Store(uninterrupted.path()), Store(copyNew.path()));
    const NextSteps nextOld = Next(Store(copyOld.path())), nextNew = Next(Store(copyNew.path()));

    for (long k = 0; k <= writes; ++k) {
      SCOPED_TRACE(label + ": killed after write " + std::to_string(k) + " of " + std::to_string(writes));
      TempDir crashed;
      const auto [st, _] = RunChild(before, Store(crashed.path()), k);
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
      const KeyDump got = DumpOf(Store(crashed.path()));
      const bool isOld = got == old;
      ASSERT_TRUE(isOld || got == fresh) << "neither the state before nor after:\nvs before\n"
                                         << testing::DumpDiff(got, old) << "vs after\n"
                                         << testing::DumpDiff(got, fresh);
      EXPECT_EQ(isOld, k == 0);
      const NextSteps next = Next(Store(crashed.path()));
      EXPECT_EQ(next.transcript, isOld ? nextOld.transcript : nextNew.transcript);
      EXPECT_TRUE(next.dump == (isOld ? nextOld.dump : nextNew.dump));
    }
  }

  testing::RingWorld w;
  PayloadBlock a65, a66, b65, b66, b67, doubleSpend, valid;
  TempDir onOldBranch;
};

TEST_F(ReorgCrash, EveryWriteOfASwitchLeavesTheOldOrTheNewBranchWhole) {
  KillAtEveryWrite(Store(onOldBranch.path()), "reorganisation");
}

TEST_F(ReorgCrash, EveryWriteOfAnExtensionLeavesTheHeadBeforeOrAfterWhole) {
  // The new branch up to b66, with b67 and its payload stored above the head.
  TempDir ext;
  const auto [status, printed] = RunChild(Store(onOldBranch.path()), Store(ext.path()), -1);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  {
    Reopened r(Store(ext.path()));
    WriterLock lock(r.chain->engineMu);
    ASSERT_TRUE(r.chain->RewindToHeight(66, false));
    ASSERT_EQ(r.chain->Tip().value()->Hash, b66.Hash());
  }
  KillAtEveryWrite(Store(ext.path()), "extension");
}

}  // namespace
}  // namespace kwo::chain

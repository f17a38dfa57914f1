// The ring wallet commands as kwo processes against a node's RPC server on loopback, over a chain
// whose 64 blocks mint their subsidy to wallet A.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "base/hex.h"
#include "chain/engine_lock.h"
#include "cmd/kwo/open_chain.h"
#include "cmd/kwo/ringwallet_cmd.h"
#include "consensus/consensus.h"
#include "params/params.h"
#include "rpc/server.h"
#include "run_kwo.h"
#include "support/child_process.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"
#include "wallet/send.h"
#include "wallet/sent.h"
#include "wallet/sync.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::cmdtest {
namespace {

// Runs the ring wallet commands against a small chain and checks what they print, what they leave
// in the wallet directory and how they exit. The suite copies a prepared chain once, opens it in
// this process and serves it over RPC; tests then work on their own wallet copies, syncing them
// through that server or straight from a data directory. Wallet A owns the output of each of the
// 64 blocks and B owns none, which fixes the expected counts and balances. Some tests call the
// wallet library directly for cases the commands cannot show.
constexpr const char* kUnreachable =
    "node RPC is not reachable; make sure the node service is running and the -rpc URL/token are correct";

// A loopback port with nobody listening.
std::string ClosedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads back the port the kernel chose. listen is never called and the socket is
  // closed, so connecting to that port is refused.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

// The JSON document that follows the line starting with label.
nlohmann::json ReportAfter(const std::string& out, const std::string& label) {
  // Gives null if the label is absent and a discarded value if the text does not parse, so callers
  // detect both with is_object(). The parse runs to the end of the output, so the report must be
  // the last thing printed.
  const size_t at = out.find(label);
  if (at == std::string::npos) return nullptr;
  const size_t brace = out.find('{', at);
  return nlohmann::json::parse(out.substr(brace), nullptr, false);
}

// The shared wallet test chain's template directory, after checking that its fixture ran.
std::string Template() {
  const std::string tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";
  // Reports a missing fixture but still returns the path, since a function with a return value
  // cannot use ASSERT.
  EXPECT_TRUE(std::filesystem::exists(tpl + "/blocks")) << "the wallet chain fixture did not run";
  return tpl;
}

constexpr uint64_t kMined = 64;

// The sum of the block subsidies of heights 1..kMined: what A's mints add up to.
uint64_t MinedSubsidies() {
  // Adds up height by height instead of multiplying, so the total stays right if the subsidy
  // changes with height. Height 0, the genesis block, is left out.
  const params::ChainParams p = params::FromString("mainnet").value();
  uint64_t sum = 0;
  for (int64_t h = 1; h <= int64_t(kMined); ++h) sum += uint64_t(consensus::Subsidy(p, h));
  return sum;
}

// A fresh copy of the named parts of the shared chain's template.
void CopyTemplate(const std::filesystem::path& to, std::initializer_list<const char*> parts) {
  // Tests write to wallets and databases, so they get copies and the template stays as it was for
  // other users. Each part is a directory, hence the recursive copy.
  const std::string tpl = Template();
  for (const char* part : parts) {
    std::filesystem::copy(tpl + "/" + part, to / part, std::filesystem::copy_options::recursive);
  }
}

// A node's RPC server on loopback over a copy of the shared chain, and copies of wallets A and B.
class RingWalletCmd : public ::testing::Test {
 protected:
  // Runs once for the suite. The server gets raw pointers to the chain and the database, so both
  // must be open before it starts and outlive it. Port 0 lets the system choose, which is why the
  // URL is built from ListenAddr() after Start().
  static void SetUpTestSuite() {
    world_ = new World;
    CopyTemplate(world_->dir.path(), {"A", "B", "data"});
    world_->oc = cmd::openChain("mainnet", world_->dir / "data", "rocksdb", 64, "safe", "");
    ASSERT_TRUE(world_->oc.ok()) << world_->oc.err->message();
    world_->subsidies = MinedSubsidies();
    world_->srv = rpc::New("127.0.0.1:0", world_->oc.Chain.get(), nullptr, nullptr, world_->oc.DB.get(), "");
    ASSERT_TRUE(world_->srv->Start());
    world_->url = "http://" + world_->srv->ListenAddr() + "/";
  }
  // Takes down users before what they use: the server first, then the chain, then the database,
  // and last the World with its temporary directory. The null checks cover a setup that stopped at
  // a failed ASSERT.
  static void TearDownTestSuite() {
    if (world_->srv) world_->srv->Stop();
    world_->srv.reset();
    world_->oc.Chain.reset();
    if (world_->oc.DB) (void)world_->oc.DB->Close();
    delete world_;
  }

  // A fresh copy of a template wallet directory.
  std::string Copy(const std::string& name, const std::string& as = "") {
    // The copy goes into this test's own tmp_. std::filesystem::copy fails if a file already
    // exists, so a test that needs a second copy of the same wallet passes another name in as.
    const std::string to = tmp_ / (as.empty() ? name : as);
    std::filesystem::copy(world_->dir / name, to, std::filesystem::copy_options::recursive);
    return to;
  }

  // What the suite shares. dir is declared first and so destroyed last, after the objects that
  // have files open in it.
  struct World {
    kwo::testing::TempDir dir;
    cmd::OpenedChain oc;
    std::unique_ptr<rpc::Server> srv;
    std::string url;
    uint64_t subsidies = 0;
  };
  // Static, so that it exists before any test object does; tests must not write to the wallets or
  // the chain in it.
  static World* world_;
  // Belongs to one test object, so gtest gives each test a fresh directory.
  kwo::testing::TempDir tmp_;
};
RingWalletCmd::World* RingWalletCmd::world_ = nullptr;

// The fixture mines on a fake clock: each block must sit at least one target spacing after its
// parent (so the difficulty stayed at the easy limit) and the tip must not lie in the future.
TEST_F(RingWalletCmd, SharedChainIsSpacedAtTheEasyLimitAndInThePast) {
  chain::Chain& c = *world_->oc.Chain;
  const params::ChainParams& p = *world_->oc.Params;
  // Held for the whole walk, so the tip and the blocks below it are read from one state of the
  // chain.
  chain::ReaderLock lock(c.engineMu);
  auto tip = c.Tip();
  // Two layers are checked here and below: the outer one tells of a failed read, the inner one of
  // an entry that is absent.
  ASSERT_TRUE(tip && tip->has_value());
  EXPECT_EQ((*tip)->Height, int64_t(kMined));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(int64_t((*tip)->Time), now);
  // Starts from genesis, so block 1 is measured against its parent like the rest.
  uint32_t parentTime = p.GenesisTime;
  for (int64_t h = 1; h <= int64_t(kMined); ++h) {
    auto hash = c.CanonHash(h);
    ASSERT_TRUE(hash && hash->has_value()) << h;
    auto bi = c.GetBI(**hash);
    ASSERT_TRUE(bi && bi->has_value()) << h;
    EXPECT_GE((*bi)->Time, parentTime + p.TargetSpacing) << h;
    EXPECT_EQ((*bi)->Bits, p.PowLimitBits) << h;
    parentTime = (*bi)->Time;
  }
}

TEST_F(RingWalletCmd, InitPrintsTheSameWalletAgainAndNoSaveWritesNothing) {
  const std::string dir = tmp_ / "w";
  RunResult first = RunKwo({"ringwallet-init", "-walletdir", dir});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("wallet: " + dir + "/ringwallet.json\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("db: " + dir + "/ringwallet.sqlite\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("kwo_pub_hex: "), std::string::npos);
  std::smatch m;
  // 23 words each followed by a space, then one more: the mnemonic must have exactly 24 words on
  // its line.
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("mnemonic: ((\\w+ ){23}\\w+)\n")));
  RunResult second = RunKwo({"ringwallet-init", "-walletdir", dir});
  // The second run finds the saved wallet and prints it; a newly generated one would differ in its
  // mnemonic.
  EXPECT_EQ(second.out, first.out);

  const std::string none = tmp_ / "none";
  RunResult a = RunKwo({"ringwallet-init", "-walletdir", none, "-no-save"});
  RunResult b = RunKwo({"ringwallet-init", "-walletdir", none, "-no-save"});
  ASSERT_EQ(a.status, 0);
  EXPECT_NE(a.out.find("wallet: NOT_SAVED\ndb: NOT_SAVED\n"), std::string::npos) << a.out;
  // With -no-save nothing is kept between runs, so each one generates a new wallet, and the
  // directory must not even be created.
  EXPECT_NE(a.out, b.out);
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(RingWalletCmd, SyncFindsTheMintsOnceAndOnlyForTheirOwner) {
  const std::string a = Copy("A");
  RunResult r = RunKwo({"ringwallet-sync", "-walletdir", a, "-rpc", world_->url, "-batch", "20"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  // With -batch 20 the 64 outputs are read as 20 + 20 + 20 + 4, and this is the line for the first
  // batch.
  EXPECT_NE(r.out.find("sync progress: current_gidx=20 processed=20 discovered=20 total_outs=64\n"),
            std::string::npos)
      << r.out;
  nlohmann::json rep = ReportAfter(r.out, "discovered_outputs: 64\n");
  ASSERT_TRUE(rep.is_object()) << r.out;
  EXPECT_EQ(rep["balance"], world_->subsidies);
  EXPECT_EQ(rep["spendable_outputs"], 64);
  // Output indices start at 0, so the last one is 63 and the checkpoint names the next index to
  // read.
  EXPECT_EQ(rep["checkpoint_gidx"], 64);
  EXPECT_EQ(rep["archived_output_hygiene_marker"], "KWO_ARCHIVED_OUTPUT_HYGIENE_CH=1");

  RunResult again = RunKwo({"ringwallet-sync", "-walletdir", a, "-rpc", world_->url});
  // The checkpoint already stands at 64, so nothing is read again and the count of new outputs is
  // zero.
  EXPECT_NE(again.out.find("discovered_outputs: 0\n"), std::string::npos) << again.out;

  RunResult rescan = RunKwo({"ringwallet-rescan", "-walletdir", a, "-rpc", world_->url, "-from-height", "2"});
  ASSERT_EQ(rescan.status, 0) << rescan.out;
  // Each block holds one of the outputs, so starting at height 2 skips just the one at height 1:
  // 64 - 1 = 63.
  EXPECT_NE(rescan.out.find("rescanned_outputs: 63\n"), std::string::npos) << rescan.out;

  const std::string b = Copy("B");
  RunResult one = RunKwo({"ringwallet-sync", "-walletdir", b, "-rpc", world_->url, "-limit", "1"});
  nlohmann::json oneRep = ReportAfter(one.out, "discovered_outputs: 0\n");
  ASSERT_TRUE(oneRep.is_object()) << one.out;
  // The checkpoint counts outputs examined, not outputs owned: B finds nothing, yet -limit 1 moves
  // it from 0 to 1.
  EXPECT_EQ(oneRep["checkpoint_gidx"], 1);
  // Spaces around the URL and a mixed-case mode must be accepted. The run goes on from index 1 and
  // ends at 64.
  RunResult rest = RunKwo({"ringwallet-sync", "-walletdir", b, "-rpc", " " + world_->url + " ", "-mode", "Rpc"});
  nlohmann::json restRep = ReportAfter(rest.out, "discovered_outputs: 0\n");
  ASSERT_TRUE(restRep.is_object()) << rest.out;
  EXPECT_EQ(restRep["balance"], 0);
  EXPECT_EQ(restRep["checkpoint_gidx"], 64);
}

TEST_F(RingWalletCmd, UnreachableNodeIsReportedOnStandardOutput) {
  const std::string a = Copy("A");
  const std::string url = ClosedPortURL();
  RunResult r = RunKwo({"ringwallet-sync", "-walletdir", a, "-rpc", url});
  EXPECT_EQ(r.status, 1);
  // The exact match also shows that the error comes on standard output and that no progress line
  // precedes it.
  EXPECT_EQ(r.out, std::string("ringwallet sync error: ") + kUnreachable + "\n");
  EXPECT_TRUE(r.err.empty()) << r.err;

  // AUTO falls back to the data directory (absent here, so that step reports its own failure).
  RunResult autoMode = RunKwo({"ringwallet-sync", "-walletdir", a, "-rpc", url, "-mode", "AUTO", "-datadir",
                               tmp_ / "nodata", "-db-backend", "filekv"});
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows is
  // the data directory's own failure and is left open.
  EXPECT_EQ(autoMode.out.rfind(std::string("rpc sync fallback: ") + kUnreachable + "\n", 0), 0u) << autoMode.out;
  EXPECT_EQ(autoMode.out.find("sync progress"), std::string::npos);

  RunResult wait = RunKwo({"ringwallet-autosync", "-walletdir", a, "-rpc", url, "-wait-ready", "0"});
  // A wait of 0 has run out by the time the node fails to answer, so the command ends at once with
  // the deadline error instead of polling.
  EXPECT_EQ(wait.status, 1);
  EXPECT_EQ(wait.out, "ringwallet autosync error: context deadline exceeded\n");

  // balance without -rpc never reads the token options.
  RunResult bal = RunKwo({"ringwallet-balance", "-walletdir", a, "-rpc-token-file", tmp_ / "missing"});
  EXPECT_EQ(bal.status, 0) << bal.out;
  EXPECT_TRUE(nlohmann::json::parse(bal.out, nullptr, false).is_object()) << bal.out;
}

TEST_F(RingWalletCmd, AutosyncOneShotWritesTheStatusFile) {
  const std::string a = Copy("A");
  const std::string file = tmp_ / "status.json";
  RunResult r = RunKwo({"ringwallet-autosync", "-walletdir", a, "-rpc", world_->url, "-oneshot", "-status-file", file});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("autosync discovered_outputs=64\n"), std::string::npos) << r.out;
  // Height and index agree at 64 though they count differently: the height is that of the last
  // block, the index is one past the last output.
  EXPECT_NE(r.out.find("autosync wallet balance=" + std::to_string(world_->subsidies) +
                       " spendable_outputs=64 checkpoint_height=64 checkpoint_gidx=64\n"),
            std::string::npos)
      << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone, since the report shows the wallet's balance.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  nlohmann::json rep = nlohmann::json::parse(ReadAll(file), nullptr, false);
  ASSERT_TRUE(rep.is_object());
  EXPECT_EQ(rep["spendable_outputs"], 64);

  // A pass that fails shows in the exit status of a one-shot run.
  const std::string broken = tmp_ / "broken";
  std::filesystem::create_directories(broken);
  // The wallet file exists but is not JSON, so the pass fails on the wallet although the node is
  // reachable.
  std::ofstream(broken + "/ringwallet.json") << "{not json";
  RunResult bad = RunKwo({"ringwallet-autosync", "-walletdir", broken, "-rpc", world_->url, "-oneshot"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out.rfind("ringwallet autosync error: ", 0), 0u) << bad.out;
}

TEST_F(RingWalletCmd, SyncKilledMidwayEndsLikeOneUninterruptedSync) {
  const std::string killed = Copy("A");
  {
    // -batch 1 gives a report for each output, which leaves many points at which the process can
    // be stopped between the first and the last.
    kwo::testing::ChildProcess child("kwo", {"ringwallet-sync", "-walletdir", killed, "-rpc", world_->url, "-batch", "1"});
    ASSERT_TRUE(child.started());
    // Read up to the report of the 20th batch, then end the process without any clean-up.
    EXPECT_TRUE(child.ReadUntil("current_gidx=20 "));
    child.Kill();
  }
  RunResult resumed = RunKwo({"ringwallet-sync", "-walletdir", killed, "-rpc", world_->url});
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  // Needs its own name because tmp_ already holds the interrupted copy as A.
  RunResult whole = RunKwo({"ringwallet-sync", "-walletdir", Copy("A", "whole"), "-rpc", world_->url});
  nlohmann::json a = ReportAfter(resumed.out, "discovered_outputs:");
  nlohmann::json b = ReportAfter(whole.out, "discovered_outputs:");
  ASSERT_TRUE(a.is_object() && b.is_object()) << resumed.out << whole.out;
  // The two wallets lie in different directories, so their database paths differ by design;
  // everything else, balance and checkpoint included, must be equal.
  a.erase("db_path");
  b.erase("db_path");
  EXPECT_EQ(a, b);
}

TEST_F(RingWalletCmd, NodeSourceTellsNotFoundFromFailure) {
  // RPCOutputSource has three outcomes: a record, an empty optional for something the node does
  // not have, and an error if the node cannot be asked. Mixing up the last two would make an
  // outage look like a missing output.
  auto client = rpcclient::Client::New(world_->url, "", std::chrono::seconds(5));
  wallet::RPCOutputSource src(client.get());
  auto known = src.GetOutputRecord(3);
  ASSERT_TRUE(known && known->has_value());
  // Index 3 is the fourth output, and blocks from height 1 on mint one each, so it lies at height
  // 4.
  EXPECT_EQ((*known)->Height, 4u);
  auto unknown = src.GetOutputRecord(1000);
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_FALSE(unknown->has_value());
  auto block = src.GetBlockHash(64);
  ASSERT_TRUE(block && block->has_value());
  // One above the tip at 64, so the node answers but has no such block.
  auto noBlock = src.GetBlockHash(65);
  ASSERT_TRUE(noBlock) << noBlock.error().message();
  EXPECT_FALSE(noBlock->has_value());

  auto down = rpcclient::Client::New(ClosedPortURL(), "", std::chrono::seconds(5));
  wallet::RPCOutputSource gone(down.get());
  auto failed = gone.GetOutputRecord(1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("connection refused"), std::string::npos) << failed.error().message();
}

// Local mode as kwo processes on a copy of the shared chain's data directory, also as the fallback
// of AUTO (batch 512, no progress lines).
// A build over the local chain freezes the one output it spends and tracks it under the new txid;
// a selection the builder refuses leaves nothing frozen.
TEST_F(RingWalletCmd, LocalBuildTracksItsInputAndARefusedSelectionFreezesNothing) {
  const std::string a = Copy("A");
  // The wallet must know its outputs before a build can spend one; the copied wallet starts out
  // unsynced.
  ASSERT_EQ(RunKwo({"ringwallet-sync", "-walletdir", a, "-rpc", world_->url}).status, 0);
  const std::string to = wallet::LoadRingWallet(wallet::RingWalletPath(world_->dir / "B")).value().Address;
  // Two real, spendable outputs, so the refusal below can come only from their number: the builder
  // takes exactly one input.
  std::vector<wallet::store::OwnedOutput> two;
  {
    auto opened = wallet::OpenRingSQLite(a);
    ASSERT_TRUE(opened);
    auto spendable = opened->Store->ListSpendable().value();
    two.assign(spendable.begin(), spendable.begin() + 2);
    opened->Store->Close();
  }
  // Reopens the wallet on each call, so it sees what was stored on disk and not what some open
  // handle remembers.
  auto frozen = [&] {
    auto opened = wallet::OpenRingSQLite(a);
    auto list = opened->Store->ListFrozen().value();
    opened->Store->Close();
    return list;
  };
  wallet::outsetSelector sel(world_->oc.Chain.get());
  wallet::ChainResolver res(world_->oc.Chain.get());

  auto refused = wallet::buildXolunNativeFromWalletSelected(&sel, &res, a, to, 1000, 10000, "", two, " ");
  ASSERT_FALSE(refused.ok());
  // Checked by error identity and not by text, to be sure the build stopped at the input count and
  // not at some earlier step.
  EXPECT_TRUE(refused.Err->Is(wallet::txbuilder::ErrXolunV3RequiresOneInput)) << refused.Err->message();
  EXPECT_EQ(refused.TxID, Hash32{});
  EXPECT_TRUE(frozen().empty());

  auto built = wallet::BuildXolunNativeFromWalletChainWithMemo(world_->oc.Chain.get(), a, to, 1000, 10000, "hi");
  ASSERT_TRUE(built.ok()) << built.Err->message();
  EXPECT_EQ(built.TxID, built.Tx->TxID());
  const auto held = frozen();
  ASSERT_EQ(held.size(), 1u);
  auto tracked = wallet::ListRingWalletSentInputsForTx(a, built.TxID).value();
  ASSERT_EQ(tracked.size(), 1u);
  // The frozen output and the one tracked under the txid must be the same, because the clearing
  // below finds what to release through that tracking.
  EXPECT_EQ(tracked[0].GIDX, held[0].GIDX);
  ASSERT_TRUE(wallet::ClearRingWalletFrozenForTx(a, built.TxID));
  EXPECT_TRUE(frozen().empty());
  // A null chain must come back as an error, not as a crash.
  EXPECT_EQ(wallet::BuildXolunNativeFromWalletChainWithMemo(nullptr, a, to, 1000, 10000, "").Err->message(),
            "nil chain");
}

// Another process's build freezes an output while this build runs (here: from inside this build's
// decoy draw): the build tracks only the output its transaction spends, by key image, and leaves
// the other freeze alone.
TEST_F(RingWalletCmd, BuildTracksOnlyTheInputItsTransactionSpends) {
  const std::string a = Copy("A", "A-concurrent");
  ASSERT_EQ(RunKwo({"ringwallet-sync", "-walletdir", a, "-rpc", world_->url}).status, 0);
  const std::string to = wallet::LoadRingWallet(wallet::RingWalletPath(world_->dir / "B")).value().Address;
  // Stands in for the decoy selector to act in the middle of a build: its first call freezes
  // another output through a separate wallet handle, then every call passes to inner. inner is
  // borrowed and must be set before use.
  struct FreezingSelector final : wallet::decoy::Selector {
    wallet::decoy::Selector* inner = nullptr;
    std::string dir;
    std::optional<uint64_t> other;
    Result<std::vector<wallet::decoy::DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) override {
      // other doubles as the flag for having run, so repeated draws in one build freeze no more
      // than one extra output.
      if (!other) {
        auto w = wallet::OpenRingSQLite(dir);
        if (!w) return Fail(w.error());
        // Takes the first output still spendable at this moment; the check after the build that it
        // differs from the tracked one is what makes the scenario valid.
        other = w->Store->ListSpendable().value().at(0).GIDX;
        (void)w->Store->MarkFrozen(*other);
        w->Store->Close();
      }
      return inner->SelectDecoys(count, exclude);
    }
  };
  wallet::outsetSelector base(world_->oc.Chain.get());
  FreezingSelector sel;
  sel.inner = &base;
  sel.dir = a;
  wallet::ChainResolver res(world_->oc.Chain.get());
  auto built = wallet::buildXolunNativeFromWallet(&sel, &res, a, to, 1000, 10000, "");
  ASSERT_TRUE(built.ok()) << built.Err->message();
  // Shows that the selector was really called; without it the rest would test an ordinary build.
  ASSERT_TRUE(sel.other);
  const auto tracked = wallet::ListRingWalletSentInputsForTx(a, built.TxID).value();
  ASSERT_EQ(tracked.size(), 1u);
  // A build that tracked whatever had become frozen while it ran would list two outputs here, or
  // this one.
  EXPECT_NE(tracked[0].GIDX, *sel.other);
  ASSERT_EQ(built.Tx->Vin.size(), 1u);
  // The key image is what the transaction itself reveals about its input, so equality ties the
  // tracked row to the output actually spent.
  EXPECT_EQ(tracked[0].KeyImage, Bytes(built.Tx->Vin[0].KeyImage.begin(), built.Tx->Vin[0].KeyImage.end()));
  ASSERT_TRUE(wallet::ClearRingWalletFrozenForTx(a, built.TxID));
  auto w = wallet::OpenRingSQLite(a);
  ASSERT_TRUE(w);
  const auto frozen = w->Store->ListFrozen().value();
  w->Store->Close();
  ASSERT_EQ(frozen.size(), 1u);
  // Clearing by txid releases the build's own input and must leave the freeze made in the middle,
  // as it belongs to someone else.
  EXPECT_EQ(frozen[0].GIDX, *sel.other);
}

TEST(RingWalletLocal, SyncAndRescanFromACopiedDataDirectory) {
  kwo::testing::TempDir tmp;
  // Its own copy of the chain rather than the suite's, which is held open in this process while
  // the commands here open the data directory themselves.
  CopyTemplate(tmp.path(), {"A", "B", "data"});
  const std::string data = tmp / "data";
  RunResult r = RunKwo({"ringwallet-sync", "-walletdir", tmp / "A", "-rpc", ClosedPortURL(), "-mode", "AUTO",
                        "-datadir", data, "-batch", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(r.out.rfind(std::string("rpc sync fallback: ") + kUnreachable + "\n", 0), 0u) << r.out;
  // With -batch 1 an RPC sync would print a line for each output; the local path prints none, so
  // their absence shows which path ran.
  EXPECT_EQ(r.out.find("sync progress"), std::string::npos) << r.out;
  nlohmann::json rep = ReportAfter(r.out, "discovered_outputs: 64\n");
  ASSERT_TRUE(rep.is_object()) << r.out;
  EXPECT_EQ(rep["balance"], MinedSubsidies());
  EXPECT_EQ(rep["spendable_outputs"], kMined);
  EXPECT_EQ(rep["checkpoint_gidx"], kMined);
  EXPECT_EQ(rep["archived_output_hygiene_marker"], "KWO_ARCHIVED_OUTPUT_HYGIENE_CH=1");

  // No -rpc is given: local mode reads the data directory alone and resumes from the checkpoint
  // that the fallback run stored.
  RunResult again = RunKwo({"ringwallet-sync", "-walletdir", tmp / "A", "-mode", "local", "-datadir", data});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("discovered_outputs: 0\n"), std::string::npos) << again.out;

  RunResult re = RunKwo({"ringwallet-rescan", "-walletdir", tmp / "A", "-mode", "local", "-datadir", data,
                         "-from-height", "2"});
  ASSERT_EQ(re.status, 0) << re.out;
  // Compared whole, so the local rescan must print this line and nothing else; 63 because height 1
  // is skipped.
  EXPECT_EQ(re.out, "rescanned_outputs: 63\n");

  RunResult one = RunKwo({"ringwallet-sync", "-walletdir", tmp / "B", "-mode", "Local", "-datadir", data, "-limit", "1"});
  nlohmann::json oneRep = ReportAfter(one.out, "discovered_outputs: 0\n");
  ASSERT_TRUE(oneRep.is_object()) << one.out;
  EXPECT_EQ(oneRep["checkpoint_gidx"], 1);
  RunResult rest = RunKwo({"ringwallet-sync", "-walletdir", tmp / "B", "-mode", "local", "-datadir", data});
  nlohmann::json restRep = ReportAfter(rest.out, "discovered_outputs: 0\n");
  ASSERT_TRUE(restRep.is_object()) << rest.out;
  EXPECT_EQ(restRep["balance"], 0);
  // Picks up at index 1, where -limit 1 stopped, and reaches the end although B owns none of the
  // outputs.
  EXPECT_EQ(restRep["checkpoint_gidx"], kMined);
}

TEST(WalletErrorText, KnownCausesAreTranslated) {
  struct Case {
    std::string message, shown;
  };
  // Raw error texts with what the user is shown. The causes are recognised inside longer messages;
  // the insufficient funds case keeps the original in brackets so the amount is not lost, and an
  // unknown text passes through unchanged.
  const Case cases[] = {
      {"http POST x: Couldn't connect to server: connect: connection refused", kUnreachable},
      {"insufficient funds: need 5", "wallet balance is insufficient for amount + fee (insufficient funds: need 5)"},
      {"xolunnative chainstate unavailable",
       "node does not have XolunNative chainstate ready; check that the node is fully started and synced"},
      {"node rpc error -26: rejected: key_image_chain_conflict: duplicate xolun nullifier/linking tag",
       "node rejected the transaction because an output it spends is already spent on chain; that output is now "
       "marked spent in the wallet, send again"},
      {"something else", "something else"},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::formatWalletError(Error(c.message)), c.shown);
}

}  // namespace
}  // namespace kwo::cmdtest

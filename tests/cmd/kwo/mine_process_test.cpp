// `kwo init` and `kwo mine` as processes on a real RocksDB data directory at the main network's
// real difficulty.
#include <gtest/gtest.h>

#include <regex>

#include "addr/addr.h"
#include "chain/payload.h"
#include "cmd/kwo/open_chain.h"
#include "consensus/consensus.h"
#include "cmd/kwo/main_net_keys.h"
#include "run_kwo.h"
#include "stealth/stealth.h"
#include "support/tempdir.h"
#include "xolunnative/xolunnative.h"

namespace kwo::cmd {
namespace {

using cmdtest::RingAddress;
using cmdtest::RunKwo;

// Every test gets a fresh temporary directory. The data directory below it does not exist until a
// command creates it, and Refusals depends on that.
struct MineCommand : ::testing::Test {
  kwo::testing::TempDir dir;
  // Built from dir, so it must stay declared after it.
  std::string datadir = dir / "d";
  void Init() {
    auto r = RunKwo({"init", "-datadir", datadir});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  cmdtest::RunResult Mine(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    std::vector<std::string> args{"mine", "-datadir", datadir};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKwo(args, env);
  }
};

TEST_F(MineCommand, MinesRingPayoutBlocks) {
  Init();
  auto r = Mine({"-n", "3", "-address", RingAddress()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The pattern covers the whole output, so a stray line fails the test. The hash rate line before
  // a block is optional because it depends on how long the search takes. The closing line needs at
  // least one worker and one hash.
  const std::regex lines(
      "mining: net=mainnet db=" + datadir + "/mainnet/db start_height=0 bits=0x1e0fffff\n"
      "((mining: hashrate=\\d+ H/s threads=\\d+ hashes=\\d+ search_time=\\S+\n)?"
      "mined height=[123] hash\\(le\\)=[0-9a-f]{64} nonce=\\d+\n){3}"
      // The run's hash rate closes the output: hashes per second of search, with the worker count.
      "mining done: blocks=3 hashrate=\\d+ H/s threads=[1-9]\\d* hashes=[1-9]\\d* search_time=\\S+\n");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;

  // The miner process has ended by now, so the checks read what it left on disk.
  OpenedChain oc = openChainReadOnly("mainnet", datadir, "rocksdb", 8, "fast", "");
  ASSERT_TRUE(oc.ok()) << oc.err->message();
  chain::ReaderLock lock(oc.Chain->engineMu);
  const std::regex script("^coinbase:\\d+:\\d+:mainnet:ringpayload:[0-9a-f]{64}$");
  EXPECT_EQ(oc.Chain->TipHeight().value(), 3);
  for (int64_t h = 1; h <= 3; ++h) {
    SCOPED_TRACE(h);
    // The first value() unwraps the result of the read, the second the optional hash, which is
    // empty for a height without a block.
    const Hash32 hash = oc.Chain->CanonHash(h).value().value();
    const wire::BlockV1 b = oc.Chain->loadBlock(hash).value();
    EXPECT_EQ(b.Txns[0].TxOut[0].ScriptPubKey, Bytes{0x51});
    EXPECT_EQ(b.Txns[0].TxOut[0].Value, 0);
    const std::string in(b.Txns[0].TxIn[0].ScriptSig.begin(), b.Txns[0].TxIn[0].ScriptSig.end());
    EXPECT_TRUE(std::regex_match(in, script)) << in;
    const chain::RingPayload payload = chain::LoadXolunNativeBlockPayload(oc.DB.get(), hash).value().value();
    ASSERT_EQ(payload.size(), 1u);
    ASSERT_TRUE(xolunnative::IsCoinbaseMintTx(payload[0]));
    const auto meta = xolunnative::parseCoinbaseMintMetadata(payload[0].XolunSummary().value().ExtraPublicData);
    EXPECT_EQ(meta.Amount, uint64_t(consensus::Subsidy(*oc.Params, h)));
  }
  // One mint for each of the three blocks, and none from genesis.
  EXPECT_EQ(oc.Chain->RingState->OutSet->GetOutCount().value(), 3u);
}

TEST_F(MineCommand, ArchivedEmptyPayoutWhenEnabled) {
  Init();
  auto r = Mine({"-n", "1"}, {"KWO_ALLOW_ARCHIVED_MINE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning has to come before the first mining line.
  EXPECT_TRUE(r.out.starts_with("WARNING: archived empty coinbase path enabled via KWO_ALLOW_ARCHIVED_MINE=1\n"
                                "mining: net=mainnet "))
      << r.out;
  OpenedChain oc = openChainReadOnly("mainnet", datadir, "rocksdb", 8, "fast", "");
  ASSERT_TRUE(oc.ok()) << oc.err->message();
  chain::ReaderLock lock(oc.Chain->engineMu);
  const Hash32 hash = oc.Chain->CanonHash(1).value().value();
  const wire::BlockV1 b = oc.Chain->loadBlock(hash).value();
  EXPECT_EQ(b.Txns[0].TxOut[0].ScriptPubKey, Bytes{0x51});
  EXPECT_EQ(b.Txns[0].TxOut[0].Value, consensus::Subsidy(*oc.Params, 1));
  const std::string in(b.Txns[0].TxIn[0].ScriptSig.begin(), b.Txns[0].TxIn[0].ScriptSig.end());
  EXPECT_EQ(in.find(":ringpayload:"), std::string::npos) << in;
  // The read itself succeeds and finds nothing: a block of this kind is stored without a ring
  // payload.
  EXPECT_FALSE(chain::LoadXolunNativeBlockPayload(oc.DB.get(), hash).value().has_value());
}

// The order matters. The first check needs a data directory that does not exist yet, the second a
// chain without genesis, and the rest come after Init. Rejected arguments exit with 2 and write to
// stderr, a chain that cannot be opened exits with 1 and writes to stdout, and a missing genesis
// is a message with status 0.
TEST_F(MineCommand, Refusals) {
  // -n 0 stops before the database is opened: no data directory appears.
  auto zero = Mine({"-n", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "-n must be > 0\n");
  EXPECT_FALSE(std::filesystem::exists(datadir));

  auto noGenesis = Mine({"-address", RingAddress()});
  EXPECT_EQ(noGenesis.status, 0);
  EXPECT_EQ(noGenesis.out, "chain db has no head (genesis not initialized). run: kwo init ...\n");

  Init();
  // A single space counts as an empty address.
  auto empty = Mine({"-address", " "});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "production mining requires -address kwo1... (empty coinbase disabled)\n");

  // A version 0 address: the leading zero is the version, and the 20 bytes, 160 bits, become 32
  // groups of five. It carries the network's own prefix, so it is refused for its kind and not as
  // an address of another network.
  Bytes values{0};
  const Bytes five = addr::ConvertBits(Bytes(20, 7), 8, 5, true).value();
  values.insert(values.end(), five.begin(), five.end());
  auto v0 = Mine({"-address", addr::EncodeBech32(params::Active("mainnet").Bech32HRP, values).value()});
  EXPECT_EQ(v0.status, 2);
  EXPECT_EQ(v0.err, "transparent mining payout is disabled on mainnet production path; use kwo1...\n");

  // A chain that cannot be opened is a failed run.
  auto bad = Mine({"-db-backend", "nosuch", "-address", RingAddress()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with("openChain error: ")) << bad.out;
  // This handle looks unused but holds the lock on the data directory while the child process
  // tries to open it. It has to live until Mine has returned.
  OpenedChain held = openChain("mainnet", datadir, "rocksdb", 8, "fast", "");
  ASSERT_TRUE(held.ok()) << held.err->message();
  auto locked = Mine({"-address", RingAddress()});
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(locked.out.starts_with("datadir is locked: " + datadir + "\n")) << locked.out;
}

}  // namespace
}  // namespace kwo::cmd

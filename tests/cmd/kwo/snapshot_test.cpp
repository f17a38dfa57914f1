// Snapshot export and import, the raw/undo key migration, reindex and the output-set repair, run
// as kwo processes on data directories made by `kwo init` and on synthetic stores.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/gofmt.h"
#include "chain/block_index.h"
#include "cmd/kwo/snapshot.h"
#include "dbkeys/dbkeys.h"
#include "hash/hash.h"
#include "run_kwo.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using cmdtest::RunKwo;

// Every key and value of the store, for before/after comparisons.
store::KvMap Dump(const std::string& path, std::string_view backend, std::string_view prefix = "") {
  auto db = store::OpenReadOnlyWithBackend(path, store::OpenOptions{.Backend = std::string(backend)});
  EXPECT_TRUE(db.has_value());
  store::KvMap out;
  if (!db) return out;
  (void)db->IterPrefix(prefix, [&](const std::string& k, const Bytes& v) {
    out.emplace(k, v);
    return true;
  });
  return out;
}

std::string Gunzip(const std::string& path) {
  gzFile g = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  gzclose(g);
  return out;
}

void WriteGzip(const std::string& path, const std::string& raw) {
  gzFile g = gzopen(path.c_str(), "wb");
  gzwrite(g, raw.data(), unsigned(raw.size()));
  gzclose(g);
}

Hash32 HashOf(int64_t h) {
  Hash32 x{};
  x[0] = 0xab;
  for (int i = 0; i < 8; ++i) x[size_t(1 + i)] = uint8_t(h >> (8 * i));
  return x;
}

// A synthetic canonical chain 0..tip in a fresh store: index records, canonical keys and the
// head, with older-layout raw blocks and undo records when asked, and a few unspent pairs whose
// keys differ in a byte above 0x7f (signed and unsigned order disagree there). rawPad lengthens
// each raw block by that many bytes.
void WriteSyntheticChain(const std::string& path, int64_t tip, bool oldLayout, size_t rawPad = 0) {
  auto db = store::OpenWithBackend(path, store::OpenOptions{.Backend = "rocksdb"});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  store::Batch b;
  for (int64_t h = 0; h <= tip; ++h) {
    chain::BlockIndex bi;
    bi.Hash = HashOf(h);
    if (h > 0) bi.Prev = HashOf(h - 1);
    bi.Height = h;
    b.Put(dbkeys::BlockIndex(bi.Hash), chain::EncodeBI(bi));
    b.Put(dbkeys::CanonHeight(h), ByteSpan(bi.Hash));
    if (oldLayout) {
      Bytes raw{1, 2, uint8_t(h)};
      raw.resize(raw.size() + rawPad, uint8_t(h >> 8));
      b.Put(dbkeys::BlockRaw(bi.Hash), raw);
      b.Put(dbkeys::Undo(bi.Hash), Bytes{3, uint8_t(h)});
    }
  }
  b.Put(dbkeys::MetaHead(), ByteSpan(HashOf(tip)));
  for (uint8_t first : {0x01, 0x80, 0xff, 0x7f}) {
    Hash32 txid{};
    txid[0] = first;
    b.Put(dbkeys::UTXO(txid, 0), Bytes{first, 9});
  }
  ASSERT_TRUE(db->WriteBatch(b).has_value());
  ASSERT_TRUE(db->Close().has_value());
}

struct Snapshot : ::testing::Test {
  kwo::testing::TempDir dir;
  std::string DB(const std::string& datadir) { return datadir + "/mainnet/db"; }
};

TEST_F(Snapshot, ExportImportRoundTripOnBothBackends) {
  for (std::string backend : {"rocksdb", "filekv"}) {
    SCOPED_TRACE(backend);
    const std::string src = dir / ("src-" + backend), dst = dir / ("dst-" + backend);
    ASSERT_EQ(RunKwo({"init", "-datadir", src, "-db-backend", backend}).status, 0);
    const std::string f1 = dir / ("a-" + backend + ".gz"), f2 = dir / ("b-" + backend + ".gz");
    auto r = RunKwo({"snapshot-export", "-datadir", src, "-out", f1});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("✅ snapshot-export ok\n"), std::string::npos);
    EXPECT_NE(r.out.find("  height: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("  blockindex entries: 1 (down to anchor 0)\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n--- checkpoint snippet (paste into params/checkpoints) ---\n  height=0\n  besthash="),
              std::string::npos);
    // -height equal to the tip is the same export.
    ASSERT_EQ(RunKwo({"snapshot-export", "-datadir", src, "-out", f2, "-height", "0"}).status, 0);
    EXPECT_EQ(Gunzip(f1), Gunzip(f2));
    EXPECT_TRUE(Gunzip(f1).starts_with("SNAP1"));

    r = RunKwo({"snapshot-import", "-datadir", dst, "-in", f1});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "no compiled checkpoint for height 0 on mainnet (use -unsafe to bypass)\n");
    r = RunKwo({"snapshot-import", "-datadir", dst, "-in", f1, "-unsafe"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("✅ snapshot-import ok\n")) << r.out;
    // The import lands in the node's default backend of a fresh directory.
    const auto want = Dump(DB(src), backend, dbkeys::kUTXOPrefix);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Dump(DB(dst), "rocksdb", dbkeys::kUTXOPrefix), want);
  }
}

TEST_F(Snapshot, AnchorWalkAndHeightChecks) {
  struct Case {
    int64_t tip;
    std::string entries;
  } cases[] = {{4100, "  blockindex entries: 5 (down to anchor 4096)\n"},
               {4096, "  blockindex entries: 1 (down to anchor 4096)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tip);
    const std::string d = dir / Sprintf("syn%d", c.tip);
    WriteSyntheticChain(DB(d), c.tip, false);
    const std::string f = dir / Sprintf("syn%d.gz", c.tip);
    auto r = RunKwo({"snapshot-export", "-datadir", d, "-out", f});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.entries), std::string::npos) << r.out;
  }
  const std::string d = dir / "syn4100";
  auto r = RunKwo({"snapshot-export", "-datadir", d, "-height", "4101", "-out", dir / "x.gz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "no canonical block at height 4101\n");
  r = RunKwo({"snapshot-export", "-datadir", d, "-height", "4099", "-out", dir / "y.gz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "snapshot height 4099 is below the tip 4100; export at the tip\n");
  EXPECT_FALSE(std::filesystem::exists(std::string(dir / "y.gz")));

  // Pairs are written in unsigned byte order of their keys.
  const std::string raw = Gunzip(dir / "syn4100.gz");
  std::vector<uint8_t> firsts;
  const std::string prefix(dbkeys::kUTXOPrefix);
  for (size_t at = raw.find(prefix); at != std::string::npos; at = raw.find(prefix, at + 1))
    firsts.push_back(uint8_t(raw[at + prefix.size()]));
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0x01, 0x7f, 0x80, 0xff}));
}

TEST_F(Snapshot, BadInputLeavesTheStoreAsItWas) {
  const std::string src = dir / "src";
  WriteSyntheticChain(DB(src), 3, false);
  const std::string good = dir / "good.gz";
  ASSERT_EQ(RunKwo({"snapshot-export", "-datadir", src, "-out", good}).status, 0);
  const std::string raw = Gunzip(good);

  std::string tampered = raw;
  tampered[tampered.size() - 1] ^= 1;  // last value byte of the last pair; the header is intact
  // A pair count claiming 2^62 pairs followed by one short key length.
  std::string header = raw.substr(0, 77);
  std::string huge = header + std::string(1, '\0') + std::string("\xff\x00\x00\x00\x00\x00\x00\x00\x40", 9) +
                     std::string("\xff\x00\x00\x00\x00\x00\x00\x00\x40", 9) + "b2:utxo:";
  std::string gz;
  {
    WriteGzip(dir / "full.gz", raw);
    std::ifstream f(std::string(dir / "full.gz"), std::ios::binary);
    gz.assign(std::istreambuf_iterator<char>(f), {});
  }
  struct Case {
    std::string name, content;
    bool gzipped;
    std::string err;
  } cases[] = {
      {"tampered", tampered, false, ""},
      {"magic", "SNAP2" + raw.substr(5), false, "bad snapshot magic\n"},
      {"huge", huge, false, "unexpected EOF\n"},
      {"truncated", gz.substr(0, gz.size() / 2), true, "unexpected EOF\n"},
      {"notgzip", raw, true, ""},
  };
  const std::string dst = dir / "dst";
  WriteSyntheticChain(DB(dst), 1, false);
  const auto before = Dump(DB(dst), "rocksdb");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir / (c.name + ".gz");
    if (c.gzipped) {
      std::ofstream(f, std::ios::binary) << c.content;
    } else {
      WriteGzip(f, c.content);
    }
    auto r = RunKwo({"snapshot-import", "-datadir", dst, "-in", f, "-unsafe"});
    EXPECT_EQ(r.status, 2) << r.out;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(Dump(DB(dst), "rocksdb"), before);
  }
}

TEST(SnapshotReader, CompactSizeForms) {
  // 253 with two bytes, 254 with four, 255 with eight, and a non-shortest form taken as coded.
  const std::string raw = std::string("\x05\xfd\x01\x02\xfe\x01\x00\x00\x00\xff\x00\x00\x00\x00\x00\x00\x00\x01", 18);
  uLongf n = compressBound(uLong(raw.size())) + 32;
  Bytes gz(n);
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = uInt(raw.size());
  zs.next_out = gz.data();
  zs.avail_out = uInt(gz.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  GzipReader r{ByteSpan(gz)};
  const std::pair<uint64_t, int> want[] = {{5, 1}, {0x0201, 3}, {1, 5}, {uint64_t(1) << 56, 9}};
  for (const auto& w : want) EXPECT_EQ(readVarIntFrom(r).value(), w);
  auto end = readVarIntFrom(r);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "EOF");
}

struct Maintenance : ::testing::Test {
  kwo::testing::TempDir dir;
  std::string datadir = dir / "d";
  std::string db = datadir + "/mainnet/db";
  std::optional<Bytes> Get(const std::string& key) {
    auto d = store::OpenReadOnlyWithBackend(db, store::OpenOptions{.Backend = "rocksdb"});
    return d->Get(key).value();
  }
  void SetProgress(uint64_t next) { SetProgressAt(db, next); }
  void SetProgressAt(const std::string& path, uint64_t next) {
    auto d = store::OpenWithBackend(path, store::OpenOptions{.Backend = "rocksdb"});
    Bytes v(8);
    for (int i = 7; i >= 0; --i, next >>= 8) v[size_t(i)] = uint8_t(next);
    ASSERT_TRUE(d->Put(dbkeys::MetaSchemaMigrationProgress(), v).has_value());
    ASSERT_TRUE(d->Close().has_value());
  }
  // -1 when absent, -2 when the store cannot be opened (a torn log while the writer is stopped).
  int64_t Progress() {
    auto d = store::OpenReadOnlyWithBackend(db, store::OpenOptions{.Backend = "rocksdb"});
    if (!d) return -2;
    auto got = d->Get(dbkeys::MetaSchemaMigrationProgress());
    if (!got) return -2;
    const auto& v = *got;
    if (!v) return -1;
    uint64_t n = 0;
    for (uint8_t b : *v) n = (n << 8) | b;
    return int64_t(n);
  }
};

TEST_F(Maintenance, MigrateMovesOldKeysAndResumes) {
  WriteSyntheticChain(db, 130, true);
  // -limit 10 from a stored progress of 100 moves heights 100..109 and stores 110.
  SetProgress(100);
  auto r = RunKwo({"ops", "migrate-v14", "-datadir", datadir, "-limit", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[OPS] migrate-v14 OK migrated_raw=10 migrated_undo=10 skipped_missing_index=0 "
                       "start_height=100 end_height=109"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Progress(), 110);
  EXPECT_EQ(Get(dbkeys::BlockRawByHeight(105, HashOf(105))), (Bytes{1, 2, 105}));
  EXPECT_EQ(Get(dbkeys::UndoByHeight(109, HashOf(109))), (Bytes{3, 109}));
  EXPECT_FALSE(Get(dbkeys::BlockRaw(HashOf(105))).has_value());
  EXPECT_TRUE(Get(dbkeys::BlockRaw(HashOf(110))).has_value());

  // Batches of 7 over 21 heights end exactly on a batch; progress still lands at E + 1.
  r = RunKwo({"ops", "migrate-v14", "-datadir", datadir, "-batch", "7", "-limit", "21"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Progress(), 131);
  r = RunKwo({"ops", "migrate-v14", "-datadir", datadir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("migrated_raw=0 migrated_undo=0 skipped_missing_index=0 start_height=131 end_height=130"),
            std::string::npos)
      << r.err;
}

// A migration killed with SIGKILL right after its first batch commits resumes exactly there and
// ends with the same store as a run that was never interrupted. The child is stopped at every
// write to the store's log, so it cannot run on into a second batch while the progress is read.
TEST_F(Maintenance, MigrateKilledAfterFirstBatchResumesThere) {
  constexpr int64_t kTip = 5999, kStart = 100;
  const std::string whole = dir / "whole";
  const std::string wholeDB = whole + "/mainnet/db";
  for (const std::string& path : {db, wholeDB}) {
    WriteSyntheticChain(path, kTip, true, 2048);
    SetProgressAt(path, kStart);
  }
  auto r = RunKwo({"ops", "migrate-v14", "-datadir", whole});
  ASSERT_EQ(r.status, 0) << r.err;

  std::string logDir;
  for (const auto& e : std::filesystem::recursive_directory_iterator(datadir)) {
    if (e.path().filename() == "CURRENT") logDir = e.path().parent_path().string();
  }
  ASSERT_FALSE(logDir.empty());
  const int ino = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(inotify_add_watch(ino, logDir.c_str(), IN_MODIFY), 0);
  int64_t seen = -1;
  {
    kwo::testing::ChildProcess child("kwo", {"ops", "migrate-v14", "-datadir", datadir});
    ASSERT_TRUE(child.started());
    const pid_t pid = child.pid();
    alignas(inotify_event) char buf[4096];
    while (seen < 0) {
      pollfd pfd{ino, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) {
        siginfo_t info{};
        // Ended without a visible first batch: nothing left to observe.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        continue;
      }
      const ssize_t n = read(ino, buf, sizeof buf);
      bool logWrite = false;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string_view(ev->name).ends_with(".log")) logWrite = true;
        off += ssize_t(sizeof(inotify_event) + ev->len);
      }
      if (!logWrite) continue;
      kill(pid, SIGSTOP);
      siginfo_t info{};
      waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
      const int64_t p = Progress();
      if (p > kStart) {
        seen = p;
        child.Kill();
      } else {
        kill(pid, SIGCONT);
      }
    }
  }
  close(ino);
  ASSERT_EQ(seen, kStart + 2000);
  // The first batch's old keys are gone, the next height's are still there.
  EXPECT_FALSE(Get(dbkeys::BlockRaw(HashOf(kStart + 1999))).has_value());
  EXPECT_TRUE(Get(dbkeys::BlockRaw(HashOf(kStart + 2000))).has_value());

  r = RunKwo({"ops", "migrate-v14", "-datadir", datadir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(Sprintf("migrated_raw=%d migrated_undo=%d skipped_missing_index=0 start_height=%d "
                               "end_height=%d",
                               kTip + 1 - seen, kTip + 1 - seen, seen, kTip)),
            std::string::npos)
      << r.err;
  // Compared as a whole: the maps are far too long to print.
  EXPECT_TRUE(Dump(db, "rocksdb") == Dump(wholeDB, "rocksdb"))
      << "the resumed store differs from the uninterrupted one";
}

TEST_F(Maintenance, RefusalsAndUsage) {
  auto r = RunKwo({"ops"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "kwo ops <command> [args]\nops commands:\n  migrate-v14 - migrate archived raw/undo keys "
                   "(b2:blk:/b2:undo:) to v1.4 height-ordered schema (b2:rb:/b2:ud:)\n");
  EXPECT_EQ(RunKwo({"ops", "x"}).out, r.out);

  r = RunKwo({"repair-xolun-outset", "-datadir", datadir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("repair-xolun-outset requires -yes after stopping the node service and backing up the datadir"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(datadir));

  // Without a chain there is nothing to migrate (FailedCommandsCreateNothing).
  r = RunKwo({"ops", "migrate-v14", "-datadir", datadir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no chain database at " + db), std::string::npos) << r.err;
}

// A command that fails before doing its work leaves nothing behind: no data directory, no empty
// database (by default they would land in the current directory).
TEST_F(Maintenance, FailedCommandsCreateNothing) {
  const std::string missing = dir / "missing.bin.gz";
  const std::string noChain = "no chain database at " + db + " (backend rocksdb)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"snapshot-export", "-datadir", datadir}, 2, noChain + "\n"},
      {{"snapshot-import", "-datadir", datadir, "-in", missing, "-unsafe"}, 2,
       "open " + missing + ": No such file or directory\n"},
      {{"reindex", "-datadir", datadir}, 1, noChain},
      {{"repair-xolun-outset", "-datadir", datadir, "-yes"}, 1, noChain},
      {{"ops", "migrate-v14", "-datadir", datadir}, 1, noChain},
      {{"reindex", "-datadir", datadir, "-db-backend", "filekv"}, 1,
       "no chain database at " + db + " (backend filekv)"},
      // Mining needs the genesis block; the refusal is the line of a chain without a head.
      {{"mine", "-datadir", datadir, "-n", "1"}, 0, "chain db has no head (genesis not initialized). run: kwo init"},
      {{"ringwallet-sync", "-mode", "datadir", "-datadir", datadir, "-walletdir", dir / "w", "-progress=false"}, 1,
       "openChain error: "},
      {{"merchantd", "-data-dir", datadir, "-http", "bad"}, 1, "merchantd error: "},
      {{"merchantd", "-data-dir", datadir, "-http", "127.0.0.1:0", "-rpc-token-file", missing}, 1,
       "merchantd error: "},
      {{"merchantd", "-data-dir", datadir, "-http", "127.0.0.1:0", "-data-encryption-key", "short"}, 1,
       "merchantd error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto r = RunKwo(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.err), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(datadir));
  }
}

TEST_F(Maintenance, ReindexAndRepairKeepACleanChain) {
  ASSERT_EQ(RunKwo({"init", "-datadir", datadir}).status, 0);
  const auto before = Dump(db, "rocksdb");
  auto r = RunKwo({"reindex", "-datadir", datadir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[REINDEX] net=mainnet db=" + db + "\n[REINDEX] OK\n");
  for (auto prefix : {"b2:meta:head", "b2:utxo:", "b2:canon:", "b2:bi:"}) {
    SCOPED_TRACE(prefix);
    store::KvMap want;
    for (const auto& [k, v] : before)
      if (k.starts_with(prefix)) want.emplace(k, v);
    EXPECT_EQ(Dump(db, "rocksdb", prefix), want);
  }
  const auto mid = Dump(db, "rocksdb");
  r = RunKwo({"repair-xolun-outset", "-datadir", datadir, "-yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" duplicates_removed=0 "), std::string::npos) << r.out;
  EXPECT_EQ(Dump(db, "rocksdb"), mid);
}

}  // namespace
}  // namespace kwo::cmd

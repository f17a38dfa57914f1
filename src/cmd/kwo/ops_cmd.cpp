// reindex, repair-xolun-outset and ops migrate-v14: offline maintenance of a stopped node's
// database. Failures go through the process logger with exit status 1.
#include <chrono>

#include "base/gofmt.h"
#include "base/strings.h"
#include "chain/engine_lock.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/open_chain.h"
#include "log/log.h"
#include "ops/migrate_v14.h"
#include "store/store.h"

namespace kwo::cmd {
namespace {

// The database options the three commands share. The flag set is given the members themselves to
// fill, so the object must stay in place until the parse is done, and open() makes sense only
// after it.
struct StorageOptions {
  std::string net, datadir, backend, sync, dbPath;
  int64_t cacheMB = 512;

  void bind(cli::FlagSet& fs) {
    fs.StringVar(net, "net", "mainnet", "mainnet");
    fs.StringVar(datadir, "datadir", "./data", "data dir");
    fs.StringVar(backend, "db-backend", std::string(store::kRocksDBBackend), "db backend: filekv|rocksdb");
    fs.IntVar(cacheMB, "db-cache-mb", 512, "rocksdb block cache size in MiB");
    fs.StringVar(sync, "db-sync", "safe", "rocksdb sync mode: safe|normal|fast");
    fs.StringVar(dbPath, "db-path", "", "override db path (advanced)");
  }
  // Maintenance works on a node's existing chain; it never starts an empty one.
  OpenedChain open() const { return openExistingChain(net, datadir, backend, cacheMB, sync, dbPath); }
};

int logFail(const Error& err) {
  log::Print(err.message());
  return 1;
}

// Needs an OpenedChain that opened successfully, since DB is used without a check. The chain goes
// first because it works on the store being closed. A close error turns status 0 into 1; when the
// command has already failed, its status stands and the close error is not logged, so the first
// failure is the one reported.
int closeAnd(OpenedChain& oc, int status) {
  oc.Chain.reset();
  if (auto st = oc.DB->Close(); !st && status == 0) return logFail(st.error());
  return status;
}

}  // namespace

// Opens the existing database for writing, rebuilds the canonical state and closes again. The
// first progress line appears only after a successful open, so its absence means that nothing was
// started.
int runReindex(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("reindex");
  fs.SetOutput(io.err);
  StorageOptions so;
  so.bind(fs);
  fs.ParseOrExit(args);
  OpenedChain oc = so.open();
  if (!oc.ok()) return logFail(*oc.err);
  putLine(io.out, Sprintf("[REINDEX] net=%s db=%s", so.net, oc.Path));
  Status st;
  {
    // The inner scope releases the lock before closeAnd destroys the chain, which owns engineMu.
    // Widening the scope would unlock a mutex that no longer exists.
    chain::WriterLock lock(oc.Chain->engineMu);
    st = oc.Chain->ReindexCanonicalState();
  }
  // logFail runs first, as an argument, so the error is logged before the store is closed and its
  // 1 becomes the exit status.
  if (!st) return closeAnd(oc, logFail(st.error()));
  putLine(io.out, "[REINDEX] OK");
  return closeAnd(oc, 0);
}

int runRepairXolunOutset(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("repair-xolun-outset");
  fs.SetOutput(io.err);
  StorageOptions so;
  so.bind(fs);
  bool yes = false;
  fs.BoolVar(yes, "yes", false, "required confirmation to write repairs");
  fs.ParseOrExit(args);
  // Tested before the open, so a run without the confirmation leaves the database untouched.
  if (!yes) {
    log::Print("repair-xolun-outset requires -yes after stopping the node service and backing up the datadir");
    return 1;
  }
  OpenedChain oc = so.open();
  if (!oc.ok()) return logFail(*oc.err);
  putLine(io.out, Sprintf("[R1C7] db=%s", oc.Path));
  chainstate::OutSetDedupRepairReport rep;
  Status st;
  {
    chain::WriterLock lock(oc.Chain->engineMu);
    // The repair is a call on the OutSet itself, so both pointers are tested first; a chain
    // without them ends as an ordinary logged failure, through the same close as the others.
    if (!oc.Chain->RingState || !oc.Chain->RingState->OutSet) {
      st = Fail("xolunnative chainstate unavailable");
    } else {
      st = oc.Chain->RingState->OutSet->RepairDuplicateCanonicalOutputs(rep);
    }
  }
  if (!st) return closeAnd(oc, logFail(st.error()));
  // The report's figures are read only past the status check, so a failed repair prints none of
  // them.
  putLine(io.out, Sprintf("[R1C7] marker=%s", rep.Marker));
  putLine(io.out, Sprintf("[R1C7] before_out_count=%d live_outputs_before=%d after_out_count=%d "
                          "duplicates_removed=%d undo_records_rewritten=%d",
                          rep.BeforeOutCount, rep.LiveOutputsBefore, rep.AfterOutCount, rep.DuplicatesRemoved,
                          rep.UndoRecordsRewritten));
  putLine(io.out, "[R1C7] OK");
  return closeAnd(oc, 0);
}

// Binds the storage options and the migration's own options to one flag set, then runs the
// migration under the writer lock with the store and the chain opened together.
int runOpsMigrateV14(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("ops migrate-v14");
  fs.SetOutput(io.err);
  StorageOptions so;
  so.bind(fs);
  ops::MigrateV14Options o;
  fs.IntVar(o.LimitBlocks, "limit", 0, "optional maximum blocks to migrate (0 = no limit)");
  fs.IntVar(o.BatchSize, "batch", 2000, "batch size for atomic write batches");
  fs.BoolVar(o.Resume, "resume", true, "resume from last saved progress key");
  fs.BoolVar(o.CanonicalOnly, "canonical-only", true, "migrate only canonical chain raw/undo using canon height map");
  fs.BoolVar(o.RequestCompact, "compact", false, "compact the migrated ranges afterwards (best effort, rocksdb only)");
  fs.DurationVar(o.ProgressEvery, "progress-flush", std::chrono::seconds(5), "how often to flush progress key to DB");
  fs.ParseOrExit(args);
  // These two are set after the parse and have no flag, so an operator cannot change them from the
  // command line.
  o.LogEvery = 2000;
  o.StrictCanonGate = true;
  OpenedChain oc = so.open();
  if (!oc.ok()) return logFail(*oc.err);
  log::Printf("[OPS] migrate-v14 net=%s db=%s backend=%s", so.net, oc.Path, TrimSpace(so.backend));
  std::optional<Error> err;
  ops::MigrateV14Result r;
  {
    chain::WriterLock lock(oc.Chain->engineMu);
    // The outcome arrives by two ways: counts in the returned value and a failure in err. The
    // counts are logged only when err stayed empty.
    r = ops::MigrateV14Schema(*oc.DB, *oc.Chain, o, err);
  }
  if (err) return closeAnd(oc, logFail(*err));
  log::Printf("[OPS] migrate-v14 OK migrated_raw=%d migrated_undo=%d skipped_missing_index=%d start_height=%d "
              "end_height=%d",
              r.MigratedRaw, r.MigratedUndo, r.SkippedNoCanon, r.StartHeight, r.EndHeight);
  return closeAnd(oc, 0);
}

int runOps(std::span<const std::string> args, const CmdStreams& io) {
  // With no subcommand, or one it does not know, it prints the usage and returns 2, which a script
  // can tell from the 1 of a migration that failed.
  if (args.empty() || args[0] != "migrate-v14") {
    putLine(io.out, "kwo ops <command> [args]");
    putLine(io.out, "ops commands:");
    putLine(io.out, "  migrate-v14 - migrate archived raw/undo keys (b2:blk:/b2:undo:) to v1.4 height-ordered schema "
                    "(b2:rb:/b2:ud:)");
    return 2;
  }
  // Drops the subcommand's name so that the flag set sees only options: "migrate-v14 -limit 10" is
  // passed on as "-limit 10".
  return runOpsMigrateV14(args.subspan(1), io);
}

// The cmd functions use default-constructed streams; the run functions beneath them take the
// streams from their caller, so the same code can write elsewhere.
int cmdReindex(std::span<const std::string> args) { return runReindex(args, CmdStreams{}); }
int cmdRepairXolunOutset(std::span<const std::string> args) { return runRepairXolunOutset(args, CmdStreams{}); }
int cmdOps(std::span<const std::string> args) { return runOps(args, CmdStreams{}); }

}  // namespace kwo::cmd

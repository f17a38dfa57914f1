// The pool commands: create the pool file, register a worker, record a share, report, plan a payout
// and mark one. Each is one load-change-save cycle under the pool file's lock and prints one JSON
// object on standard output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/pool_cmd.h"
#include "kwopool/pool.h"

namespace kwo::cmd {
namespace {

using json::Value;

// Writes to standard error so that standard output carries nothing but the JSON answer, and
// returns the status for the caller to pass on. The commands use 2 for a required option that is
// missing or zero and 1 for work that failed.
int stop(int status, std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  return status;
}

int fail(std::string_view prefix, const Error& err) { return stop(1, std::string(prefix) + " " + err.message()); }

// The two options that locate the pool file. Path() reads the parsed values, so it must come after
// ParseOrExit; before that it would not see what the operator gave.
struct CommonFlags {
  std::string datadir;
  std::string pool_config;
  void Define(cli::FlagSet& fs) {
    fs.StringVar(datadir, "datadir", "./data", "data dir");
    fs.StringVar(pool_config, "pool-config", "", "pool config path; default datadir/pool/pool-config.json");
  }
  std::string Path() const { return poolPathFromFlags(datadir, pool_config); }
};

// An answer whose members the caller adds in ascending name order.
Value answer() { return Value::object(); }

// Load under the lock, for commands that write the file back.
struct Locked {
  // Held for as long as the Locked value lives, so a command keeps it through its change and its
  // save. Being declared first, it is also destroyed last, after the config.
  ExclusiveFileLock lock;
  kwopool::Config cfg;
};

// The lock comes before the read. Loading first would let another process save in between, and
// this command's own save would then wipe out that change. If the load fails, the early return
// destroys the local lock object along with the attempt.
Result<Locked> loadLocked(const std::string& path) {
  ExclusiveFileLock lock = KWO_TRY(kwopool::LockPoolFile(path));
  kwopool::Config cfg = KWO_TRY(kwopool::Load(path));
  return Locked{std::move(lock), std::move(cfg)};
}

}  // namespace

std::string poolPathFromFlags(std::string_view datadir, std::string_view pool_config) {
  const std::string_view explicit_path = TrimSpace(pool_config);
  if (!explicit_path.empty()) return std::string(explicit_path);
  // An empty datadir becomes "." and the normalisation then drops it, giving
  // "pool/pool-config.json"; "./data" gives "data/pool/pool-config.json". The test is for empty,
  // not blank, so a datadir of spaces is used as it stands. An explicit pool-config path returns
  // above and is not normalised.
  const std::filesystem::path dir(datadir.empty() ? std::string(".") : std::string(datadir));
  std::string p = (dir / "pool/pool-config.json").lexically_normal().string();
  return p;
}

void writePoolJSON(const Value& v) {
  const std::string out = json::MarshalIndent(v, "", "  ") + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Pushes the answer out of the stdio buffer before the command goes on to return its status.
  std::fflush(stdout);
}

// Builds the whole config in memory and tries it out, then locks the path, makes sure that nothing
// is there and saves. The order matters: bad options are refused before the disk is touched, and
// the existence check counts only while the lock is held.
int cmdPoolInit(std::span<const std::string> args) {
  cli::FlagSet fs("pool-init");
  CommonFlags common;
  common.Define(fs);
  std::string base_name, base_address, accounting;
  uint64_t base_weight = 0, share_window = 0, min_difficulty = 0;
  fs.StringVar(base_name, "base-name", "pool-coinbase", "base/coinbase recipient name");
  fs.StringVar(base_address, "base-address", "", "kwo1 base coinbase recipient address");
  fs.UintVar(base_weight, "base-weight", 1, "fixed base recipient weight");
  fs.StringVar(accounting, "accounting", "pplns", "pool accounting mode: pplns, prop, or pps");
  fs.UintVar(share_window, "share-window", 120, "PPLNS accepted-share window");
  fs.UintVar(min_difficulty, "min-difficulty", 1, "minimum worker share difficulty");
  fs.ParseOrExit(args);
  if (TrimSpace(base_address).empty()) return stop(2, "pool-init requires -base-address kwo1...");

  auto cfg = kwopool::DefaultConfig();
  if (!cfg) return fail("pool save error:", cfg.error());
  cfg->AccountingMode = accounting;
  cfg->ShareWindow = share_window;
  cfg->MinDifficulty = min_difficulty;
  auto base = cfg->SetBaseRecipient(base_name, base_address, base_weight);
  if (!base) return fail("pool base recipient error:", base.error());

  const std::string path = common.Path();
  // Refuse a record that would not save before creating the directory or the lock file.
  {
    // Normalize and Validate run on a copy, so whatever they change stays out of the config that
    // is handed to Save.
    kwopool::Config probe = *cfg;
    if (auto st = probe.Normalize(); !st) return fail("pool save error:", st.error());
    if (auto st = probe.Validate(); !st) return fail("pool save error:", st.error());
  }
  // Taken before the existence check and held until the function returns, so two pool-init runs on
  // one path cannot both find it free and both write.
  auto lock = kwopool::LockPoolFile(path);
  if (!lock) return fail("pool save error:", lock.error());
  // An existing file holds workers, shares and unpaid balances; a new file must never replace it.
  struct stat st {};
  // lstat looks at the name itself, so even a symbolic link whose target is missing counts as an
  // existing file and is refused.
  if (::lstat(path.c_str(), &st) == 0) return stop(1, "pool-init refuses to overwrite existing pool file: " + path);
  // Only ENOENT shows that the name is free. Another failure, such as EACCES on a parent
  // directory, leaves the question open, so the command stops instead of writing.
  if (errno != ENOENT) return fail("pool save error:", Error("stat " + path + ": " + std::strerror(errno)));
  if (auto saved = kwopool::Save(path, *cfg); !saved) return fail("pool save error:", saved.error());

  // Spelled out member by member, so the answer holds just these eight fields of the recipient.
  // The admin token is not among them; the warning below only says where it is kept.
  Value recipient = answer();
  recipient["active"] = base->Active;
  recipient["address"] = base->Address;
  recipient["current_weight"] = base->CurrentWeight;
  recipient["difficulty"] = base->Difficulty;
  recipient["fixed_weight"] = base->FixedWeight;
  recipient["id"] = base->ID;
  recipient["name"] = base->Name;
  recipient["role"] = base->Role;
  Value out = answer();
  out["admin_token_warning"] = "admin token is stored only in the pool config file; protect this file with 0600 permissions";
  out["base_recipient"] = recipient;
  out["marker"] = std::string(kwopool::kMarker);
  out["ok"] = true;
  out["path"] = path;
  writePoolJSON(out);
  return 0;
}

int cmdPoolRegister(std::span<const std::string> args) {
  cli::FlagSet fs("pool-register");
  CommonFlags common;
  common.Define(fs);
  std::string name, address;
  uint64_t difficulty = 0;
  fs.StringVar(name, "worker-name", "", "worker display name");
  fs.StringVar(address, "worker-address", "", "worker kwo1 payout address");
  fs.UintVar(difficulty, "worker-difficulty", 1, "worker share difficulty");
  fs.ParseOrExit(args);
  const std::string path = common.Path();
  auto locked = loadLocked(path);
  if (!locked) return fail("pool load error:", locked.error());
  auto worker = locked->cfg.RegisterWorker(name, address, difficulty);
  if (!worker) return fail("pool register error:", worker.error());
  // Saved before anything is printed, so an answer on standard output means that the worker is
  // already in the pool file.
  if (auto saved = kwopool::Save(path, locked->cfg); !saved) return fail("pool save error:", saved.error());
  Value out = answer();
  out["ok"] = true;
  out["path"] = path;
  out["token_warning"] = "worker token is shown once; store it securely and do not expose it in dashboards/logs";
  out["worker"] = worker->ToJSON();
  writePoolJSON(out);
  return 0;
}

// Submits one share under the lock and answers with the share and the pool's status after it.
int cmdPoolShare(std::span<const std::string> args) {
  cli::FlagSet fs("pool-share");
  CommonFlags common;
  common.Define(fs);
  kwopool::ShareRequest req;
  uint64_t height = 0;
  fs.StringVar(req.WorkerID, "worker-id", "", "worker id");
  fs.StringVar(req.WorkerToken, "worker-token", "", "worker token");
  fs.StringVar(req.Nonce, "nonce", "", "unique share nonce");
  fs.UintVar(req.Difficulty, "difficulty", 1, "submitted share difficulty/work");
  fs.UintVar(height, "height", 0, "current block height hint");
  fs.ParseOrExit(args);
  const std::string path = common.Path();
  auto locked = loadLocked(path);
  if (!locked) return fail("pool load error:", locked.error());
  auto share = locked->cfg.SubmitShare(req, height);
  // Only an error ends the command here, and then nothing is saved. A share that comes back with
  // Accepted false is still saved and printed, with "ok" false and exit status 0, so a script has
  // to read "ok" and not just the status.
  if (!share) return fail("pool share error:", share.error());
  if (auto saved = kwopool::Save(path, locked->cfg); !saved) return fail("pool save error:", saved.error());
  Value out = answer();
  out["ok"] = share->Accepted;
  out["path"] = path;
  out["share"] = share->ToJSON();
  out["status"] = locked->cfg.Status().ToJSON();
  writePoolJSON(out);
  return 0;
}

// Reads the file once and reports that state; a save made by another command after the load does
// not show in the answer.
int cmdPoolStatus(std::span<const std::string> args) {
  cli::FlagSet fs("pool-status");
  CommonFlags common;
  common.Define(fs);
  fs.ParseOrExit(args);
  const std::string path = common.Path();
  // Reports need no lock: saves replace the file atomically.
  auto cfg = kwopool::Load(path);
  if (!cfg) return fail("pool load error:", cfg.error());
  Value out = answer();
  out["ok"] = true;
  out["path"] = path;
  out["status"] = cfg->Status().ToJSON();
  writePoolJSON(out);
  return 0;
}

// Only computes and prints: there is no save, so planning the same amount again leaves the pool
// file as it was. Recording a payout is left to pool-mark-payout.
int cmdPoolPayoutPlan(std::span<const std::string> args) {
  cli::FlagSet fs("pool-payout-plan");
  CommonFlags common;
  common.Define(fs);
  uint64_t amount = 0;
  fs.UintVar(amount, "amount-atomic", 0, "total reward amount in atomic units");
  fs.ParseOrExit(args);
  // The option's default is 0, so leaving it out and passing 0 are refused alike, before the pool
  // file is read.
  if (amount == 0) return stop(2, "pool-payout-plan requires -amount-atomic > 0");
  const std::string path = common.Path();
  auto cfg = kwopool::Load(path);
  if (!cfg) return fail("pool load error:", cfg.error());
  auto plan = cfg->PayoutPlan(amount);
  if (!plan) return fail("pool payout plan error:", plan.error());
  Value lines = Value::array();
  for (const auto& line : *plan) lines.push_back(line.ToJSON());
  Value out = answer();
  out["amount_atomic"] = amount;
  out["note"] =
      "Current KWO consensus mints one Xolun-native coinbase output per block; this is a weighted payout plan for "
      "pool accounting and follow-up kwo1 payouts.";
  out["ok"] = true;
  out["path"] = path;
  out["plan"] = lines;
  out["status"] = cfg->Status().ToJSON();
  writePoolJSON(out);
  return 0;
}

// Marks a payout at the given height as a locked load, change and save, then reports the status
// that results.
int cmdPoolMarkPayout(std::span<const std::string> args) {
  cli::FlagSet fs("pool-mark-payout");
  CommonFlags common;
  common.Define(fs);
  uint64_t height = 0;
  fs.UintVar(height, "height", 0, "payout block height");
  fs.ParseOrExit(args);
  if (height == 0) return stop(2, "pool-mark-payout requires -height > 0");
  const std::string path = common.Path();
  auto locked = loadLocked(path);
  if (!locked) return fail("pool load error:", locked.error());
  // No result is examined here, so after a successful load the save is the one step that can still
  // fail the command.
  locked->cfg.MarkPayout(height);
  if (auto saved = kwopool::Save(path, locked->cfg); !saved) return fail("pool save error:", saved.error());
  Value out = answer();
  out["height"] = height;
  out["ok"] = true;
  out["path"] = path;
  out["status"] = locked->cfg.Status().ToJSON();
  writePoolJSON(out);
  return 0;
}

}  // namespace kwo::cmd

// Mining-pool bookkeeping kept in one JSON file: registered workers, submitted shares, the weight
// each worker earns under the pool's accounting mode (pplns, prop or pps) and the split of a block
// reward over the weighted participants. Consensus pays one coinbase output per block, so the pool
// mines to its base recipient and pays the others afterwards from these plans.
//
// A Config is a plain value used by one thread at a time; only Load and Save touch the disk. Every
// load-change-save cycle of the shared file holds LockPoolFile from before Load to after Save.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace kwo::kwopool {

inline constexpr std::string_view kDefaultVersion = "KWO-MINING-POOL-PPLNS-V1";
inline constexpr std::string_view kMarker = "KWO_POOL_PPLNS_WEIGHTED_ACCOUNTING_R1C4=1";
inline constexpr std::string_view kRoleBase = "base_payout_recipient";
inline constexpr std::string_view kRoleWorker = "mining_worker";
inline constexpr size_t kMaxStoredShares = 4096;

inline const ErrorId ErrPathEmpty{"pool config path is empty"};
inline const ErrorId ErrVersionEmpty{"pool version is empty"};
inline const ErrorId ErrNoParticipants{"pool has no payout participants"};
inline const ErrorId ErrManyBase{"pool has more than one base payout recipient"};
inline const ErrorId ErrNonceEmpty{"share nonce is empty"};
inline const ErrorId ErrUnknownWorker{"unknown worker id"};
inline const ErrorId ErrZeroWeight{"pool total weight is zero"};
inline const ErrorId ErrNoOutputs{"pool split produced no outputs"};
inline const ErrorId ErrRandom{"secure random source failed"};

struct Worker {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string Role;
  std::string Token;
  uint64_t Difficulty = 0;
  uint64_t FixedWeight = 0;
  bool Active = false;
  std::string RegisteredUTC;
  std::string LastShareUTC;
  uint64_t AcceptedShares = 0;
  uint64_t RejectedShares = 0;
  uint64_t TotalAcceptedWork = 0;
  uint64_t RoundAcceptedWork = 0;
  uint64_t CurrentWeight = 0;
  uint64_t UnpaidPPSAtoms = 0;
  std::string LastRejectReason;

  json::Value ToJSON() const;
};

struct Participant {
  std::string Name;
  std::string Address;
  std::string Role;
  uint64_t Weight = 0;

  json::Value ToJSON() const;
};

struct ShareEvent {
  std::string ID;
  std::string WorkerID;
  std::string Nonce;
  uint64_t Difficulty = 0;
  uint64_t Work = 0;
  bool Accepted = false;
  std::string Reason;
  int64_t TimeUnix = 0;
  uint64_t Height = 0;

  json::Value ToJSON() const;
};

// Input of SubmitShare; never stored.
struct ShareRequest {
  std::string WorkerID;
  std::string WorkerToken;
  std::string Nonce;
  uint64_t Difficulty = 0;
};

struct PayoutOutput {
  std::string Name;
  std::string WorkerID;
  std::string Address;
  std::string Role;
  uint64_t Weight = 0;
  double PayoutPercent = 0;  // for display only; amounts are exact integers
  uint64_t AmountAtomic = 0;
  std::string AccountingSource;

  json::Value ToJSON() const;
};

// One worker in the status report; carries no token.
struct WorkerStatus {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string Role;
  uint64_t Difficulty = 0;
  bool Active = false;
  bool Online = false;
  uint64_t AcceptedShares = 0;
  uint64_t RejectedShares = 0;
  uint64_t TotalAcceptedWork = 0;
  uint64_t RoundAcceptedWork = 0;
  uint64_t CurrentWeight = 0;
  uint64_t UnpaidPPSAtoms = 0;
  std::string LastShareUTC;
  std::string LastRejectReason;
  double SharesPerMin10m = 0;

  json::Value ToJSON() const;
};

struct Status {
  bool Enabled = true;
  std::string Version;
  std::string Marker;
  std::string Network;
  std::string PoolName;
  std::string PayoutMode;
  std::string AccountingMode;
  int64_t ParticipantCount = 0;
  int64_t WorkerCount = 0;
  int64_t MiningWorkerCount = 0;
  int64_t OnlineMiningWorkers = 0;
  uint64_t TotalWeight = 0;
  uint64_t ShareWindow = 0;
  uint64_t MinDifficulty = 0;
  uint64_t LastPayoutHeight = 0;
  std::string PrimaryCoinbase;
  std::vector<Participant> Participants;
  std::vector<WorkerStatus> Workers;
  std::vector<ShareEvent> RecentShares;
  uint64_t AcceptedSharesLast10 = 0;
  uint64_t AcceptedSharesLast60 = 0;
  std::string Warning;

  json::Value ToJSON() const;
};

// The pool file. Operations that stamp times or make tokens take the clock (tests set it).
struct Config {
  std::string Version;
  std::string Network;
  std::string PoolName;
  std::string PayoutMode;
  std::string AccountingMode;
  uint64_t ShareWindow = 0;
  uint64_t MinDifficulty = 0;
  uint64_t PPSRateAtoms = 0;
  std::string AdminToken;
  uint64_t LastPayoutHeight = 0;
  std::string CreatedUTC;
  std::string UpdatedUTC;
  std::string Warning;
  std::vector<Worker> Workers;
  std::vector<Participant> Participants;
  std::vector<ShareEvent> Shares;

  json::Value ToJSON() const;

  // Fills defaults, trims and normalises roles, derives missing ids and tokens, recomputes
  // weights. Fails only when the secure random source does.
  kwo::Status Normalize(const Clock& clock = SystemClock::Instance());
  kwo::Status Validate() const;
  Result<Worker> SetBaseRecipient(std::string_view name, std::string_view address, uint64_t weight,
                                  const Clock& clock = SystemClock::Instance());
  Result<Worker> RegisterWorker(std::string_view name, std::string_view address, uint64_t difficulty,
                                const Clock& clock = SystemClock::Instance());
  Result<ShareEvent> SubmitShare(const ShareRequest& req, uint64_t height_hint,
                                 const Clock& clock = SystemClock::Instance());
  void RecomputeWeights();
  void MarkPayout(uint64_t height);
  std::string PrimaryCoinbaseAddress() const;
  uint64_t TotalWeight() const;
  Result<std::vector<PayoutOutput>> PayoutPlan(uint64_t total_amount) const;
  kwopool::Status Status(const Clock& clock = SystemClock::Instance()) const;

 private:
  void appendShare(ShareEvent ev, const Clock& clock);
};

Result<Config> DefaultConfig(std::string_view primary_address = {}, const Clock& clock = SystemClock::Instance());

// Decodes the file's JSON (null, [] and a missing member are empty lists; unknown members ignored).
Result<Config> DecodeConfig(std::string_view text);
// The file's bytes: declared member order, indent 2, one trailing newline.
std::string EncodeConfig(const Config& cfg);

// Read, decode, normalise, validate; the first error is returned unchanged.
Result<Config> Load(const std::string& path, const Clock& clock = SystemClock::Instance());
// Normalises and validates a copy, then replaces the file atomically (0600, parent 0700).
kwo::Status Save(const std::string& path, const Config& cfg, const Clock& clock = SystemClock::Instance());

// The lock file guarding path ("<path>.lock"), and taking it. Creates the parent directory (0700).
std::string LockPathFor(const std::string& path);
Result<ExclusiveFileLock> LockPoolFile(const std::string& path);

// Internal helpers, exposed for tests.
kwo::Status validateKWOReceiveAddress(std::string_view address);
std::string normalizeRole(std::string_view role);
Result<std::string> randomToken();
std::string workerID(std::string_view role, std::string_view name, std::string_view address);
std::string shareID(std::string_view worker_id, std::string_view nonce, int64_t unix_nanos);
uint64_t mulDivU64(uint64_t a, uint64_t b, uint64_t d);
// RFC 3339 with optional fraction and a Z or numeric offset; false when the text is not one.
bool parseRFC3339(std::string_view s, int64_t& unix_seconds);

}  // namespace kwo::kwopool

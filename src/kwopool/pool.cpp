/*
 * Keeps a mining pool's share accounts and turns them into a payout split. Registering a worker,
 * setting the base recipient and submitting a share change Workers or Shares, then call
 * RecomputeWeights, which rebuilds CurrentWeight and the derived Participants list. TotalWeight
 * and PayoutPlan read that list as it stands, so code that edits Workers, Shares or AccountingMode
 * directly must recompute before planning. Normalize repairs and fills in values while Validate
 * only checks them, so they run in that order. Work totals saturate at the uint64 maximum instead
 * of wrapping round to a small weight.
 */
#include "kwopool/pool.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "addr/addr.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "hash/hash.h"
#include "params/params.h"

namespace kwo::kwopool {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kCreationWarning =
    "KWO consensus currently mints one Xolun-native coinbase output per block. This file performs off-chain "
    "PPLNS share accounting and weighted payout planning; production payouts must use kwo1 Xolun-native "
    "addresses.";
// Longest gap since a worker's last accepted share for which Status still reports it online; 120
// seconds counts as online, 121 does not.
constexpr int64_t kOnlineWindowSeconds = 120;

// The test subtracts instead of adding, because kMaxU64 - b cannot wrap while a + b can.
uint64_t satAdd(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
uint64_t satMul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = (unsigned __int128)a * b;
  return p > kMaxU64 ? kMaxU64 : uint64_t(p);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string nowUTC(const Clock& clock) { return FormatRFC3339(clock.UnixSeconds()); }

int64_t nowUnixNanos(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

// The derived id's first 8 digest bytes as hex.
std::string digestPrefix(std::string_view prefix, const std::string& text) {
  const Hash32 h = hash::Sha256(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return std::string(prefix) + HexEncode(ByteSpan(h.data(), 8));
}

// Constant time over the whole stored token; only a length difference returns early, and token
// lengths are public (every token is 32 hex digits).
bool tokenMatches(std::string_view given, std::string_view stored) {
  // An empty stored token matches nothing, not even an empty given one.
  if (given.size() != stored.size() || stored.empty()) return false;
  return CRYPTO_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

}  // namespace

// Folds the accepted spellings into the two role constants, with an empty role meaning worker. An
// unknown role comes back trimmed and in lower case: it can still be weighed and paid as a
// participant, but it is neither counted as a mining worker nor picked as the coinbase address.
std::string normalizeRole(std::string_view role) {
  std::string r = ToLowerASCII(TrimSpace(role));
  if (r.empty() || r == "worker" || r == "mining-worker" || r == "mining_worker") return std::string(kRoleWorker);
  if (r == "base" || r == "coinbase" || r == "pool-coinbase" || r == "base_payout_recipient") {
    return std::string(kRoleBase);
  }
  return r;
}

// Accepts an address only when the inspector finds it well formed, usable for mining payouts and
// of the one expected class. The inspector's own error is preferred; the general message covers an
// address that parses but is of the wrong kind.
kwo::Status validateKWOReceiveAddress(std::string_view address) {
  // Payout addresses are checked against the main network whatever the file names.
  static const params::ChainParams mainnet = params::Active(std::string(params::Mainnet));
  const addr::AddressInfo info = addr::InspectAddress(&mainnet, address);
  if (info.OK && info.UsableForMiningPayout && info.AddressClass == "xolun-v4-mlkem-ring") return Ok();
  if (!info.Error.empty()) return Fail(info.Error);
  return Fail("address is not a usable KWO Xolun-native mining payout address");
}

// Returns 16 random bytes as 32 hex digits. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, so the loop continues from got until the buffer is full; any other
// failure gives ErrRandom and no partial token.
Result<std::string> randomToken() {
  uint8_t buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrRandom);
    }
    got += size_t(n);
  }
  return HexEncode(ByteSpan(buf, sizeof buf));
}

// Derives the id from the normalised role, the trimmed name and the lower-cased address, so
// "worker" and an empty role give the same id, while names differing in case do not. The NUL
// separators keep field boundaries apart: name "ab" with address "c" differs from name "a" with
// address "bc". Changing this recipe changes newly derived ids, while ids already stored are kept
// by Normalize.
std::string workerID(std::string_view role, std::string_view name, std::string_view address) {
  std::string text = normalizeRole(role);
  text.push_back('\0');
  text += TrimSpace(name);
  text.push_back('\0');
  text += ToLowerASCII(TrimSpace(address));
  return digestPrefix("wrk_", text);
}

// The time in nanoseconds goes into the digest so that a nonce sent again later gets its own event
// id. Duplicate detection therefore compares worker and nonce, not this id.
std::string shareID(std::string_view worker_id, std::string_view nonce, int64_t unix_nanos) {
  std::string text(worker_id);
  text.push_back('\0');
  text += nonce;
  text.push_back('\0');
  text += std::to_string(unix_nanos);
  return digestPrefix("shr_", text);
}

// Computes a * b / d rounded down, with the product held in 128 bits so that it cannot overflow.
// For example 100 * 1 / 3 gives 33. A zero divisor gives 0, and a quotient too large for uint64 is
// capped.
uint64_t mulDivU64(uint64_t a, uint64_t b, uint64_t d) {
  if (d == 0) return 0;
  const unsigned __int128 q = ((unsigned __int128)a * b) / d;
  return q > kMaxU64 ? kMaxU64 : uint64_t(q);
}

// Reads the date and time at fixed positions, then an optional fraction, then a mandatory zone.
// unix_seconds is written only on success, so a caller's value survives a false return.
bool parseRFC3339(std::string_view s, int64_t& unix_seconds) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test stands before the first direct index: 19 characters of date and time plus at
  // least a Z make 20. The digits helper checks its own bounds.
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return false;
  }
  // Second 60 is refused, so a leap second does not parse.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t pos = 19;
  // Fraction digits are skipped, which cuts the time down to the whole second; a dot with no digit
  // after it is an error.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The bounds test on pos + 3 must come before the colon is read, because digits has only
    // vouched for the two hour digits.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return false;
    }
    offset = (s[pos] == '-' ? -1 : 1) * int64_t(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return false;
  }
  // Text left over after the zone makes the whole string invalid.
  if (pos != s.size()) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the zone offset still has to be taken off. For
  // 03:04:05+01:30 the offset is 5400 seconds and the result is 01:34:05 UTC; a negative offset
  // moves the time later.
  unix_seconds = int64_t(timegm(&tm)) - offset;
  return true;
}

// Builds a new pool in memory without validating or saving it. With no address, or a refused one,
// Workers stays empty and Validate fails with ErrNoParticipants until a worker or base recipient
// is added.
Result<Config> DefaultConfig(std::string_view primary_address, const Clock& clock) {
  Config c;
  c.Version = std::string(kDefaultVersion);
  c.Network = "mainnet";
  c.PoolName = "KWO Mainnet Pool";
  c.PayoutMode = "single-ring-coinbase-pplns-weighted-accounting";
  c.AccountingMode = "pplns";
  c.ShareWindow = 120;
  c.MinDifficulty = 1;
  c.PPSRateAtoms = 1;
  c.Warning = std::string(kCreationWarning);
  c.AdminToken = KWO_TRY(randomToken());
  c.CreatedUTC = c.UpdatedUTC = nowUTC(clock);
  if (!TrimSpace(primary_address).empty()) {
    auto base = c.SetBaseRecipient("pool-coinbase", primary_address, 1, clock);
    // A refused address only leaves the pool without a base recipient; Save reports that. A failing
    // random source is not an address problem and stops here.
    if (!base && Is(base.error(), ErrRandom)) return Fail(base.error());
  }
  c.RecomputeWeights();
  return c;
}

// The pool-wide defaults come before the worker loop because workers inherit MinDifficulty and
// CreatedUTC from them. Running it again keeps the values already filled in and only moves
// UpdatedUTC. A failing random source can leave the object half normalised, which is why Save
// works on a copy.
kwo::Status Config::Normalize(const Clock& clock) {
  if (Version.empty()) Version = std::string(kDefaultVersion);
  if (Network.empty()) Network = "mainnet";
  if (PoolName.empty()) PoolName = "KWO Mainnet Pool";
  if (PayoutMode.empty()) PayoutMode = "single-ring-coinbase-pplns-weighted-accounting";
  if (AccountingMode.empty()) AccountingMode = "pplns";
  // Validate and RecomputeWeights compare the mode exactly, so " PPS " has to become "pps" here.
  AccountingMode = ToLowerASCII(TrimSpace(AccountingMode));
  if (ShareWindow == 0) ShareWindow = 120;
  if (MinDifficulty == 0) MinDifficulty = 1;
  if (PPSRateAtoms == 0) PPSRateAtoms = 1;
  if (AdminToken.empty()) AdminToken = KWO_TRY(randomToken());
  if (CreatedUTC.empty()) CreatedUTC = nowUTC(clock);
  UpdatedUTC = nowUTC(clock);
  for (Worker& w : Workers) {
    w.Name = trimmed(w.Name);
    w.Address = trimmed(w.Address);
    w.Role = normalizeRole(w.Role);
    if (w.Role == kRoleBase && w.FixedWeight == 0) w.FixedWeight = 1;
    if (w.Difficulty == 0) w.Difficulty = MinDifficulty;
    if (w.Token.empty()) w.Token = KWO_TRY(randomToken());
    if (w.RegisteredUTC.empty()) w.RegisteredUTC = CreatedUTC;
    // Derived last, from the cleaned role, name and address. An existing id is kept even if the
    // name has been edited since, because stored shares refer to their worker by that id.
    if (w.ID.empty()) w.ID = workerID(w.Role, w.Name, w.Address);
  }
  RecomputeWeights();
  return Ok();
}

// Stops at the first problem and changes nothing. Inactive workers are checked too, and an
// inactive base recipient still counts towards the limit of one. A pool without a base recipient
// passes. The worker number in the messages is the zero-based position in Workers.
kwo::Status Config::Validate() const {
  if (Version.empty()) return Fail(ErrVersionEmpty);
  if (AccountingMode != "pps" && AccountingMode != "prop" && AccountingMode != "pplns") {
    return Fail("unsupported accounting mode " + QuoteGo(AccountingMode));
  }
  if (Workers.empty()) return Fail(ErrNoParticipants);
  int bases = 0;
  // Sets keep the duplicate checks linear however many workers a hand-edited file lists.
  std::unordered_set<std::string> ids, addrs;
  for (size_t i = 0; i < Workers.size(); ++i) {
    const Worker& w = Workers[i];
    const std::string n = std::to_string(i);
    if (TrimSpace(w.ID).empty()) return Fail("worker " + n + " has empty id");
    if (TrimSpace(w.Name).empty()) return Fail("worker " + n + " has empty name");
    if (auto st = validateKWOReceiveAddress(w.Address); !st) {
      return Fail(Wrap("worker " + n + " address invalid", st.error()));
    }
    if (TrimSpace(w.Token).empty()) return Fail("worker " + n + " has empty token");
    if (w.Difficulty == 0) return Fail("worker " + n + " has zero difficulty");
    if (!ids.insert(w.ID).second) return Fail("duplicate worker id: " + w.ID);
    // Lower-casing makes two spellings of one address that differ only in letter case count as
    // duplicates.
    if (!addrs.insert(ToLowerASCII(TrimSpace(w.Address))).second) {
      return Fail("duplicate payout address: " + w.Address);
    }
    if (normalizeRole(w.Role) == kRoleBase) ++bases;
  }
  if (bases > 1) return Fail(ErrManyBase);
  return Ok();
}

// Installs the single base recipient. An existing one is replaced whole and in place, so its
// token, counters and registration time are new after each call. The address check and the token
// come first, so a failure leaves the Config unchanged.
Result<Worker> Config::SetBaseRecipient(std::string_view name, std::string_view address, uint64_t weight,
                                        const Clock& clock) {
  std::string n = trimmed(name);
  if (n.empty()) n = "pool-coinbase";
  KWO_TRY(validateKWOReceiveAddress(address));
  Worker w;
  w.Address = trimmed(address);
  w.ID = workerID(kRoleBase, n, w.Address);
  w.Name = n;
  w.Role = std::string(kRoleBase);
  w.Token = KWO_TRY(randomToken());
  w.Difficulty = 1;
  w.FixedWeight = weight == 0 ? 1 : weight;
  w.Active = true;
  w.RegisteredUTC = nowUTC(clock);
  // Set by hand because the returned w is a local copy, which RecomputeWeights does not update.
  w.CurrentWeight = w.FixedWeight;
  auto it = std::find_if(Workers.begin(), Workers.end(), [](const Worker& x) { return normalizeRole(x.Role) == kRoleBase; });
  if (it != Workers.end()) {
    *it = w;
  } else {
    Workers.push_back(w);
  }
  RecomputeWeights();
  return w;
}

// Adds a mining worker, or returns the stored entry when the id or address is already known. A low
// difficulty is raised rather than refused: with a pool minimum of 4, asking for 0 or 3 gives 4,
// and 9 stays 9. Nothing is stored until the address and token have succeeded.
Result<Worker> Config::RegisterWorker(std::string_view name, std::string_view address, uint64_t difficulty,
                                      const Clock& clock) {
  std::string n = trimmed(name);
  const std::string a = trimmed(address);
  if (n.empty()) n = "worker-" + std::to_string(Workers.size() + 1);
  const uint64_t min = MinDifficulty == 0 ? 1 : MinDifficulty;
  if (difficulty == 0) difficulty = min;
  difficulty = std::max(difficulty, min);
  KWO_TRY(validateKWOReceiveAddress(a));
  const std::string id = workerID(kRoleWorker, n, a);
  const std::string lower = ToLowerASCII(a);
  for (const Worker& w : Workers) {
    // A repeated registration leaves the stored entry as it is and ignores the new name and
    // difficulty. The address is compared with each role, so the base recipient's address returns
    // the base entry.
    if (w.ID == id || ToLowerASCII(w.Address) == lower) return w;
  }
  Worker w;
  w.ID = id;
  w.Name = n;
  w.Address = a;
  w.Role = std::string(kRoleWorker);
  w.Token = KWO_TRY(randomToken());
  w.Difficulty = difficulty;
  w.Active = true;
  w.RegisteredUTC = nowUTC(clock);
  // A worker without counted work weighs its difficulty, so this matches what RecomputeWeights
  // gives the stored entry.
  w.CurrentWeight = difficulty;
  Workers.push_back(w);
  RecomputeWeights();
  return w;
}

// Appends at the end and drops from the front, which keeps Shares ordered oldest first;
// RecomputeWeights and Status walk it backwards on that assumption. With 4097 entries the oldest
// one goes. Worker counters keep the work of dropped events.
void Config::appendShare(ShareEvent ev, const Clock& clock) {
  Shares.push_back(std::move(ev));
  if (Shares.size() > kMaxStoredShares) {
    Shares.erase(Shares.begin(), Shares.begin() + std::ptrdiff_t(Shares.size() - kMaxStoredShares));
  }
  UpdatedUTC = nowUTC(clock);
}

// Fails only for an empty nonce or an unknown worker, and then records nothing. A refused share is
// still a successful result: it is stored, counted against the worker and returned with Accepted
// false and a Reason, so callers must look at Accepted. A difficulty of 0 is taken as 1, and the
// work credited equals the difficulty.
Result<ShareEvent> Config::SubmitShare(const ShareRequest& req, uint64_t height_hint, const Clock& clock) {
  const std::string wid = trimmed(req.WorkerID);
  const std::string nonce = trimmed(req.Nonce);
  if (nonce.empty()) return Fail(ErrNonceEmpty);
  const uint64_t diff = req.Difficulty == 0 ? 1 : req.Difficulty;
  auto it = std::find_if(Workers.begin(), Workers.end(), [&](const Worker& w) { return w.ID == wid; });
  if (it == Workers.end()) return Fail(Error(ErrUnknownWorker, "unknown worker id " + QuoteGo(wid)));
  // This reference stays valid to the end, because appendShare and RecomputeWeights never add or
  // remove workers.
  Worker& w = *it;

  ShareEvent ev;
  ev.ID = shareID(wid, nonce, nowUnixNanos(clock));
  ev.WorkerID = wid;
  ev.Nonce = nonce;
  ev.Difficulty = diff;
  ev.Work = diff;
  ev.TimeUnix = clock.UnixSeconds();
  ev.Height = height_hint;

  std::string reason;
  // The first test that matches supplies the only reason given, so a bad token is reported as such
  // even when the nonce is also a repeat.
  if (normalizeRole(w.Role) == kRoleBase) {
    reason = "base payout recipient cannot submit shares";
  } else if (TrimSpace(req.WorkerToken).empty() || !tokenMatches(req.WorkerToken, w.Token)) {
    reason = "bad worker token";
  } else if (std::any_of(Shares.begin(), Shares.end(),
                         [&](const ShareEvent& s) { return s.WorkerID == wid && s.Nonce == nonce; })) {
    reason = "duplicate share nonce";
  } else if (!w.Active) {
    reason = "worker inactive";
  } else if (diff < w.Difficulty || diff < MinDifficulty) {
    reason = "share difficulty " + std::to_string(diff) + " below worker/min difficulty";
  }

  if (!reason.empty()) {
    w.RejectedShares = satAdd(w.RejectedShares, 1);
    w.LastRejectReason = reason;
    ev.Reason = reason;
  } else {
    ev.Accepted = true;
    w.AcceptedShares = satAdd(w.AcceptedShares, 1);
    w.TotalAcceptedWork = satAdd(w.TotalAcceptedWork, ev.Work);
    w.RoundAcceptedWork = satAdd(w.RoundAcceptedWork, ev.Work);
    // Credited under each accounting mode, though only pps weighs by it. Work of 8 at a rate of 3
    // adds 24 atoms.
    w.UnpaidPPSAtoms = satAdd(w.UnpaidPPSAtoms, satMul(ev.Work, PPSRateAtoms));
    w.LastShareUTC = nowUTC(clock);
    w.LastRejectReason.clear();
  }
  appendShare(ev, clock);
  // Needed after a refused share too, since appending it may have pushed an old accepted share out
  // of the list.
  RecomputeWeights();
  return ev;
}

// Sums the counted work per worker id, then rebuilds each weight and the whole Participants list
// from it. The source depends on the mode: unpaid atoms for pps, accepted shares from
// LastPayoutHeight on for prop, and the newest ShareWindow accepted shares otherwise. With a
// window of 3 and accepted shares A:5, B:2, A:4, B:1 from oldest to newest, the last three count,
// so A weighs 4 and B weighs 3.
void Config::RecomputeWeights() {
  if (ShareWindow == 0) ShareWindow = 120;
  std::unordered_map<std::string, uint64_t> work;  // per worker id
  auto add = [&](const std::string& id, uint64_t v) {
    uint64_t& total = work[id];
    total = satAdd(total, v);
  };
  if (AccountingMode == "pps") {
    for (const Worker& w : Workers) {
      if (normalizeRole(w.Role) == kRoleWorker) add(w.ID, w.UnpaidPPSAtoms);
    }
  } else if (AccountingMode == "prop") {
    for (const ShareEvent& s : Shares) {
      if (s.Accepted && s.Height >= LastPayoutHeight) add(s.WorkerID, s.Work);
    }
  } else {
    // Only accepted shares use up the window.
    uint64_t left = ShareWindow;
    for (auto it = Shares.rbegin(); it != Shares.rend() && left > 0; ++it) {
      if (!it->Accepted) continue;
      add(it->WorkerID, it->Work);
      --left;
    }
  }
  Participants.clear();
  for (Worker& w : Workers) {
    // An inactive worker gets weight 0 and no Participants entry, so it has no part in a payout
    // plan.
    if (!w.Active) {
      w.CurrentWeight = 0;
      continue;
    }
    const std::string role = normalizeRole(w.Role);
    uint64_t weight = 0;
    if (role == kRoleBase) {
      weight = w.FixedWeight == 0 ? 1 : w.FixedWeight;
    } else {
      if (auto it = work.find(w.ID); it != work.end()) weight = it->second;
      // A worker with no counted work falls back to its difficulty, so an active worker of
      // difficulty 8 without shares still weighs 8.
      if (weight == 0) weight = w.Difficulty;
    }
    w.CurrentWeight = weight;
    Participants.push_back(Participant{w.Name, w.Address, role, weight});
  }
  // PayoutPlan gives the rounding remainder to the last entry, so the order must be repeatable. Of
  // the two known roles the base sorts first, and equal role and name keep their order in Workers.
  std::stable_sort(Participants.begin(), Participants.end(), [](const Participant& a, const Participant& b) {
    if (a.Role != b.Role) return a.Role < b.Role;
    return a.Name < b.Name;
  });
}

// Closes a payout at the given height. The prop and pps modes clear their per-worker balance,
// while pplns clears nothing because its window moves on with new shares. The weights are rebuilt
// last since the height and the cleared balances feed into them. Nothing is written to disk here.
void Config::MarkPayout(uint64_t height) {
  LastPayoutHeight = height;
  if (AccountingMode == "prop") {
    for (Worker& w : Workers) w.RoundAcceptedWork = 0;
  } else if (AccountingMode == "pps") {
    for (Worker& w : Workers) w.UnpaidPPSAtoms = 0;
  }
  RecomputeWeights();
}

// Prefers the active base recipient, then the first active mining worker in Workers order; the
// result is empty when there is neither.
std::string Config::PrimaryCoinbaseAddress() const {
  for (const Worker& w : Workers) {
    if (w.Active && normalizeRole(w.Role) == kRoleBase) return w.Address;
  }
  for (const Worker& w : Workers) {
    if (w.Active && normalizeRole(w.Role) == kRoleWorker) return w.Address;
  }
  return {};
}

uint64_t Config::TotalWeight() const {
  uint64_t total = 0;
  for (const Participant& p : Participants) total = satAdd(total, p.Weight);
  return total;
}

// Splits total_amount over Participants by weight, rounding each share down and giving the rest to
// the last entry. An amount of 100 over weights 1, 1 and 1 gives 33, 33 and 34, so the outputs add
// up to the exact total. An amount of 0 fails with ErrNoOutputs.
Result<std::vector<PayoutOutput>> Config::PayoutPlan(uint64_t total_amount) const {
  KWO_TRY(Validate());
  const uint64_t total_weight = TotalWeight();
  if (total_weight == 0) return Fail(ErrZeroWeight);
  std::vector<PayoutOutput> out;
  uint64_t remaining = total_amount;
  const size_t n = Participants.size();
  for (size_t i = 0; i < n; ++i) {
    const Participant& p = Participants[i];
    if (p.Weight == 0) continue;
    const uint64_t share = i == n - 1 ? remaining : mulDivU64(total_amount, p.Weight, total_weight);
    // When the weight total has saturated, the shares can add up to more than the amount; this cap
    // keeps the subtraction below from wrapping.
    const uint64_t amount = std::min(share, remaining);
    remaining -= amount;
    // A share rounded down to nothing gets no output: 2 split over three equal weights pays only
    // the last entry.
    if (amount == 0) continue;
    PayoutOutput o;
    o.Name = p.Name;
    o.WorkerID = workerID(p.Role, p.Name, p.Address);
    o.Address = p.Address;
    o.Role = p.Role;
    o.Weight = p.Weight;
    o.PayoutPercent = double(p.Weight) * 100.0 / double(total_weight);
    o.AmountAtomic = amount;
    o.AccountingSource = AccountingMode;
    out.push_back(std::move(o));
  }
  if (out.empty()) return Fail(ErrNoOutputs);
  // Something is left here only if the last participant had weight 0 and was skipped; the last
  // output then takes it.
  if (remaining > 0) out.back().AmountAtomic = satAdd(out.back().AmountAtomic, remaining);
  return out;
}

// Reports on a recomputed copy, so the weights are fresh and this Config stays unchanged. The
// return type is qualified because inside the class plain Status names this method. Recent counts
// come from the stored shares alone.
kwopool::Status Config::Status(const Clock& clock) const {
  Config c = *this;
  c.RecomputeWeights();
  const int64_t now = clock.UnixSeconds();
  const int64_t cut10 = now - 600;
  const int64_t cut60 = now - 3600;
  kwopool::Status st;
  std::unordered_map<std::string, uint64_t> recent;  // ten-minute counts per worker id
  for (const ShareEvent& s : c.Shares) {
    if (!s.Accepted) continue;
    if (s.TimeUnix >= cut10) {
      st.AcceptedSharesLast10 = satAdd(st.AcceptedSharesLast10, 1);
      ++recent[s.WorkerID];
    }
    if (s.TimeUnix >= cut60) st.AcceptedSharesLast60 = satAdd(st.AcceptedSharesLast60, 1);
  }
  for (const Worker& w : c.Workers) {
    WorkerStatus ws;
    ws.ID = w.ID;
    ws.Name = w.Name;
    ws.Address = w.Address;
    ws.Role = normalizeRole(w.Role);
    ws.Difficulty = w.Difficulty;
    ws.Active = w.Active;
    ws.AcceptedShares = w.AcceptedShares;
    ws.RejectedShares = w.RejectedShares;
    ws.TotalAcceptedWork = w.TotalAcceptedWork;
    ws.RoundAcceptedWork = w.RoundAcceptedWork;
    ws.CurrentWeight = w.CurrentWeight;
    ws.UnpaidPPSAtoms = w.UnpaidPPSAtoms;
    ws.LastShareUTC = w.LastShareUTC;
    ws.LastRejectReason = w.LastRejectReason;
    // The ten-minute count divided by ten, so 25 accepted shares show as 2.5 per minute.
    if (auto it = recent.find(w.ID); it != recent.end()) ws.SharesPerMin10m = double(it->second) / 10.0;
    if (ws.Role == kRoleWorker) {
      ++st.MiningWorkerCount;
      int64_t last = 0;
      // A worker that has had no share accepted has an empty LastShareUTC, which fails to parse
      // and leaves it offline.
      if (parseRFC3339(w.LastShareUTC, last) && now - last <= kOnlineWindowSeconds) {
        ws.Online = true;
        ++st.OnlineMiningWorkers;
      }
    }
    st.Workers.push_back(std::move(ws));
  }
  // Takes up to 20 events from the end of the list, newest first, refused ones included.
  for (size_t i = 0; i < 20 && i < c.Shares.size(); ++i) st.RecentShares.push_back(c.Shares[c.Shares.size() - 1 - i]);
  st.Enabled = true;
  st.Marker = std::string(kMarker);
  st.Version = c.Version;
  st.Network = c.Network;
  st.PoolName = c.PoolName;
  st.PayoutMode = c.PayoutMode;
  st.AccountingMode = c.AccountingMode;
  st.ShareWindow = c.ShareWindow;
  st.MinDifficulty = c.MinDifficulty;
  st.LastPayoutHeight = c.LastPayoutHeight;
  st.Warning = c.Warning;
  st.Participants = c.Participants;
  st.ParticipantCount = int64_t(c.Participants.size());
  st.WorkerCount = int64_t(c.Workers.size());
  st.TotalWeight = c.TotalWeight();
  st.PrimaryCoinbase = c.PrimaryCoinbaseAddress();
  return st;
}

}  // namespace kwo::kwopool

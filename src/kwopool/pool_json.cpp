// The pool file's JSON: written in declared member order with the project's writer; read leniently
// (exact member names first, then ignoring letter case; null, [] and missing lists are empty).
#include <string>

#include "base/json_read.h"
#include "base/strings.h"
#include "kwopool/pool.h"

namespace kwo::kwopool {
namespace {

using json::Value;

// Works for any element type with a ToJSON method; no elements give [] rather than null.
Value list(const auto& items) {
  Value a = Value::array();
  for (const auto& it : items) a.push_back(it.ToJSON());
  return a;
}

// Decoding state: the first type error wins and the rest is skipped.
class Reader {
 public:
  // Keeps a reference to obj, so the parsed document must outlive the Reader. The where text is
  // the path used in error messages, such as "config.workers".
  explicit Reader(const nlohmann::json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Returns a pointer into the document, or nullptr when the member is absent or the value is not
  // an object, which is how a top-level null reads as all members missing. The exact lookup comes
  // first so that "pool_name" wins if "Pool_Name" is present as well.
  const nlohmann::json* find(std::string_view name) const {
    if (!obj_.is_object()) return nullptr;
    if (auto it = obj_.find(std::string(name)); it != obj_.end()) return &*it;
    const std::string lower = ToLowerASCII(name);
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (ToLowerASCII(it.key()) == lower) return &*it;
    }
    return nullptr;
  }

  // A missing or null member leaves out untouched, so the struct's default stays for Normalize to
  // fill. The other scalar readers follow the same rule.
  void str(std::string_view name, std::string& out) {
    const auto* v = find(name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return bad(name, "string");
    out = v->get<std::string>();
  }
  void u64(std::string_view name, uint64_t& out) {
    const auto* v = find(name);
    if (!v || v->is_null()) return;
    // The JSON library classes only non-negative whole numbers as unsigned, so -1, 1.0 and "5" are
    // all type errors here.
    if (!v->is_number_unsigned()) return bad(name, "uint64");
    out = v->get<uint64_t>();
  }
  void i64(std::string_view name, int64_t& out) {
    const auto* v = find(name);
    if (!v || v->is_null()) return;
    if (!v->is_number_integer()) return bad(name, "int64");
    // is_number_integer is also true for unsigned values, so one above INT64_MAX, such as
    // 9223372036854775808, must be refused before the conversion could turn it negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return bad(name, "int64");
    out = v->get<int64_t>();
  }
  void boolean(std::string_view name, bool& out) {
    const auto* v = find(name);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return bad(name, "bool");
    out = v->get<bool>();
  }
  // Decodes an array of objects by running decode on each with a nested Reader. A null element
  // becomes a default item; among workers, Validate later refuses that one for its empty name.
  template <class T, class F>
  void items(std::string_view name, std::vector<T>& out, F decode) {
    const auto* v = find(name);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return bad(name, "array");
    for (const auto& e : *v) {
      if (!e.is_object() && !e.is_null()) return bad(name, "array of objects");
      T item;
      if (e.is_object()) {
        // The path is extended without an index, so a bad difficulty is reported as
        // config.workers.difficulty whichever worker holds it.
        Reader r(e, where_ + "." + std::string(name));
        decode(r, item);
        // Stops at the first bad element. The items already in out do no harm, because
        // DecodeConfig fails as a whole once an error is set.
        if (!r.err_.empty()) {
          err_ = r.err_;
          return;
        }
      }
      out.push_back(std::move(item));
    }
  }

  // Empty means no error so far; items and DecodeConfig read it after decoding.
  std::string err_;

 private:
  void bad(std::string_view name, std::string_view type) {
    if (err_.empty()) err_ = "pool config: member " + where_ + "." + std::string(name) + " is not a " + std::string(type);
  }
  const nlohmann::json& obj_;
  std::string where_;
};

// The names must match those in Worker::ToJSON. A name changed on one side only would read as
// missing, and the next save would then write the default over the stored value.
void decodeWorker(Reader& r, Worker& w) {
  r.str("id", w.ID);
  r.str("name", w.Name);
  r.str("address", w.Address);
  r.str("role", w.Role);
  r.str("token", w.Token);
  r.u64("difficulty", w.Difficulty);
  r.u64("fixed_weight", w.FixedWeight);
  // A worker without this member stays inactive and so gets no weight.
  r.boolean("active", w.Active);
  r.str("registered_utc", w.RegisteredUTC);
  r.str("last_share_utc", w.LastShareUTC);
  r.u64("accepted_shares", w.AcceptedShares);
  r.u64("rejected_shares", w.RejectedShares);
  r.u64("total_accepted_work", w.TotalAcceptedWork);
  r.u64("round_accepted_work", w.RoundAcceptedWork);
  r.u64("current_weight", w.CurrentWeight);
  r.u64("unpaid_pps_atoms", w.UnpaidPPSAtoms);
  r.str("last_reject_reason", w.LastRejectReason);
}

// The values must have the right types, but they do not last: Normalize rebuilds the whole list
// from Workers and Shares.
void decodeParticipant(Reader& r, Participant& p) {
  r.str("name", p.Name);
  r.str("address", p.Address);
  r.str("role", p.Role);
  r.u64("weight", p.Weight);
}

void decodeShare(Reader& r, ShareEvent& s) {
  r.str("id", s.ID);
  r.str("worker_id", s.WorkerID);
  r.str("nonce", s.Nonce);
  r.u64("difficulty", s.Difficulty);
  r.u64("work", s.Work);
  r.boolean("accepted", s.Accepted);
  r.str("reason", s.Reason);
  r.i64("time_unix", s.TimeUnix);
  r.u64("height", s.Height);
}

}  // namespace

// Includes the worker's token, since this form goes into the pool file; the status report uses
// WorkerStatus instead. Members left out when zero or empty read back as the same defaults.
Value Worker::ToJSON() const {
  Value v = Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["address"] = Address;
  v["role"] = Role;
  v["token"] = Token;
  v["difficulty"] = Difficulty;
  if (FixedWeight != 0) v["fixed_weight"] = FixedWeight;
  v["active"] = Active;
  v["registered_utc"] = RegisteredUTC;
  if (!LastShareUTC.empty()) v["last_share_utc"] = LastShareUTC;
  v["accepted_shares"] = AcceptedShares;
  v["rejected_shares"] = RejectedShares;
  v["total_accepted_work"] = TotalAcceptedWork;
  v["round_accepted_work"] = RoundAcceptedWork;
  v["current_weight"] = CurrentWeight;
  v["unpaid_pps_atoms"] = UnpaidPPSAtoms;
  if (!LastRejectReason.empty()) v["last_reject_reason"] = LastRejectReason;
  return v;
}

Value Participant::ToJSON() const {
  Value v = Value::object();
  v["name"] = Name;
  v["address"] = Address;
  v["role"] = Role;
  v["weight"] = Weight;
  return v;
}

Value ShareEvent::ToJSON() const {
  Value v = Value::object();
  v["id"] = ID;
  v["worker_id"] = WorkerID;
  v["nonce"] = Nonce;
  v["difficulty"] = Difficulty;
  v["work"] = Work;
  v["accepted"] = Accepted;
  // Present only for refused shares, as SubmitShare sets no reason on an accepted one.
  if (!Reason.empty()) v["reason"] = Reason;
  v["time_unix"] = TimeUnix;
  v["height"] = Height;
  return v;
}

Value PayoutOutput::ToJSON() const {
  Value v = Value::object();
  v["name"] = Name;
  v["worker_id"] = WorkerID;
  v["address"] = Address;
  v["role"] = Role;
  v["weight"] = Weight;
  v["payout_percent"] = PayoutPercent;
  v["amount_atomic"] = AmountAtomic;
  v["accounting_source"] = AccountingSource;
  return v;
}

// Built for reports only; there is no decoder for it here, and Online and the share rate are
// worked out afresh by each Config::Status call.
Value WorkerStatus::ToJSON() const {
  Value v = Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["address"] = Address;
  v["role"] = Role;
  v["difficulty"] = Difficulty;
  v["active"] = Active;
  v["online"] = Online;
  v["accepted_shares"] = AcceptedShares;
  v["rejected_shares"] = RejectedShares;
  v["total_accepted_work"] = TotalAcceptedWork;
  v["round_accepted_work"] = RoundAcceptedWork;
  v["current_weight"] = CurrentWeight;
  v["unpaid_pps_atoms"] = UnpaidPPSAtoms;
  if (!LastShareUTC.empty()) v["last_share_utc"] = LastShareUTC;
  if (!LastRejectReason.empty()) v["last_reject_reason"] = LastRejectReason;
  v["shares_per_min_10m"] = SharesPerMin10m;
  return v;
}

Value Status::ToJSON() const {
  Value v = Value::object();
  v["enabled"] = Enabled;
  v["version"] = Version;
  v["marker"] = Marker;
  v["network"] = Network;
  v["pool_name"] = PoolName;
  v["payout_mode"] = PayoutMode;
  v["accounting_mode"] = AccountingMode;
  v["participant_count"] = ParticipantCount;
  v["worker_count"] = WorkerCount;
  v["mining_worker_count"] = MiningWorkerCount;
  v["online_mining_workers"] = OnlineMiningWorkers;
  v["total_weight"] = TotalWeight;
  v["share_window"] = ShareWindow;
  v["min_difficulty"] = MinDifficulty;
  v["last_payout_height"] = LastPayoutHeight;
  v["primary_coinbase_address"] = PrimaryCoinbase;
  v["participants"] = list(Participants);
  v["workers"] = list(Workers);
  v["recent_shares"] = list(RecentShares);
  v["accepted_shares_last_10m"] = AcceptedSharesLast10;
  // The field counts in minutes and the member name in hours; both mean the last 3600 seconds.
  v["accepted_shares_last_1h"] = AcceptedSharesLast60;
  v["warning"] = Warning;
  return v;
}

// The order of these assignments is the member order in the file. The result holds the admin token
// and the workers' tokens, so it belongs in the pool file and not in a report.
Value Config::ToJSON() const {
  Value v = Value::object();
  v["version"] = Version;
  v["network"] = Network;
  v["pool_name"] = PoolName;
  v["payout_mode"] = PayoutMode;
  v["accounting_mode"] = AccountingMode;
  v["share_window"] = ShareWindow;
  v["min_difficulty"] = MinDifficulty;
  v["pps_rate_atoms"] = PPSRateAtoms;
  v["admin_token"] = AdminToken;
  v["last_payout_height"] = LastPayoutHeight;
  v["created_utc"] = CreatedUTC;
  v["updated_utc"] = UpdatedUTC;
  v["warning"] = Warning;
  v["workers"] = list(Workers);
  v["participants"] = list(Participants);
  v["shares"] = list(Shares);
  return v;
}

std::string EncodeConfig(const Config& cfg) { return json::MarshalIndent(cfg.ToJSON(), "", "  ") + "\n"; }

// Turns the text into a Config without filling defaults or checking meaning; Load does both
// afterwards. A new Config field needs a line here and one in Config::ToJSON to survive a save and
// load.
Result<Config> DecodeConfig(std::string_view text) {
  nlohmann::json doc = json::ReadBoundedOrDiscarded<nlohmann::json>(text);
  if (doc.is_discarded()) return Fail("pool config: invalid JSON");
  // A top-level null is let through and gives an empty Config, which Load then refuses because it
  // has no workers.
  if (!doc.is_object() && !doc.is_null()) return Fail("pool config: top level is not an object");
  Config c;
  Reader r(doc, "config");
  r.str("version", c.Version);
  r.str("network", c.Network);
  r.str("pool_name", c.PoolName);
  r.str("payout_mode", c.PayoutMode);
  r.str("accounting_mode", c.AccountingMode);
  r.u64("share_window", c.ShareWindow);
  r.u64("min_difficulty", c.MinDifficulty);
  r.u64("pps_rate_atoms", c.PPSRateAtoms);
  r.str("admin_token", c.AdminToken);
  r.u64("last_payout_height", c.LastPayoutHeight);
  r.str("created_utc", c.CreatedUTC);
  r.str("updated_utc", c.UpdatedUTC);
  r.str("warning", c.Warning);
  r.items("workers", c.Workers, decodeWorker);
  r.items("participants", c.Participants, decodeParticipant);
  r.items("shares", c.Shares, decodeShare);
  // The readers return nothing, so a type error in any member surfaces at this one check, before
  // the Config is handed out.
  if (!r.err_.empty()) return Fail(r.err_);
  return c;
}

}  // namespace kwo::kwopool

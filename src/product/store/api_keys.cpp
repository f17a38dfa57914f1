// Store methods of API-key request authentication: policies, rotations, usage counters, listing
// and revoking keys; and the data encryption key that seals secrets at rest.
#include <utility>

#include "base/gofmt.h"
#include "base/strings.h"
#include "product/store/api_key_rules.h"
#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {

// Keeps one row per key. A second call for the same key replaces all three other columns, so a
// caller that changes only the scopes must also pass the current IP list and rotation time, or
// they are overwritten.
Status Store::UpsertAPIKeyPolicy(const APIKeyPolicy& p) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "INSERT INTO api_key_policies(api_key_id, scopes_csv, allowed_ips_csv, last_rotated_at) "
      "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(api_key_id) DO UPDATE SET scopes_csv = excluded.scopes_csv, "
      "allowed_ips_csv = excluded.allowed_ips_csv, last_rotated_at = excluded.last_rotated_at"));
  st.Bind(1, p.APIKeyID);
  st.Bind(2, p.ScopesCSV);
  st.Bind(3, p.AllowedIPsCSV);
  st.Bind(4, toUnix(p.LastRotatedAt));
  KWO_TRY(st.Run());
  return {};
}

// A key without a policy is a successful empty result; an error means the database failed.
// checkAPIKeyRequest reads the policy through its own joined statement, so a new policy column has
// to be added there too.
Result<std::optional<APIKeyPolicy>> Store::GetAPIKeyPolicy(std::string_view apiKeyID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT api_key_id, scopes_csv, allowed_ips_csv, last_rotated_at FROM api_key_policies WHERE api_key_id = ?1"));
  st.Bind(1, apiKeyID);
  if (!KWO_TRY(st.Step())) return std::optional<APIKeyPolicy>();
  APIKeyPolicy p;
  p.APIKeyID = st.ColumnText(0);
  p.ScopesCSV = st.ColumnText(1);
  p.AllowedIPsCSV = st.ColumnText(2);
  p.LastRotatedAt = fromUnix(st.ColumnInt(3));
  return std::optional<APIKeyPolicy>(std::move(p));
}

// Reads columns 0 to 6 by position, so a SELECT handed to it must begin with id, merchant_id,
// label, prefix, created_at, updated_at, last_used_at in that order, as those of readKeyRequestRow
// and ListAPIKeys do.
APIKey apiKeyFromColumns(const sqlite::Statement& st) {
  APIKey k;
  k.ID = st.ColumnText(0);
  k.MerchantID = st.ColumnText(1);
  k.Label = st.ColumnText(2);
  k.Prefix = st.ColumnText(3);
  k.CreatedAt = fromUnix(st.ColumnInt(4));
  k.UpdatedAt = fromUnix(st.ColumnInt(5));
  k.LastUsedAt = fromUnix(st.ColumnInt(6));
  return k;
}

// Spaces the stamps out so that a busy key does not cause a write per request. A stamp later than
// now (the clock was set back) counts as due and is replaced; otherwise a stamp of 5000 read at
// 1000 would hold off new ones until the clock passed 5000 again.
bool Store::apiKeyStampDue(Time lastUsed, int64_t now) {
  const int64_t stamped = toUnix(lastUsed);
  return now < stamped || now - stamped >= kAPIKeyStampInterval.count();
}

Status Store::writeAPIKeyStamp(sqlite::Conn& c, std::string_view keyID, int64_t now) {
  sqlite::Statement st = KWO_TRY(c.Cached("UPDATE api_keys SET last_used_at = ?1, updated_at = ?1 WHERE id = ?2"));
  st.Bind(1, now);
  st.Bind(2, keyID);
  KWO_TRY(st.Run());
  return Ok();
}

Result<std::optional<AuthenticatedAPIRequest>> Store::AuthenticateAPIKeyRequest(std::string_view plaintext,
                                                                                std::string_view ip,
                                                                                std::string_view requiredScope) {
  return checkAPIKeyRequest(plaintext, ip, requiredScope);
}

namespace {

// Everything a request's key check reads, as one statement: one read of the database per request
// instead of a write transaction around four statements.
struct KeyRequestRow {
  AuthenticatedAPIKey found;
  std::optional<APIKeyPolicy> policy;
  APIKeyRotationState rotation;
};

// The inner join yields no row for a key whose merchant is gone, while the left joins keep a key
// that has no policy or rotation. Columns are read by position: 0-6 key, 7-11 merchant, 12-15
// policy, 16-17 rotation. A column added to the SELECT shifts every later read.
Result<std::optional<KeyRequestRow>> readKeyRequestRow(sqlite::Conn& c, std::string_view digest) {
  // The rotation is the newest active one, as ActiveRotationForAPIKey reads it.
  sqlite::Statement st = KWO_TRY(c.Cached(
      "SELECT k.id, k.merchant_id, k.label, k.prefix, k.created_at, k.updated_at, k.last_used_at, "
      "m.id, m.name, m.state, m.created_at, m.updated_at, "
      "p.api_key_id IS NOT NULL, p.scopes_csv, p.allowed_ips_csv, p.last_rotated_at, "
      "r.state, r.grace_until "
      "FROM api_keys k JOIN merchants m ON m.id = k.merchant_id "
      "LEFT JOIN api_key_policies p ON p.api_key_id = k.id "
      "LEFT JOIN api_key_rotations r ON r.id = (SELECT id FROM api_key_rotations WHERE api_key_id = k.id "
      "AND state = 'active' ORDER BY created_at DESC LIMIT 1) "
      "WHERE k.hash = ?1 AND k.state = 'active' LIMIT 1"));
  st.Bind(1, digest);
  if (!KWO_TRY(st.Step())) return std::optional<KeyRequestRow>();
  KeyRequestRow row;
  row.found.key = apiKeyFromColumns(st);
  const APIKey& k = row.found.key;
  Merchant& m = row.found.merchant;
  m.ID = st.ColumnText(7);
  m.Name = st.ColumnText(8);
  m.State = st.ColumnText(9);
  m.CreatedAt = fromUnix(st.ColumnInt(10));
  m.UpdatedAt = fromUnix(st.ColumnInt(11));
  // Column 12 tells a policy with empty lists from no policy at all: the first still goes through
  // the scope and IP tests, the second is refused outright.
  if (st.ColumnInt(12) != 0) {
    row.policy = APIKeyPolicy{k.ID, st.ColumnText(13), st.ColumnText(14), fromUnix(st.ColumnInt(15))};
  }
  // A null state means that no active rotation was found; the rotation then stays as constructed.
  if (!st.ColumnIsNull(16)) {
    row.rotation.State = st.ColumnText(16);
    row.rotation.GraceUntil = fromUnix(st.ColumnInt(17));
  }
  return std::optional<KeyRequestRow>(std::move(row));
}

}  // namespace

// A blank, unknown or revoked key gives an empty result, while a known key that fails a test gives
// an error naming the reason. The tests run in the order grace, policy, scope, IP, and the first
// failure decides. Only a request that passes them all is counted as usage.
Result<std::optional<AuthenticatedAPIRequest>> Store::checkAPIKeyRequest(std::string_view plaintext,
                                                                        std::string_view ip,
                                                                        std::string_view requiredScope) {
  if (TrimSpace(plaintext).empty()) return std::optional<AuthenticatedAPIRequest>();
  const std::string digest = hashAPIKey(plaintext);
  // Read on every request, never kept: a key revoked or rotated (here or by another process) is
  // refused from the first request after the change committed.
  std::optional<KeyRequestRow> row;
  {
    // The inner block ends the read and drops its connection reference before the transactions
    // below begin.
    ConnRef c = connKeepingPendingUsage();
    row = KWO_TRY(readKeyRequestRow(*c, digest));
  }
  if (!row) return std::optional<AuthenticatedAPIRequest>();
  const std::string& keyID = row->found.key.ID;
  // One clock reading serves the stamp, the grace test and the usage window, which is the start of
  // its minute: 125 gives 120.
  const int64_t now = clock().UnixSeconds();

  // The stamp, when due, whatever the outcome of the tests below.
  if (apiKeyStampDue(row->found.key.LastUsedAt, now)) {
    (void)WithSharedTransaction([&]() -> Status {  // bookkeeping: its failure refuses nothing
      ConnRef c = conn();
      return writeAPIKeyStamp(*c, keyID, now);
    });
  }

  const APIKeyRotationState& rot = row->rotation;
  // A grace of 0 is no deadline here, and the deadline second itself still passes: with a grace of
  // 1000 a request at 1000 goes on and one at 1001 is refused. Once the revocation has committed,
  // the lookup no longer finds the key, so later requests get the empty result instead of this
  // error.
  if (rot.State == "active" && toUnix(rot.GraceUntil) != 0 && now > toUnix(rot.GraceUntil)) {
    // The old key's grace is over: retire it now rather than at the next background pass. Both
    // writes are best effort; the refusal stands either way.
    (void)WithSharedTransaction([&]() -> Status {
      (void)RevokeAPIKey(keyID);
      ConnRef c = conn();
      if (auto st = c->Cached("UPDATE api_key_rotations SET state = 'expired', updated_at = ?1 "
                              "WHERE api_key_id = ?2 AND state = 'active'")) {
        st->Bind(1, now);
        st->Bind(2, keyID);
        (void)st->Run();
      }
      return Ok();
    });
    return Fail(ErrAPIKeyGraceExpired);
  }

  // No policy row means refusal, not an unrestricted key.
  if (!row->policy) return Fail(ErrAPIKeyPolicyMissing);
  if (!scopeAllowed(row->policy->ScopesCSV, requiredScope)) {
    return Fail(Error(ErrAPIKeyMissingScope, Sprintf("api key missing required scope: %s", requiredScope)));
  }
  if (!ipAllowed(row->policy->AllowedIPsCSV, ip)) return Fail(ErrAPIKeyIPNotAllowed);

  // Counted in memory, written with the store's next write (see AuthenticateAPIKeyRequest); the
  // upsert that writes it adds to the row, so no count is lost to another writer.
  countUsage(keyID, now - ((now % 60) + 60) % 60);
  // keyID refers into row->found.key, so everything that uses it, countUsage included, must come
  // before these moves.
  return std::optional<AuthenticatedAPIRequest>(AuthenticatedAPIRequest{
      std::move(row->found.merchant), std::move(row->found.key), std::move(*row->policy)});
}

// Lists the merchant's active keys, oldest first. A failure part-way returns the error and drops
// the keys already read.
Result<std::vector<APIKey>> Store::ListAPIKeys(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT id, merchant_id, label, prefix, created_at, updated_at, last_used_at FROM api_keys "
                "WHERE merchant_id = ?1 AND state = 'active' ORDER BY created_at ASC"));
  st.Bind(1, merchantID);
  std::vector<APIKey> out;
  while (KWO_TRY(st.Step())) out.push_back(apiKeyFromColumns(st));
  return out;
}

// The row stays and only its state changes, which hides it from the lookup and the listing. An
// unknown id also succeeds, as the row count is not looked at. Rotation rows are left alone; the
// callers here that retire a key update those themselves.
Status Store::RevokeAPIKey(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("UPDATE api_keys SET state = 'revoked', updated_at = ?1 WHERE id = ?2"));
  st.Bind(1, clock().UnixSeconds());
  st.Bind(2, id);
  KWO_TRY(st.Run());
  return {};
}

// The rotation belongs to the old key, so the grace limits that key and not its replacement.
// Nothing is revoked here, and an earlier active rotation of the same key stays active; readers
// take the newest.
Status Store::RecordAPIKeyRotation(std::string_view oldID, std::string_view newKeyID, Time graceUntil) {
  const int64_t now = clock().UnixSeconds();
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("INSERT INTO api_key_rotations(id, api_key_id, new_api_key_id, state, grace_until, created_at, "
                "updated_at) VALUES(?1, ?2, ?3, 'active', ?4, ?5, ?5)"));
  st.Bind(1, newID("rot"));
  st.Bind(2, oldID);
  st.Bind(3, newKeyID);
  st.Bind(4, toUnix(graceUntil));
  st.Bind(5, now);
  KWO_TRY(st.Run());
  return {};
}

Result<APIKeyRotationState> Store::ActiveRotationForAPIKey(std::string_view apiKeyID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT state, grace_until FROM api_key_rotations WHERE api_key_id = ?1 AND state = 'active' "
                "ORDER BY created_at DESC LIMIT 1"));
  st.Bind(1, apiKeyID);
  APIKeyRotationState out;
  if (KWO_TRY(st.Step())) {
    out.State = st.ColumnText(0);
    out.GraceUntil = fromUnix(st.ColumnInt(1));
  }
  return out;
}

// Revokes the keys first and marks their rotations afterwards: if the process stops in between,
// the rotations are still active and the next pass picks them up again. Both statements use the
// same now, so time passing during the loop does not widen the second one. The result counts
// rotations, not keys.
int64_t Store::ExpireAPIKeyRotations() {
  const int64_t now = clock().UnixSeconds();
  std::vector<std::string> keys;
  {
    ConnRef c = conn();
    auto st = c->Cached("SELECT api_key_id FROM api_key_rotations WHERE state = 'active' AND grace_until <= ?1");
    if (!st) return 0;
    st->Bind(1, now);
    while (true) {
      auto more = st->Step();
      // A read error gives up before anything has been changed; the end of the rows only ends the
      // loop.
      if (!more) return 0;
      if (!*more) break;
      keys.push_back(st->ColumnText(0));
    }
  }
  for (const auto& k : keys) (void)RevokeAPIKey(k);
  ConnRef c = conn();
  auto st = c->Cached("UPDATE api_key_rotations SET state = 'expired', updated_at = ?1 "
                      "WHERE state = 'active' AND grace_until <= ?1");
  if (!st) return 0;
  st->Bind(1, now);
  auto n = st->Run();
  return n ? *n : 0;
}

// Deletes only windows that are wholly over: with before at 180 the window starting at 120 goes
// (120 + 60 = 180) and the one starting at 180 stays.
Result<int64_t> Store::PruneAPIKeyUsageCounters(Time before) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("DELETE FROM api_key_usage_counters WHERE window_start + 60 <= ?1"));
  st.Bind(1, toUnix(before));
  return st.Run();
}

// ---- Data encryption key ----

std::optional<DataKey> Store::dataKey() const {
  // Returns a copy made under the lock, so a caller keeps one consistent key even if
  // SetDataEncryptionKey replaces it meanwhile.
  MutexLock l(keyMu_);
  return dataEncryptionKey_;
}

// A blank secret clears the key. One that cannot be normalized returns its error before the lock
// is taken, leaving the current key in place.
Status Store::SetDataEncryptionKey(std::string_view secret) {
  std::optional<DataKey> key;
  if (!TrimSpace(secret).empty()) key = KWO_TRY(normalizeDataEncryptionKey(secret));
  MutexLock l(keyMu_);
  dataEncryptionKey_ = key;
  return {};
}

bool Store::hasDataEncryptionKey() const { return dataKey().has_value(); }

Result<std::string> Store::sealTwoFASecret(std::string_view secret) const {
  // The store:: qualifier selects the free function; the bare name would find this member instead.
  return store::sealTwoFASecret(dataKey(), secret);
}

Result<std::string> Store::openTwoFASecret(std::string_view stored) const {
  return store::openTwoFASecret(dataKey(), stored);
}

}  // namespace kwo::product::store

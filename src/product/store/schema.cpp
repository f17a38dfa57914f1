// The merchant database schema: every table and index, in the order a migration runs them.
// Every statement can run again without effect (creation only when absent, version rows only
// when absent), so the whole list runs on every open; guarded column additions bring tables made
// by earlier schemas up to date. Every column is NOT NULL except single-column primary keys: the
// service never stores NULL.
#include "product/store/schema.h"

#include <array>

namespace kwo::product::store::schema {
namespace {

// The merchant, wallet, payment, transfer and webhook tables, each listed before the index built
// on it. IF NOT EXISTS looks only at the name, so a column or index changed here reaches new
// databases alone; a new column also needs a guarded entry in kStep1Columns. Transfers are unique
// by merchant and idempotency key only when the key is not empty: merchant m1 can hold many
// transfers with '' but one with 'k1', while m2 can use 'k1' too. No table declares a foreign key,
// so columns such as merchant_id and wallet_id are plain values that the writing code must keep
// consistent.
const Step kStep1[] = {
    {"CREATE TABLE IF NOT EXISTS merchants ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS api_keys ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "label TEXT NOT NULL, "
     "prefix TEXT NOT NULL, "
     "hash TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL, "
     "last_used_at INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(hash)"},
    {"CREATE TABLE IF NOT EXISTS wallets ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "label TEXT NOT NULL, "
     "wallet_dir TEXT NOT NULL, "
     "address TEXT NOT NULL, "
     "kind TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS payment_intents ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "address TEXT NOT NULL, "
     "amount INTEGER NOT NULL, "
     "currency TEXT NOT NULL, "
     "order_ref TEXT NOT NULL, "
     "metadata_json TEXT NOT NULL DEFAULT '', "
     "state TEXT NOT NULL, "
     "credited_amount INTEGER NOT NULL DEFAULT 0, "
     "expires_at INTEGER NOT NULL DEFAULT 0, "
     "confirmed_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_payment_intents_merchant_state ON payment_intents(merchant_id, state)"},
    {"CREATE TABLE IF NOT EXISTS transfers ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "to_address TEXT NOT NULL, "
     "amount INTEGER NOT NULL, "
     "fee INTEGER NOT NULL, "
     "fee_mode TEXT NOT NULL, "
     "fee_safety REAL NOT NULL DEFAULT 1.1, "
     "max_auto_fee INTEGER NOT NULL DEFAULT 0, "
     "idempotency_key TEXT NOT NULL DEFAULT '', "
     "txid TEXT NOT NULL DEFAULT '', "
     "raw_tx_hex TEXT NOT NULL DEFAULT '', "
     "memo_text TEXT NOT NULL DEFAULT '', "
     "vweight INTEGER NOT NULL DEFAULT 0, "
     "state TEXT NOT NULL, "
     "last_status TEXT NOT NULL DEFAULT '', "
     "last_error TEXT NOT NULL DEFAULT '', "
     "client_asserted_to_address TEXT NOT NULL DEFAULT '', "
     "client_asserted_amount INTEGER NOT NULL DEFAULT 0, "
     "chain_verified_recipient_amount INTEGER NOT NULL DEFAULT 0, "
     "transfer_intent_id TEXT NOT NULL DEFAULT '', "
     "transfer_intent_hash TEXT NOT NULL DEFAULT '', "
     "privacy_tx_intent_binding TEXT NOT NULL DEFAULT '', "
     "rebroadcast_attempts INTEGER NOT NULL DEFAULT 0, "
     "last_rebroadcast_at INTEGER NOT NULL DEFAULT 0, "
     "rebroadcast_result TEXT NOT NULL DEFAULT '', "
     "miner_inclusion_json TEXT NOT NULL DEFAULT '', "
     "confirmed_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_transfers_merchant_state ON transfers(merchant_id, state)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_transfers_idempotency ON transfers(merchant_id, idempotency_key) WHERE idempotency_key <> ''"},
    {"CREATE TABLE IF NOT EXISTS client_transfer_submit_acks ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL DEFAULT '', "
     "transfer_intent_id TEXT NOT NULL DEFAULT '', "
     "transfer_intent_hash TEXT NOT NULL DEFAULT '', "
     "idempotency_key TEXT NOT NULL DEFAULT '', "
     "local_txid_preview TEXT NOT NULL DEFAULT '', "
     "local_wtxid_preview TEXT NOT NULL DEFAULT '', "
     "submit_http_status INTEGER NOT NULL DEFAULT 0, "
     "submit_state TEXT NOT NULL DEFAULT '', "
     "node_rpc_result_json TEXT NOT NULL DEFAULT '', "
     "node_rpc_accepted INTEGER NOT NULL DEFAULT 0, "
     "accepted_txid TEXT NOT NULL DEFAULT '', "
     "accepted_wtxid TEXT NOT NULL DEFAULT '', "
     "raw_tx_bytes INTEGER NOT NULL DEFAULT 0, "
     "error_text TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_client_transfer_submit_acks_intent ON client_transfer_submit_acks(merchant_id, transfer_intent_id, created_at)"},
    {"CREATE TABLE IF NOT EXISTS webhook_endpoints ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "url TEXT NOT NULL, "
     "secret TEXT NOT NULL, "
     "event_filter TEXT NOT NULL DEFAULT '*', "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS events ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "type TEXT NOT NULL, "
     "object_type TEXT NOT NULL, "
     "object_id TEXT NOT NULL, "
     "payload_json TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS webhook_deliveries ("
     "id TEXT PRIMARY KEY, "
     "event_id TEXT NOT NULL, "
     "endpoint_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "attempt_count INTEGER NOT NULL DEFAULT 0, "
     "last_error TEXT NOT NULL DEFAULT '', "
     "next_attempt INTEGER NOT NULL DEFAULT 0, "
     "delivered_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_pending ON webhook_deliveries(state, next_attempt)"},
};

// Columns of transfers that earlier schemas lacked; the first two are in no creation statement.
const GuardedColumn kStep1Columns[] = {
    {"transfers", "wtxid", "ALTER TABLE transfers ADD COLUMN wtxid TEXT NOT NULL DEFAULT ''"},
    {"transfers", "raw_tx_b64", "ALTER TABLE transfers ADD COLUMN raw_tx_b64 TEXT NOT NULL DEFAULT ''"},
    {"transfers", "memo_text", "ALTER TABLE transfers ADD COLUMN memo_text TEXT NOT NULL DEFAULT ''"},
    {"transfers", "client_asserted_to_address", "ALTER TABLE transfers ADD COLUMN client_asserted_to_address TEXT NOT NULL DEFAULT ''"},
    {"transfers", "client_asserted_amount", "ALTER TABLE transfers ADD COLUMN client_asserted_amount INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "chain_verified_recipient_amount", "ALTER TABLE transfers ADD COLUMN chain_verified_recipient_amount INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "transfer_intent_id", "ALTER TABLE transfers ADD COLUMN transfer_intent_id TEXT NOT NULL DEFAULT ''"},
    {"transfers", "transfer_intent_hash", "ALTER TABLE transfers ADD COLUMN transfer_intent_hash TEXT NOT NULL DEFAULT ''"},
    {"transfers", "privacy_tx_intent_binding", "ALTER TABLE transfers ADD COLUMN privacy_tx_intent_binding TEXT NOT NULL DEFAULT ''"},
    {"transfers", "rebroadcast_attempts", "ALTER TABLE transfers ADD COLUMN rebroadcast_attempts INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "last_rebroadcast_at", "ALTER TABLE transfers ADD COLUMN last_rebroadcast_at INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "rebroadcast_result", "ALTER TABLE transfers ADD COLUMN rebroadcast_result TEXT NOT NULL DEFAULT ''"},
    {"transfers", "miner_inclusion_json", "ALTER TABLE transfers ADD COLUMN miner_inclusion_json TEXT NOT NULL DEFAULT ''"},
};

// Console users, sessions and the security settings.
const Step kStep2[] = {
    {"CREATE TABLE IF NOT EXISTS users ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "email TEXT NOT NULL, "
     "display_name TEXT NOT NULL, "
     "password_hash TEXT NOT NULL, "
     "password_salt TEXT NOT NULL, "
     "role TEXT NOT NULL, "
     "permissions_json TEXT NOT NULL DEFAULT '', "
     "state TEXT NOT NULL, "
     "email_verified_at INTEGER NOT NULL DEFAULT 0, "
     "twofa_secret TEXT NOT NULL DEFAULT '', "
     "twofa_enabled INTEGER NOT NULL DEFAULT 0, "
     "last_login_at INTEGER NOT NULL DEFAULT 0, "
     "password_changed_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_users_merchant_email ON users(merchant_id, email)"},
    {"CREATE TABLE IF NOT EXISTS user_sessions ("
     "id TEXT PRIMARY KEY, "
     "user_id TEXT NOT NULL, "
     "merchant_id TEXT NOT NULL, "
     "token_hash TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "ip_address TEXT NOT NULL DEFAULT '', "
     "user_agent TEXT NOT NULL DEFAULT '', "
     "device_label TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "last_seen_at INTEGER NOT NULL, "
     "expires_at INTEGER NOT NULL, "
     "step_up_at INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_user_sessions_hash ON user_sessions(token_hash)"},
    {"CREATE TABLE IF NOT EXISTS recovery_codes ("
     "id TEXT PRIMARY KEY, "
     "user_id TEXT NOT NULL, "
     "code_hash TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "used_at INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE TABLE IF NOT EXISTS email_tokens ("
     "id TEXT PRIMARY KEY, "
     "user_id TEXT NOT NULL, "
     "merchant_id TEXT NOT NULL, "
     "kind TEXT NOT NULL, "
     "email TEXT NOT NULL, "
     "token_hash TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "expires_at INTEGER NOT NULL, "
     "used_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_email_tokens_user_kind ON email_tokens(user_id, kind, state)"},
    {"CREATE TABLE IF NOT EXISTS merchant_policies ("
     "merchant_id TEXT PRIMARY KEY, "
     "require_beneficiary_allowlist INTEGER NOT NULL DEFAULT 0, "
     "beneficiary_activation_delay_sec INTEGER NOT NULL DEFAULT 86400, "
     "high_risk_reauth_sec INTEGER NOT NULL DEFAULT 900, "
     "allowed_origins TEXT NOT NULL DEFAULT '', "
     "allowed_hosts TEXT NOT NULL DEFAULT '', "
     "brand_name TEXT NOT NULL DEFAULT '', "
     "brand_tagline TEXT NOT NULL DEFAULT '', "
     "support_email TEXT NOT NULL DEFAULT '', "
     "logo_url TEXT NOT NULL DEFAULT '', "
     "settings_locked_until INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS beneficiaries ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "address TEXT NOT NULL, "
     "label TEXT NOT NULL, "
     "note TEXT NOT NULL DEFAULT '', "
     "state TEXT NOT NULL, "
     "activation_at INTEGER NOT NULL DEFAULT 0, "
     "created_by_user_id TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_beneficiaries_merchant_address ON beneficiaries(merchant_id, address)"},
    {"CREATE TABLE IF NOT EXISTS audit_logs ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "user_id TEXT NOT NULL DEFAULT '', "
     "session_id TEXT NOT NULL DEFAULT '', "
     "category TEXT NOT NULL, "
     "action TEXT NOT NULL, "
     "target_type TEXT NOT NULL DEFAULT '', "
     "target_id TEXT NOT NULL DEFAULT '', "
     "status TEXT NOT NULL, "
     "ip_address TEXT NOT NULL DEFAULT '', "
     "user_agent TEXT NOT NULL DEFAULT '', "
     "details_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_audit_logs_merchant_created ON audit_logs(merchant_id, created_at DESC)"},
    {"CREATE TABLE IF NOT EXISTS security_events ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "user_id TEXT NOT NULL DEFAULT '', "
     "severity TEXT NOT NULL, "
     "type TEXT NOT NULL, "
     "message TEXT NOT NULL, "
     "details_json TEXT NOT NULL DEFAULT '', "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_security_events_merchant_created ON security_events(merchant_id, created_at DESC)"},
    {"CREATE TABLE IF NOT EXISTS api_key_policies ("
     "api_key_id TEXT PRIMARY KEY, "
     "scopes_csv TEXT NOT NULL DEFAULT '', "
     "allowed_ips_csv TEXT NOT NULL DEFAULT '', "
     "last_rotated_at INTEGER NOT NULL DEFAULT 0)"},
};

// Workflow, reservation, payment, webhook and rate-limit tables.
// The last accepted TOTP time step, so a one-time code cannot be presented twice.
const GuardedColumn kStep2Columns[] = {
    {"users", "twofa_last_step", "ALTER TABLE users ADD COLUMN twofa_last_step INTEGER NOT NULL DEFAULT 0"},
};

// The tables behind wallet jobs, reservations, credits, webhook sending and rate limits.
// schema_migrations comes first because the next step writes a version row into it. Several
// primary keys are themselves the rule: wallet_locks holds one row per wallet whatever its
// expires_at says, and webhook_sequences one counter per merchant. Of the two scanner indexes the
// global one is stricter: if intents i1 and i2 of one merchant both claim txid t with gidx 7, the
// per-intent index accepts both rows and the global one refuses the second. Rows with an empty
// txid fall outside both.
const Step kStep3[] = {
    {"CREATE TABLE IF NOT EXISTS schema_migrations ("
     "version TEXT PRIMARY KEY, "
     "checksum TEXT NOT NULL DEFAULT '', "
     "applied_at INTEGER NOT NULL)"},
    {kInsertVersion, "v38_commercial_hardening"},
    {"CREATE TABLE IF NOT EXISTS wallet_jobs ("
     "id TEXT PRIMARY KEY, "
     "wallet_id TEXT NOT NULL, "
     "transfer_id TEXT NOT NULL DEFAULT '', "
     "kind TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_wallet_jobs_wallet_state ON wallet_jobs(wallet_id, state)"},
    {"CREATE TABLE IF NOT EXISTS wallet_locks ("
     "wallet_id TEXT PRIMARY KEY, "
     "lock_id TEXT NOT NULL, "
     "owner TEXT NOT NULL, "
     "expires_at INTEGER NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS input_reservations ("
     "reservation_id TEXT PRIMARY KEY, "
     "wallet_id TEXT NOT NULL, "
     "transfer_id TEXT NOT NULL, "
     "attempt_id TEXT NOT NULL DEFAULT '', "
     "gidx INTEGER NOT NULL DEFAULT 0, "
     "key_image TEXT NOT NULL DEFAULT '', "
     "amount INTEGER NOT NULL DEFAULT 0, "
     "state TEXT NOT NULL, "
     "expires_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_input_reservations_wallet_state ON input_reservations(wallet_id, state)"},
    {"CREATE INDEX IF NOT EXISTS idx_input_reservations_transfer ON input_reservations(transfer_id)"},
    {"CREATE TABLE IF NOT EXISTS transfer_attempts ("
     "attempt_id TEXT PRIMARY KEY, "
     "transfer_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "txid TEXT NOT NULL DEFAULT '', "
     "error TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_transfer_attempts_transfer ON transfer_attempts(transfer_id, created_at)"},
    {"CREATE TABLE IF NOT EXISTS wallet_preparation_jobs ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "transfer_id TEXT NOT NULL DEFAULT '', "
     "state TEXT NOT NULL, "
     "target_amount INTEGER NOT NULL DEFAULT 0, "
     "input_count INTEGER NOT NULL DEFAULT 0, "
     "vweight INTEGER NOT NULL DEFAULT 0, "
     "last_txid TEXT NOT NULL DEFAULT '', "
     "retry_count INTEGER NOT NULL DEFAULT 0, "
     "metadata_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_wallet_preparation_jobs_wallet_state ON wallet_preparation_jobs(wallet_id, state)"},
    {"CREATE TABLE IF NOT EXISTS wallet_maintenance_jobs ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "kind TEXT NOT NULL, "
     "metadata_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_wallet_maintenance_jobs_wallet_state ON wallet_maintenance_jobs(wallet_id, state)"},
    {"CREATE TABLE IF NOT EXISTS transfer_groups ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "parent_transfer_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "total_amount INTEGER NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS transfer_split_children ("
     "id TEXT PRIMARY KEY, "
     "transfer_group_id TEXT NOT NULL, "
     "parent_transfer_id TEXT NOT NULL, "
     "child_transfer_id TEXT NOT NULL DEFAULT '', "
     "sequence_no INTEGER NOT NULL, "
     "amount INTEGER NOT NULL, "
     "fee INTEGER NOT NULL DEFAULT 0, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS payment_credits ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "payment_intent_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "txid TEXT NOT NULL DEFAULT '', "
     "gidx INTEGER NOT NULL DEFAULT 0, "
     "amount INTEGER NOT NULL, "
     "amount_source TEXT NOT NULL DEFAULT 'trusted_local_scanner', "
     "chain_output_verified INTEGER NOT NULL DEFAULT 0, "
     "chain_amount_verified INTEGER NOT NULL DEFAULT 0, "
     "state TEXT NOT NULL, "
     "credited_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS payment_intent_events ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "payment_intent_id TEXT NOT NULL, "
     "kind TEXT NOT NULL, "
     "amount INTEGER NOT NULL DEFAULT 0, "
     "metadata_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS payment_scanner_outputs ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "payment_intent_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "receive_address TEXT NOT NULL DEFAULT '', "
     "subaddress_index INTEGER NOT NULL DEFAULT -1, "
     "txid TEXT NOT NULL DEFAULT '', "
     "gidx INTEGER NOT NULL DEFAULT 0, "
     "amount INTEGER NOT NULL, "
     "amount_source TEXT NOT NULL DEFAULT 'trusted_local_scanner', "
     "chain_output_verified INTEGER NOT NULL DEFAULT 0, "
     "chain_amount_verified INTEGER NOT NULL DEFAULT 0, "
     "state TEXT NOT NULL DEFAULT 'credited', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_scanner_output ON payment_scanner_outputs(payment_intent_id, txid, gidx) WHERE txid <> ''"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_scanner_output_global ON payment_scanner_outputs(merchant_id, txid, gidx) WHERE txid <> ''"},
    {"CREATE TABLE IF NOT EXISTS transfer_intents ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "to_address TEXT NOT NULL, "
     "amount INTEGER NOT NULL, "
     "memo_text TEXT NOT NULL DEFAULT '', "
     "fee_cap INTEGER NOT NULL DEFAULT 0, "
     "nonce TEXT NOT NULL, "
     "intent_hash TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "expires_at INTEGER NOT NULL, "
     "used_at INTEGER NOT NULL DEFAULT 0, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS uniq_transfer_intent_hash ON transfer_intents(merchant_id, intent_hash)"},
    {"CREATE INDEX IF NOT EXISTS idx_transfer_intents_merchant_state ON transfer_intents(merchant_id, state, expires_at)"},
    {"CREATE TABLE IF NOT EXISTS payment_reconciliations ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "payment_intent_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "expected_amount INTEGER NOT NULL, "
     "credited_amount INTEGER NOT NULL, "
     "delta_amount INTEGER NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS address_pool ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "wallet_id TEXT NOT NULL, "
     "address TEXT NOT NULL, "
     "derived_receive_index INTEGER NOT NULL DEFAULT 0, "
     "state TEXT NOT NULL, "
     "assigned_to TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_address_pool_address ON address_pool(address)"},
    {"CREATE TABLE IF NOT EXISTS payment_address_assignments ("
     "id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "payment_intent_id TEXT NOT NULL, "
     "address_pool_id TEXT NOT NULL, "
     "address TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS login_attempts ("
     "id TEXT PRIMARY KEY, "
     "subject TEXT NOT NULL, "
     "ip TEXT NOT NULL, "
     "ok INTEGER NOT NULL, "
     "reason TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL)"},
    {"CREATE INDEX IF NOT EXISTS idx_login_attempts_subject_time ON login_attempts(subject, created_at)"},
    {"CREATE TABLE IF NOT EXISTS rate_limit_buckets ("
     "bucket_key TEXT PRIMARY KEY, "
     "tokens REAL NOT NULL, "
     "reset_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS ip_risk_events ("
     "id TEXT PRIMARY KEY, "
     "ip TEXT NOT NULL, "
     "kind TEXT NOT NULL, "
     "severity TEXT NOT NULL, "
     "metadata_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS api_key_usage_counters ("
     "api_key_id TEXT NOT NULL, "
     "window_start INTEGER NOT NULL, "
     "count INTEGER NOT NULL, "
     "PRIMARY KEY (api_key_id, window_start))"},
    {"CREATE TABLE IF NOT EXISTS webhook_outbox ("
     "id TEXT PRIMARY KEY, "
     "event_id TEXT NOT NULL, "
     "endpoint_id TEXT NOT NULL, "
     "sequence_no INTEGER NOT NULL, "
     "delivery_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "payload_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS webhook_dead_letters ("
     "id TEXT PRIMARY KEY, "
     "event_id TEXT NOT NULL, "
     "endpoint_id TEXT NOT NULL, "
     "reason TEXT NOT NULL, "
     "payload_json TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS webhook_sequences ("
     "merchant_id TEXT PRIMARY KEY, "
     "next_sequence_no INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS api_key_rotations ("
     "id TEXT PRIMARY KEY, "
     "api_key_id TEXT NOT NULL, "
     "new_api_key_id TEXT NOT NULL, "
     "state TEXT NOT NULL, "
     "grace_until INTEGER NOT NULL, "
     "created_at INTEGER NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
    {"CREATE TABLE IF NOT EXISTS commercial_metrics ("
     "name TEXT PRIMARY KEY, "
     "value REAL NOT NULL, "
     "updated_at INTEGER NOT NULL)"},
};

// Each entry names the table and column beside the statement that adds it, and the three must
// agree, since ADD COLUMN fails on a column that is already there. Half of the fourteen entries
// also stand in the creation statements of kStep3; the other seven, such as
// input_reservations.txid, exist only through this list. Store::CreateOutputReservations names
// that txid in its insert and skips any insert that fails, so without the column it would reserve
// nothing and return an empty list. Where a column is declared in both places, keep the defaults
// equal, or new and upgraded databases will differ.
const GuardedColumn kStep3Columns[] = {
    {"transfer_split_children", "child_txid", "ALTER TABLE transfer_split_children ADD COLUMN child_txid TEXT NOT NULL DEFAULT ''"},
    {"transfer_split_children", "last_error", "ALTER TABLE transfer_split_children ADD COLUMN last_error TEXT NOT NULL DEFAULT ''"},
    {"input_reservations", "txid", "ALTER TABLE input_reservations ADD COLUMN txid TEXT NOT NULL DEFAULT ''"},
    {"webhook_outbox", "payload_json", "ALTER TABLE webhook_outbox ADD COLUMN payload_json TEXT NOT NULL DEFAULT ''"},
    {"webhook_outbox", "attempt_count", "ALTER TABLE webhook_outbox ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 0"},
    {"webhook_outbox", "next_attempt_at", "ALTER TABLE webhook_outbox ADD COLUMN next_attempt_at INTEGER NOT NULL DEFAULT 0"},
    {"webhook_outbox", "last_error", "ALTER TABLE webhook_outbox ADD COLUMN last_error TEXT NOT NULL DEFAULT ''"},
    {"webhook_outbox", "delivered_at", "ALTER TABLE webhook_outbox ADD COLUMN delivered_at INTEGER NOT NULL DEFAULT 0"},
    {"payment_credits", "amount_source", "ALTER TABLE payment_credits ADD COLUMN amount_source TEXT NOT NULL DEFAULT 'trusted_local_scanner'"},
    {"payment_credits", "chain_output_verified", "ALTER TABLE payment_credits ADD COLUMN chain_output_verified INTEGER NOT NULL DEFAULT 0"},
    {"payment_credits", "chain_amount_verified", "ALTER TABLE payment_credits ADD COLUMN chain_amount_verified INTEGER NOT NULL DEFAULT 0"},
    {"payment_scanner_outputs", "amount_source", "ALTER TABLE payment_scanner_outputs ADD COLUMN amount_source TEXT NOT NULL DEFAULT 'trusted_local_scanner'"},
    {"payment_scanner_outputs", "chain_output_verified", "ALTER TABLE payment_scanner_outputs ADD COLUMN chain_output_verified INTEGER NOT NULL DEFAULT 0"},
    {"payment_scanner_outputs", "chain_amount_verified", "ALTER TABLE payment_scanner_outputs ADD COLUMN chain_amount_verified INTEGER NOT NULL DEFAULT 0"},
};

// uniq_active_input_reservation is what makes the store's reservations exclusive. With gidx 42 of
// wallet w1 'reserved', a second insert for the same pair is refused and CreateOutputReservations
// returns fewer ids than inputs; once the first row turns 'expired' it leaves the index and 42 can
// be reserved again. The two states listed here must stay the same as those in the store's
// reservation updates: a state added on one side only would either hold an output that no update
// can free, or drop the exclusion for rows still treated as active. Creating a unique index fails
// if existing rows already break it.
const Step kClosing[] = {
    {kInsertVersion, "v39_commercial_completion"},
    {"CREATE INDEX IF NOT EXISTS idx_input_reservations_gidx_state ON input_reservations(wallet_id, gidx, state)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS uniq_active_input_reservation ON input_reservations(wallet_id, gidx) WHERE state IN ('reserved', 'broadcasted')"},
    {"CREATE INDEX IF NOT EXISTS idx_webhook_outbox_state ON webhook_outbox(state, updated_at)"},
    {"CREATE INDEX IF NOT EXISTS idx_api_key_rotations_old_state ON api_key_rotations(api_key_id, state, grace_until)"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_credit_output ON payment_credits(payment_intent_id, txid, gidx) WHERE txid <> ''"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS uniq_payment_credit_global_output ON payment_credits(merchant_id, txid, gidx) WHERE txid <> ''"},
    {kInsertVersion, "v40_closure_hardening"},
    {kInsertVersion, "v41_final_closure"},
    // Lookups of the payment side that would otherwise scan: the next available pooled address of
    // a merchant, an intent's assignments, and the retention prune of per-refresh bookkeeping.
    {"CREATE INDEX IF NOT EXISTS idx_address_pool_merchant_available ON address_pool(merchant_id, state, derived_receive_index, created_at)"},
    {"CREATE INDEX IF NOT EXISTS idx_payment_address_assignments_intent ON payment_address_assignments(payment_intent_id, state)"},
    {"CREATE INDEX IF NOT EXISTS idx_payment_reconciliations_intent ON payment_reconciliations(payment_intent_id, created_at)"},
    {"CREATE INDEX IF NOT EXISTS idx_payment_intent_events_intent ON payment_intent_events(payment_intent_id, kind, created_at)"},
    // The verifier and public value a wallet's address authorisations are checked against, given
    // when the wallet was registered.
    {"CREATE TABLE IF NOT EXISTS wallet_auth_keys ("
     "wallet_id TEXT PRIMARY KEY, "
     "merchant_id TEXT NOT NULL, "
     "verifier TEXT NOT NULL, "
     "pub TEXT NOT NULL, "
     "created_at INTEGER NOT NULL)"},
};

// Five of the unique indexes, named exactly as in their CREATE statements; a rename there must be
// repeated here. Each refuses a duplicate that the tables themselves would accept: a second active
// reservation of an output, a second credit of one output to an intent or within a merchant, a
// reused idempotency key, a second user with the same merchant and email. Without the first,
// CreateOutputReservations would insert both competing rows and report both as reserved. The size
// is written out, so a sixth name without raising it does not compile, while removing a name
// without lowering it leaves a null pointer at the end.
constexpr std::array<const char*, 5> kCritical = {
    "uniq_active_input_reservation", "uniq_payment_credit_output", "uniq_payment_credit_global_output",
    "idx_transfers_idempotency",     "idx_users_merchant_email",
};

}  // namespace

// Must run before Step1Columns, which alters the transfers table created here. This and the
// accessors below return views of constant arrays with static storage, so a span stays valid for
// the whole run and nothing is copied or owned by the caller. The length comes from the array
// itself, so a statement added to the list is included without any change here. The order inside
// the span matters as well: an index statement run ahead of its table's creation would fail on a
// new database.
std::span<const Step> Step1() { return kStep1; }
// On a new database eleven of the thirteen columns already come from the creation statement, so
// only wtxid and raw_tx_b64 are added, and they land after updated_at. On an older database the
// other missing columns are appended there too, so the position of a column in transfers depends
// on the history of the database. Statements should therefore name their columns rather than count
// on their order. Every entry carries a DEFAULT because a NOT NULL column added to a table with
// rows needs a value for them: an older transfer reads '' for its texts and 0 for its numbers.
std::span<const GuardedColumn> Step1Columns() { return kStep1Columns; }
// No statement here refers to a table of Step1, but users must exist before Step2Columns runs.
// Emails are unique per merchant, so the same email can belong to one user under m1 and another
// under m2, whereas a session's token hash is unique over all merchants. A merchant_policies row
// inserted with only its id and timestamps starts with the allowlist off, an activation delay of
// 86400 seconds, which is one day, and a reauthentication window of 900 seconds, which is 15
// minutes. Changing those defaults in the text affects only databases where the table is yet to be
// created.
std::span<const Step> Step2() { return kStep2; }
// twofa_last_step is not in the creation statement of users, so new databases get it from here as
// well, and dropping the entry would leave them without it. Users that existed before the column
// start at 0, which is below any current time step, so their next code is not taken for one
// already used. The value belongs to the user row rather than to a session, so it is shared by all
// of that user's sessions.
std::span<const GuardedColumn> Step2Columns() { return kStep2Columns; }
// Has to come before both Step3Columns, which alters tables made here, and Closing, which indexes
// them and writes more rows into schema_migrations. The txid and error defaults of
// transfer_attempts are relied on by Store::CreateTransferAttempt, whose insert leaves both out: a
// new attempt starts with '' in each, and UpdateTransferAttempt later fills the txid but keeps the
// stored one when it is given an empty string. The index on transfer_id in input_reservations
// serves UpdateReservationsForTransfer, which selects by that column.
std::span<const Step> Step3() { return kStep3; }
// Rows older than a column take its default, and readers must allow for that. A reservation made
// before txid existed carries '', so UpdateReservationsForTx cannot reach it, as that method
// returns early on an empty txid; UpdateReservationsForAttemptTx reaches it only when called with
// an empty txid, which matches every active row of the attempt. An older credit reads as coming
// from 'trusted_local_scanner' with both chain checks at 0, that is, not verified. An older outbox
// row starts with no attempts and a next_attempt_at of 0.
std::span<const GuardedColumn> Step3Columns() { return kStep3Columns; }
// Runs last, since its indexes cover tables of Step3 and its version rows need schema_migrations.
// The version names are fixed keys of stored rows: changing one would add a further row to
// existing databases instead of renaming the old one. A later schema change is added as a new
// statement, with a guarded column where a table already exists, because editing the text of an
// index that a database already has leaves the old definition in place under the same name.
std::span<const Step> Closing() { return kClosing; }
// The names are meaningful only once every list has run: idx_transfers_idempotency comes from
// Step1, idx_users_merchant_email from Step2 and the other three from Closing, so looking them up
// earlier on a new database would find some absent. A name match shows that an index exists, not
// that its columns or its WHERE clause are those written in this schema, because IF NOT EXISTS
// keeps whatever index already bears the name.
std::span<const char* const> CriticalIndexes() { return kCritical; }

}  // namespace kwo::product::store::schema

// Opening: schema upgrade of older wallets, file modes, damaged files, and two processes writing
// one database at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fixture.h"

namespace kwo::wallet::store {
namespace {

// Checks what OpenSQLite does to a real file on disk: adding missing columns and tables, setting
// modes, refusing damage, and sharing the file between processes. Each test works in its own
// temporary directory. Schema results are compared as text dumps read through a separate plain
// connection, so they show what the file holds and not what the store reports. The damage test
// compares raw bytes before and after the open. The last test forks, and both processes open their
// own store only after that.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the
// bytes are in the file before OpenSQLite is called on it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every schema object with its SQL text, and every column with its type and default.
std::string schemaDump(const std::string& path) {
  // Opened directly and not through OpenSQLite, so taking a dump does not itself run the schema
  // upgrade.
  auto db = sqlite::Database::Open(path).value();
  sqlite::Conn conn = db->Lock();
  std::string out;
  // A fixed order makes two dumps comparable as plain strings. SQLite keeps a NULL sql for the
  // indexes it creates itself behind UNIQUE and PRIMARY KEY, hence the COALESCE.
  sqlite::Statement objects =
      conn.Prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_schema ORDER BY name").value();
  while (objects.Step().value()) {
    out += objects.ColumnText(0) + " " + objects.ColumnText(1) + ": " + objects.ColumnText(2) + "\n";
  }
  // Ordering by cid keeps the columns in table order, so a moved column changes the dump too. A
  // column without a default shows the word NULL.
  sqlite::Statement columns = conn.Prepare(
      "SELECT m.name, p.name, p.type, p.\"notnull\", COALESCE(p.dflt_value, 'NULL') FROM sqlite_schema m "
      "JOIN pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid").value();
  while (columns.Step().value()) {
    // The default is SQL text and keeps its quotes: an empty-string default gives
    // "outputs.memo_text TEXT NOT NULL DEFAULT ''".
    out += columns.ColumnText(0) + "." + columns.ColumnText(1) + " " + columns.ColumnText(2) +
           (columns.ColumnInt(3) != 0 ? " NOT NULL" : "") + " DEFAULT " + columns.ColumnText(4) + "\n";
  }
  return out;
}

// A wallet written before memos, v3 notes and send tracking existed.
TEST(OpenSQLite, UpgradesAWalletFromBeforeTheNoteColumns) {
  testing::TempDir dir;
  const std::string path = dir / "old.sqlite";
  {
    // This scope ends before OpenSQLite runs, so the upgrade finds no other connection on the
    // file.
    auto db = sqlite::Database::Open(path).value();
    sqlite::Conn conn = db->Lock();
    ASSERT_TRUE(conn.Exec(
        "CREATE TABLE outputs (gidx INTEGER PRIMARY KEY, txid TEXT NOT NULL, height INTEGER NOT NULL, "
        "vout INTEGER NOT NULL, amount INTEGER NOT NULL, commitment BLOB NOT NULL, tx_pub_key BLOB NOT NULL, "
        "one_time_pub_key BLOB NOT NULL, shared_secret BLOB NOT NULL, one_time_priv BLOB, key_image BLOB UNIQUE, "
        "is_change INTEGER NOT NULL DEFAULT 0, is_spent INTEGER NOT NULL DEFAULT 0, "
        "spent_at_height INTEGER NOT NULL DEFAULT 0, spent_by_txid TEXT, is_frozen INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(conn.Exec("CREATE TABLE metadata (k TEXT PRIMARY KEY, v BLOB NOT NULL)"));
    ASSERT_TRUE(conn.Exec("CREATE TABLE sent_transactions (txid TEXT PRIMARY KEY, recipient_address TEXT NOT NULL, "
                          "sent_amount INTEGER NOT NULL, fee INTEGER NOT NULL)"));
    // The key image is an empty blob, not NULL, and the one-time key is a single byte. The txid
    // has 64 hex digits, that is 32 bytes.
    ASSERT_TRUE(conn.Exec(
        "INSERT INTO outputs (gidx, txid, height, vout, amount, commitment, tx_pub_key, one_time_pub_key, "
        "shared_secret, one_time_priv, key_image) VALUES (3, "
        "'1111111111111111111111111111111111111111111111111111111111111111', 8, 1, 500, zeroblob(32), "
        "zeroblob(32), zeroblob(32), zeroblob(32), x'01', x'')"));
    // There is no column list, so the four values must match the four columns of the old table.
    ASSERT_TRUE(conn.Exec("INSERT INTO sent_transactions VALUES "
                          "('2222222222222222222222222222222222222222222222222222222222222222', 'kwo1abc', 40, 2)"));
  }

  {
    auto store = OpenSQLite(path).value();
    // Reading through the store shows that an old row still decodes: the added columns hold their
    // defaults, so the memo is empty, the v3 flag is false and the absent blobs come back empty.
    const OwnedOutput o = store->GetByGIDX(3).value();
    EXPECT_EQ(o.Amount, 500u);
    EXPECT_EQ(o.Memo, "");
    EXPECT_FALSE(o.XolunV3);
    EXPECT_TRUE(o.KeyImage.empty());
    EXPECT_TRUE(o.XolunSpendSecret.empty());
    const SentTransaction t = store->ListSentTransactions(0).value().at(0);
    EXPECT_EQ(t.RecipientAddress, "kwo1abc");
    // Neither the state nor the times were in the old row; they come from the defaults of the
    // added columns.
    EXPECT_EQ(t.State, "built");
    EXPECT_EQ(t.IdempotencyKey, "");
    EXPECT_EQ(t.CreatedAt, 0);
    EXPECT_EQ(t.UpdatedAt, 0);
  }
  const std::string upgraded = schemaDump(path);
  // Most entries end in a newline, so extra text after the default would not match. The last three
  // stop after the colon because only the existence of the object is checked.
  for (const char* want :
       {"outputs.memo_text TEXT NOT NULL DEFAULT ''\n", "outputs.xolun_v3 INTEGER NOT NULL DEFAULT 0\n",
        "outputs.xolun_asset_id BLOB DEFAULT NULL\n", "outputs.xolun_raw_commitment BLOB DEFAULT NULL\n",
        "outputs.xolun_spend_secret BLOB DEFAULT NULL\n", "outputs.xolun_same_witness_seed BLOB DEFAULT NULL\n",
        "outputs.xolun_masking_seed BLOB DEFAULT NULL\n", "outputs.xolun_encrypted_note BLOB DEFAULT NULL\n",
        "sent_transactions.raw_tx_hex TEXT NOT NULL DEFAULT ''\n",
        "sent_transactions.memo_text TEXT NOT NULL DEFAULT ''\n",
        "sent_transactions.idempotency_key TEXT NOT NULL DEFAULT ''\n",
        "sent_transactions.state TEXT NOT NULL DEFAULT 'built'\n",
        "sent_transactions.last_error TEXT NOT NULL DEFAULT ''\n",
        "sent_transactions.last_status TEXT NOT NULL DEFAULT ''\n",
        "sent_transactions.created_at INTEGER NOT NULL DEFAULT 0\n",
        "sent_transactions.updated_at INTEGER NOT NULL DEFAULT 0\n",
        "index idx_sent_transactions_idempotency_key: "
        "CREATE INDEX idx_sent_transactions_idempotency_key ON sent_transactions(idempotency_key)\n",
        "index idx_outputs_key_image: ", "table sent_inputs: ", "index idx_sent_inputs_gidx: "}) {
    EXPECT_NE(upgraded.find(want), std::string::npos) << want;
  }

  // Opening an upgraded file again must change nothing; a step that added a column or index twice
  // would fail here or alter the dump.
  ASSERT_TRUE(OpenSQLite(path));
  EXPECT_EQ(schemaDump(path), upgraded);
}

TEST(OpenSQLite, ANewDatabaseHasTheSameColumnsAsAnUpgradedOne) {
  testing::TempDir dir;
  ASSERT_TRUE(OpenSQLite(dir / "new.sqlite"));
  const std::string dump = schemaDump(dir / "new.sqlite");
  ASSERT_TRUE(OpenSQLite(dir / "new.sqlite"));
  EXPECT_EQ(schemaDump(dir / "new.sqlite"), dump);
  // In the upgrade test is_frozen came from the hand-written table. Here the store's own table
  // definition has to supply it.
  EXPECT_NE(dump.find("outputs.is_frozen INTEGER NOT NULL DEFAULT 0\n"), std::string::npos);
  EXPECT_NE(dump.find("sent_inputs.key_image BLOB DEFAULT NULL\n"), std::string::npos);
}

// The file holds spend secrets in the clear: nobody but its owner may read it, or its journal.
TEST(OpenSQLite, DatabaseAndJournalFilesAreOwnerOnly) {
  testing::TempDir dir;
  const std::string path = dir / "ringwallet.sqlite";
  // With this mask a file created in the usual way ends up 0644, so a result of 0600 has to come
  // from the store and not from a strict environment.
  const mode_t old = ::umask(022);
  auto store = OpenSQLite(path);
  ASSERT_TRUE(store);
  // The write brings the journal files into being. The store stays open during the checks because
  // SQLite normally removes both files when the last connection closes.
  ASSERT_TRUE((*store)->PutDiscovered({MakeOutput(1, 10)}));
  ::umask(old);
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(OpenSQLite, DamagedFileFailsAndIsLeftAsItWas) {
  testing::TempDir dir;
  std::string valid;
  {
    const std::string path = dir / "valid.sqlite";
    auto store = OpenSQLite(path).value();
    std::vector<OwnedOutput> many;
    // Fifty outputs with notes push the file past 20000 bytes, so cutting it to 6000 really loses
    // data.
    for (uint64_t g = 0; g < 50; ++g) many.push_back(WithNote(MakeOutput(g, g)));
    ASSERT_TRUE(store->PutDiscovered(many));
    store->Close();
    store.reset();
    auto db = sqlite::Database::Open(path).value();
    sqlite::Conn conn = db->Lock();
    // Moves anything still in the write-ahead log into the main file, so that reading this one
    // file gives the whole database.
    ASSERT_TRUE(conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  valid = readFile(dir / "valid.sqlite");
  ASSERT_GT(valid.size(), 20000u);
  std::string garbled(8192, '\0');
  // A fixed pattern keeps the test repeatable. It starts with 7 and 138, which cannot be taken for
  // the text that opens a SQLite file.
  for (size_t i = 0; i < garbled.size(); ++i) garbled[i] = char((i * 131 + 7) % 251);
  std::string scribbled = valid;
  // The first 16 bytes, SQLite's identifying text, stay intact, so the refusal must come from the
  // rest of the 100-byte header.
  for (size_t i = 16; i < 100; ++i) scribbled[i] = char(0xFF);  // the header's page size and counts

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // SQLite's
  };
  // SQLite page sizes are powers of two from 512 up, so 6000 bytes cannot end on a page boundary,
  // while the header survives whole.
  for (const Case& c : {Case{"garbled", garbled, "file is not a database"},
                        Case{"header scribbled over", scribbled, "file is not a database"},
                        Case{"truncated mid-page", valid.substr(0, 6000), "database disk image is malformed"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".sqlite");
    writeFile(path, c.bytes);
    auto store = OpenSQLite(path);
    ASSERT_FALSE(store);
    // Both SQLite messages map to the same error kind, so callers need one test; the message still
    // tells the two apart.
    EXPECT_TRUE(Is(store.error(), sqlite::ErrNotADatabase));
    EXPECT_EQ(store.error().message(), c.message);
    // A failed open must not put a fresh schema over a file that might still be recovered.
    EXPECT_EQ(readFile(path), c.bytes);
  }
}

// Two processes append batches to one wallet database at the same time; the journal and the busy
// time-out make each wait for the other, and nothing is lost.
TEST(OpenSQLite, TwoProcessesWriteOneDatabase) {
  testing::TempDir dir;
  const std::string path = dir / "shared.sqlite";
  // The returned store is a temporary and is gone after this statement, so no SQLite connection is
  // carried across the fork.
  ASSERT_TRUE(OpenSQLite(path));  // created once, so both start from a migrated file
  constexpr uint64_t kBatches = 40, kPerBatch = 50;
  // The base keeps the gidx ranges apart: the child starts at 65536, the parent at 131072, and
  // each writes 40 * 50 = 2000 outputs.
  auto writeBatches = [&](uint64_t base) -> bool {
    auto store = OpenSQLite(path);
    if (!store) return false;
    for (uint64_t b = 0; b < kBatches; ++b) {
      std::vector<OwnedOutput> batch;
      for (uint64_t i = 0; i < kPerBatch; ++i) batch.push_back(MakeOutput(base + b * kPerBatch + i, b));
      if (!(*store)->PutDiscovered(batch)) return false;
      // The shift turns the base back into 1 or 2, the transaction id looked up at the end. One
      // input per batch gives 40 tracked inputs for each process.
      if (!(*store)->RecordSentInputs(Fill32(uint8_t(base >> 16)), {batch.front()})) return false;
    }
    return true;
  };

  // The pipe is a starting gate: the child waits in read until the parent writes one byte, so the
  // two write loops overlap.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the rest of the test nor inherited exit
  // handlers. Its exit code carries the result, since a test failure recorded in the child would
  // not reach the parent.
  if (child == 0) {
    ::close(go[1]);
    char c;
    // The child has closed its own write end, so if the parent goes away without writing, read
    // returns 0 and the child exits with 1 instead of waiting forever.
    const bool started = ::read(go[0], &c, 1) == 1;
    ::_exit(started && writeBatches(1 << 16) ? 0 : 1);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "+", 1), 1);
  ::close(go[1]);
  // The result is checked only after waitpid, so a failure in the parent does not end the test
  // while the child is still writing.
  const bool parentOk = writeBatches(2 << 16);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parentOk);
  // The exit code means something only after a normal exit; a child ended by a signal stops here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto store = OpenSQLite(path).value();
  const auto all = store->ListRecentOutputs(0).value();
  // A limit of 0 lists everything: 2 * 40 * 50 = 4000 rows, so no batch was lost or overwritten.
  EXPECT_EQ(all.size(), 2 * kBatches * kPerBatch);
  EXPECT_EQ(store->ListTrackedInputs(Fill32(1)).value().size(), kBatches);
  EXPECT_EQ(store->ListTrackedInputs(Fill32(2)).value().size(), kBatches);
}

}  // namespace
}  // namespace kwo::wallet::store

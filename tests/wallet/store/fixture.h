// A wallet database in a fresh directory, outputs to put into it, and raw access to the file
// for arranging what the store's own operations never write.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/tempdir.h"
#include "sqlite/sqlite.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::wallet::store {

inline Hash32 Fill32(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// A complete unspent output; the key image and secrets derive from gidx so that every output is
// distinct.
inline OwnedOutput MakeOutput(uint64_t gidx, uint64_t height, uint64_t amount = 1000) {
  OwnedOutput o;
  o.GIDX = gidx;
  o.TxID = Fill32(uint8_t(0x10 + gidx));
  o.Height = height;
  o.Vout = uint32_t(gidx % 3);
  o.Amount = amount;
  o.Commitment = Fill32(0xC0);
  o.TxPubKey = Bytes(32, 0x71);
  o.OneTimePubKey = Bytes(32, 0x72);
  o.SharedSecret = Fill32(0x55);
  o.OneTimePriv = Bytes(32, uint8_t(gidx));
  o.KeyImage = Bytes(32, 0x80);
  for (int i = 0; i < 8; ++i) o.KeyImage[i] = uint8_t(gidx >> (8 * i));
  o.Memo = "memo " + std::to_string(gidx);
  return o;
}

// Adds v3 note material to an output.
inline OwnedOutput WithNote(OwnedOutput o) {
  o.XolunV3 = true;
  o.XolunAssetID = Fill32(0xA5);
  o.XolunRawCommitment = Bytes(911, 0x31);
  o.XolunSpendSecret = Bytes(2064, 0x32);
  o.XolunSameWitnessSeed = Bytes(32, 0x33);
  o.XolunMaskingSeed = Bytes(32, 0x34);
  o.XolunEncryptedNote = Bytes(200, 0x35);
  return o;
}

// The indexes of a listing, in its order.
inline std::vector<uint64_t> GIDXs(const Result<std::vector<OwnedOutput>>& list) {
  EXPECT_TRUE(list) << list.error().message();
  std::vector<uint64_t> out;
  if (list) {
    for (const OwnedOutput& o : *list) out.push_back(o.GIDX);
  }
  return out;
}

inline void ExpectSameOutput(const OwnedOutput& got, const OwnedOutput& want) {
  EXPECT_EQ(got.GIDX, want.GIDX);
  EXPECT_EQ(got.TxID, want.TxID);
  EXPECT_EQ(got.Height, want.Height);
  EXPECT_EQ(got.Vout, want.Vout);
  EXPECT_EQ(got.Amount, want.Amount);
  EXPECT_EQ(got.Commitment, want.Commitment);
  EXPECT_EQ(got.TxPubKey, want.TxPubKey);
  EXPECT_EQ(got.OneTimePubKey, want.OneTimePubKey);
  EXPECT_EQ(got.SharedSecret, want.SharedSecret);
  EXPECT_EQ(got.OneTimePriv, want.OneTimePriv);
  EXPECT_EQ(got.KeyImage, want.KeyImage);
  EXPECT_EQ(got.Memo, want.Memo);
  EXPECT_EQ(got.XolunV3, want.XolunV3);
  EXPECT_EQ(got.XolunAssetID, want.XolunAssetID);
  EXPECT_EQ(got.XolunRawCommitment, want.XolunRawCommitment);
  EXPECT_EQ(got.XolunSpendSecret, want.XolunSpendSecret);
  EXPECT_EQ(got.XolunSameWitnessSeed, want.XolunSameWitnessSeed);
  EXPECT_EQ(got.XolunMaskingSeed, want.XolunMaskingSeed);
  EXPECT_EQ(got.XolunEncryptedNote, want.XolunEncryptedNote);
  EXPECT_EQ(got.IsChange, want.IsChange);
  EXPECT_EQ(got.IsSpent, want.IsSpent);
  EXPECT_EQ(got.SpentAtHeight, want.SpentAtHeight);
  EXPECT_EQ(got.SpentByTxID, want.SpentByTxID);
  EXPECT_EQ(got.IsFrozen, want.IsFrozen);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = OpenSQLite(path()).value(); }

  std::string path() const { return dir_ / "ringwallet.sqlite"; }

  // A second connection to the same file, for what the store never writes itself.
  std::unique_ptr<sqlite::Database> raw() const { return sqlite::Database::Open(path()).value(); }

  int64_t rawCount(sqlite::Sql sql) const {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    sqlite::Statement st = conn.Prepare(sql).value();
    EXPECT_TRUE(st.Step().value());
    return st.ColumnInt(0);
  }

  void reopen() {
    store_->Close();
    store_ = OpenSQLite(path()).value();
  }

  testing::TempDir dir_;
  std::unique_ptr<SQLiteStore> store_;
};

}  // namespace kwo::wallet::store

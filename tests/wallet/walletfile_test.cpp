/*
 * Checks how a wallet directory is created, saved, loaded, repaired and opened, using real files
 * in a temporary folder. The base fixture only names the paths, so each test makes or damages the
 * wallet file itself before calling the code under test. The derived fixture adds a helper that
 * writes a wallet with chosen members blanked, for the repair tests. Contents are compared as raw
 * text, and inode numbers show whether an unchanged-looking file was in fact replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "addr/addr.h"
#include "wallet/mnemonic.h"
#include "wallet/ringwallet.h"
#include "wallet/store/sqlite_store.h"
#include "wallet_fixture.h"

namespace kwo::wallet {
namespace {
namespace fs = std::filesystem;

// The mask drops the file type bits, leaving permissions that compare directly with octal values.
// If stat fails, the zeroed struct gives 0 and the expectation records the path.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A file swapped in by rename has another inode even when its text is identical, which a
// comparison of contents would miss.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Runs the test body from another working directory and goes back afterwards.
class InDir {
 public:
  // The old directory is captured in the initialiser, before the change. The working directory
  // belongs to the whole process, so relative paths used while this object lives resolve against
  // dir.
  explicit InDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// File descriptors of this process open on path (or its -wal and -shm files).
int openHandlesOn(const std::string& path) {
  // Links under /proc/self/fd hold absolute paths, so the wanted path is made absolute and
  // normalised first. Matching by prefix is what also catches the -wal and -shm names.
  const std::string want = fs::absolute(path).lexically_normal().string();
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read; the error_code overload lets such an
    // entry be skipped instead of throwing.
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(want)) ++n;
  }
  return n;
}

class WalletFile : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in declaration order.
  testing::TempDir tmp_;
  std::string dir_ = tmp_ / "wallet";
  std::string file_ = tmp_ / "wallet/ringwallet.json";
};

TEST_F(WalletFile, NewFileIsPrivateAndWellFormed) {
  auto cfg = CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(1));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
  // The caller gets the database path joined to the directory, while the file, checked below,
  // stores only the bare name.
  EXPECT_EQ(cfg->DBPath, dir_ + "/ringwallet.sqlite");

  const std::string text = ReadText(file_);
  EXPECT_TRUE(text.starts_with("{\n  \"address\": \"kwo1")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\",\n  \"db_path\": \"ringwallet.sqlite\"\n}\n")) << text.substr(text.size() - 60);
  for (const char* member : {"kwo_priv_hex", "kwo_pub_hex", "mlkem_priv_hex", "mlkem_pub_hex", "mnemonic"}) {
    EXPECT_NE(text.find(std::string("\n  \"") + member + "\": \""), std::string::npos) << member;
  }
  // Loading joins the stored bare name to the file's own directory, so the result equals what
  // creation returned, path included.
  EXPECT_EQ(*LoadRingWallet(file_), *cfg);

  // A directory that already exists keeps its mode; the file is still the owner's alone.
  const std::string open = tmp_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(CreateRingWalletFromEntropy(open, &MainParams(), TestEntropy(2)));
  EXPECT_EQ(modeOf(open), 0755u);
  EXPECT_EQ(modeOf(open + "/ringwallet.json"), 0600u);
  // Nothing but the wallet file is left in the directory (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(open), fs::directory_iterator{}), 1);
}

TEST_F(WalletFile, EmptyMembersAreLeftOutAndAbsentDBPathMeansBeside) {
  RingWalletConfig c;
  c.Address = "kwo1x";
  // The directory does not exist yet, so saving has to create it. Saving also fills the empty
  // DBPath of the caller's config, as checked below.
  ASSERT_TRUE(SaveRingWallet(file_, &c));
  EXPECT_EQ(ReadText(file_), "{\n  \"address\": \"kwo1x\",\n  \"db_path\": \"ringwallet.sqlite\"\n}\n");
  EXPECT_EQ(c.DBPath, dir_ + "/ringwallet.sqlite");
  EXPECT_EQ(SaveRingWallet(file_, nullptr).error().message(), "nil ringwallet config");

  // A missing, an empty and a null db_path all mean the default name. Unknown members are ignored,
  // and loading does not write the default back.
  for (const char* text : {R"({"address":"kwo1x"})", R"({"address":"kwo1x","db_path":""})",
                           R"({"address":"kwo1x","db_path":null,"unknown":5})"}) {
    WriteText(file_, text);
    auto loaded = LoadRingWallet(file_);
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(loaded->DBPath, dir_ + "/ringwallet.sqlite") << text;
    EXPECT_EQ(ReadText(file_), text);
  }
  // An absolute path is kept as it is; a relative one is joined to the wallet file's directory.
  WriteText(file_, R"({"address":"kwo1x","db_path":"/var/lib/w.sqlite"})");
  EXPECT_EQ(LoadRingWallet(file_)->DBPath, "/var/lib/w.sqlite");
  WriteText(file_, R"({"address":"kwo1x","db_path":"data/w.sqlite"})");
  EXPECT_EQ(LoadRingWallet(file_)->DBPath, dir_ + "/data/w.sqlite");
}

TEST_F(WalletFile, BrokenFilesAreErrorsAndStayAsTheyWere) {
  fs::create_directories(dir_);
  // The cases are cut-off text, a top-level array, a number where a string belongs, and an empty
  // file. Ensure must not take any of them for a missing wallet, since creating a new one would
  // destroy whatever keys the file still holds.
  for (const char* text : {"{\"address\": \"kwo1", "[1,2]", R"({"address": 7})", ""}) {
    WriteText(file_, text);
    EXPECT_FALSE(LoadRingWallet(file_)) << text;
    EXPECT_FALSE(EnsureRingWallet(dir_, &MainParams())) << text;
    EXPECT_FALSE(OpenRingSQLite(dir_)) << text;
    EXPECT_EQ(ReadText(file_), text);
  }
  EXPECT_TRUE(LoadRingWallet(tmp_ / "none/ringwallet.json").error().Is(ErrWalletFileMissing));
}

TEST_F(WalletFile, DatabaseIsFoundFromAnyWorkingDirectory) {
  {
    InDir in(tmp_.path());
    auto cfg = CreateRingWalletFromEntropy("./wallet", &MainParams(), TestEntropy(4));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->DBPath, "wallet/ringwallet.sqlite");
    auto w = OpenRingSQLite("./wallet");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->Config.DBPath, "wallet/ringwallet.sqlite");
    // This output marks the database: a later open that reports a balance of 5 has found this one
    // and not a new, empty one.
    store::OwnedOutput o;
    o.GIDX = 77;
    o.Amount = 5;
    o.KeyImage = Bytes(32, 9);
    ASSERT_TRUE(w->Store->PutDiscovered({o}));
    w->Store->Close();
  }
  for (const std::string& cwd : {dir_, std::string("/")}) {
    InDir in(cwd);
    auto w = OpenRingSQLite(cwd == dir_ ? "." : dir_);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w->Store->GetBalance(), 5u) << cwd;
    w->Store->Close();
  }
  // These are the places a wrongly resolved path would leave a database: the bare name taken from
  // the working directory, or the wallet directory joined twice.
  EXPECT_FALSE(fs::exists(tmp_ / "ringwallet.sqlite"));
  EXPECT_FALSE(fs::exists(dir_ + "/wallet"));
}

TEST_F(WalletFile, OlderFileWithWorkingDirectoryPathFindsTheDatabaseBesideIt) {
  InDir in(tmp_.path());
  ASSERT_TRUE(CreateRingWalletFromEntropy("wallet", &MainParams(), TestEntropy(5)));
  ASSERT_TRUE(OpenRingSQLite("wallet"));
  std::string text = ReadText(file_);
  // 19 is the length of the quoted name, 17 characters and two quotes. Joining the new value to
  // the file's directory would give wallet/wallet/ringwallet.sqlite, which the loader must avoid.
  text.replace(text.find("\"ringwallet.sqlite\""), 19, "\"wallet/ringwallet.sqlite\"");
  WriteText(file_, text);
  EXPECT_EQ(LoadRingWallet("wallet/ringwallet.json")->DBPath, "wallet/ringwallet.sqlite");
}

TEST_F(WalletFile, OpenRefusesArchivedAddressWithoutLeavingTheDatabaseOpen) {
  ASSERT_TRUE(CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(6)));
  RingWalletConfig c = *LoadRingWallet(file_);
  // The prefix and encoding are valid, so only the payload can cause the refusal. Its 65 bytes are
  // 520 bits, which is exactly 104 groups of five.
  c.Address = *addr::EncodeBech32(addr::RingAddressHRP(MainParams()), *addr::ConvertBits(Bytes(65, 3), 8, 5, true));
  ASSERT_TRUE(SaveRingWallet(file_, &c));
  auto w = OpenRingSQLite(dir_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "archived ring address contains scan/spend fields and is disabled; generate a Xolun-v4 ML-KEM address");
  EXPECT_EQ(openHandlesOn(c.DBPath), 0);

  // Opening does not create a wallet, unlike EnsureRingWallet.
  EXPECT_FALSE(OpenRingSQLite(tmp_ / "nowhere"));
}

class EnsureWallet : public WalletFile {
 protected:
  // The wallet of TestEntropy(9) on disk with the given members blanked.
  using Member = std::string RingWalletConfig::*;
  // The address is made unreadable so that a repaired file shows it was recomputed. The word
  // "keep" leaves the mnemonic alone; to blank it, list the member in blank.
  RingWalletConfig writeWithout(const std::vector<Member>& blank, std::string mnemonic = "keep") {
    RingWalletConfig c = *CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(9));
    for (auto m : blank) c.*m = "";
    if (mnemonic != "keep") c.Mnemonic = mnemonic;
    c.Address = "not-an-address";
    EXPECT_TRUE(SaveRingWallet(file_, &c));
    return c;
  }
};

TEST_F(EnsureWallet, MissingKeysComeFromTheStoredMnemonic) {
  const RingWalletConfig want = *RingWalletConfigFromMnemonic(
      &MainParams(), *entropyToMnemonic(TestEntropy(9)));
  // The cases lose one half of a pair, a whole pair, or one half of each pair.
  const std::vector<std::vector<Member>> cases = {{&RingWalletConfig::MLKEMPub},
                                             {&RingWalletConfig::MLKEMPriv, &RingWalletConfig::MLKEMPub},
                                             {&RingWalletConfig::KWOPriv},
                                             {&RingWalletConfig::KWOPub, &RingWalletConfig::MLKEMPriv}};
  for (const auto& blank : cases) {
    // A mnemonic in a non-canonical form still names the same wallet.
    std::string shouted = "\t" + want.Mnemonic;
    for (char& ch : shouted) ch = char(std::toupper(ch));
    writeWithout(blank, shouted);
    auto got = EnsureRingWallet(dir_, &MainParams());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->KWOPriv, want.KWOPriv);
    EXPECT_EQ(got->KWOPub, want.KWOPub);
    EXPECT_EQ(got->MLKEMPriv, want.MLKEMPriv);
    EXPECT_EQ(got->MLKEMPub, want.MLKEMPub);
    EXPECT_EQ(*LoadRingWallet(file_), *got);
  }
  EXPECT_EQ(LoadRingWallet(file_)->Address, want.Address);
}

TEST_F(EnsureWallet, UndecodableMnemonicFailsAndWritesNothing) {
  writeWithout({&RingWalletConfig::MLKEMPriv, &RingWalletConfig::MLKEMPub},
               *entropyToMnemonic(Bytes(32, 0)) + " ban");
  std::string text = ReadText(file_);
  auto got = EnsureRingWallet(dir_, &MainParams());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "wallet mnemonic requires 24 words");

  RingWalletConfig c = *LoadRingWallet(file_);
  std::string zero = *entropyToMnemonic(Bytes(32, 0));
  // Swapping the last word keeps the count at 24, so decoding gets past the length check and fails
  // on the checksum.
  c.Mnemonic = zero.substr(0, zero.rfind(' ')) + " ban";
  ASSERT_TRUE(SaveRingWallet(file_, &c));
  text = ReadText(file_);
  const ino_t before = inodeOf(file_);
  got = EnsureRingWallet(dir_, &MainParams());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "wallet mnemonic checksum mismatch");
  EXPECT_EQ(ReadText(file_), text);
  EXPECT_EQ(inodeOf(file_), before);
}

TEST_F(EnsureWallet, NoMnemonicGetsRandomKeysSavedOnce) {
  const RingWalletConfig old =
      writeWithout({&RingWalletConfig::MLKEMPriv, &RingWalletConfig::MLKEMPub, &RingWalletConfig::Mnemonic});
  auto first = EnsureRingWallet(dir_, &MainParams());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->KWOPriv, old.KWOPriv);
  // An ML-KEM-768 public key has 1184 bytes, stored as two hex digits each.
  EXPECT_EQ(first->MLKEMPub.size(), 2 * 1184u);
  RingWalletConfig stored = *LoadRingWallet(file_);
  EXPECT_EQ(stored, *first);
  const addr::RingAddress ra{*walletMLKEMPubBytes(&stored)};
  EXPECT_EQ(stored.Address, *addr::EncodeRingAddress(&MainParams(), ra));

  // A second call must find the file complete. Drawing random keys again would lose the ones
  // behind the saved address, and no mnemonic could bring them back.
  const ino_t saved = inodeOf(file_);
  auto again = EnsureRingWallet(dir_, &MainParams());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(inodeOf(file_), saved);
}

TEST_F(EnsureWallet, CompleteFileIsNotRewrittenAndMissingFileIsCreated) {
  ASSERT_TRUE(CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(10)));
  const std::string text = ReadText(file_);
  const ino_t before = inodeOf(file_);
  auto got = EnsureRingWallet(dir_, &MainParams());
  ASSERT_TRUE(got);
  EXPECT_EQ(inodeOf(file_), before);
  EXPECT_EQ(ReadText(file_), text);

  // Two directory levels are missing here, and both have to be created.
  const std::string fresh = tmp_ / "fresh/deeper";
  auto made = EnsureRingWallet(fresh, &MainParams());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*LoadRingWallet(fresh + "/ringwallet.json"), *made);
  EXPECT_EQ(RingWalletConfigFromMnemonic(&MainParams(), made->Mnemonic)->Address, made->Address);
  // Null params are an error even though this directory now holds a complete wallet.
  EXPECT_EQ(EnsureRingWallet(fresh, nullptr).error().message(), "nil params");
}

}  // namespace
}  // namespace kwo::wallet

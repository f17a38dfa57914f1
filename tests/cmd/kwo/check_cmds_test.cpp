// The self-test and check commands: success paths through the real kwo executable with the real
// library beside it; failure branches in-process against library tables whose words differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "addr/addr.h"
#include "base/hex.h"
#include "hash/hash.h"
#include "cmd/kwo/check_cmds.h"
#include "params/params.h"
#include "run_kwo.h"
#include "support/fake_library.h"
#include "support/tempdir.h"
#include "support/wire_xolun_fixture.h"
#include "wallet/labels.h"
#include "wallet/ringwallet.h"
#include "wire/xolun/native_tx.h"

namespace kwo::cmd {
namespace {

using cmdtest::Lines;
using cmdtest::RunKwo;
using cmdtest::RunResult;
using kwo::testing::FakeLibrary;
using kwo::testing::g_fake;
using kwo::testing::TempDir;

// Binary mode keeps the bytes exactly as given, and the stream's destructor flushes and closes the
// file on return, so a command started afterwards reads the complete text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Runs a command in this process, with input on standard input, and collects what it wrote.
RunResult RunHere(int (*run)(std::span<const std::string>, const CmdStreams&), std::vector<std::string> args,
                  const std::string& input = "") {
  // The memory streams set these pointers and lengths. The values may be used only after a flush
  // or close, and the buffers then belong to this function, which must free them.
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  CmdStreams io;
  // The input goes through a temporary file because the command expects a FILE. Writing leaves the
  // position at the end, so without the rewind the command would see end of input at once; C also
  // requires a repositioning call between writing and reading the same stream.
  io.in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), io.in);
  std::rewind(io.in);
  io.out = open_memstream(&outBuf, &outLen);
  io.err = open_memstream(&errBuf, &errLen);
  RunResult r;
  // The command runs in this process so that it sees the function table a FakeLibrary has changed;
  // a separate kwo process would load its own library.
  r.status = run(args, io);
  std::fclose(io.in);
  // Closing comes before the copies below, because closing is what completes the buffer and its
  // length. The copies use the length, so output containing a zero byte is kept whole.
  std::fclose(io.out);
  std::fclose(io.err);
  r.out.assign(outBuf, outLen);
  r.err.assign(errBuf, errLen);
  std::free(outBuf);
  std::free(errBuf);
  return r;
}

// --- self-tests on the real library ---------------------------------------------------------

TEST(SelfTestCommands, RealLibraryPasses) {
  const RunResult kwo = RunKwo({"kwo-selftest"});
  EXPECT_EQ(kwo.status, 0) << kwo.err;
  EXPECT_EQ(kwo.out, "dilithium2: ok\nmlkem768: ok (xolun)\n");

  const RunResult native = RunKwo({"xolunnative-selftest"});
  EXPECT_EQ(native.status, 0) << native.err;
  // The expected Version is not a constant: it is taken from the third line of xolun-selftest with
  // its "build_info: " prefix cut off, so the two commands must report the same build. The
  // non-empty check stops the comparison from passing on two blank strings.
  const std::string version = RunKwo({"xolun-selftest"}).out;
  const std::string build = Lines(version).at(2).substr(std::string("build_info: ").size());
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(native.out, "{\n  \"LinkOK\": true,\n  \"ABIOK\": true,\n  \"XolunOK\": true,\n"
                        "  \"XolunMembershipProofOK\": false,\n  \"BPOK\": false,\n  \"BalOK\": false,\n"
                        "  \"Version\": \"" + build + "\"\n}\n");

  const RunResult wallet = RunKwo({"xolun-v3-wallet-selftest"});
  EXPECT_EQ(wallet.status, 0) << wallet.err;
  // The whole text is compared, so key order, indentation and the final newline are part of what
  // is fixed here, not just the values.
  EXPECT_EQ(wallet.out,
            "{\n"
            "  \"xolun_mlkem_ok\": true,\n"
            "  \"xolunnative_verifier_ok\": true,\n"
            "  \"xolun_v3_strict_wallet_default\": true,\n"
            "  \"xolunnative_wallet_backend_available\": true,\n"
            "  \"archived_wallet_fallback_allowed\": false,\n"
            "  \"v3_witness_envelope_ok\": true,\n"
            "  \"scanner_witness_store_ok\": true,\n"
            "  \"lattice_vector_commitment_v1_ok\": true,\n"
            "  \"full_native_mxn_v2_backend_ok\": true,\n"
            "  \"explicit_64_cbit_ring_bound_verifier_ok\": true,\n"
            "  \"xolun_v20_product_target_ok\": true,\n"
            "  \"v20_hidden_mlwe_logup_obrin_ok\": true,\n"
            "  \"v20_research_obrins_fail_closed\": true,\n"
            "  \"active_backend\": \"xolun_mlkem_plus_mandatory_xolunnative_verifier\",\n"
            "  \"security_boundary\": \"ML-KEM gates PQ key encapsulation; XolunNative verifier remains mandatory "
            "for privacy-transfer proof verification\"\n"
            "}\n");
}

// Pins the line order of the report. The two lines that depend on the library build are checked by
// prefix, the rest literally.
TEST(SelfTestCommands, XolunSelftestLinesAndRuntimeMode) {
  const RunResult plain = RunKwo({"xolun-selftest"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto lines = Lines(plain.out);
  // This must stop the test on a wrong count, because lines[2] and lines[10] are indexed while the
  // expected list is being built.
  ASSERT_EQ(lines.size(), 11u) << plain.out;
  // Without -pqprod the mode is whatever the library reports having been left in.
  const std::vector<std::string> want = {
      "xolun-selftest: ok",
      "runtime_mode: 0",
      lines[2],
      "product_target_v19_rc1_status: 12582912",
      "product_target_v19_rc1_ready: true",
      "product_target_v20_rc1_status: 163",
      "product_target_v20_rc1_ready: true",
      "v20_hidden_mlwe_logup_obrin_available: true",
      "v20_hidden_mlwe_logup_obrin_production_available: false",
      "v20_nextgen_production_available: false",
      lines[10],
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(lines[2].starts_with("build_info: kwo-lattice-standin")) << lines[2];
  EXPECT_TRUE(lines[10].starts_with("response_pb_len: ")) << lines[10];
  EXPECT_NE(lines[10], "response_pb_len: 0");

  // With -pqprod the second line reports mode 100, while the run without the option reported 0.
  const RunResult prod = RunKwo({"xolun-selftest", "-pqprod"});
  ASSERT_EQ(prod.status, 0) << prod.err;
  EXPECT_EQ(Lines(prod.out).at(1), "runtime_mode: 100");
}

TEST(SelfTestCommands, OptionErrorsAndHelp) {
  // An unknown option ends with status 2 and is named on standard error, whereas asking for help
  // counts as success with status 0. Status 1 is kept for a check that ran and failed, as the
  // tests below show.
  for (const char* cmd : {"kwo-selftest", "xolun-selftest", "xolun-wraptx", "xolun-migration-status"}) {
    const RunResult bad = RunKwo({cmd, "-nope"});
    EXPECT_EQ(bad.status, 2) << cmd;
    EXPECT_NE(bad.err.find("-nope"), std::string::npos) << cmd << bad.err;
    EXPECT_EQ(RunKwo({cmd, "-h"}).status, 0) << cmd;
  }
  // A known option with a value that is not a number gets the same status 2 as an unknown option.
  EXPECT_EQ(RunKwo({"xolun-migration-status", "-height", "x"}).status, 2);
}

// --- failure branches on libraries whose words differ --------------------------------------

uint32_t Zero() { return 0; }
// These small functions replace entries of the library table. They take no arguments and keep what
// state they need in g_fake.
uint32_t One() { return 1; }
// 163 with bit 7 cleared is 35, so bits 0, 1 and 5 still stand and the refusal can come only from
// the missing bit.
uint32_t V20WithoutBit7() { return 163 & ~(1u << 7); }
// Gives 4194304: bit 22 is set and bit 23 is not, which shows that one of the two v19 bits is not
// enough.
uint32_t V19WithoutBit23() { return 1u << 22; }
// Ready on the first read only: a command that reuses one read would miss the change.
uint32_t V19ReadyOnce() { return g_fake.calls++ == 0 ? (3u << 22) : 0; }
// Answers zero like Zero, but counts the calls, so a test can tell whether the command asked for
// this word at all.
uint32_t NextgenCounted() {
  ++g_fake.calls;
  return 0;
}

// Starts each case from a working fake table, changes it in one respect and expects the wallet
// self-test to stop with the message of the step that noticed.
TEST(SelfTestFailClosed, WalletSelftestRefusesOpenResearchBackendsAndMissingBits) {
  const std::string step7 =
      "xolun-v3-wallet-selftest error: V20 product target / hidden LogUp obrin / fail-closed research policy "
      "unavailable\n";
  const std::string step8 =
      "xolun-v3-wallet-selftest error: full native vector-commitment / explicit 64 C_bit / ring-bound verifier "
      "path unavailable\n";
  // The change is a plain function pointer. The generic lambdas below capture nothing, so they
  // convert to it and their auto parameter becomes the library table.
  struct Case {
    const char* name;
    void (*change)(crypto::backend::xolunffi::Library&);
    std::string want;
  } cases[] = {
      {"nextgen production present", [](auto& l) { l.v20_nextgen_production_available = One; }, step7},
      {"hidden LogUp production present",
       [](auto& l) {
         // The hidden LogUp word alone must cause the refusal here: the nextgen word is replaced
         // by one that answers zero, so it cannot be the reason.
         l.v20_hidden_mlwe_logup_obrin_production_available = One;
         l.v20_nextgen_production_available = NextgenCounted;
       },
       step7},
      {"hidden LogUp missing", [](auto& l) { l.v20_hidden_mlwe_logup_obrin_available = Zero; }, step7},
      {"v19 bits missing", [](auto& l) { l.product_target_v19_rc1_status = V19WithoutBit23; }, step8},
      {"v19 ready on first read only", [](auto& l) { l.product_target_v19_rc1_status = V19ReadyOnce; }, step8},
      {"v20 ready bit missing", [](auto& l) { l.product_target_v20_rc1_status = V20WithoutBit7; },
       "xolun-v3-wallet-selftest error: xolun v20 product-target runtime unavailable or not fail-closed\n"},
  };
  // The fake is made inside the loop body, so it is destroyed before the next case and no change
  // carries over. The read counter must start at zero as well, or V19ReadyOnce would answer 0 on
  // its first read.
  for (const auto& c : cases) {
    FakeLibrary fake;
    c.change(fake.lib);
    const RunResult r = RunHere(runXolunV3WalletSelftest, {});
    EXPECT_EQ(r.status, 1) << c.name;
    // The error line goes to standard output with status 1, and standard error stays empty. A
    // caller that watches standard error alone would see nothing.
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  {
    // The nextgen word is asked only when the hidden LogUp production word is zero.
    FakeLibrary fake;
    fake.lib.v20_hidden_mlwe_logup_obrin_production_available = One;
    fake.lib.v20_nextgen_production_available = NextgenCounted;
    (void)RunHere(runXolunV3WalletSelftest, {});
    // The count is zero although V19ReadyOnce raised it in the loop above, so this relies on a new
    // FakeLibrary starting with a fresh g_fake.
    EXPECT_EQ(g_fake.calls, 0);
  }
  // The linked library is back: the same in-process run passes.
  const RunResult ok = RunHere(runXolunV3WalletSelftest, {});
  EXPECT_EQ(ok.status, 0) << ok.out;
}

// Clears the ready bits one at a time. The numbers 0, 1, 5 and 7 are exactly the bits set in 163,
// so a mask that left one of them out would let its case pass.
TEST(SelfTestFailClosed, NativeSelftestNeedsEveryV20ReadyBit) {
  for (uint32_t bit : {0u, 1u, 5u, 7u}) {
    FakeLibrary fake;
    // The word is static so that the lambda below can read it without a capture and remain usable
    // as a table entry. It is assigned anew on each pass; for bit 5 it becomes 163 - 32 = 131.
    static uint32_t word;
    word = 163 & ~(1u << bit);
    fake.lib.product_target_v20_rc1_status = [] { return word; };
    const RunResult r = RunHere(runXolunNativeSelftest, {});
    EXPECT_EQ(r.status, 1) << bit;
    EXPECT_EQ(r.out, "xolunnative-selftest error: xolun v20 product-target runtime unavailable or not fail-closed\n")
        << bit;
  }
}

// Each library call that returns a non-zero code must end the command with status 1 and show that
// code, so the fakes return different numbers: 7, 9 and 4.
TEST(SelfTestFailClosed, XolunSelftestErrorsAndFreshReads) {
  {
    FakeLibrary fake;
    fake.lib.global_init = [] { return 7u; };
    const RunResult r = RunHere(runXolunSelftest, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "xolun-selftest error: xolun global_init failed: rc=7\n");
  }
  {
    FakeLibrary fake;
    // This call is exercised with -pqprod, the option that asks for a mode change. Its failure has
    // a prefix of its own, "runtime error", which sets it apart from a failed self-test.
    fake.lib.set_runtime_mode = [](uint32_t) { return 9u; };
    const RunResult r = RunHere(runXolunSelftest, {"-pqprod"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "xolun-selftest runtime error: xolun set_runtime_mode failed: rc=9\n");
  }
  {
    FakeLibrary fake;
    fake.lib.self_test = [](XolunByteBuffer*) { return 4u; };
    const RunResult r = RunHere(runXolunSelftest, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "xolun-selftest error: xolun self_test failed: rc=4\n");
  }
  {
    // An empty report prints no length line; the ready line reads the word afresh.
    FakeLibrary fake;
    // Success with a null, zero-length buffer is a valid answer. The command must still print the
    // other lines, which is why ten are expected below instead of eleven.
    fake.lib.self_test = [](XolunByteBuffer* out) {
      *out = XolunByteBuffer{nullptr, 0};
      return 0u;
    };
    // The status line takes the first read, 3 << 22 = 12582912, and the ready line takes a second,
    // which answers 0. That is why the two lines disagree below; a command that kept the first
    // value would print true.
    fake.lib.product_target_v19_rc1_status = V19ReadyOnce;
    // A present nextgen backend is merely reported by this command and the status stays 0, while
    // the wallet self-test above refuses the same word.
    fake.lib.v20_nextgen_production_available = One;
    const RunResult r = RunHere(runXolunSelftest, {});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[3], "product_target_v19_rc1_status: 12582912");
    EXPECT_EQ(lines[4], "product_target_v19_rc1_ready: false");
    EXPECT_EQ(lines[9], "v20_nextgen_production_available: true");
  }
}

// --- address check --------------------------------------------------------------------------

std::string ZeroMnemonic(std::string_view sep = " ") {
  // Builds 24 words, 23 times "ban" and then "boik". The last word makes the checksum match:
  // another test puts "ban" in its place and gets a checksum error.
  std::string m;
  for (int i = 0; i < 23; ++i) m += std::string("ban") + std::string(sep);
  return m + "boik";
}

// Derives the address with the wallet code instead of storing a long literal. A fatal assertion
// cannot be used in a function that returns a value, so a failure is recorded and an empty string
// is returned.
std::string ZeroWalletAddress() {
  const params::ChainParams p = params::Active("mainnet");
  auto cfg = wallet::RingWalletConfigFromMnemonic(&p, ZeroMnemonic());
  EXPECT_TRUE(cfg.has_value());
  return cfg ? cfg->Address : "";
}

TEST(AddressCheck, DescribesAndRefuses) {
  const std::string address = ZeroWalletAddress();
  // The blanks around the address are deliberate: the command must trim them before decoding. The
  // 1184 bytes reported below are the length of an ML-KEM-768 public key.
  const RunResult ok = RunKwo({"xolun-address-check", "-net", "mainnet", "  " + address + " "});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "address_ok=true\nnetwork=mainnet\nhrp=kwo\naddress_class=xolun-v3-mlkem\naddress_chars=1906\n"
            "mlkem_pub_len=1184\nusable_for_mining=true\n");

  // No address and two addresses are both usage errors with status 2, and the usage text goes to
  // standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"xolun-address-check"}, {"xolun-address-check", address, address}}) {
    const RunResult r = RunKwo(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "usage: kwo xolun-address-check -net mainnet <kwo1...>\n");
  }

  // A Bech32 checksum also covers the prefix, so changing the letters of a finished address would
  // give a checksum error instead. The same public part is therefore encoded again under "kwx",
  // leaving the prefix as the one thing wrong. The run names no network, and kwo is still the
  // prefix it wants.
  params::ChainParams other = params::Active("mainnet");
  other.Bech32HRP = "kwx";
  const params::ChainParams main = params::Active("mainnet");
  auto pub = addr::DecodeRingAddress(&main, address);
  ASSERT_TRUE(pub.has_value());
  auto foreign = addr::EncodeRingAddress(&other, *pub);
  ASSERT_TRUE(foreign.has_value());
  const RunResult wrong = RunKwo({"xolun-address-check", *foreign});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "address_ok=false\nerror=hrp mismatch: got=kwx want=kwo\n");

  // These two payload lengths are recognised as archived address forms and get their own message.
  // The bytes are regrouped from 8 to 5 bits first, as Bech32 needs: 65 bytes are 520 bits,
  // exactly 104 groups, while 1249 bytes are 9992 bits and need a padded 1999th group.
  for (size_t size : {65u, 1249u}) {
    auto values = addr::ConvertBits(Bytes(size, 0x01), 8, 5, true);
    ASSERT_TRUE(values.has_value());
    auto archived = addr::EncodeBech32("kwo", *values);
    ASSERT_TRUE(archived.has_value());
    const RunResult r = RunKwo({"xolun-address-check", *archived});
    EXPECT_EQ(r.status, 1) << size;
    EXPECT_EQ(r.out, "address_ok=false\nerror=" + std::string(addr::ErrArchivedRingAddress.text) + "\n") << size;
  }
}

// --- migration status -----------------------------------------------------------------------

TEST(MigrationStatus, HeightZeroAndNegativeHeights) {
  const RunResult r = RunKwo({"xolun-migration-status", "-height", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Activation at 0 already counts as active at height 0, but a sunset at 0 already forbids. The
  // sunset height itself is thus no longer allowed, and a backend can be active and not allowed at
  // once.
  EXPECT_EQ(r.out,
            "network=mainnet\nheight=0\nkwo_active=true activation=0\nxolunnative_v2_active=true activation=0\n"
            "xolun_v3_active=true activation=0\nxolunnative_v2_allowed=false sunset=0\n"
            "active_backend=xolun_mlkem_plus_mandatory_xolunnative_verifier\npq_only_privacy_backend=true\n");

  params::ChainParams p = params::Active("mainnet");
  // A negative activation means never active, and a negative sunset means no end. The value -5
  // matters: at height -3 a bare "height >= activation" would hold, yet the expected answer is
  // false.
  p.Deploy = params::Deployments{.KWO = -1, .Ring = 10, .XolunV3 = -5, .XolunNativeSunset = -1};
  // Heights 9 and 10 lie on either side of the Ring activation, and 1 << 40 does not fit in 32
  // bits, so a narrowed height would show up in the printed line.
  for (int64_t h : {int64_t{-3}, int64_t{0}, int64_t{9}, int64_t{10}, int64_t{1} << 40}) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    printMigrationStatus(out, p, h);
    std::fclose(out);
    const auto lines = Lines(std::string(buf, len));
    std::free(buf);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "height=" + std::to_string(h));
    EXPECT_EQ(lines[2], "kwo_active=false activation=-1");
    EXPECT_EQ(lines[3], std::string("xolunnative_v2_active=") + (h >= 10 ? "true" : "false") + " activation=10");
    EXPECT_EQ(lines[4], "xolun_v3_active=false activation=-5");
    // Allowed stays true below height 10, where the backend is not yet active, because it follows
    // the sunset and not the activation.
    EXPECT_EQ(lines[5], "xolunnative_v2_allowed=true sunset=-1");
  }
}

// --- wallet derive check --------------------------------------------------------------------

TEST(WalletDeriveCheck, SameWalletFromAnyLayoutAndNoSecrets) {
  // One phrase is given in three ways, as a plain file, as a scattered file and on standard input,
  // and must give identical output that contains no secret.
  TempDir dir;
  WriteFile(dir / "one", ZeroMnemonic() + "\n");
  std::string spread = "  ";
  // Words are parted by three blanks, except after the 8th and 16th (i = 7 and 15), where a line
  // break and a tab come between. The phrase therefore covers several lines with uneven gaps.
  for (int i = 0; i < 23; ++i) spread += std::string("ban") + (i % 8 == 7 ? " \n\t " : "   ");
  WriteFile(dir / "spread", "\n" + spread + "boik  \n\n");

  const RunResult one = RunKwo({"xolun-wallet-derive-check", "-mnemonic-file", dir / "one"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  // The slash binds tighter than the plus, so the path is joined first and then gets a blank on
  // either side, which the command must trim from the file name.
  const RunResult spreadRun = RunKwo({"xolun-wallet-derive-check", "-mnemonic-file", " " + dir / "spread" + " "});
  EXPECT_EQ(spreadRun.out, one.out);
  const RunResult fromStdin = RunKwo({"xolun-wallet-derive-check"}, {}, dir / "spread");
  EXPECT_EQ(fromStdin.out, one.out);

  const params::ChainParams p = params::Active("mainnet");
  auto cfg = wallet::RingWalletConfigFromMnemonic(&p, ZeroMnemonic());
  ASSERT_TRUE(cfg.has_value());
  // The keys are held as hex text, but the printed fingerprints are SHA-256 over the decoded
  // bytes; hashing the text would give other values.
  const auto fingerprint = [](const std::string& hex) { return HexEncode(hash::Sha256(*HexDecode(hex))); };
  EXPECT_EQ(one.out, "mnemonic_ok=true\nnetwork=mainnet\nwallet_class=xolun-v3-mlkem\nderivation=sha256({" +
                         std::string(wallet::labels::kSigningKeyTag) + "," +
                         std::string(wallet::labels::kMLKEMSeedTag) + "}||entropy)\naddress=" + cfg->Address +
                         "\nkwo_pub_hash=" + fingerprint(cfg->KWOPub) +
                         "\nmlkem_pub_hash=" + fingerprint(cfg->MLKEMPub) + "\n");
  // Looks for the phrase's words and both private keys in the output. An empty string is found in
  // any text, so the assertion reports a blank key for what it is, and a failure message shows at
  // most eight characters of the secret.
  for (const std::string& secret : {std::string("ban"), std::string("boik"), cfg->KWOPriv, cfg->MLKEMPriv}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(one.out.find(secret), std::string::npos) << secret.substr(0, 8);
  }

  // Cuts off the four letters of "boik" and puts "ban" there. The phrase still has 24 words from
  // the same list, so the checksum is what fails.
  const std::string badChecksum = ZeroMnemonic().substr(0, ZeroMnemonic().size() - 4) + "ban";
  WriteFile(dir / "bad", badChecksum);
  const RunResult bad = RunKwo({"xolun-wallet-derive-check", "-mnemonic-file", dir / "bad"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "mnemonic_ok=false\nerror=wallet mnemonic checksum mismatch\n");

  // A file that cannot be opened is a failed check with status 1 and a message on standard output,
  // not a usage error with status 2.
  const RunResult missing = RunKwo({"xolun-wallet-derive-check", "-mnemonic-file", dir / "absent"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "mnemonic_ok=false\nerror=open " + dir / "absent" + ": no such file or directory\n");
}

TEST(WalletDeriveCheck, InputIsBounded) {
  // One byte over the limit of 16777216 is enough. The input is all blanks, so the message shows
  // that raw bytes are counted before any trimming.
  const RunResult r = RunHere(runXolunWalletDeriveCheck, {}, std::string(kMaxCheckInputBytes + 1, ' '));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "mnemonic_ok=false\nerror=input larger than 16777216 bytes\n");
}

// --- artifact wrapping ----------------------------------------------------------------------

// The lines of a wrapped artifact, after checking that txhex decodes to the transaction they describe.
std::vector<std::string> CheckWrapped(const RunResult& r, const Bytes& artifact, uint32_t lockTime) {
  // Failures are recorded without aborting, because a function that returns a value cannot use
  // fatal assertions. The early returns keep the later steps from touching output that did not
  // parse.
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  if (lines.size() != 4 || !lines[3].starts_with("txhex=")) {
    ADD_FAILURE() << r.out;
    return lines;
  }
  auto raw = HexDecode(lines[3].substr(6));
  EXPECT_TRUE(raw.has_value());
  if (!raw) return lines;
  auto decoded = wire::ParseXolunNativeTxV1(*raw);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  if (!decoded) return lines;
  // Everything in txhex must belong to the transaction: bytes left over after parsing would make
  // Consumed smaller than the input.
  EXPECT_EQ(decoded->Consumed, raw->size());
  const wire::XolunNativeTxV1& tx = decoded->Tx;
  // The id and the fee are recomputed from the decoded transaction, so the printed lines are
  // checked against txhex itself. The artifact must come back byte for byte in RangeProof.
  EXPECT_EQ(lines[0], "txid=" + HexEncode(tx.TxID()));
  EXPECT_EQ(tx.Version, 3);
  EXPECT_EQ(tx.LockTime, lockTime);
  EXPECT_EQ(tx.RangeProof, artifact);
  EXPECT_EQ(lines[1], "fee=" + std::to_string(tx.Fee));
  return lines;
}

TEST(WrapTx, WrapsAnArtifact) {
  // A mint is small enough for one command-line argument.
  const Bytes mint = wire::testfx::Mint().Build();
  const std::string hex = HexEncode(mint);
  const RunResult plain = RunKwo({"xolun-wraptx", "-artifact-hex", hex});
  const auto lines = CheckWrapped(plain, mint, 0);
  EXPECT_EQ(lines.at(2), "inputs=0 outputs=1 ring_size=64 epoch=3");
  // Surrounding white space and a leading 0x are dropped before decoding, so the output must equal
  // that of the bare hex.
  EXPECT_EQ(RunKwo({"xolun-wraptx", "-artifact-hex", " 0x" + hex + "\n"}).out, plain.out);
  // The lock time is cut to 32 bits, not refused: 4294967296 is 2^32 and becomes 0, giving the
  // same output as no option, and 4294967297 on the next line becomes 1. The prefix may also be
  // written 0X.
  EXPECT_EQ(RunKwo({"xolun-wraptx", "-artifact-hex", "0X" + hex, "-locktime", "4294967296"}).out, plain.out);
  (void)CheckWrapped(RunKwo({"xolun-wraptx", "-artifact-hex", hex, "-locktime", "4294967297"}), mint, 1);

  // A transfer with its 64-member rings comes on standard input.
  const Bytes transfer = wire::testfx::Transfer(1, 2, 1500).Build();
  TempDir dir;
  // The line breaks around the 0x text check that standard input is trimmed in the same way as the
  // option's value.
  WriteFile(dir / "in", "\n0x" + HexEncode(transfer) + "\n");
  const auto tlines = CheckWrapped(RunKwo({"xolun-wraptx"}, {}, dir / "in"), transfer, 0);
  EXPECT_EQ(tlines.at(1), "fee=1500");
  EXPECT_EQ(tlines.at(2), "inputs=1 outputs=2 ring_size=64 epoch=3");
}

TEST(WrapTx, RefusesBadInput) {
  // The prefix is removed first, so the first z is the byte reported. Unlike the check commands,
  // this one writes errors to standard error and leaves standard output empty, so a failed run
  // yields nothing that could be taken for a transaction.
  const RunResult badHex = RunKwo({"xolun-wraptx", "-artifact-hex", "0xzz"});
  EXPECT_EQ(badHex.status, 1);
  EXPECT_EQ(badHex.out, "");
  EXPECT_EQ(badHex.err, "decode artifact hex: encoding/hex: invalid byte: U+007A 'z'\n");

  // This is valid hex that is not an artifact, so it gets past decoding and fails in the parser.
  // The rest of the message is the parser's own, and just the prefix is fixed here.
  const RunResult notArtifact = RunKwo({"xolun-wraptx", "-artifact-hex", "0a0b0c"});
  EXPECT_EQ(notArtifact.status, 1);
  EXPECT_EQ(notArtifact.out, "");
  EXPECT_TRUE(notArtifact.err.starts_with("parse xolun artifact: ")) << notArtifact.err;

  // The digits are valid hex, so the refusal is due to size alone and comes from reading, before
  // any decoding.
  const RunResult tooBig = RunHere(runXolunWrapTx, {}, std::string(kMaxCheckInputBytes + 1, '0'));
  EXPECT_EQ(tooBig.status, 1);
  EXPECT_EQ(tooBig.err, "read stdin: input larger than 16777216 bytes\n");
}

}  // namespace
}  // namespace kwo::cmd

// The executable's front as a user sees it: exit statuses and exact outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cmd/kwo/commands.h"
#include "run_kwo.h"

namespace kwo::cmdtest {
namespace {

// Runs the built kwo executable as a child process and compares its exit status, stdout and stderr
// with exact expected text. RunKwo takes the arguments and, if needed, environment settings, and
// returns all three results together. The output of a run without a command serves as the
// reference: an unknown name must reproduce it byte for byte. The other tests cover names that are
// refused with a pointer elsewhere, one small command from end to end, the activation check that
// precedes every command, and a text block embedded in the binary itself.
TEST(Dispatch, UsageForNoOrUnknownCommand) {
  const RunResult none = RunKwo({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "");
  const auto lines = Lines(none.out);
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[0], "kwo <command> [args]");
  EXPECT_EQ(lines[1], "commands:");
  EXPECT_EQ(lines[2], "  node   - run a p2p full node");
  EXPECT_EQ(lines[22], "  flip           - reverse byte order of hex (BE<->LE helper)");
  EXPECT_EQ(lines[27], "  gateway- run a multiplexed relay gateway (ws/wss) for NAT-to-NAT connectivity");
  EXPECT_EQ(lines[37],
            "  seed-rollout-check   - validate mainnet bootstrap inventory, manifests, seed reachability, and diversity");
  // The list as it has always read comes first; the live commands it leaves out follow, so every
  // command a user runs by hand is named. Retired names and the companion's children stay out.
  for (size_t i = 0; i < 38; ++i) {
    // The two leading blanks tie a name to the command column, so the same word inside a
    // description does not count.
    for (const char* later : {"  peers", "  mempool", "  shell", "snapshot-export"}) {
      EXPECT_EQ(lines[i].find(later), std::string::npos) << lines[i];
    }
  }
  EXPECT_EQ(lines[38], "more commands:");
  // The names come from the command table itself, so a command added there without a usage line
  // fails here.
  for (const cmd::LiveCommand& c : cmd::LiveCommands()) {
    const std::string name(c.name);
    // These are skipped because the loop after this one demands that no usage line mentions them.
    if (name.ends_with("-oneshot")) continue;
    // A line names its commands before its first "- ", separated by blanks and "/".
    const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      if (!l.starts_with("  ")) return false;
      // A hyphen inside a name is followed by a letter, not a blank, so it survives the cut: "
      // seed-rollout-check   - validate" keeps the whole name, and "  gateway- run" gives "
      // gateway".
      std::string column = l.substr(0, l.find("- "));
      std::replace(column.begin(), column.end(), '/', ' ');
      std::istringstream words(column);
      for (std::string w; words >> w;) {
        // Whole words are compared, so a longer name that merely contains this one does not count
        // as naming it.
        if (w == name) return true;
      }
      return false;
    });
    EXPECT_TRUE(named) << name << " is missing from the usage";
  }
  for (const auto& l : lines) {
    for (const char* hidden : {"  scan", "ringdesc-auto", "-oneshot"}) {
      EXPECT_EQ(l.find(hidden), std::string::npos) << l;
    }
  }

  // Exact bytes only: no trimming, case folding or prefix matching. A name that is no command is
  // named first, quoted as typed; asking for help is no mistake.
  const std::pair<std::string, std::string> names[] = {
      {"-h", ""},
      {"--help", ""},
      {"-help", ""},
      {"help", ""},
      {"FLIP", "unknown command \"FLIP\"\n"},
      {"fli", "unknown command \"fli\"\n"},
      {"flip ", "unknown command \"flip \"\n"},
      {" flip", "unknown command \" flip\"\n"},
      {"", "unknown command \"\"\n"},
      {"SCAN", "unknown command \"SCAN\"\n"},
      {"nope\t\"x\"", "unknown command \"nope\\t\\\"x\\\"\"\n"},
      {std::string(40, 'a'), "unknown command \"" + std::string(40, 'a') + "\"\n"},
  };
  for (const auto& [name, err] : names) {
    // The extra "00" is valid input for flip: had " flip" or "FLIP" been accepted as flip, the run
    // would print 00 and exit 0 instead of showing the usage.
    const RunResult r = RunKwo({name, "00"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, none.out) << name;
    EXPECT_EQ(r.err, err) << name;
  }
}

TEST(Dispatch, ArchivedAndRemovedNames) {
  const std::pair<const char*, const char*> archived[] = {
      {"scan", "ringwallet-sync"},          {"send", "ringwallet-send"},
      {"keygen", "ringwallet-init"},        {"balance", "ringwallet-balance"},
      {"shadow-scan", "ringwallet-sync"},   {"stealth-derive", "ringwallet-send"},
      {"stealth-keygen", "ringwallet-init"}, {"shadow-balance", "ringwallet-balance"},
      {"viewkey-export", "ringwallet-init"},
  };
  for (const auto& [name, repl] : archived) {
    // Passing -h shows that the refusal comes before any option handling: it yields the same
    // message and status 2, not a help text.
    const RunResult r = RunKwo({name, "-h"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(name) + " is disabled in single-XolunNative production mode; use " + repl +
                         " instead\n");
  }
  // This group has its own message, which names no single replacement command.
  for (const char* name : {"ringdesc", "ringdesc-auto", "ringdesc-peers", "bench-verifycost"}) {
    const RunResult r = RunKwo({name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              std::string(name) + " is disabled in PQ-only production mode; use Xolun-v3/ML-KEM wallet flows instead\n");
  }
}

TEST(Dispatch, Flip) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"0x0A0b"}, 0, "0b0a\n", ""},
      {{" 0xff0001 \n"}, 0, "0100ff\n", ""},
      {{"0x"}, 0, "\n", ""},
      {{"--", "0a0b"}, 0, "0b0a\n", ""},
      // Longer than any short-string buffer: the trimmed text must outlive the option parser's copy.
      {{" 0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff "}, 0,
       "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n", ""},
      {{"0X0a"}, 2, "", "encoding/hex: invalid byte: U+0058 'X'\n"},
      {{"abc"}, 2, "", "encoding/hex: odd length hex string\n"},
      {{"zz"}, 2, "", "encoding/hex: invalid byte: U+007A 'z'\n"},
      {{"0a", "0b"}, 2, "", "usage: kwo flip <hex> (reverses byte order)\n"},
      {{}, 2, "", "usage: kwo flip <hex> (reverses byte order)\n"},
      {{"-h"}, 0, "", "Usage of flip:\n"},
      {{"-x", "0a"}, 2, "", "flag provided but not defined: -x\nUsage of flip:\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunKwo([&] {
      std::vector<std::string> a{"flip"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    // The case without arguments needs its own label, since args[0] does not exist there.
    const std::string label = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(Dispatch, ProfileGateRunsBeforeAnyCommand) {
  // A refused activation override stops every command, even one that never reads parameters.
  const RunResult r = RunKwo({"flip", "00"}, {"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1=yes", "KWO_XOLUN_V3_ACTIVATION_HEIGHT=5"});
  EXPECT_EQ(r.status, 2);
  // flip 00 would succeed by itself, so an empty stdout shows that its handler was never reached.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "clean mainnet refuses activation/sunset override KWO_XOLUN_V3_ACTIVATION_HEIGHT=5 "
            "marker=KWO_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_R1F=1\n");
  // Allowed overrides pass the gate.
  const RunResult ok = RunKwo({"flip", "0102"}, {"KWO_XOLUN_V3_ACTIVATION_HEIGHT=100"});
  EXPECT_EQ(ok.status, 0);
  // 0102 reads differently when reversed, so this output proves that flip really ran.
  EXPECT_EQ(ok.out, "0201\n");
}

TEST(Dispatch, ReleaseMarkerBlockIsInTheExecutable) {
  const std::string bin = ReadAll(KwoBinary());
  // Stops here if the file could not be read, which would otherwise look like a missing block.
  ASSERT_FALSE(bin.empty());
  const std::string block =
      "KWO_R1C22B_REMOTE_ZIP_VALIDATION_PYFALLBACK=1\n"
      "KWO_R1C22B_SHDEPLOYFIX=1\n"
      "KWO_R1C22B_COMPANION_MARKER_EMBEDFIX=1\n"
      "kwoR1Cr1c22d-pending-freeze-expired-dropped-clear-companion-v1\n"
      "KWO_R1C22D_PENDING_FREEZE_EXPIRED_DROPPED_CLEAR=1\n"
      "KWO_R1C22D_COMPANION_VERSION_ALIGN=1\n"
      "KWO_R1C22D4_FORCE_RETIRED_ROUTE_HELPER_REFRESH=1\n"
      "KWO_R1C22E_PENDING_REBROADCAST_SURVIVAL=1\n";
  // Guards the expected text itself: an accidental edit to the literals above changes the length.
  // The search below needs the lines contiguous and in this order.
  ASSERT_EQ(block.size(), 351u);
  EXPECT_NE(bin.find(block), std::string::npos);
}

}  // namespace
}  // namespace kwo::cmdtest

// xolun-address-check: decodes one ring address of the network and describes it.
#include "addr/addr.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "params/params.h"

namespace kwo::cmd {

// Decodes the one positional address against the parameters of the network chosen with -net and
// prints the outcome to io.out as key=value lines. The return value tells the cases apart: 2 for a
// wrong argument count, 1 when decoding fails, 0 when it succeeds.
int runXolunAddressCheck(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("xolun-address-check");
  fs.SetOutput(io.err);
  std::string net;
  fs.StringVar(net, "net", "mainnet", "network");
  fs.ParseOrExit(args);
  if (fs.NArg() != 1) {
    putLine(io.out, "usage: kwo xolun-address-check -net mainnet <kwo1...>");
    return 2;
  }

  const params::ChainParams p = params::Active(net);
  const std::string word = fs.Arg(0);
  // text only views word, so word must outlive the last use of text below.
  const std::string_view text = TrimSpace(word);
  auto decoded = addr::DecodeRingAddress(&p, text);
  if (!decoded) {
    putLine(io.out, "address_ok=false");
    putLine(io.out, "error=" + decoded.error().message());
    return 1;
  }
  putLine(io.out, "address_ok=true");
  putLine(io.out, "network=" + p.Net);
  putLine(io.out, "hrp=" + addr::RingAddressHRP(p));
  putLine(io.out, "address_class=xolun-v3-mlkem");
  // Counts the trimmed text, not the raw argument: " kwo1abc " gives 7.
  putLine(io.out, "address_chars=" + std::to_string(text.size()));
  putLine(io.out, "mlkem_pub_len=" + std::to_string(decoded->MLKEMPub.size()));
  putLine(io.out, "usable_for_mining=true");
  return 0;
}

int cmdXolunAddressCheck(std::span<const std::string> args) { return runXolunAddressCheck(args, CmdStreams{}); }

}  // namespace kwo::cmd

// kwo flip <hex>: prints the bytes of a hex text in reverse order (big-endian <-> little-endian).
#include <algorithm>
#include <cstdio>

#include "base/hex.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"

namespace kwo::cmd {
namespace {

int Stop(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  return 2;
}

}  // namespace

int cmdFlip(std::span<const std::string> args) {
  cli::FlagSet fs("flip");
  fs.ParseOrExit(args);
  if (fs.NArg() != 1) return Stop("usage: kwo flip <hex> (reverses byte order)");
  // Arg returns a copy: keep it alive while the view of it is in use.
  const std::string arg = fs.Arg(0);
  std::string_view text = TrimSpace(arg);
  if (text.starts_with("0x")) text.remove_prefix(2);  // only the lower-case prefix
  auto bytes = HexDecode(text);
  if (!bytes) return Stop(bytes.error().message());
  std::reverse(bytes->begin(), bytes->end());
  const std::string out = HexEncode(*bytes) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kwo::cmd

// xolun-wallet-derive-check: derives the ring wallet of a 24-word mnemonic and prints its address
// and public-key fingerprints. The mnemonic and the private keys are secrets: no word of the one and
// no byte of the others reaches the output, and their copies are wiped before the command returns.
#include <cctype>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "hash/hash.h"
#include "params/params.h"
#include "wallet/labels.h"
#include "wallet/ringwallet.h"

namespace kwo::cmd {
namespace {

void wipe(std::string& s) { SecureWipe(s.data(), s.size()); }

// The words of text joined by single blanks, whatever white space separated them.
std::string normaliseWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
  return out;
}

// SHA-256 of the key a hex text holds, or "unavailable" when it holds none.
std::string keyFingerprint(std::string_view hexText) {
  auto key = HexDecode(TrimSpace(hexText));
  if (!key || key->empty()) return "unavailable";
  return HexEncode(hash::Sha256(*key));
}

int failLines(std::FILE* out, const Error& err) {
  putLine(out, "mnemonic_ok=false");
  putLine(out, "error=" + err.message());
  return 1;
}

}  // namespace

std::string walletDerivationText() {
  return "sha256({" + std::string(wallet::labels::kSigningKeyTag) + "," +
         std::string(wallet::labels::kMLKEMSeedTag) + "}||entropy)";
}

int runXolunWalletDeriveCheck(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("xolun-wallet-derive-check");
  fs.SetOutput(io.err);
  std::string net;
  std::string mnemonicFile;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(mnemonicFile, "mnemonic-file", "-", "read 24-word mnemonic from file, or '-' for stdin");
  fs.ParseOrExit(args);

  const std::string path(TrimSpace(mnemonicFile));
  auto text = path == "-" ? readAllBounded(io.in) : readFileBounded(path);
  if (!text) return failLines(io.out, text.error());
  std::string mnemonic = normaliseWords(*text);
  wipe(*text);

  const params::ChainParams p = params::Active(net);
  auto cfg = wallet::RingWalletConfigFromMnemonic(&p, mnemonic);
  wipe(mnemonic);
  if (!cfg) return failLines(io.out, cfg.error());
  wipe(cfg->Mnemonic);
  wipe(cfg->KWOPriv);
  wipe(cfg->MLKEMPriv);

  putLine(io.out, "mnemonic_ok=true");
  putLine(io.out, "network=" + net);
  putLine(io.out, "wallet_class=xolun-v3-mlkem");
  putLine(io.out, "derivation=" + walletDerivationText());
  putLine(io.out, "address=" + cfg->Address);
  putLine(io.out, "kwo_pub_hash=" + keyFingerprint(cfg->KWOPub));
  putLine(io.out, "mlkem_pub_hash=" + keyFingerprint(cfg->MLKEMPub));
  return 0;
}

int cmdXolunWalletDeriveCheck(std::span<const std::string> args) {
  return runXolunWalletDeriveCheck(args, CmdStreams{});
}

}  // namespace kwo::cmd

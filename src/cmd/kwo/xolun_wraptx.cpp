// xolun-wraptx: wraps a proof artifact into a version-3 privacy transaction (one input per linking
// tag, the artifact's outputs and fee) and prints its id and bytes.
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::cmd {
namespace {

int failErr(std::FILE* err, const std::string& line) {
  putLine(err, line);
  return 1;
}

}  // namespace

// Every failure is reported on io.err with status 1, and every check comes before the first line
// on io.out, so a failed run prints no partial result. The transaction is assembled only after the
// input has passed the size bound, the hex decoding and the artifact parse.
int runXolunWrapTx(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("xolun-wraptx");
  fs.SetOutput(io.err);
  std::string artifactHex;
  uint64_t lockTime = 0;
  fs.StringVar(artifactHex, "artifact-hex", "", "hex-encoded Xolun TransferTxArtifact protobuf; if empty, read stdin");
  fs.UintVar(lockTime, "locktime", 0, "transaction locktime");
  fs.ParseOrExit(args);

  std::string text(TrimSpace(artifactHex));
  // The option text is held to the same bound as standard input.
  if (text.size() > kMaxCheckInputBytes) {
    return failErr(io.err, Sprintf("decode artifact hex: input larger than %d bytes", kMaxCheckInputBytes));
  }
  // The text was trimmed above, so an option holding nothing but white space counts as not given
  // and also leads to standard input.
  if (text.empty()) {
    auto in = readAllBounded(io.in);
    if (!in) return failErr(io.err, Sprintf("read stdin: %v", in.error()));
    text = std::string(TrimSpace(*in));
  }
  std::string_view hexText = text;
  if (hexText.starts_with("0x")) hexText.remove_prefix(2);
  if (hexText.starts_with("0X")) hexText.remove_prefix(2);

  auto artifact = HexDecode(hexText);
  if (!artifact) return failErr(io.err, Sprintf("decode artifact hex: %v", artifact.error()));
  // The summary has to be read while the artifact still holds its bytes, since they are moved into
  // the transaction further down.
  auto summary = wire::ParseXolunArtifactSummary(*artifact);
  if (!summary) return failErr(io.err, Sprintf("parse xolun artifact: %v", summary.error()));

  wire::XolunNativeTxV1 tx;
  tx.Version = wire::kXolunTxVersionV3;
  tx.LockTime = uint32_t(lockTime);  // the low 32 bits, as documented
  // Three linking tags give three inputs, in the order of the tags. The input count printed below
  // comes from the summary and not from tx.Vin.
  for (const Hash32& tag : summary->LinkingTagHashes) {
    wire::TxInXolunNative in;
    in.KeyImage = tag;
    tx.Vin.push_back(std::move(in));
  }
  tx.Vout = summary->Outputs;
  tx.Fee = summary->Fee;
  tx.RangeProof = std::move(*artifact);

  // The id is taken only now that inputs, outputs, fee and proof are in place, because TxID works
  // on tx as it stands.
  putLine(io.out, "txid=" + HexEncode(tx.TxID()));
  putLine(io.out, Sprintf("fee=%d", tx.Fee));
  putLine(io.out, Sprintf("inputs=%d outputs=%d ring_size=%d epoch=%d", summary->InputCount, summary->OutputCount,
                          summary->RingSize, summary->Epoch));
  putLine(io.out, "txhex=" + HexEncode(tx.SerializeFull()));
  return 0;
}

int cmdXolunWrapTx(std::span<const std::string> args) { return runXolunWrapTx(args, CmdStreams{}); }

}  // namespace kwo::cmd

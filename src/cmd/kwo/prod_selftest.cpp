// kwo-selftest and xolunnative-selftest: the signature scheme, the library's ML-KEM-768 and its
// native verifier back-end, each exercised for real before a line says so.
#include <cstring>

#include "base/json.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "crypto/backend/xolunprod/xolunprod.h"
#include "crypto/signature.h"

namespace kwo::cmd {
namespace {

namespace xolunprod = crypto::backend::xolunprod;

// "kwo-kwo-selftest" and 16 zero bytes.
Hash32 selftestMessage() {
  // The braces zero the array, which is where the trailing zero bytes come from. The copy below
  // has no bound of its own, so the text must never grow longer than a Hash32.
  Hash32 msg{};
  constexpr std::string_view kText = "kwo-kwo-selftest";
  std::memcpy(msg.data(), kText.data(), kText.size());
  return msg;
}

// Failures go to the stream the caller names, which here is the one that carries the "ok" lines;
// option errors go to io.err.
int failLine(std::FILE* out, std::string_view label, const Error& err) {
  putLine(out, std::string(label) + " " + err.message());
  return 1;
}

}  // namespace

std::string backendHealthJSON(const xolunnative::BackendHealth& h) {
  json::Value v = json::Value::object();
  v["LinkOK"] = h.LinkOK;
  v["ABIOK"] = h.ABIOK;
  v["XolunOK"] = h.XolunOK;
  v["XolunMembershipProofOK"] = h.XolunMembershipProofOK;
  v["BPOK"] = h.BPOK;
  v["BalOK"] = h.BalOK;
  v["Version"] = h.Version;
  return json::MarshalIndent(v, "", "  ");
}

// Signs and verifies with a fresh key pair, then checks ML-KEM, stopping at the first failure.
// Each "ok" line follows its own check, so when ML-KEM fails the dilithium2 line has already been
// printed above the error.
int runKwoSelftest(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("kwo-selftest");
  fs.SetOutput(io.err);
  fs.ParseOrExit(args);

  auto keys = crypto::Dilithium2KeyGen();
  if (!keys) return failLine(io.out, "dilithium2 keygen error:", keys.error());
  const Hash32 msg = selftestMessage();
  auto sig = crypto::Dilithium2Sign(keys->Priv, msg);
  if (!sig) return failLine(io.out, "dilithium2 sign error:", sig.error());
  if (auto st = crypto::Dilithium2().Verify(keys->Pub, msg, *sig); !st) {
    return failLine(io.out, "dilithium2 verify error:", st.error());
  }
  putLine(io.out, "dilithium2: ok");

  if (auto st = xolunprod::RequireXolunMLKEM(); !st) return failLine(io.out, "xolun mlkem768 error:", st.error());
  putLine(io.out, "mlkem768: ok (xolun)");
  return 0;
}

int runXolunNativeSelftest(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("xolunnative-selftest");
  fs.SetOutput(io.err);
  fs.ParseOrExit(args);

  // The exit status depends on whether a report comes back at all. The flags inside it are printed
  // but not tested here, so a reader has to look at them in the JSON.
  auto health = xolunprod::XolunNativeSelfTest();
  if (!health) return failLine(io.out, "xolunnative-selftest error:", health.error());
  putLine(io.out, backendHealthJSON(*health));
  return 0;
}

int cmdKwoSelftest(std::span<const std::string> args) { return runKwoSelftest(args, CmdStreams{}); }
int cmdXolunNativeSelftest(std::span<const std::string> args) { return runXolunNativeSelftest(args, CmdStreams{}); }

}  // namespace kwo::cmd

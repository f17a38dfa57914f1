// xolun-selftest: initialises the lattice library, optionally enters the production runtime mode,
// runs the library's own self test and prints its status and capability words. Every word is read
// from the library at the line that prints it, so a line never shows a stale value.
#include "base/gofmt.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "crypto/backend/xolunffi/xolunffi.h"

namespace kwo::cmd {
namespace {

namespace ffi = crypto::backend::xolunffi;

template <class... A>
void linef(std::FILE* out, std::string_view format, const A&... args) {
  putLine(out, Sprintf(format, args...));
}

}  // namespace

int runXolunSelftest(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("xolun-selftest");
  fs.SetOutput(io.err);
  bool pqprod = false;
  fs.BoolVar(pqprod, "pqprod", false, "run Xolun in pqprod runtime mode");
  fs.ParseOrExit(args);

  if (auto st = ffi::GlobalInit(); !st) {
    putLine(io.out, "xolun-selftest error: " + st.error().message());
    return 1;
  }
  if (pqprod) {
    if (auto st = ffi::SetRuntimeMode(ffi::RuntimeModePQProd); !st) {
      putLine(io.out, "xolun-selftest runtime error: " + st.error().message());
      return 1;
    }
  }
  ffi::Output report = ffi::SelfTest();
  if (!report.status) {
    putLine(io.out, "xolun-selftest error: " + report.status.error().message());
    return 1;
  }

  putLine(io.out, "xolun-selftest: ok");
  linef(io.out, "runtime_mode: %d", ffi::RuntimeMode());
  linef(io.out, "build_info: %s", ffi::NativeBuildInfo());
  linef(io.out, "product_target_v19_rc1_status: %d", ffi::ProductTargetV19RC1Status());
  linef(io.out, "product_target_v19_rc1_ready: %t", ffi::ProductTargetV19RC1Ready());
  linef(io.out, "product_target_v20_rc1_status: %d", ffi::ProductTargetV20RC1Status());
  linef(io.out, "product_target_v20_rc1_ready: %t", ffi::ProductTargetV20RC1Ready());
  linef(io.out, "v20_hidden_mlwe_logup_obrin_available: %t", ffi::V20HiddenMLWELogUpObrinAvailable());
  linef(io.out, "v20_hidden_mlwe_logup_obrin_production_available: %t",
        ffi::V20HiddenMLWELogUpObrinProductionAvailable());
  linef(io.out, "v20_nextgen_production_available: %t", ffi::V20NextgenProductionAvailable());
  if (!report.bytes.empty()) linef(io.out, "response_pb_len: %d", report.bytes.size());
  return 0;
}

int cmdXolunSelftest(std::span<const std::string> args) { return runXolunSelftest(args, CmdStreams{}); }

}  // namespace kwo::cmd

#include "companion/build_child.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/strings.h"
#include "companion/build_diag.h"
#include "companion/read_json.h"

namespace kwo::companion {
namespace {

constexpr size_t kAltStackSize = 256 * 1024;

// The build thread's kernel id, so the handler can tell whether it ended that thread.
std::atomic<long> buildThreadTid{0};

void writeAll(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}
void writeText(const char* s) { writeAll(s, strlen(s)); }

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

uintptr_t instructionPointer(void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uintptr_t(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void fatalSignalHandler(int sig, siginfo_t*, void* context) {
  char line[64];
  writeText("fatal error: ");
  writeText(signalName(sig));
  writeText("\n");
  // "rip 0x" and sixteen hex digits, formatted by hand: no printf in a signal handler.
  const uintptr_t ip = instructionPointer(context);
  memcpy(line, "rip 0x", 6);
  for (int i = 0; i < 16; ++i) line[6 + i] = "0123456789abcdef"[(ip >> (60 - 4 * i)) & 0xf];
  line[22] = '\n';
  writeAll(line, 23);
  writeText("frame ");
  writeAll(kFatalHandlerFrame.data(), kFatalHandlerFrame.size());
  writeText("\n");
  if (long(syscall(SYS_gettid)) == buildThreadTid.load(std::memory_order_relaxed)) {
    writeText("frame ");
    writeAll(kBuildThreadFrame.data(), kBuildThreadFrame.size());
    writeText("\n");
  }
  // The default action ends the process by this same signal, so the parent sees it in the exit
  // status. A fault re-executes its instruction on return; a raised signal is raised again.
  signal(sig, SIG_DFL);
  raise(sig);
}

void* buildThreadMain(void* arg) {
  installAltSignalStack();
  buildThreadTid.store(long(syscall(SYS_gettid)), std::memory_order_relaxed);
  (*static_cast<const std::function<void()>*>(arg))();
  buildThreadTid.store(0, std::memory_order_relaxed);
  return nullptr;
}

// A build child is a fresh process whose few large buffers (the records, the request passed on to a
// candidate) would each come from new pages: heap memory it frees stays in the heap for the next
// buffer, since a page's first touch is what a child pays for most.
void keepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, int(kClientBodyLimit * 2));
  mallopt(M_TRIM_THRESHOLD, int(kClientBodyLimit * 4));
}

// Standard input, a piece at a time.
Result<size_t> readStdin(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Fail(std::string("read /dev/stdin: ") + strerror(errno));
  }
}

// The one line of answer on standard output.
void printAnswer(const json::Value& v) {
  const std::string line = json::Marshal(v) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(1, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += size_t(w);
  }
}

json::Value failure(std::string_view error, std::string_view marker) {
  json::Value v = json::Value::object();
  v["error"] = std::string(error);
  v["marker"] = std::string(marker);
  return v;
}

json::Value readFailure(std::string_view error, std::string_view marker) {
  json::Value v = failure(error, marker);
  v["r1z8_wallet_lite_build_payload_slim_marker"] = "KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1";
  return v;
}

// The request of standard input, decoded as it is read (at most the request limit; the input is
// never held whole); on failure the answer is printed and false returned.
bool readRequest(clientTransferRequest& req, std::string_view marker) {
  JSONFields fields;
  req.bindJSON(fields);
  if (auto st = decodeClientJSONFrom(readStdin, kClientBodyLimit, fields); !st) {
    printAnswer(readFailure(st.error().message(), marker));
    return false;
  }
  return true;
}

// Builds on the big-stack thread.
Result<clientIsolatedBuild> buildOnThread(const clientTransferBuilder& build, const clientTransferRequest& req) {
  std::optional<Result<clientIsolatedBuild>> result;
  const std::function<void()> fn = [&] { result.emplace(build(req)); };
  KWO_TRY(runOnBuildThread(fn));
  return std::move(*result);
}

}  // namespace

void installAltSignalStack() {
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  // The stack lives as long as the thread may crash, which is as long as the process.
  if (sigaltstack(&ss, nullptr) != 0) munmap(mem, kAltStackSize);
}

void installFatalSignalHandlers() {
  installAltSignalStack();
  struct sigaction sa{};
  sa.sa_sigaction = fatalSignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

Status runOnBuildThread(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kBuildThreadStack);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, buildThreadMain, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return Fail(std::string("start build thread: ") + strerror(rc));
  pthread_join(t, nullptr);
  return Ok();
}

std::string clientCleanRawTxHex(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.starts_with("0x")) s.remove_prefix(2);
  s = TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\n' && c != '\r' && c != ' ') out += c;
  return out;
}

json::Value clientBuildTransferSuccessResponseR1C20G(std::string_view rawHex, std::string_view txid,
                                                     std::string_view wtxid, uint64_t fee, uint64_t selectedGIDX,
                                                     const clientTransferRequest&, bool candidate) {
  const std::string clean = clientCleanRawTxHex(rawHex);
  json::Value v = json::Value::object();
  v["status"] = "local_tx_ready";
  v["key_reason"] = "compact-reference raw_tx_hex built locally";
  v["txid"] = std::string(txid);
  v["wtxid"] = std::string(wtxid);
  v["fee"] = fee;
  v["selected_gidx"] = selectedGIDX;
  v["raw_tx_hex"] = clean;
  v["raw_tx_hex_chars"] = clean.size();
  v["raw_tx_bytes"] = clean.size() / 2;
  v["raw_tx_submit_path"] = "single_path_direct_raw_tx_hex_only";
  v["raw_tx_transport"] = "plain-clean-raw_tx_hex-json";
  v["tx_version"] = 20;
  v["client_signed"] = true;
  v["client_signer"] = "kwo-client-scannerd";
  v["r1z1_companion_vault_session_transfer_marker"] = "KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1";
  v["r1c20g_single_transaction_path_only_marker"] = "KWO_R1C20G_SINGLE_TRANSACTION_PATH_ONLY=1";
  v["r1c20h_single_clean_transfer_output_marker"] = "KWO_R1C20H_SINGLE_CLEAN_TRANSFER_OUTPUT=1";
  v["r1c20h_rawtx_hex_only_visible_path_marker"] = "KWO_R1C20H_RAWTX_HEX_ONLY_VISIBLE_PATH=1";
  if (candidate) {
    v["build_transfer_candidate_subprocess"] = true;
    v["raw_tx_hex_parent_ipc_only"] = true;
  } else {
    v["build_transfer_subprocess"] = true;
  }
  return v;
}

int clientBuildTransferOneShotMain(const clientTransferBuilder& build) {
  installFatalSignalHandlers();
  keepFreedMemoryForReuse();
  constexpr std::string_view kMarker = "KWO_BUILD_TRANSFER_SUBPROCESS=1";
  clientTransferRequest req;
  if (!readRequest(req, kMarker)) return 1;
  auto built = buildOnThread(build, req);
  SecureWipe(req.mnemonic.data(), req.mnemonic.size());
  if (!built) {
    json::Value v = failure(built.error().message(), kMarker);
    v["no_broadcast"] = true;
    printAnswer(v);
    return 1;
  }
  printAnswer(clientBuildTransferSuccessResponseR1C20G(built->rawTxHex, built->txid, built->wtxid, built->fee,
                                                       built->selectedGIDX, req, false));
  return 0;
}

int clientBuildTransferCandidateMain(const clientTransferBuilder& build, const clientCandidateDiagnostics& diag) {
  installFatalSignalHandlers();
  keepFreedMemoryForReuse();
  constexpr std::string_view kMarker = "KWO_BUILD_TRANSFER_CANDIDATE_SUBPROCESS=1";
  clientTransferRequest req;
  if (!readRequest(req, kMarker)) return 1;
  if (!req.selected_gidx) {
    SecureWipe(req.mnemonic.data(), req.mnemonic.size());
    printAnswer(failure("candidate subprocess requires selected_gidx", kMarker));
    return 1;
  }
  auto built = buildOnThread(build, req);
  if (!built) {
    json::Value v = failure(built.error().message(), kMarker);
    v["no_broadcast"] = true;
    v["selected_gidx"] = *req.selected_gidx;
    if (diag) {
      std::optional<json::Value> doc;
      // The diagnostics scan the feed again with the key; they get the big stack as well.
      const std::function<void()> fn = [&] { doc.emplace(diag(built.error(), req)); };
      if (runOnBuildThread(fn) && doc && doc->is_object())
        for (auto it = doc->begin(); it != doc->end(); ++it) v[it.key()] = it.value();
    }
    SecureWipe(req.mnemonic.data(), req.mnemonic.size());
    printAnswer(v);
    return 1;
  }
  SecureWipe(req.mnemonic.data(), req.mnemonic.size());
  printAnswer(clientBuildTransferSuccessResponseR1C20G(built->rawTxHex, built->txid, built->wtxid, built->fee,
                                                       *req.selected_gidx, req, true));
  return 0;
}

}  // namespace kwo::companion

// A stand-in for the build children in runner tests: started like them (one argument, the request
// on standard input), it acts by the last two digits of the request's "selected_gidx" so one table
// of indexes drives every outcome a real child can have. With FAKE_CHILD_LOG set it appends
// "<gidx> <pid>" per run, so tests see which candidates ran, in which order, and which process.
// With FAKE_CHILD_WRITE_FIRST set it fills both output pipes before it reads anything.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/build_child.h"

namespace {

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += size_t(w);
  }
}

std::string readAll() {
  std::string in;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) in.append(buf, size_t(n));
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 3;
  if (std::getenv("FAKE_CHILD_WRITE_FIRST") != nullptr) {
    const std::string block(128 * 1024, 'o');
    writeAll(1, "{\"early\":\"" + block + "\"}\n");
    writeAll(2, std::string(128 * 1024, 'e'));
    const std::string in = readAll();
    std::fprintf(stderr, "\nread %zu\n", in.size());
    return 0;
  }
  const std::string in = readAll();
  const auto req = nlohmann::json::parse(in, nullptr, false);
  const uint64_t gidx = req.is_object() && req.contains("selected_gidx") ? req["selected_gidx"].get<uint64_t>() : 0;
  if (const char* log = std::getenv("FAKE_CHILD_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    writeAll(fd, std::to_string(gidx) + " " + std::to_string(getpid()) + "\n");
    ::close(fd);
  }
  nlohmann::json out = nlohmann::json::object();
  switch (gidx % 100) {
    case 0:  // success
      out = {{"status", "local_tx_ready"}, {"raw_tx_hex", "00ab"}, {"txid", "t" + std::to_string(gidx)},
             {"wtxid", "w" + std::to_string(gidx)}, {"fee", 1234}, {"selected_gidx", gidx}, {"argv1", argv[1]}};
      // What the companion sent, without the secret itself.
      if (req.is_object()) {
        out["seen_address"] = req.value("address", "");
        out["seen_quote"] = req.value("quote", nlohmann::json());
        const std::string words = req.value("mnemonic", "");
        out["seen_mnemonic_words"] = std::count(words.begin(), words.end(), ' ') + (words.empty() ? 0 : 1);
      }
      writeAll(1, out.dump() + "\n");
      return 0;
    case 1:  // an error object, with a note on standard error
      writeAll(2, "prover note: ring of 8\n");
      writeAll(1, nlohmann::json({{"error", "x"}, {"child_gidx", gidx}}).dump() + "\n");
      return 1;
    case 2:  // not JSON, status 0
      writeAll(1, "all good, no JSON here\n");
      return 0;
    case 3:  // nothing at all, status 1
      return 1;
    case 4:  // a segmentation fault without any handler: empty output
      signal(SIGSEGV, SIG_DFL);
      raise(SIGSEGV);
      return 0;
    case 5:  // never ends
      for (;;) pause();
    case 6:  // the local verifier refused
      writeAll(1, nlohmann::json({{"error", "xolun verify_transfer_tx failed: rc=-2"},
                                  {"error_class", "xolun_verify_transfer_tx_failed"},
                                  {"selected_gidx", gidx},
                                  {"ring_unique_commitments", 9}})
                          .dump() +
                      "\n");
      return 1;
    case 7:  // status 0 without raw_tx_hex
      writeAll(1, nlohmann::json({{"zeta", 1}, {"status", "local_tx_ready"}, {"alpha", "a"}}).dump() + "\n");
      return 0;
    case 8:  // a real fault under the companion's own fatal-signal handler
      kwo::companion::installFatalSignalHandlers();
      *static_cast<volatile int*>(nullptr) = 1;
      return 0;
    case 9:  // the prover reports a time-out
      writeAll(1, nlohmann::json({{"error", "candidate build timed out after 0s (production mode)"}}).dump() + "\n");
      return 1;
    case 10:  // an ordinary refusal with diagnostics
      writeAll(1, nlohmann::json({{"error", "insufficient ring"}, {"error_class", "candidate_build_error"}}).dump() + "\n");
      return 1;
  }
  return 4;
}

// kwo shell: a small console over a node's JSON-RPC interface. Input is read in 4096-byte chunks and
// only whole lines run: a last line without a line feed is dropped, so a truncated paste never
// runs half a command.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/secret_source.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/dispatch.h"
#include "cmd/kwo/rpc_helpers.h"

namespace kwo::cmd {
namespace {

// The node's own RPC default, so status works against a local node without -rpc or use-rpc.
constexpr const char* kShellDefaultRPC = "http://127.0.0.1:33555/";

struct shellState {
  std::string net = "mainnet";
  std::string rpcURL = kShellDefaultRPC;
  bool keyGiven = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  // From -rpc-token-file or -rpc-token-env; a node that asks for a token answers status without it
  // with "unauthorized (pass -rpc-token-file)".
  std::string token;
};

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Whole lines from standard input, through one fixed buffer.
class lineReader {
 public:
  // The next complete line without its line feed; nothing at the end of input, on a read error,
  // or when the input ends inside a line.
  bool next(std::string& line) {
    for (;;) {
      const size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = pending_.size();
      const ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf_, size_t(n));
    }
  }

 private:
  char buf_[4096];
  std::string pending_;
  size_t scanned_ = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) w.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

void showStatus(const shellState& st) {
  auto s = rpcCallAuth<statusResult>(st.rpcURL, st.token, "getstatus", nlohmann::json::array(), st.timeout);
  if (!s) {
    out("ERR: " + s.error().message() + "\n");
    return;
  }
  out(renderStatusView(*s));
}

}  // namespace

void printShellHelp() {
  out("Commands:\n"
      "  use-net <mainnet>\n"
      "  use-rpc <http://host:port>\n"
      "  use-key <privhex>\n"
      "  status\n"
      "  ringdesc-auto [n]\n"
      "  flip <hex>\n"
      "  quick-send <scheme> <txidLE> <vout> <utxoValue> <to> <amount> [fee]\n"
      "  exit\n");
}

int cmdShell(std::span<const std::string> args) {
  shellState st;
  {
    // No token value option: a secret on the command line shows in the process list.
    std::string rpc, tokenFile, tokenEnv;
    cli::FlagSet fs("shell");
    fs.StringVar(rpc, "rpc", kShellDefaultRPC, "JSON-RPC addr of the node (host:port or http://host:port/)");
    defineTokenSourceFlags(fs, tokenFile, tokenEnv);
    fs.ParseOrExit(args);
    auto url = rpcClientURL(rpc);
    if (!url) {
      out("ERR: " + url.error().message() + "\n");
      return 1;
    }
    st.rpcURL = std::move(*url);
    auto tok = resolveSecretFlag("", tokenFile, tokenEnv);
    if (!tok) {
      out("ERR: " + tok.error().message() + "\n");
      return 1;
    }
    st.token = std::move(*tok);
  }
  out("🌙 KWO Interactive Shell (lazy mode)\nType 'help' for commands, 'exit' to quit.\n");
  lineReader in;
  std::string line;
  for (;;) {
    out("kwo:" + st.net + "> ");
    if (!in.next(line)) return 0;
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "help") {
      printShellHelp();
    } else if (cmd == "exit" || cmd == "quit") {
      return 0;
    } else if (cmd == "flip") {
      if (w.size() < 2) {
        out("usage: flip <hex>\n");
        continue;
      }
      const std::vector<std::string> arg{w[1]};
      const int rc = cmdFlip(arg);
      std::fflush(stdout);
      if (rc != 0) std::exit(rc);
    } else if (cmd == "status") {
      showStatus(st);
    } else if (cmd == "use-net") {
      if (w.size() < 2) {
        out("usage: use-net <mainnet>\n");
        continue;
      }
      st.net = w[1];
      out("OK: net set\n");
    } else if (cmd == "use-rpc") {
      if (w.size() < 2) {
        out("usage: use-rpc <http://host:port>\n");
        continue;
      }
      st.rpcURL = w[1];
      out("OK: rpc set\n");
    } else if (cmd == "use-key") {
      if (w.size() < 2) {
        out("usage: use-key <privhex>\n");
        continue;
      }
      st.keyGiven = true;  // the key itself is never kept
      out("OK: from-priv set\n");
    } else if (cmd == "quick-send") {
      if (w.size() < 7) {
        out("usage: quick-send <dil2> <utxoTxidLE> <vout> <utxoValue> <toAddr> <amount> [fee]\n");
        continue;
      }
      if (!st.keyGiven) {
        out("ERR: set key first (use-key)\n");
        continue;
      }
      cmdArchivedDisabled("send", "ringwallet-send");
    } else if (cmd == "ringdesc-auto") {
      removedToolDisabled("ringdesc-auto");
    } else {
      out("ERR: unknown command (type 'help')\n");
    }
  }
}

}  // namespace kwo::cmd

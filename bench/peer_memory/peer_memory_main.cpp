// The memory a real mining `kwo node` holds while hostile peers attack it: 124 handshaken connections
// from 16 loopback hosts (eight each, the node's per-host bound) run one attack at a time against a
// fresh node, and the node's resident memory is read from /proc/<pid>/status before, during and after.
// The node must keep mining and answering RPC throughout: the block count is asked every second.
//
//   bench_peer_memory -kwo PATH [-attack frame|pending|repeat|announced|sendq|all] [-conns 124] [-hold SECONDS]
//                     [-chain DIR] [-node-flag FLAG]...
//
// Attacks:
//   frame    each connection sends one "blockxolunna" header declaring 16,000,000 bytes and nothing
//            more; then each sends 2 MB of that payload and stalls.
//   pending  each connection sends 2 "cmpctblock" messages naming 93,000 unknown ids, then silence.
//   repeat   each connection sends a "cmpctblock" naming one id 200 times, then a 4.9 MB "blocktxn"
//            carrying the transaction of that id.
//   announced  each connection announces one random block hash and waits for the node's getdata
//            naming it, then sends 15,999,999 bytes of a 16,000,000-byte "blockxolunna" naming that
//            hash, and stalls.
//   sendq    the node serves a copy of the data directory DIR (-chain, a chain mined with `kwo mine`);
//            each connection asks for every block of it in one "getdata" and never reads again.
//            Its row also shows the node's threads before and at the peak.
// Prints one Markdown row per attack. Run it in a private network namespace (scripts/netns-run.sh):
// the node takes fixed loopback ports. Nothing passes or fails here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain.h"
#include "hash/hash.h"
#include "net/tcp.h"
#include "p2p/codec.h"
#include "p2p/frame.h"
#include "p2p/version.h"
#include "params/params.h"
#include "wire/tx.h"

extern char** environ;

using namespace kwo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kP2PPort = 34444;
constexpr int kRPCPort = 34555;

std::string g_kwo;
std::vector<std::string> g_nodeFlags;  // -node-flag: more options for the node
params::ChainParams g_params;

pid_t Spawn(std::vector<std::string> argv, const std::string& log) {
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs argv to its end with output to log; its exit status.
int RunWait(std::vector<std::string> argv, const std::string& log) {
  const pid_t pid = Spawn(std::move(argv), log);
  if (pid < 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A numeric field of /proc/<pid>/status (its unit as printed there).
double StatusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return double(std::stoull(line.substr(field.size() + 1)));
  }
  return 0;
}

// A field of /proc/<pid>/status given in kB, in MB.
double StatusMB(pid_t pid, const std::string& field) { return StatusField(pid, field) / 1024.0; }

// getblockcount over the RPC port; -1 when it does not answer within 5 s.
long long BlockCount() {
  auto c = net::Dial("127.0.0.1:" + std::to_string(kRPCPort), std::chrono::seconds(5));
  if (!c) return -1;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]})";
  const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (*c)->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  (*c)->SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  if (!(*c)->Write(AsBytes(req))) return -1;
  std::string got;
  uint8_t buf[4096];
  while (true) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  const size_t at = got.find("\"result\":");
  if (at == std::string::npos) return -1;
  return std::atoll(got.c_str() + at + 9);
}

// One handshaken connection from 127.0.0.<host>.
struct Peer {
  std::unique_ptr<net::Conn> conn;
  Status Send(std::string_view cmd, ByteSpan payload) { return p2p::WriteFrame(*conn, g_params.Magic, cmd, payload); }
};

std::unique_ptr<Peer> Connect(int host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | uint32_t(host));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kP2PPort);
  dst.sin_addr.s_addr = htonl(0x7f000001);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto p = std::make_unique<Peer>();
  p->conn = std::make_unique<net::SocketConn>(fd, "tcp", "127.0.0." + std::to_string(host), "node");
  const Hash32 genesis = *hash::ParseHex32LE(g_params.GenesisHashHex);
  uint64_t nonce = 0;
  while (nonce == 0) nonce = (uint64_t(std::rand()) << 32) ^ uint64_t(std::rand()) ^ uint64_t(host);
  if (!p->Send("version", p2p::EncodeVersionV3(p2p::kProtoVersion, g_params.DefaultPort,
                                                p2p::ChainIDTag(g_params.ChainID), genesis, nonce))) {
    return nullptr;
  }
  // version and verack from the node, our verack, its getheaders.
  bool verack = false;
  for (int i = 0; i < 8 && !verack; ++i) {
    p->conn->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(20)));
    auto f = p2p::ReadFrameCapped(*p->conn, 16'000'000, nullptr);
    if (!f) return nullptr;
    verack = p2p::CommandName(f->Cmd) == "verack";
  }
  if (!verack || !p->Send("verack", {})) return nullptr;
  return p;
}

// Announces a random block hash and reads until the node's getdata names it; the hash, or nothing.
std::optional<Hash32> AnnounceAndAwaitAsk(Peer& p) {
  Hash32 h;
  for (auto& b : h) b = uint8_t(std::rand());
  if (!p.Send("inv", p2p::EncodeInv({{p2p::kInvBlock, h}}))) return std::nullopt;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    p.conn->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(20)));
    auto f = p2p::ReadFrameCapped(*p.conn, 16'000'000, nullptr);
    if (!f) return std::nullopt;
    if (p2p::CommandName(f->Cmd) != "getdata") continue;
    auto invs = p2p::DecodeInv(f->Payload);
    if (invs && std::any_of(invs->begin(), invs->end(), [&](const p2p::InvVector& v) { return v.Hash == h; })) return h;
  }
  return std::nullopt;
}

// Reads and drops whatever the node sends to the peers, so that its writes never stall.
class Drainer {
 public:
  explicit Drainer(std::vector<std::unique_ptr<Peer>>& peers) {
    for (auto& p : peers) {
      threads_.emplace_back([&p] {
        uint8_t buf[16384];
        p->conn->SetReadDeadline(net::NoDeadline());
        while (true) {
          auto n = p->conn->Read(buf);
          if (!n || *n == 0) return;
        }
      });
    }
  }
  ~Drainer() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
};

struct Row {
  std::string attack;
  double base = 0, peak = 0, after = 0;
  int threadsBase = 0, threadsPeak = 0;
  long long blocksBefore = -1, blocksAfter = -1;
  int rpcAsked = 0, rpcAnswered = 0;
  int connsUp = 0;
};

// Samples RSS and asks getblockcount every second for secs seconds.
void Watch(pid_t pid, int secs, Row& row) {
  const auto end = Clock::now() + std::chrono::seconds(secs);
  auto nextRPC = Clock::now();
  while (Clock::now() < end) {
    row.peak = std::max(row.peak, StatusMB(pid, "VmRSS"));
    row.threadsPeak = std::max(row.threadsPeak, int(StatusField(pid, "Threads")));
    if (Clock::now() >= nextRPC) {
      ++row.rpcAsked;
      row.rpcAnswered += BlockCount() >= 0;
      nextRPC += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Bytes Header80Bytes(uint32_t nonce) {
  Bytes h(80, 0);
  h[0] = 1;
  std::memcpy(h.data() + 76, &nonce, 4);
  return h;
}

// The header of a "blockxolunna" frame declaring 16,000,000 bytes (its checksum never matches).
Bytes LargestSidecarHeader() {
  Bytes hdr;
  PutU32LE(hdr, g_params.Magic);
  Bytes cmd(12, 0);
  std::memcpy(cmd.data(), "blockxolunna", 12);
  Append(hdr, cmd);
  PutU32LE(hdr, 16'000'000);
  PutU32LE(hdr, 0);
  return hdr;
}

// The hashes of every block after the first, in height order, from the node's headers answers.
std::vector<Hash32> ChainHashes(Peer& p) {
  std::vector<Hash32> out{*hash::ParseHex32LE(g_params.GenesisHashHex)};
  while (true) {
    if (!p.Send("getheaders", p2p::EncodeGetHeaders({out.back()}, Hash32{}))) return {};
    std::optional<std::vector<p2p::Header80>> page;
    while (!page) {
      p.conn->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(20)));
      auto f = p2p::ReadFrameCapped(*p.conn, 16'000'000, nullptr);
      if (!f) return {};
      if (p2p::CommandName(f->Cmd) != "headers") continue;
      if (auto hs = p2p::DecodeHeaders(f->Payload)) page = std::move(*hs);
    }
    for (const auto& h : *page) out.push_back(chain::ParseHeader80(h)->HashLE());
    if (page->size() < 2'000) break;
  }
  out.erase(out.begin());
  return out;
}

// Sends the attack's frames on every connection (each connection from its own thread).
void Attack(const std::string& kind, std::vector<std::unique_ptr<Peer>>& peers, int phase,
            const std::vector<Hash32>& asked, const Bytes& getdata = {}) {
  // The shared body of the announced attack's frames: all but the hash and the last byte.
  const Bytes body(kind == "announced" ? 16'000'000 - 32 - 1 : 0, 0x5a);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < peers.size(); ++i) {
    ts.emplace_back([&, i] {
      Peer& p = *peers[i];
      if (kind == "announced") {
        Bytes hdr = LargestSidecarHeader();
        Append(hdr, ByteSpan(asked[i].data(), 32));
        p.conn->SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(60)));
        if (p.conn->Write(hdr)) (void)p.conn->Write(body);
      } else if (kind == "frame") {
        if (phase == 0) {
          (void)p.conn->Write(LargestSidecarHeader());
        } else {
          p.conn->SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(60)));
          (void)p.conn->Write(Bytes(2'000'000, 0x5a));
        }
      } else if (kind == "pending") {
        std::vector<Hash32> ids(93'000);
        for (size_t k = 0; k < ids.size(); ++k) {
          const uint64_t v = (uint64_t(i) << 32) | k;
          std::memcpy(ids[k].data(), &v, sizeof v);
          ids[k][31] = 0xee;
        }
        for (uint32_t n = 0; n < 2; ++n) {
          p2p::Header80 h;
          const Bytes raw = Header80Bytes(uint32_t(i * 2 + n));
          std::copy_n(raw.begin(), 80, h.begin());
          (void)p.Send("cmpctblock", p2p::EncodeCmpctBlock(h, ids));
        }
      } else if (kind == "repeat") {
        wire::TxV1 big;
        big.Version = 1;
        wire::TxIn in;
        in.PreviousOutPoint.Hash.fill(uint8_t(i));
        in.Sequence = 0xffffffff;
        big.TxIn.push_back(in);
        big.TxOut.assign(490, wire::TxOut{1, Bytes(wire::kMaxScriptBytes, 0x6a)});
        p2p::Header80 h;
        const Bytes raw = Header80Bytes(uint32_t(1'000 + i));
        std::copy_n(raw.begin(), 80, h.begin());
        (void)p.Send("cmpctblock", p2p::EncodeCmpctBlock(h, std::vector<Hash32>(200, big.TxID())));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Hash32 hash = chain::ParseHeader80(raw)->HashLE();
        (void)p.Send("blocktxn", p2p::EncodeBlockTxn(hash, {big.Serialize(true)}));
      } else if (kind == "sendq") {
        (void)p.Send("getdata", getdata);
      }
    });
  }
  for (auto& t : ts) t.join();
}

Row RunAttack(const std::string& kind, int conns, int hold, const std::string& work, const std::string& miner,
              const std::string& chainDir) {
  Row row;
  row.attack = kind;
  const std::string data = work + "/data-" + kind;
  const bool copied = kind == "sendq";
  const int made = copied ? RunWait({"/bin/cp", "-a", chainDir, data}, work + "/copy-" + kind + ".log")
                          : RunWait({g_kwo, "init", "-datadir", data}, work + "/init-" + kind + ".log");
  if (made != 0) {
    std::fprintf(stderr, "bench_peer_memory: %s failed\n", copied ? "copying -chain" : "kwo init");
    return row;
  }
  const std::string log = work + "/node-" + kind + ".log";
  std::vector<std::string> args{g_kwo,         "node",          "-datadir",       data,
                                "-listen",     "127.0.0.1:" + std::to_string(kP2PPort),
                                "-rpc",        "127.0.0.1:" + std::to_string(kRPCPort),
                                "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1", "-relay-auto=false"};
  // The served chain is far behind the clock: its blocks would come slowly and take the cores the
  // node needs to serve the attack, so the node does not mine it.
  if (!copied) {
    args.insert(args.end(), {"-mine", "-mine-address", miner, "-require-peers-for-mining=false", "-mine-every", "2s",
                             "-mine-startup-jitter", "0", "-mine-tick-jitter", "0", "-mine-min-tip-age", "0"});
  }
  args.insert(args.end(), g_nodeFlags.begin(), g_nodeFlags.end());
  const pid_t pid = Spawn(args, log);
  for (int i = 0; i < 300 && BlockCount() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < conns; ++i) {
    auto p = Connect(10 + i / 8);
    if (p) peers.push_back(std::move(p));
  }
  std::vector<Hash32> asked;
  if (kind == "announced") {
    // Only connections the node asked keep their place in the attack.
    std::vector<std::unique_ptr<Peer>> kept;
    for (auto& p : peers) {
      if (auto h = AnnounceAndAwaitAsk(*p)) {
        asked.push_back(*h);
        kept.push_back(std::move(p));
      }
    }
    peers = std::move(kept);
  }
  row.connsUp = int(peers.size());
  Bytes getdata;
  if (kind == "sendq" && !peers.empty()) {
    std::vector<p2p::InvVector> all;
    for (const Hash32& h : ChainHashes(*peers.front())) all.push_back({p2p::kInvBlock, h});
    std::fprintf(stderr, "bench_peer_memory: asking for %zu blocks on each connection\n", all.size());
    getdata = p2p::EncodeInv(all);
    // Every block is read once before the figure "before" is taken: what the store's cache holds
    // after serving the chain is the same for an honest peer, not the attack's.
    Peer& warm = *peers.front();
    if (warm.Send("getdata", getdata)) {
      size_t blocks = 0;
      while (blocks < all.size()) {
        warm.conn->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(20)));
        auto f = p2p::ReadFrameCapped(*warm.conn, 16'000'000, nullptr);
        if (!f) break;
        blocks += p2p::CommandName(f->Cmd) == "block";
      }
    }
  }
  {
    // The send-queue attack is about peers that do not read: nothing drains them.
    std::vector<std::unique_ptr<Peer>> none;
    Drainer drain(kind == "sendq" ? none : peers);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    row.base = StatusMB(pid, "VmRSS");
    row.threadsBase = int(StatusField(pid, "Threads"));
    row.blocksBefore = BlockCount();
    if (kind == "announced") {
      // Sampled while the frames arrive: the peak may come before the last write returns.
      std::thread attack([&] { Attack(kind, peers, 0, asked); });
      Watch(pid, hold, row);
      attack.join();
    } else {
      Attack(kind, peers, 0, asked, getdata);
      Watch(pid, hold, row);
    }
    if (kind == "frame") {
      Attack(kind, peers, 1, asked);
      Watch(pid, hold, row);
    }
    row.after = StatusMB(pid, "VmRSS");
    row.blocksAfter = BlockCount();
    for (auto& p : peers) p->conn->Close();
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string attack = "all", chainDir;
  int conns = 124, hold = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "-kwo") g_kwo = v;
    if (k == "-attack") attack = v;
    if (k == "-conns") conns = std::atoi(v.c_str());
    if (k == "-hold") hold = std::atoi(v.c_str());
    if (k == "-chain") chainDir = v;
    if (k == "-node-flag") g_nodeFlags.push_back(v);
  }
  if (g_kwo.empty()) {
    std::fprintf(stderr,
                 "usage: bench_peer_memory -kwo PATH [-attack frame|pending|repeat|announced|sendq|all] [-conns N] [-hold S] "
                 "[-chain DIR] [-node-flag FLAG]...\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  g_params = params::Active("mainnet");
  char tmpl[] = "/tmp/kwo-peer-memory-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  if (RunWait({g_kwo, "ringwallet-init", "-walletdir", work + "/miner"}, work + "/miner.init") != 0) {
    std::fprintf(stderr, "bench_peer_memory: ringwallet-init failed\n");
    return 1;
  }
  std::string miner;
  {
    std::istringstream in(ReadFile(work + "/miner.init"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("address: ", 0) == 0) miner = line.substr(9);
    }
  }
  std::printf("| attack | connections | RSS before (MB) | peak (MB) | growth (MB) | at the end (MB) | blocks mined during | RPC answered | threads before / peak |\n");
  std::printf("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  for (const std::string kind : {"frame", "pending", "repeat", "announced", "sendq"}) {
    if (attack != "all" && attack != kind) continue;
    if (kind == "sendq" && chainDir.empty()) {
      std::fprintf(stderr, "bench_peer_memory: the sendq attack needs -chain DIR\n");
      continue;
    }
    const Row r = RunAttack(kind, conns, hold, work, miner, chainDir);
    std::printf("| %s | %d | %.0f | %.0f | %.0f | %.0f | %lld | %d/%d | %d / %d |\n", r.attack.c_str(), r.connsUp,
                r.base, r.peak, r.peak - r.base, r.after, r.blocksAfter - r.blocksBefore, r.rpcAnswered, r.rpcAsked,
                r.threadsBase, r.threadsPeak);
    std::fflush(stdout);
  }
  std::string rm = "rm -rf " + work;
  (void)std::system(rm.c_str());
  return 0;
}

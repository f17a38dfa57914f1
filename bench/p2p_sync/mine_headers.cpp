// Mines a run of linked headers for the bench's rogue peers (rogue_peer.py), which would take hours
// of a core in Python. Reads from standard input the hash of the parent (32 bytes, as it sits in a
// header's previous-hash field) and then one 76-byte template a header: version, a previous hash
// (overwritten with the hash of the header before it), merkle root, time and bits. Writes each
// header with a nonce whose double SHA-256 meets its bits (80 bytes a header) to standard output.
// Every core the process may run on searches each header's nonces. Never used by the node.
//
// The low-level SHA-256 interface is used on purpose: its state can be copied, so the first 64
// bytes of a header are hashed once a header and only the tail once a nonce.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/sha.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Hash = std::array<uint8_t, 32>;

// The compact bits as a little-endian 256-bit target.
Hash TargetOf(const uint8_t* bits4) {
  const uint32_t bits = uint32_t(bits4[0]) | uint32_t(bits4[1]) << 8 | uint32_t(bits4[2]) << 16 |
                        uint32_t(bits4[3]) << 24;
  Hash t{};
  const int exp = int(bits >> 24);
  const uint32_t mant = bits & 0x007fffff;
  for (int i = 0; i < 3; ++i) {
    const int at = exp - 3 + i;  // byte i of the mantissa, little-endian
    if (at >= 0 && at < 32) t[size_t(at)] = uint8_t(mant >> (8 * i));
  }
  return t;
}

bool Meets(const Hash& h, const Hash& target) {
  for (int i = 31; i >= 0; --i) {
    if (h[size_t(i)] != target[size_t(i)]) return h[size_t(i)] < target[size_t(i)];
  }
  return true;
}

Hash Tail(const SHA256_CTX& head, const uint8_t* tail16) {
  SHA256_CTX c = head;
  Hash first, out;
  SHA256_Update(&c, tail16, 16);
  SHA256_Final(first.data(), &c);
  SHA256_Init(&c);
  SHA256_Update(&c, first.data(), first.size());
  SHA256_Final(out.data(), &c);
  return out;
}

// Finds a nonce for header (its first 76 bytes set), searched by `threads` threads side by side.
void Mine(std::array<uint8_t, 80>& header, unsigned threads) {
  const Hash target = TargetOf(header.data() + 72);
  SHA256_CTX head;
  SHA256_Init(&head);
  SHA256_Update(&head, header.data(), 64);
  std::atomic<bool> found{false};
  std::atomic<uint32_t> winner{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      uint8_t tail[16];
      std::memcpy(tail, header.data() + 64, 12);
      for (uint64_t n = w; n <= UINT32_MAX && !found.load(std::memory_order_relaxed); n += threads) {
        const auto nonce = uint32_t(n);
        std::memcpy(tail + 12, &nonce, 4);
        if (Meets(Tail(head, tail), target) && !found.exchange(true)) winner = nonce;
      }
    });
  }
  for (auto& t : workers) t.join();
  const uint32_t nonce = winner;
  std::memcpy(header.data() + 76, &nonce, 4);
}

}  // namespace

int main() {
  cpu_set_t set;
  unsigned threads = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) threads = unsigned(CPU_COUNT(&set));
  Hash prev;
  if (std::fread(prev.data(), 1, prev.size(), stdin) != prev.size()) {
    std::fprintf(stderr, "mine_headers: no parent hash on standard input\n");
    return 2;
  }
  std::array<uint8_t, 80> header{};
  while (std::fread(header.data(), 1, 76, stdin) == 76) {
    std::memcpy(header.data() + 4, prev.data(), prev.size());
    Mine(header, threads);
    Hash first;
    SHA256(header.data(), header.size(), first.data());
    SHA256(first.data(), first.size(), prev.data());
    if (std::fwrite(header.data(), 1, header.size(), stdout) != header.size()) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// One-off generator of the genesis constants compiled into src/params/genesis.h.
//
//   g++ -std=c++2b -O2 scripts/genesis_gen.cpp -lcrypto -o /tmp/genesis_gen && /tmp/genesis_gen
//
// It serialises the genesis coinbase (a version-1 transparent transaction without witness),
// takes its id as the merkle root of the one-transaction block, then searches nonces from 0 up
// until the 80-byte header hash, read as a little-endian number, is at most the target of the
// genesis bits. The printed values are fixed for the chain once it exists; tests/params
// recomputes them independently and must agree with the compiled constants.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 32>;

constexpr char kGenesisMessage[] = "KWO R1 Solvane Halvern Xolun genesis";
constexpr uint32_t kGenesisTime = 1736640000;
constexpr uint32_t kGenesisBits = 0x1e0fffff;
constexpr int64_t kGenesisValue = 5'000'000'000;

void PutLE(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void PutCompactSize(Bytes& out, uint64_t v) {
  if (v < 253) {
    out.push_back(uint8_t(v));
  } else if (v <= 0xffff) {
    out.push_back(0xfd);
    PutLE(out, v, 2);
  } else if (v <= 0xffffffff) {
    out.push_back(0xfe);
    PutLE(out, v, 4);
  } else {
    out.push_back(0xff);
    PutLE(out, v, 8);
  }
}

Hash Sha256d(const Bytes& in) {
  Hash first{}, second{};
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), first.data(), &n, EVP_sha256(), nullptr);
  EVP_Digest(first.data(), first.size(), second.data(), &n, EVP_sha256(), nullptr);
  return second;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char tab[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += tab[p[i] >> 4];
    s += tab[p[i] & 15];
  }
  return s;
}

// Target of a compact value as 32 little-endian bytes (exponent >= 3 here).
Hash Target(uint32_t bits) {
  Hash t{};
  uint32_t e = bits >> 24, m = bits & 0x7fffff;
  for (int i = 0; i < 3; ++i) t[e - 3 + i] = uint8_t(m >> (8 * i));
  return t;
}

bool AtMost(const Hash& h, const Hash& target) {
  for (int i = 31; i >= 0; --i) {
    if (h[i] != target[i]) return h[i] < target[i];
  }
  return true;
}

}  // namespace

int main() {
  Bytes tx;
  PutLE(tx, 1, 4);                    // version
  PutCompactSize(tx, 1);              // one input
  tx.insert(tx.end(), 32, 0);         // null outpoint hash
  PutLE(tx, 0xffffffff, 4);           // null outpoint index
  const std::string msg = kGenesisMessage;
  PutCompactSize(tx, msg.size());
  tx.insert(tx.end(), msg.begin(), msg.end());
  PutLE(tx, 0xffffffff, 4);           // sequence
  PutCompactSize(tx, 1);              // one output
  PutLE(tx, uint64_t(kGenesisValue), 8);
  PutCompactSize(tx, 1);
  tx.push_back(0x51);                 // always-true script
  PutLE(tx, 0, 4);                    // lock time

  const Hash merkle = Sha256d(tx);
  const Hash target = Target(kGenesisBits);

  Bytes header;
  PutLE(header, 1, 4);
  header.insert(header.end(), 32, 0);
  header.insert(header.end(), merkle.begin(), merkle.end());
  PutLE(header, kGenesisTime, 4);
  PutLE(header, kGenesisBits, 4);
  PutLE(header, 0, 4);
  for (uint64_t nonce = 0; nonce <= 0xffffffff; ++nonce) {
    for (int i = 0; i < 4; ++i) header[76 + i] = uint8_t(nonce >> (8 * i));
    const Hash h = Sha256d(header);
    if (AtMost(h, target)) {
      std::printf("GenesisCoinbaseTxHex (%zu chars) = %s\n", tx.size() * 2, Hex(tx.data(), tx.size()).c_str());
      std::printf("GenesisMerkleRootHex = %s\n", Hex(merkle.data(), merkle.size()).c_str());
      std::printf("GenesisNonce = %llu\n", static_cast<unsigned long long>(nonce));
      std::printf("GenesisHashHex = %s\n", Hex(h.data(), h.size()).c_str());
      return 0;
    }
  }
  std::fputs("no nonce found\n", stderr);
  return 1;
}

// Helpers for tests of the TLS port with RecordClients: waits stretched for a slow machine,
// first flights sent from chosen addresses, and what the server has answered.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.h"
#include "tls_records.h"
#include "tls_rig.h"

namespace kwo::relay::testing {

inline std::chrono::milliseconds scaledMs(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(::kwo::testing::Scaled(d));
}

// How many of the sockets have had bytes from the server.
inline size_t heardFrom(const std::vector<std::unique_ptr<RecordClient>>& clients) {
  size_t n = 0;
  for (const auto& c : clients) {
    if (!c) continue;
    char b = 0;
    if (::recv(c->Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++n;
  }
  return n;
}

// Whether every one of the sockets has had bytes from the server within a slow machine's time.
inline bool allHeard(const std::vector<std::unique_ptr<RecordClient>>& clients) {
  const auto until = std::chrono::steady_clock::now() + ::kwo::testing::Scaled(std::chrono::seconds(10));
  while (heardFrom(clients) < clients.size()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// n connections from the addresses from(i) names, each with its ClientHello made and not yet sent.
inline std::vector<std::unique_ptr<RecordClient>> readyHellos(const TLSRig& rig, int n,
                                                              const std::function<std::string(int)>& from) {
  std::vector<std::unique_ptr<RecordClient>> out;
  for (int i = 0; i < n; ++i) {
    const int fd = rig.RawFd(from(i));
    if (fd < 0) break;  // said by RawFd
    out.push_back(std::make_unique<RecordClient>(fd));
    out.back()->MakeHello();
  }
  return out;
}

// The same, each ClientHello sent at once and then nothing more.
inline std::vector<std::unique_ptr<RecordClient>> sentHellos(const TLSRig& rig, int n,
                                                             const std::function<std::string(int)>& from) {
  auto out = readyHellos(rig, n, from);
  for (auto& c : out) EXPECT_TRUE(c->Send());
  return out;
}

// One connection with a ClientHello from each of n addresses, prefix + "1" on, every one of them
// answered with the server's flight (a failed wait fails the test).
inline std::vector<std::unique_ptr<RecordClient>> oneHandshakeEach(const TLSRig& rig, int n, const std::string& prefix) {
  std::vector<std::unique_ptr<RecordClient>> out;
  for (int a = 1; a <= n; ++a)
    for (auto& c : sentHellos(rig, 1, [&](int) { return prefix + std::to_string(a); })) out.push_back(std::move(c));
  EXPECT_TRUE(allHeard(out)) << "a handshake of the crowd was not answered";
  return out;
}

// Finishes c's handshake and asks once: whether the answer was a 200 (what came is in the failure).
inline ::testing::AssertionResult servedAfterItsHandshake(RecordClient& c) {
  if (!c.Handshake(scaledMs(std::chrono::seconds(10)))) return ::testing::AssertionFailure() << "its handshake was cut";
  c.Seal("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 16384);
  if (!c.Send()) return ::testing::AssertionFailure() << "its request could not be sent";
  const auto heard = c.ReadAll(scaledMs(std::chrono::seconds(10))).plain;
  if (heard.rfind("HTTP/1.1 200", 0) != 0) return ::testing::AssertionFailure() << "heard: " << heard;
  return ::testing::AssertionSuccess();
}

}  // namespace kwo::relay::testing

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

// n connections, each a ClientHello sent and then nothing more, from the addresses from(i) names.
inline std::vector<std::unique_ptr<RecordClient>> sentHellos(const TLSRig& rig, int n,
                                                             const std::function<std::string(int)>& from) {
  std::vector<std::unique_ptr<RecordClient>> out;
  for (int i = 0; i < n; ++i) {
    const int fd = rig.RawFd(from(i));
    if (fd < 0) break;  // said by RawFd
    out.push_back(std::make_unique<RecordClient>(fd));
    EXPECT_TRUE(out.back()->SendHello());
  }
  return out;
}

}  // namespace kwo::relay::testing

// A gateway session as the node's relay manager holds it.
#pragma once

#include <atomic>
#include <memory>

#include "relay/client.h"

namespace kwo::p2p {

struct RelayClient {
  explicit RelayClient(std::unique_ptr<relay::Client> client) : c(std::move(client)) {}
  std::unique_ptr<relay::Client> c;
  // Relayed handshakes of this session still running.
  std::atomic<int> handshakes{0};
};

}  // namespace kwo::p2p

// A connection for the peer table that keeps every frame written to it, or refuses every write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "p2p/frame.h"
#include "p2p/node.h"

namespace kwo::p2p::testing {

// Keeps every frame written to it (with failing set, every write fails instead) and whether it
// was closed.
class CaptureConn final : public net::Conn {
 public:
  explicit CaptureConn(bool failing = false, Node* n = nullptr) : node(n), failing_(failing) {}
  // The node whose sends Frames() waits for (its writes are queued and leave on a writer thread).
  Node* node = nullptr;
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrEOF); }
  Status Write(ByteSpan b) override {
    if (failing_) return Fail(Error("broken pipe"));
    std::lock_guard<std::mutex> l(mu_);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return Ok();
  }
  void Close() override { closed_ = true; }
  bool Closed() const { return closed_; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "capture"; }
  std::string LocalAddr() const override { return "capture"; }
  // The frames written so far, as (command, payload); with node set, once every frame the node has
  // placed in its send queues has been written.
  std::vector<std::pair<std::string, Bytes>> Frames() {
    if (node != nullptr) {
      EXPECT_TRUE(node->FlushSends(std::chrono::seconds(20)));
    }
    std::lock_guard<std::mutex> l(mu_);
    net::BufferConn in(bytes_);
    std::vector<std::pair<std::string, Bytes>> out;
    while (true) {
      auto f = ReadFrameCapped(in, kMaxFramePayload, nullptr);
      if (!f) break;
      out.emplace_back(std::string(CommandName(f->Cmd)), f->Payload);
    }
    return out;
  }

 private:
  bool failing_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Bytes bytes_;
};

}  // namespace kwo::p2p::testing

// A scriptable JSON-RPC node on the real HTTP server layer at 127.0.0.1 on an ephemeral port. Each
// method answers from its script (results, node error objects, delays); every request is recorded.
// Engine tests reach it through the real node client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"

namespace kwo::product::testing {

struct FakeNodeReply {
  nlohmann::json result;
  // A node error object {"code", "message"} instead of a result.
  std::optional<std::pair<int64_t, std::string>> error;
  // Held back this long before answering.
  std::chrono::milliseconds delay{0};

  static FakeNodeReply Result(nlohmann::json r) { return {std::move(r), std::nullopt, {}}; }
  static FakeNodeReply Error(int64_t code, std::string message) {
    return {nullptr, std::make_pair(code, std::move(message)), {}};
  }
};

struct FakeNodeRequest {
  std::string method;
  nlohmann::json params;
  std::string authorization;
};

class FakeNode {
 public:
  FakeNode();
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::string URL() const;
  // Requests for method take the replies in turn; the last one repeats. An unscripted method is
  // answered with the error object -32601 "method not found".
  void Script(const std::string& method, std::vector<FakeNodeReply> replies) EXCLUDES(mu_);
  std::vector<FakeNodeRequest> Requests() const EXCLUDES(mu_);

 private:
  http::Response handle(http::Request& r) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::vector<FakeNodeReply>> scripts_ GUARDED_BY(mu_);
  std::map<std::string, size_t> served_ GUARDED_BY(mu_);
  std::vector<FakeNodeRequest> requests_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
};

}  // namespace kwo::product::testing

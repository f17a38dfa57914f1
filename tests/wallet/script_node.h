// A node on loopback that answers "gettxstatus" and "getblockcount" from a script, over the real
// HTTP server layer, and counts what it was asked. A held node takes requests and answers none
// until released, so a client sees its own time-out.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/mutex.h"
#include "http/server.h"

namespace kwo::wallet {

class ScriptNode {
 public:
  ScriptNode() {
    srv_ = std::make_unique<http::Server>([this](http::Request& r) { return serve(r); }, http::Options{});
    auto l = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  ~ScriptNode() {
    Release();
    srv_->Stop();
  }

  std::string URL() const { return "http://" + srv_->Addr() + "/"; }

  // The "gettxstatus" result for txid (an object), or an error object when code is not 0.
  void SetStatus(const Hash32& txid, const std::string& location, const std::string& reason = "",
                 uint64_t height = 0) {
    MutexLock l(mu_);
    status_[HexEncode(txid)] = nlohmann::json{{"location", location}, {"reason", reason}, {"height", height}};
  }
  void SetError(const Hash32& txid, int code, const std::string& message) {
    MutexLock l(mu_);
    status_[HexEncode(txid)] = nlohmann::json{{"__error", {{"code", code}, {"message", message}}}};
  }
  // The "estimatefee" results, answered in turn (the last one again once they run out).
  void SetEstimates(std::vector<nlohmann::json> results) {
    MutexLock l(mu_);
    estimates_ = std::move(results);
  }
  void SetBlockCount(uint64_t n) {
    MutexLock l(mu_);
    blocks_ = n;
  }
  void Hold() {
    MutexLock l(mu_);
    held_ = true;
  }
  void Release() {
    MutexLock l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Asked(const std::string& method) {
    MutexLock l(mu_);
    return asked_[method];
  }
  int AskedAbout(const Hash32& txid) {
    MutexLock l(mu_);
    return askedTx_[HexEncode(txid)];
  }

 private:
  http::Response serve(http::Request& r) {
    auto body = r.ReadBody();
    const nlohmann::json req = nlohmann::json::parse(body ? *body : "", nullptr, false);
    const std::string method = req.is_object() ? req.value("method", "") : "";
    MutexLock l(mu_);
    ++asked_[method];
    while (held_) l.Wait(cv_);
    nlohmann::json reply{{"jsonrpc", "2.0"}, {"id", req.is_object() ? req.value("id", nlohmann::json()) : nullptr}};
    if (method == "getblockcount") {
      reply["result"] = blocks_;
    } else if (method == "gettxstatus" && req["params"].is_array() && !req["params"].empty()) {
      const std::string txid = req["params"][0].get<std::string>();
      ++askedTx_[txid];
      auto it = status_.find(txid);
      if (it == status_.end()) {
        reply["result"] = nlohmann::json{{"location", "not_found"}};
      } else if (it->second.contains("__error")) {
        reply["error"] = it->second["__error"];
      } else {
        reply["result"] = it->second;
      }
    } else if (method == "estimatefee" && !estimates_.empty()) {
      reply["result"] = estimates_.front();
      if (estimates_.size() > 1) estimates_.erase(estimates_.begin());
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    return http::Response{200, {{"Content-Type", "application/json"}}, reply.dump()};
  }

  std::unique_ptr<http::Server> srv_;
  Mutex mu_;
  std::condition_variable cv_;
  bool held_ GUARDED_BY(mu_) = false;
  uint64_t blocks_ GUARDED_BY(mu_) = 0;
  std::map<std::string, nlohmann::json> status_ GUARDED_BY(mu_);
  std::vector<nlohmann::json> estimates_ GUARDED_BY(mu_);
  std::map<std::string, int> asked_ GUARDED_BY(mu_);
  std::map<std::string, int> askedTx_ GUARDED_BY(mu_);
};

}  // namespace kwo::wallet

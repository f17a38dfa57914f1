#include "product/support/fake_node.h"

#include <gtest/gtest.h>

#include <thread>

namespace kwo::product::testing {

FakeNode::FakeNode() {
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return handle(r); }, http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << "fake node listen: " << l.error().message();
    return;
  }
  server_->Start(std::move(*l));
}

FakeNode::~FakeNode() { server_->Stop(); }

std::string FakeNode::URL() const { return "http://" + server_->Addr() + "/"; }

void FakeNode::Script(const std::string& method, std::vector<FakeNodeReply> replies) {
  MutexLock l(mu_);
  scripts_[method] = std::move(replies);
  served_[method] = 0;
}

std::vector<FakeNodeRequest> FakeNode::Requests() const {
  MutexLock l(mu_);
  return requests_;
}

http::Response FakeNode::handle(http::Request& r) {
  auto body = r.ReadBody();
  if (!body) return {400, {}, ""};
  nlohmann::json req = nlohmann::json::parse(*body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return {400, {}, ""};
  FakeNodeRequest rec{req.value("method", ""), req.value("params", nlohmann::json()), r.Header("Authorization")};

  std::optional<FakeNodeReply> reply;
  {
    MutexLock l(mu_);
    requests_.push_back(rec);
    auto it = scripts_.find(rec.method);
    if (it != scripts_.end() && !it->second.empty()) {
      size_t& n = served_[rec.method];
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
  }
  if (!reply) reply = FakeNodeReply::Error(-32601, "method not found");
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);

  nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", req.value("id", nlohmann::json(1))}};
  if (reply->error) {
    out["error"] = {{"code", reply->error->first}, {"message", reply->error->second}};
  } else {
    out["result"] = reply->result;
  }
  return {200, {{"Content-Type", "application/json"}}, out.dump()};
}

}  // namespace kwo::product::testing

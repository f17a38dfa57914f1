// The JSON-RPC 2.0 envelope: the request read with its "id" kept as the client wrote it (so 1.0
// and integers beyond 64 bits come back unchanged), and the reply written byte for byte: members
// in order, one object, a newline after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kwo::rpc {

// An error reply's "error" object.
struct RpcErr {
  int64_t code = 0;
  std::string message;
};

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kOperationFailed = -32000;
inline constexpr int64_t kRemovedMethod = -32010;

// The errors a method answers for its own parameters and for a failure of the node behind it.
inline RpcErr InvalidParams(std::string m) { return RpcErr{kInvalidParams, std::move(m)}; }
inline RpcErr Internal(std::string m) { return RpcErr{kInternalError, std::move(m)}; }

// A request. `id` is raw JSON with the white space between its tokens removed ("null" when the
// request had none); `params` is null when absent.
struct RpcReq {
  std::string jsonrpc;
  std::string id = "null";
  std::string method;
  nlohmann::json params;
};

// Reads a body as one request object; nullopt when it is not JSON, not an object (an array of
// calls included), or its "jsonrpc" or "method" member is neither a string nor null. The JSON
// value null gives an empty request. Members of other names are ignored; a repeated member counts
// with its last value.
std::optional<RpcReq> ParseRequest(std::string_view body);

// Raw JSON text (already known to be valid) without white space between tokens, with <, >, &,
// U+2028 and U+2029 inside strings escaped as \u003c and so on.
std::string CompactRaw(std::string_view raw);

// One reply object and its newline; exactly one of result and err is given.
std::string EncodeReply(std::string_view id, const json::Value* result, const RpcErr* err);

// A result reply written in pieces, for a result written as text: the head up to and including
// "result":, then the result's JSON text, then kReplyTail.
void AppendResultHead(std::string* out, std::string_view id);
inline constexpr std::string_view kReplyTail = "}\n";

}  // namespace kwo::rpc

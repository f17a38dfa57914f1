#include "rpc/envelope.h"

#include "base/json_read.h"

namespace kwo::rpc {

namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool StringOrNull(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// What a call without "params" needs of its text, read from the parser's events without building
// the tree (most of the cost of a small call): the kind of the top-level value and the last value
// of its "jsonrpc" and "method" members, which must be strings or null.
class CallScan {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  enum class Kind { None, Null, String, Object, Other };
  struct Member {
    Kind kind = Kind::None;
    std::string text;
  };

  bool null() { return value(Kind::Null); }
  bool boolean(bool) { return value(Kind::Other); }
  bool number_integer(number_integer_t) { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) { return value(Kind::Other); }
  bool string(string_t& s) { return value(Kind::String, &s); }
  bool binary(binary_t&) { return value(Kind::Other); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Other); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      current_ = k == "jsonrpc" ? &jsonrpc : k == "method" ? &method : nullptr;
      if (k == "params") hasParams = true;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  Kind top = Kind::None;
  Member jsonrpc, method;
  bool hasParams = false;

 private:
  bool value(Kind k, std::string* s = nullptr) {
    if (depth_ == 0) top = k;
    if (depth_ != 1 || current_ == nullptr) return true;
    current_->kind = k;
    current_->text = s != nullptr ? *s : std::string();
    return true;
  }
  bool open(Kind k) {
    value(k == Kind::Object && depth_ == 0 ? Kind::Object : Kind::Other);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  Member* current_ = nullptr;
};

// The usual shape of a call, read without the general parser (whose set-up costs more than such a
// call's whole text): one object whose members hold strings of printable ASCII without escapes,
// whole numbers without sign, fraction or exponent, true, false or null. Such a text is valid JSON,
// and the scan hears from it the events the general parser would give. False, having told the scan
// nothing it can rely on, for anything else (nesting, escapes, other bytes, other numbers, a fault
// anywhere): the general parser then reads it from the start. id: the text of the last "id"
// member's value, as it stands.
bool scanFlatCall(std::string_view b, CallScan& scan, std::optional<std::string_view>& id) {
  size_t i = 0;
  auto skipWs = [&] {
    while (i < b.size() && IsWs(b[i])) ++i;
  };
  auto at = [&](char c) { return i < b.size() && b[i] == c; };
  std::string text;
  auto readString = [&] {
    if (!at('"')) return false;
    const size_t start = ++i;
    for (; i < b.size() && b[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(b[i]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (i == b.size()) return false;
    text.assign(b.substr(start, i - start));
    ++i;
    return true;
  };
  auto readWord = [&](std::string_view w) {
    if (b.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  auto readValue = [&] {
    if (at('"')) return readString() && scan.string(text);
    if (i < b.size() && b[i] >= '0' && b[i] <= '9') {
      const size_t start = i;
      while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
      // A leading zero, a fraction or exponent, or more digits than certainly fit: the general parser's.
      if ((i - start > 1 && b[start] == '0') || i - start > 18 || at('.') || at('e') || at('E')) return false;
      CallScan::number_unsigned_t n = 0;
      for (size_t k = start; k < i; ++k) n = n * 10 + CallScan::number_unsigned_t(b[k] - '0');
      return scan.number_unsigned(n);
    }
    if (readWord("true")) return scan.boolean(true);
    if (readWord("false")) return scan.boolean(false);
    if (readWord("null")) return scan.null();
    return false;
  };

  skipWs();
  if (!at('{')) return false;
  ++i;
  scan.start_object(std::size_t(-1));
  skipWs();
  if (at('}')) {
    ++i;
  } else {
    for (;;) {
      skipWs();
      if (!readString()) return false;
      scan.key(text);
      const bool isId = text == "id";
      skipWs();
      if (!at(':')) return false;
      ++i;
      skipWs();
      const size_t valueAt = i;
      if (!readValue()) return false;
      if (isId) id = b.substr(valueAt, i - valueAt);
      skipWs();
      if (at(',')) {
        ++i;
        continue;
      }
      if (!at('}')) return false;
      ++i;
      break;
    }
  }
  scan.end_object();
  skipWs();
  return i == b.size();
}

bool TakeStringOrNull(CallScan::Member& m, std::string& out) {
  if (m.kind == CallScan::Kind::String) out = std::move(m.text);
  return m.kind == CallScan::Kind::None || m.kind == CallScan::Kind::Null || m.kind == CallScan::Kind::String;
}

}  // namespace

std::optional<RpcReq> ParseRequest(std::string_view body) {
  // The library skips a byte-order mark; a request starting with one is not JSON.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A call without "params" is read from the parser's events; the usual flat one without the
  // general parser, and without looking for its members a second time.
  CallScan scan;
  std::optional<std::string_view> flatId;
  bool scanned = scanFlatCall(body, scan, flatId);
  // A scan that stopped at the value of "params" (a list, usually) saw it: no need to look again.
  if (!scanned && !scan.hasParams && !kwo::json::RawMember(body, "params")) {
    scan = CallScan{};
    if (!kwo::json::ReadBoundedEvents(body, scan)) return std::nullopt;
    scanned = true;
    flatId = kwo::json::RawMember(body, "id");
  }
  if (scanned && !scan.hasParams) {
    RpcReq req;
    if (scan.top == CallScan::Kind::Null) return req;
    if (scan.top != CallScan::Kind::Object) return std::nullopt;
    if (!TakeStringOrNull(scan.jsonrpc, req.jsonrpc) || !TakeStringOrNull(scan.method, req.method)) return std::nullopt;
    if (flatId) req.id = CompactRaw(*flatId);
    return req;
  }
  // Read with the nesting limit: "params" is copied below and later walked by the methods.
  auto v = kwo::json::ReadBoundedOrDiscarded<nlohmann::json>(body);
  if (v.is_discarded()) return std::nullopt;
  RpcReq req;
  if (v.is_null()) return req;
  if (!v.is_object()) return std::nullopt;
  if (!StringOrNull(v, "jsonrpc", req.jsonrpc) || !StringOrNull(v, "method", req.method)) return std::nullopt;
  if (auto it = v.find("params"); it != v.end()) req.params = std::move(*it);
  if (auto id = kwo::json::RawMember(body, "id")) req.id = CompactRaw(*id);
  return req;
}

std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (IsWs(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendResultHead(std::string* out, std::string_view id) {
  *out += R"({"jsonrpc":"2.0","id":)";
  *out += id.empty() ? std::string_view("null") : id;
  *out += R"(,"result":)";
}

std::string EncodeReply(std::string_view id, const json::Value* result, const RpcErr* err) {
  if (err == nullptr && result != nullptr) {
    std::string out;
    out.reserve(64 + id.size());  // a usual reply grows once at most
    AppendResultHead(&out, id);
    out += json::Marshal(*result);
    out += kReplyTail;
    return out;
  }
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  if (err != nullptr) {
    out += R"(,"error":{"code":)";
    out += std::to_string(err->code);
    out += R"(,"message":)";
    out += json::QuoteString(err->message);
    out += '}';
  }
  out += kReplyTail;
  return out;
}

}  // namespace kwo::rpc

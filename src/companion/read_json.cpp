#include "companion/read_json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <istream>
#include <limits>
#include <memory>
#include <streambuf>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "base/bytes.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "net/conn.h"

namespace kwo::companion {
namespace {

using Dom = nlohmann::detail::json_sax_dom_parser<json::Value>;

// Every reader here takes the first value and leaves what follows unread.
constexpr json::ReadOptions kFirstValue{.maxDepth = kClientJSONMaxDepth, .strict = false};

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// The decoder's message without its "[json.exception.parse_error.101] " tag.
std::string plainMessage(const std::string& what) {
  auto close = what.find("] ");
  return what.starts_with("[json.exception.") && close != std::string::npos ? what.substr(close + 2) : what;
}

// The error of a failed read of size bytes (SIZE_MAX: the input did not end).
Error decodeError(const json::ReadError& e, size_t size) {
  if (e.tooDeep) return Error("JSON value nested too deeply");
  // The parser asked for a byte past the last: the value was cut short. A NUL byte stops the
  // parser too, but the input did not end there: that is a syntax error.
  if (e.at > size) return ErrUnexpectedEOF;
  return Error(plainMessage(e.message));
}

const char* kindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      return "object";
    case json::Value::value_t::array:
      return "list";
    case json::Value::value_t::string:
      return "text";
    case json::Value::value_t::boolean:
      return "boolean";
    case json::Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

Error JSONFields::kindError(const json::Value& v, std::string_view want) {
  return Error(Sprintf("cannot take a JSON %s as a %s", kindName(v), want));
}

Result<__int128> JSONFields::integer(const json::Value& v, __int128 min, __int128 max) {
  __int128 n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    return Fail(Sprintf("number %s is not an integer in range", json::Marshal(v)));
  } else {
    return Fail(kindError(v, "number"));
  }
  if (n < min || n > max) return Fail(Sprintf("number %s is out of range", json::Marshal(v)));
  return n;
}

void JSONFields::Text(std::string name, std::string& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_string()) return Fail(kindError(v, "text"));
    dst = v.get<std::string>();
    return Ok();
  });
}

void JSONFields::Bool(std::string name, bool& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_boolean()) return Fail(kindError(v, "boolean"));
    dst = v.get<bool>();
    return Ok();
  });
}

void JSONFields::Float(std::string name, double& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_number()) return Fail(kindError(v, "number"));
    dst = v.get<double>();
    return Ok();
  });
}

void JSONFields::TextList(std::string name, std::vector<std::string>& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_array()) return Fail(kindError(v, "list"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json::Value& e : v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(kindError(e, "text"));
      out.push_back(e.get<std::string>());
    }
    dst = std::move(out);
    return Ok();
  });
}

void JSONFields::Any(std::string name, json::Value& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    dst = v;
    return Ok();
  });
}

const JSONFields::Field* JSONFields::match(std::string_view key) const {
  for (const Field& f : fields_)
    if (f.name == key) return &f;
  for (const Field& f : fields_)
    if (EqualFoldASCII(f.name, key)) return &f;
  return nullptr;
}

Status JSONFields::Bind(const json::Value& v) const {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(kindError(v, "record"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = this->match(it.key());
    if (match == nullptr || it.value().is_null()) continue;
    if (auto st = match->set(it.value()); !st) return Fail(Wrap(Sprintf("member %q", match->name), st.error()));
  }
  return Ok();
}

Result<json::Value> decodeFirstJSONValue(std::string_view text) {
  if (onlySpace(text)) return Fail(ErrEOF);
  json::Value out;
  Dom dom(out, false);
  auto read = json::ReadBoundedEvents<json::Value>(text, dom, kFirstValue);
  if (!read) return Fail(decodeError(read.error(), text.size()));
  return out;
}

// The body reader's event handler. The top value, when an object, is never built: each member's
// value is decoded alone (members nobody declared are only walked) and bound when it ends; a
// record list's elements are decoded and bound one at a time. A member's binding error waits for
// the end of the body, since a syntax error anywhere answers first and a later duplicate of the
// member replaces the earlier value, error and all.
class StreamedBinder {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  explicit StreamedBinder(const JSONFields& fields) : fields_(fields) {}

  bool null() { return scalar([&](Dom& d) { return d.null(); }); }
  bool boolean(bool v) { return scalar([&](Dom& d) { return d.boolean(v); }); }
  bool number_integer(number_integer_t v) { return scalar([&](Dom& d) { return d.number_integer(v); }); }
  bool number_unsigned(number_unsigned_t v) { return scalar([&](Dom& d) { return d.number_unsigned(v); }); }
  bool number_float(number_float_t v, const string_t& t) { return scalar([&](Dom& d) { return d.number_float(v, t); }); }
  bool string(string_t& v) { return scalar([&](Dom& d) { return d.string(v); }); }
  bool binary(binary_t& v) { return scalar([&](Dom& d) { return d.binary(v); }); }
  bool key(string_t& k) {
    if (building_) return dom_ ? dom_->key(k) : true;
    key_ = k;  // a key of the top object
    return true;
  }
  // The nesting bound is the depth guard's, around this handler.
  bool start_object(std::size_t n) {
    ++depth_;
    if (!building_ && depth_ == 1) return true;  // the top object itself
    return open(n, true);
  }
  bool end_object() { return close(true); }
  bool start_array(std::size_t n) {
    ++depth_;
    if (!building_ && depth_ == 2 && !streaming_) {
      const JSONFields::Field* f = fields_.match(key_);
      if (f != nullptr && f->elements) {
        streaming_ = f;
        forget(key_);
        f->elements->begin();
        return true;
      }
    }
    return open(n, false);
  }
  bool end_array() { return close(false); }
  // The first pending binding error, in the order the members first appeared.
  Status result() const {
    if (!errors_.empty()) return Fail(errors_.front().second);
    return Ok();
  }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<json::Value>;

  // A value that starts where nothing is being built is the top value (not an object), a member's
  // value or an element of the streamed list. It is decoded into its own tree when anyone will
  // bind it, else only walked.
  void begin(size_t base) {
    building_ = true;
    base_ = base;
    value_ = json::Value();
    const bool wanted = topValue_ || streaming_ != nullptr || fields_.match(key_) != nullptr;
    if (wanted) dom_.emplace(value_, false);
  }

  template <class F>
  bool scalar(F&& event) {
    if (!building_) {
      if (depth_ == 0) topValue_ = true;
      begin(depth_);
      const bool ok = dom_ ? event(*dom_) : true;
      finish();
      return ok;
    }
    return dom_ ? event(*dom_) : true;
  }
  bool open(std::size_t n, bool object) {
    if (!building_) {
      if (depth_ == 1) topValue_ = true;  // a top value that is not an object
      begin(depth_ - 1);
    }
    if (!dom_) return true;
    return object ? dom_->start_object(n) : dom_->start_array(n);
  }
  bool close(bool object) {
    --depth_;
    if (!building_) {
      if (!object && streaming_ != nullptr && depth_ == 1) streaming_ = nullptr;  // the streamed list ended
      return true;  // the top object's end
    }
    const bool ok = !dom_ || (object ? dom_->end_object() : dom_->end_array());
    if (depth_ == base_) finish();
    return ok;
  }

  // The value just ended: bound, or kept as the pending error of its member.
  void finish() {
    building_ = false;
    const bool built = dom_.has_value();
    dom_.reset();
    if (!built) return;
    if (topValue_) {
      topValue_ = false;
      if (auto st = fields_.Bind(value_); !st) note("", st.error());
    } else if (streaming_ != nullptr) {
      if (!hasError(key_)) {
        if (auto st = streaming_->elements->add(value_); !st)
          note(key_, Wrap(Sprintf("member %q", streaming_->name), st.error()));
      }
    } else {
      const JSONFields::Field* f = fields_.match(key_);
      forget(key_);
      if (!value_.is_null()) {
        if (auto st = f->set(value_); !st) note(key_, Wrap(Sprintf("member %q", f->name), st.error()));
      }
    }
    value_ = json::Value();
  }

  bool hasError(const std::string& key) const {
    for (const auto& e : errors_)
      if (e.first == key) return true;
    return false;
  }
  void note(const std::string& key, Error err) {
    for (auto& e : errors_) {
      if (e.first == key) {
        e.second = std::move(err);
        return;
      }
    }
    errors_.emplace_back(key, std::move(err));
  }
  void forget(const std::string& key) {
    for (auto it = errors_.begin(); it != errors_.end(); ++it) {
      if (it->first == key) {
        errors_.erase(it);
        return;
      }
    }
  }

  const JSONFields& fields_;
  size_t depth_ = 0;
  bool building_ = false;
  bool topValue_ = false;
  size_t base_ = 0;
  std::string key_;
  const JSONFields::Field* streaming_ = nullptr;
  std::optional<Dom> dom_;
  json::Value value_;
  std::vector<std::pair<std::string, Error>> errors_;
};

Status decodeClientJSON(std::string_view body, const JSONFields& fields) {
  if (onlySpace(body)) return Fail(ErrEOF);
  StreamedBinder binder(fields);
  auto read = json::ReadBoundedEvents<json::Value>(body, binder, kFirstValue);
  if (!read) return Fail(decodeError(read.error(), body.size()));
  return binder.result();
}

namespace {

constexpr size_t kBodyPiece = size_t(256) << 10;
// The first piece read from the source: the piece grows (to kBodyPiece) only as reads fill it, so
// a body announced long and sent slowly holds memory for what arrived, not for what it announced.
constexpr size_t kFirstPiece = size_t(4) << 10;

// An input's bytes for the decoder: those already at hand, then the source's, a piece at a time,
// up to length bytes. A source that fails fails the read.
class BodyPieces : public std::streambuf {
 public:
  BodyPieces(const ClientJSONSource& read, Bytes buffered, uint64_t length)
      : read_(read), piece_(std::move(buffered)), left_(length) {
    if (piece_.size() > left_) piece_.resize(size_t(left_));
    left_ -= piece_.size();
    show(piece_.size());
  }
  // A body may carry words ("/scan-outputs" takes a mnemonic): the piece buffer is wiped whole.
  ~BodyPieces() override {
    piece_.resize(piece_.capacity());
    SecureWipe(piece_);
  }
  BodyPieces(const BodyPieces&) = delete;
  BodyPieces& operator=(const BodyPieces&) = delete;
  // The source's failure, if it failed.
  const std::optional<Error>& failure() const { return failure_; }
  // Whether the input was read to its end (or to the length), and its bytes so far.
  bool ended() const { return ended_; }
  uint64_t served() const { return served_; }
  // Whether every byte so far was white space.
  bool blank() const { return blank_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0 || failure_ || ended_) {
      ended_ = !failure_;
      return traits_type::eof();
    }
    sizePiece(size_t(std::min<uint64_t>(pieceSize_, left_)));
    auto n = read_(std::span<uint8_t>(piece_));
    if (!n) {
      failure_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) {
      ended_ = true;
      return traits_type::eof();
    }
    left_ -= *n;
    // A read that filled its piece: the client sends faster than pieces are read, so read more at once.
    if (*n == piece_.size() && pieceSize_ < kBodyPiece) pieceSize_ = std::min(pieceSize_ * 2, kBodyPiece);
    show(*n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // A larger piece takes a buffer of its own; the one it leaves is wiped first.
  void sizePiece(size_t n) {
    if (n <= piece_.capacity()) {
      piece_.resize(n);
      return;
    }
    Bytes bigger(n);
    piece_.resize(piece_.capacity());
    SecureWipe(piece_);
    piece_.swap(bigger);
  }

  void show(size_t n) {
    char* p = reinterpret_cast<char*>(piece_.data());
    setg(p, p, p + n);
    served_ += n;
    if (blank_) blank_ = onlySpace(std::string_view(p, n));
  }

  const ClientJSONSource& read_;
  Bytes piece_;
  size_t pieceSize_ = kFirstPiece;
  uint64_t left_;
  uint64_t served_ = 0;
  std::optional<Error> failure_;
  bool ended_ = false;
  bool blank_ = true;
};

// Decodes the first value of the pieces into the declared members; then reads and drops the rest.
Status decodePieces(BodyPieces& pieces, const JSONFields& fields) {
  std::istream in(&pieces);
  StreamedBinder binder(fields);
  auto read = json::ReadFirstBoundedEvents<json::Value>(in, binder, kClientJSONMaxDepth);
  // The rest of the input is read and dropped: a connection closed on unread bytes is reset, and
  // the client could lose the answer; a writer to a pipe expects its whole request taken.
  in.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max());
  if (pieces.failure()) return Fail(*pieces.failure());
  if (read) return binder.result();
  if (pieces.ended() && pieces.blank()) return Fail(ErrEOF);
  return Fail(decodeError(read.error(), pieces.ended() ? size_t(pieces.served()) : SIZE_MAX));
}

// The declared length of a body the reader may take off the connection: present, alone (no
// transfer coding), within the limit and large enough to be worth it.
std::optional<uint64_t> streamableLength(const http::Request& req) {
  if (req.HasHeader("Transfer-Encoding") || !req.HasHeader("Content-Length")) return std::nullopt;
  const std::string text(TrimSpace(req.Header("Content-Length")));
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n < kStreamedBodyFrom || n > kClientBodyLimit) return std::nullopt;
  return n;
}

}  // namespace

bool readsBodyInPieces(const http::Request& req) { return streamableLength(req).has_value(); }

namespace {

Status decodeStreamed(http::Request& req, uint64_t length, const JSONFields& fields, ClientBodyRead* seen) {
  // The server reads the body as it is decoded, telling 100 Continue first to a client that waits
  // for it; a peer that ends or fails before the declared length fails the read.
  const ClientJSONSource fromRequest = [&req](std::span<uint8_t> buf) -> Result<size_t> {
    auto n = req.ReadBodySome(buf);
    if (!n) return Fail(http::ErrBodyRead);
    return *n;
  };
  BodyPieces pieces(fromRequest, Bytes(), length);
  auto st = decodePieces(pieces, fields);
  if (seen != nullptr) {
    seen->bytes = pieces.served();
    seen->failed = pieces.failure().has_value();
  }
  return st;
}

}  // namespace

Status readClientJSON(http::Request& req, const JSONFields& fields, ClientBodyRead* seen) {
  if (req.Method() != "POST") return Fail(ErrPOSTRequired);
  const auto readFailed = [seen](Error err) -> Status {
    if (seen != nullptr) seen->failed = true;
    return Fail(std::move(err));
  };
  if (const auto length = streamableLength(req)) return decodeStreamed(req, *length, fields, seen);
  auto body = req.ReadBodyPrefix(kClientBodyLimit);
  if (!body) return readFailed(body.error());
  struct Wipe {
    std::string& body;
    ~Wipe() { SecureWipe(body.data(), body.size()); }
  } wipe{*body};
  if (seen != nullptr) seen->bytes = body->size();
  return decodeClientJSON(*body, fields);
}

Status readClientJSON(http::Request& req, const JSONFields& fields) { return readClientJSON(req, fields, nullptr); }

Status decodeClientJSONFrom(const ClientJSONSource& read, uint64_t limit, const JSONFields& fields) {
  BodyPieces pieces(read, Bytes(), limit);
  return decodePieces(pieces, fields);
}

}  // namespace kwo::companion

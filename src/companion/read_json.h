// readClientJSON: one JSON value from a POST body into a declared record. A record declares its
// members once, by name and kind, in a bindJSON(JSONFields&) member; the one generic binder does
// the rest. Binding follows the browser-facing rules: a member name matches exactly first, then
// without regard to ASCII letter case; members the record does not declare are ignored; a null
// leaves the member as it was; a later duplicate wins; bytes after the first value are not read.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "http/server.h"

namespace kwo::companion {

// 128 MiB: a transfer request carries the whole output feed the page fetched.
inline constexpr uint64_t kClientBodyLimit = 134217728;

inline const ErrorId ErrPOSTRequired{"POST required"};
// Nothing before the end of the body (the reader's end-of-input error).
inline const ErrorId ErrEOF{"EOF"};
// The body ended inside the value (also a body cut at the limit).
inline const ErrorId ErrUnexpectedEOF{"unexpected EOF"};

class JSONFields {
 public:
  using Setter = std::function<Status(const json::Value&)>;

  void Text(std::string name, std::string& dst);
  void Bool(std::string name, bool& dst);
  void Float(std::string name, double& dst);
  template <std::integral T>
  void Int(std::string name, T& dst) {
    add(std::move(name), [&dst](const json::Value& v) -> Status {
      const __int128 n = KWO_TRY(integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
      dst = static_cast<T>(n);
      return Ok();
    });
  }
  // An integer whose presence counts: a member that is left out (or null) stays absent, so 0
  // names the value 0.
  template <std::integral T>
  void OptInt(std::string name, std::optional<T>& dst) {
    add(std::move(name), [&dst](const json::Value& v) -> Status {
      const __int128 n = KWO_TRY(integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
      dst = static_cast<T>(n);
      return Ok();
    });
  }
  template <std::integral T>
  void IntList(std::string name, std::vector<T>& dst) {
    add(std::move(name), [&dst](const json::Value& v) -> Status {
      if (!v.is_array()) return Fail(kindError(v, "list"));
      std::vector<T> out;
      out.reserve(v.size());
      for (const json::Value& e : v) {
        if (e.is_null()) {
          out.push_back(T{});
          continue;
        }
        const __int128 n = KWO_TRY(integer(e, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        out.push_back(static_cast<T>(n));
      }
      dst = std::move(out);
      return Ok();
    });
  }
  void TextList(std::string name, std::vector<std::string>& dst);
  // Any JSON value, kept as decoded (a free object or list).
  void Any(std::string name, json::Value& dst);
  // A nested declared record.
  template <class R>
  void Record(std::string name, R& dst) {
    add(std::move(name), [&dst](const json::Value& v) -> Status {
      JSONFields inner;
      dst.bindJSON(inner);
      return inner.Bind(v);
    });
  }
  // A list of records. The body reader binds it element by element as the body is read, so a
  // long list (the output feed) never exists as one decoded tree.
  template <class R>
  void RecordList(std::string name, std::vector<R>& dst) {
    add(std::move(name), [&dst](const json::Value& v) -> Status {
      if (!v.is_array()) return Fail(kindError(v, "list"));
      std::vector<R> out(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].is_null()) continue;
        JSONFields inner;
        out[i].bindJSON(inner);
        KWO_TRY(inner.Bind(v[i]));
      }
      dst = std::move(out);
      return Ok();
    });
    // One record's binder, made once and reused for every element: the element is bound into the
    // scratch record, which then moves to the list.
    struct Scratch {
      R record;
      JSONFields fields;
    };
    auto scratch = std::make_shared<Scratch>();
    scratch->record.bindJSON(scratch->fields);
    fields_.back().elements = Elements{
        .begin = [&dst] { dst.clear(); },
        .add = [&dst, scratch](const json::Value& e) -> Status {
          scratch->record = R{};
          if (!e.is_null()) KWO_TRY(scratch->fields.Bind(e));
          dst.push_back(std::move(scratch->record));
          return Ok();
        },
    };
  }

  // Binds a decoded value (an object, or null for nothing) to the declared members.
  Status Bind(const json::Value& v) const;

 private:
  friend class StreamedBinder;
  // A list member that can take its elements one at a time.
  struct Elements {
    std::function<void()> begin;
    std::function<Status(const json::Value&)> add;
  };
  struct Field {
    std::string name;
    Setter set;
    std::optional<Elements> elements;
  };
  void add(std::string name, Setter set) { fields_.push_back({std::move(name), std::move(set), std::nullopt}); }
  // The member a name binds to: the exact name first, then without regard to ASCII case.
  const Field* match(std::string_view key) const;
  static Result<__int128> integer(const json::Value& v, __int128 min, __int128 max);
  static Error kindError(const json::Value& v, std::string_view want);
  std::vector<Field> fields_;
};

// Containers nest at most this deep in anything the companion reads ("JSON value nested too
// deeply"), the bound of every other reader of outside JSON.
inline constexpr size_t kClientJSONMaxDepth = json::kMaxReadDepth;

// Decodes the first JSON value of text (the rest is not looked at).
Result<json::Value> decodeFirstJSONValue(std::string_view text);

// Decodes the first value of body into the declared members as it reads: each member's value is
// decoded alone and bound, a record list element by element, so no tree of the whole body is
// built.
Status decodeClientJSON(std::string_view body, const JSONFields& fields);

// POST only (ErrPOSTRequired before any byte is read); at most kClientBodyLimit bytes of the body.
// A body of kStreamedBodyFrom bytes and more (a window of the output feed is about 26 MB) is not
// held: the server hands it over piece by piece as it arrives and is decoded, so the reader's
// memory follows the values bound, not the body. A second reading of such a body fails, and the
// connection closes after the answer.
inline constexpr uint64_t kStreamedBodyFrom = uint64_t(1) << 20;
// Whether readClientJSON hands req's body over in pieces (its declared length is at least
// kStreamedBodyFrom and within kClientBodyLimit); the connection then closes after the answer.
bool readsBodyInPieces(const http::Request& req);
Status readClientJSON(http::Request& req, const JSONFields& fields);
// What a reading of a body saw: the body bytes read (the body's own, or its first kClientBodyLimit),
// and whether reading them failed (the error is then the read's, not the decoder's).
struct ClientBodyRead {
  uint64_t bytes = 0;
  bool failed = false;
};
Status readClientJSON(http::Request& req, const JSONFields& fields, ClientBodyRead* seen);

// A source of input bytes: fills a prefix of buf (one byte at least) and tells how many, 0 at the
// end of the input, or fails.
using ClientJSONSource = std::function<Result<size_t>(std::span<uint8_t>)>;
// Decodes the first value of the source's bytes as decodeClientJSON decodes them held, with the
// same answers and errors, reading them a piece at a time: at most limit bytes are read (a longer
// input is cut there), and after the value the rest up to the limit is read and dropped. A failure
// of the source is the error.
Status decodeClientJSONFrom(const ClientJSONSource& read, uint64_t limit, const JSONFields& fields);

template <class R>
  requires requires(R& r, JSONFields& f) { r.bindJSON(f); }
Status readClientJSON(http::Request& req, R& dst) {
  JSONFields fields;
  dst.bindJSON(fields);
  return readClientJSON(req, fields);
}

}  // namespace kwo::companion

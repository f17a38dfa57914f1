#include "rpcclient/reply_reader.h"

#include <cstring>
#include <limits>

#include "base/hex_into.h"

namespace kwo::rpcclient {

namespace {

// A cursor over the reply text. Every read either takes a complete token of the plain shape or
// fails, and the caller then gives the whole reply to the tree reader: nothing is repaired here.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Takes c after white space.
  bool Take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    skipSpace();
    return p_ == end_;
  }

  // A string of printable ASCII without escapes: the text between its quotes.
  bool Plain(std::string_view* out) {
    if (!Quoted(out)) return false;
    for (char c : *out) {
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return true;
  }
  // The text between a string's quotes, unchecked: only for members read as hex, whose decoding
  // refuses any byte that is not a hex digit (so any escape, control byte or non-ASCII byte).
  bool Quoted(std::string_view* out) {
    if (!Take('"')) return false;
    const void* q = std::memchr(p_, '"', size_t(end_ - p_));
    if (q == nullptr) return false;
    const char* close = static_cast<const char*>(q);
    *out = std::string_view(p_, size_t(close - p_));
    p_ = close + 1;
    return true;
  }
  // An unsigned integer without sign, fraction or exponent, within 64 bits.
  bool Uint(uint64_t* out) {
    skipSpace();
    const char* start = p_;
    uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t d = uint64_t(*p_ - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *out = v;
    return true;
  }
  bool Bool(bool* out) {
    if (word("true")) {
      *out = true;
      return true;
    }
    if (word("false")) {
      *out = false;
      return true;
    }
    return false;
  }
  bool Null() { return word("null"); }

  // A member value this reader does not keep: a plain string, an unsigned integer, a boolean,
  // null, or an array of those.
  bool Skip() {
    if (Take('[')) {
      if (Take(']')) return true;
      do {
        if (!skipScalar()) return false;
      } while (Take(','));
      return Take(']');
    }
    return skipScalar();
  }

  // Walks an object's members, calling member(key) with the cursor before each value; member
  // reads the value and says whether it fit.
  template <class F>
  bool Object(F&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string_view key;
      if (!Plain(&key) || !Take(':') || !member(key)) return false;
    } while (Take(','));
    return Take('}');
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool word(std::string_view w) {
    skipSpace();
    if (size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool skipScalar() {
    skipSpace();
    if (p_ == end_) return false;
    std::string_view s;
    uint64_t u = 0;
    bool b = false;
    if (*p_ == '"') return Plain(&s);
    if (*p_ >= '0' && *p_ <= '9') return Uint(&u);
    return Bool(&b) || Null();
  }

  const char* p_;
  const char* end_;
};

// Members of one object read at most once each: a repeated one sends the reply to the tree reader,
// which keeps the last as the parser does.
class Seen {
 public:
  bool First(unsigned bit) {
    if (bits_ & (1u << bit)) return false;
    bits_ |= 1u << bit;
    return true;
  }
  bool Has(unsigned bit) const { return (bits_ & (1u << bit)) != 0; }

 private:
  unsigned bits_ = 0;
};

// A 32-byte hex member: its text kept in *text, its bytes decoded into *out.
bool hex32(Cursor& c, std::string_view* text, Hash32* out) {
  return c.Quoted(text) && text->size() == 64 && HexDecodeInto(*text, out->data());
}

bool hexBytes(Cursor& c, Bytes* out, std::string_view* text) {
  std::string_view s;
  if (!c.Quoted(&s) || s.size() % 2 != 0) return false;
  out->resize(s.size() / 2);
  if (!HexDecodeInto(s, out->data())) return false;
  if (text != nullptr) *text = s;
  return true;
}

// One record: its members as read into *t, its hex members decoded into *decoded (its texts copied
// there too) or, without one, into scratch space that is only checked.
bool outputRecord(Cursor& c, OutputRecordText* t, OutputRecord* decoded, Bytes& scratch) {
  enum : unsigned { kGIDX, kHeight, kVout, kTxID, kOneTimePub, kCommitment, kECDH, kAll };
  *t = OutputRecordText{};
  Seen seen;
  Hash32 checked{};
  auto member = [&](std::string_view k) {
    uint64_t vout = 0;
    if (k == "gidx") return seen.First(kGIDX) && c.Uint(&t->GIDX);
    if (k == "height") return seen.First(kHeight) && c.Uint(&t->Height);
    if (k == "vout") {
      if (!seen.First(kVout) || !c.Uint(&vout) || vout > std::numeric_limits<uint32_t>::max()) return false;
      t->Vout = uint32_t(vout);
      return true;
    }
    if (k == "txid") return seen.First(kTxID) && hex32(c, &t->TxID, decoded != nullptr ? &decoded->TxID32 : &checked);
    if (k == "one_time_pub")
      return seen.First(kOneTimePub) && hex32(c, &t->OneTimePub, decoded != nullptr ? &decoded->Output.OneTimePub : &checked);
    if (k == "commitment")
      return seen.First(kCommitment) && hex32(c, &t->Commitment, decoded != nullptr ? &decoded->Output.Commitment : &checked);
    if (k == "ecdh_info")
      return seen.First(kECDH) && hexBytes(c, decoded != nullptr ? &decoded->Output.ECDHInfo : &scratch, &t->ECDHInfo);
    return c.Skip();
  };
  if (!c.Object(member)) return false;
  // A record without one of its hex members fails its decoding: the tree reader says how.
  for (unsigned b : {kTxID, kOneTimePub, kCommitment, kECDH}) {
    if (!seen.Has(b)) return false;
  }
  if (decoded != nullptr) {
    decoded->GIDX = t->GIDX;
    decoded->Height = t->Height;
    decoded->Vout = t->Vout;
    decoded->TxID.assign(t->TxID);
    decoded->OneTimePub.assign(t->OneTimePub);
    decoded->Commitment.assign(t->Commitment);
    decoded->ECDHInfo.assign(t->ECDHInfo);
  }
  return true;
}

// The envelope around a result: result(cursor) reads the "result" member's value.
template <class F>
bool envelope(std::string_view body, F&& result) {
  enum : unsigned { kJSONRPC, kID, kError, kResult };
  Cursor c(body);
  Seen seen;
  auto member = [&](std::string_view k) {
    std::string_view s;
    uint64_t u = 0;
    if (k == "jsonrpc") return seen.First(kJSONRPC) && c.Plain(&s);
    if (k == "id") return seen.First(kID) && (c.Uint(&u) || c.Plain(&s) || c.Null());
    if (k == "error") return seen.First(kError) && c.Null();
    if (k == "result") return seen.First(kResult) && result(c);
    return false;
  };
  return c.Object(member) && seen.Has(kResult) && c.AtEnd();
}

}  // namespace

namespace {

// The "result" of a "getoutputsrange" reply; each record goes to record(cursor).
template <class Header, class F>
bool outputsRange(std::string_view body, Header& out, F&& record) {
  auto result = [&](Cursor& c) {
    enum : unsigned { kStart, kLimit, kTotal, kTip, kOutputs };
    Seen seen;
    return c.Object([&](std::string_view k) {
      if (k == "start") return seen.First(kStart) && c.Uint(&out.Start);
      if (k == "limit") return seen.First(kLimit) && c.Uint(&out.Limit);
      if (k == "total_outs") return seen.First(kTotal) && c.Uint(&out.TotalOuts);
      if (k == "tip_height") return seen.First(kTip) && c.Uint(&out.TipHeight);
      if (k == "outputs") {
        if (!seen.First(kOutputs) || !c.Take('[')) return false;
        if (c.Take(']')) return true;
        do {
          if (!record(c)) return false;
        } while (c.Take(','));
        return c.Take(']');
      }
      return c.Skip();
    });
  };
  return envelope(body, result);
}

}  // namespace

std::optional<OutputsRangeResult> ReadPlainOutputsRange(std::string_view body) {
  OutputsRangeResult out;
  Bytes scratch;
  OutputRecordText t;
  if (!outputsRange(body, out, [&](Cursor& c) { return outputRecord(c, &t, &out.Outputs.emplace_back(), scratch); }))
    return std::nullopt;
  return out;
}

std::optional<OutputsRangeText> ReadPlainOutputsRangeText(std::string_view body) {
  OutputsRangeText out;
  Bytes scratch;
  if (!outputsRange(body, out, [&](Cursor& c) { return outputRecord(c, &out.Outputs.emplace_back(), nullptr, scratch); }))
    return std::nullopt;
  return out;
}

std::optional<RingPayloadReply> ReadPlainRingPayload(std::string_view body) {
  RingPayloadReply out;
  auto result = [&](Cursor& c) {
    enum : unsigned { kPresent, kRaw };
    Seen seen;
    const bool ok = c.Object([&](std::string_view k) {
      if (k == "payload_present") return seen.First(kPresent) && c.Bool(&out.Present);
      if (k == "payload_raw") return seen.First(kRaw) && hexBytes(c, &out.Raw.emplace(), nullptr);
      return c.Skip();
    });
    // A present payload without its bytes is an error the tree reader names.
    return ok && (!out.Present || out.Raw.has_value());
  };
  if (!envelope(body, result)) return std::nullopt;
  return out;
}

}  // namespace kwo::rpcclient

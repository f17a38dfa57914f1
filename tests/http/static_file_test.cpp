/*
 * Checks how static content is answered, first on response objects and then over real connections.
 * The table tests hand ServeContent a request, a base response and a 20-byte in-memory source,
 * then compare status, headers and the window of bytes the response points at. The fixture at the
 * end writes a 3 MiB file, starts a server on loopback and drives it with raw HTTP text, so
 * framing and connection reuse are covered as well. Both parts share the modification time kMod or
 * a content whose bytes reveal their offset, which makes a wrong range visible.
 */
#include "http/static_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "http/raw_client.h"
#include "support/tempdir.h"

namespace kwo::http {
namespace {

using testing::RawClient;

constexpr int64_t kMod = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Offsets can be read off the bytes: digits sit at 0-9 and letters from 10 on, so "bytes=15-" must
// give "fghij".
const std::string kContent = "0123456789abcdefghij";

// Returns the first match, ignoring case. An absent header and an empty one both give "", which
// the tables use to mean "not set".
std::string header(const Response& w, std::string_view name) {
  for (const auto& [k, v] : w.headers)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

// A response carries its bytes either inline in body or as a window of a source; this reads
// whichever applies, so a case need not know which was chosen.
std::string bodyOf(const Response& w) {
  if (!w.source) return w.body;
  std::string out(w.sourceLength, '\0');
  auto n = w.source->ReadAt(w.sourceOffset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  // A failed or short read fails the test without ending it; the unread part of out stays zero
  // bytes.
  EXPECT_TRUE(n && *n == out.size());
  return out;
}

// Formatting yields one form while parsing accepts three. Trailing text, an ISO 8601 time and an
// empty string must give nullopt, not a partly read date or zero.
TEST(HTTPDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(kMod), "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", kMod},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kMod},
      {"Tue Nov 14 22:13:20 2023", kMod},
      {"Tue, 14 Nov 2023 22:13:20 GMT trailing", std::nullopt},
      {"2023-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

// Every decision of the static answer over one 20-byte content modified at kMod.
TEST(ServeContent, RangesAndConditionsTable) {
  const std::string mod = FormatHTTPDate(kMod), before = FormatHTTPDate(kMod - 60), after = FormatHTTPDate(kMod + 60);
  struct Case {
    std::string name;
    ContentRequest q;
    int status;
    std::string body;          // expected bytes (200/206)
    std::string contentRange;  // expected header, empty when none
  };
  // Starts from a default request and lets each row set just the fields it is about, so the others
  // count as headers that were not sent.
  auto req = [](auto fill) {
    ContentRequest q;
    fill(q);
    return q;
  };
  // Ranges are inclusive and cut to the content: "-3" starts at 20 - 3 = 17 and "18-100" ends at
  // 19. A well-formed range with nothing to serve gives 416, while a malformed one, another unit
  // or several satisfiable ranges fall back to the whole content with 200.
  const Case cases[] = {
      {"plain", {}, 200, kContent, ""},
      {"first ten", req([](auto& q) { q.range = "bytes=0-9"; }), 206, "0123456789", "bytes 0-9/20"},
      {"open end", req([](auto& q) { q.range = "bytes=15-"; }), 206, "fghij", "bytes 15-19/20"},
      {"suffix", req([](auto& q) { q.range = "bytes=-3"; }), 206, "hij", "bytes 17-19/20"},
      {"suffix longer than content", req([](auto& q) { q.range = "bytes=-50"; }), 206, kContent, "bytes 0-19/20"},
      {"end past content", req([](auto& q) { q.range = "bytes=18-100"; }), 206, "ij", "bytes 18-19/20"},
      {"unit in capitals, blanks", req([](auto& q) { q.range = " BYTES= 2-3 "; }), 206, "23", "bytes 2-3/20"},
      {"start past content", req([](auto& q) { q.range = "bytes=20-"; }), 416, "", "bytes */20"},
      {"empty suffix", req([](auto& q) { q.range = "bytes=-0"; }), 416, "", "bytes */20"},
      {"none satisfiable of two", req([](auto& q) { q.range = "bytes=30-40,50-"; }), 416, "", "bytes */20"},
      {"reversed is malformed", req([](auto& q) { q.range = "bytes=5-3"; }), 200, kContent, ""},
      {"other unit", req([](auto& q) { q.range = "items=0-1"; }), 200, kContent, ""},
      {"no dash", req([](auto& q) { q.range = "bytes=7"; }), 200, kContent, ""},
      {"several ranges", req([](auto& q) { q.range = "bytes=0-1,4-5"; }), 200, kContent, ""},
      {"if-range same date",
       req([&](auto& q) {
         q.range = "bytes=0-1";
         q.ifRange = mod;
       }),
       206, "01", "bytes 0-1/20"},
      {"if-range older date",
       req([&](auto& q) {
         // The content changed after the date the client holds, so the range is dropped and the
         // whole is sent; a part of it would not fit the client's older copy.
         q.range = "bytes=0-1";
         q.ifRange = before;
       }),
       200, kContent, ""},
      {"if-range tag",
       req([](auto& q) {
         q.range = "bytes=0-1";
         q.ifRange = "\"v1\"";
       }),
       200, kContent, ""},
      {"modified since later", req([&](auto& q) { q.ifModifiedSince = after; }), 304, "", ""},
      {"modified since same", req([&](auto& q) { q.ifModifiedSince = mod; }), 304, "", ""},
      {"modified since obsolete form", req([](auto& q) { q.ifModifiedSince = "Tue Nov 14 22:14:00 2023"; }), 304, "",
       ""},
      {"modified since earlier", req([&](auto& q) { q.ifModifiedSince = before; }), 200, kContent, ""},
      {"modified since garbage", req([](auto& q) { q.ifModifiedSince = "yesterday"; }), 200, kContent, ""},
      {"none-match star", req([&](auto& q) { q.ifNoneMatch = "*"; }), 304, "", ""},
      {"none-match tag beats modified-since",
       req([&](auto& q) {
         // The tag does not match and the date alone would give 304, so a 200 shows that
         // If-None-Match decides and the date is not consulted.
         q.ifNoneMatch = "\"v1\"";
         q.ifModifiedSince = after;
       }),
       200, kContent, ""},
      {"unmodified since earlier", req([&](auto& q) { q.ifUnmodifiedSince = before; }), 412, "", ""},
      {"unmodified since later with range",
       req([&](auto& q) {
         q.ifUnmodifiedSince = after;
         q.range = "bytes=1-1";
       }),
       206, "1", "bytes 1-1/20"},
      {"if-match tag", req([](auto& q) { q.ifMatch = "\"v1\""; }), 412, "", ""},
      {"if-match star", req([](auto& q) { q.ifMatch = "*"; }), 200, kContent, ""},
      {"head takes the range",
       req([](auto& q) {
         // HEAD gets the same status, headers and source window as GET here; that no body is sent
         // is checked over loopback below.
         q.method = "HEAD";
         q.range = "bytes=0-9";
       }),
       206, "0123456789", "bytes 0-9/20"},
  };
  auto content = std::make_shared<MemorySource>(std::make_shared<const std::string>(kContent));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response base;
    // X-First must stay in front, and the caller's Content-Type must win over the default type.
    base.headers = {{"X-First", "kept"}, {"Content-Type", "application/zip"}};
    Response w = ServeContent(c.q, base, content, kMod);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(header(w, "Content-Range"), c.contentRange);
    // Stops the test here when there are no headers, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(w.headers.empty());
    EXPECT_EQ(w.headers.front().first, "X-First");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(bodyOf(w), c.body);
      EXPECT_EQ(header(w, "Content-Type"), "application/zip");
      EXPECT_EQ(header(w, "Last-Modified"), mod);
      EXPECT_EQ(header(w, "Accept-Ranges"), "bytes");
    } else {
      EXPECT_EQ(w.source, nullptr);
    }
    // A 304 drops the Content-Type that base supplied but keeps Last-Modified.
    if (c.status == 304) {
      EXPECT_EQ(header(w, "Content-Type"), "");
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(header(w, "Last-Modified"), mod);
    }
  }
}

// A modification time of 0 stands for unknown. Compared as a real date, 0 would be earlier than
// kMod and give 304, so the 200 proves that the check was skipped.
TEST(ServeContent, UnknownTimeSkipsDateChecksAndDefaultsTheType) {
  ContentRequest q;
  q.ifModifiedSince = FormatHTTPDate(kMod);
  auto w = ServeContent(q, Response{}, std::make_shared<MemorySource>(std::make_shared<const std::string>("x")), 0);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(header(w, "Last-Modified"), "");
  EXPECT_EQ(header(w, "Content-Type"), "application/octet-stream");
}

// On POSIX systems a directory can be opened for reading, so a successful open alone does not show
// that the path is a regular file.
TEST(FileSource, RefusesWhatIsNotARegularFile) {
  kwo::testing::TempDir dir;
  EXPECT_FALSE(FileSource::Open(dir.path()));
  EXPECT_FALSE(FileSource::Open(dir / "missing"));
}

// A real file served over loopback: streamed whole, one range, HEAD without body on a kept
// connection, and a file cut short while being served ends the connection instead of a reply
// that looks whole.
class StaticServe : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(3u << 20);
    // Neighbouring bytes differ (i = 0, 1, 2 gives 0, 989, 1979 before the cut to a char), so a
    // body shifted by one byte does not compare equal.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = char((i * 7919) >> 3);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the server starts.
    std::ofstream(path_, std::ios::binary) << content_;
    srv_ = std::make_unique<Server>(
        [this](Request& r) -> Response {
          auto f = FileSource::Open(path_);
          if (!f) return Response{.status = 404, .headers = {}, .body = f.error().message()};
          if (r.Target() == "/shrinking") {
            // Must come after Open and before ServeFile: cut earlier, the file would simply be a
            // 1000-byte one, served whole.
            EXPECT_EQ(::truncate(path_.c_str(), 1000), 0);
          }
          return ServeFile(r, Response{}, *f);
        },
        Options{});
    // Port 0 lets the system pick a free port; the tests learn it from Addr().
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    srv_->Start(std::move(*l));
  }
  void TearDown() override { srv_->Stop(); }

  // Declaration order matters: path_ is built from dir_, and srv_, whose handler reads path_
  // through this, is destroyed first.
  kwo::testing::TempDir dir_;
  std::string path_ = dir_ / "big.bin";
  std::string content_;
  std::unique_ptr<Server> srv_;
};

TEST_F(StaticServe, WholeRangeAndHeadOverLoopback) {
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto whole = c.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(whole->body == content_);

  ASSERT_TRUE(c.Send("GET /f HTTP/1.1\r\nHost: t\r\nRange: bytes=1000000-1999999\r\n\r\n"));
  auto part = c.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers["content-range"], "bytes 1000000-1999999/3145728");
  // Both ends are inclusive, so 1000000-1999999 is 1999999 - 1000000 + 1 = 1000000 bytes.
  EXPECT_TRUE(part->body == content_.substr(1000000, 1000000));

  ASSERT_TRUE(c.Send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], std::to_string(content_.size()));
  // Had the body followed the head, this reply would be read from its bytes.
  ASSERT_TRUE(c.Send("GET /f HTTP/1.1\r\nHost: t\r\nRange: bytes=0-3\r\n\r\n"));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 206);
  EXPECT_EQ(after->body, content_.substr(0, 4));
}

TEST_F(StaticServe, FileCutWhileServedClosesTheConnection) {
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /shrinking HTTP/1.1\r\nHost: t\r\n\r\n"));
  // A reply must not be readable as complete, and the close is what tells the client that the body
  // fell short.
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

}  // namespace
}  // namespace kwo::http

// Static answers: a file or in-memory content served with its length and modification time,
// one byte range and the conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range). Files are streamed from their open descriptor, never read whole.
// Handlers answer HEAD as GET; the server leaves the body out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace kwo::http {

// A file opened once for one reply: size and modification time are those of the open
// descriptor, so a file replaced meanwhile is served whole as it was when opened.
class FileSource final : public BodySource {
 public:
  // The open error is passed back; a directory is refused as not a regular file.
  static Result<std::shared_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const override;
  int64_t ModUnix() const { return modUnix_; }

 private:
  FileSource(int fd, uint64_t size, int64_t modUnix) : fd_(fd), size_(size), modUnix_(modUnix) {}
  int fd_;
  uint64_t size_;
  int64_t modUnix_;
};

// Content shared between replies (a built archive): never copied per reply.
class MemorySource final : public BodySource {
 public:
  explicit MemorySource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_->size(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::shared_ptr<const std::string> bytes_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);
// The preferred form and the two obsolete ones a client may still send; nothing else.
std::optional<int64_t> ParseHTTPDate(std::string_view s);

// What of a request the static answer reads.
struct ContentRequest {
  std::string method = "GET";
  std::string range, ifRange, ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince;
  static ContentRequest From(const Request& r);
};

// The answer for content last modified at modUnix (0: unknown, no date checks and no
// Last-Modified). The headers of base come first and stay (a Content-Type there wins over the
// default "application/octet-stream"); Last-Modified, Accept-Ranges and, for a range,
// Content-Range follow. A single satisfiable range answers 206 with that piece; ranges none of
// which can be satisfied answer 416; a malformed Range header, or a list of several ranges, is
// ignored and the whole content is served.
Response ServeContent(const ContentRequest& q, Response base, std::shared_ptr<const BodySource> content,
                      int64_t modUnix);
Response ServeContent(const Request& r, Response base, std::shared_ptr<const BodySource> content,
                      int64_t modUnix);
// The same for an open file, with its own modification time.
Response ServeFile(const Request& r, Response base, std::shared_ptr<const FileSource> file);

}  // namespace kwo::http

/*
 * Turns a request's conditional and Range headers into a reply that points at its content instead
 * of holding it. ServeContent first settles the preconditions, which may end in 412 or 304, then
 * fills in a whole 200 reply, and last tries to narrow that to one piece (206) or refuses it
 * (416). The 200 is complete before the Range is looked at, so a Range that is malformed or
 * doesn't apply simply leaves it as it is. No content is read on the way: the reply carries a
 * source, an offset and a length.
 */
#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo::http {

namespace {

// Adds name: value unless base already has that header (names compared without letter case).
void setDefault(Response& w, std::string_view name, std::string value) {
  for (const auto& [k, v] : w.headers)
    if (EqualFoldASCII(k, name)) return;
  w.headers.emplace_back(std::string(name), std::move(value));
}

// Erases every match, so a repeated header leaves no copy beside the one a caller may append
// afterwards.
void dropHeader(Response& w, std::string_view name) {
  std::erase_if(w.headers, [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

// Other headers of w stay, so a 416 keeps the Last-Modified and Accept-Ranges added before it.
// Clearing the source matters there too, as the 200 reply has already taken the content.
Response refuse(Response w, int status) {
  dropHeader(w, "Content-Type");
  dropHeader(w, "Content-Length");
  w.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  w.status = status;
  w.body = status == 416 ? "requested range not satisfiable\n" : "precondition failed\n";
  w.source = nullptr;
  return w;
}

bool isGetOrHead(std::string_view m) { return m == "GET" || m == "HEAD"; }

// Whether an entity-tag list names the current content. No tags are given out, so only "*" does.
bool tagListMatches(std::string_view list) { return TrimSpace(list) == "*"; }

struct ByteRange {
  uint64_t start, length;
};

// Parsed Range header: nullopt when malformed, else its satisfiable pieces and how many it named.
struct RangeSet {
  std::vector<ByteRange> satisfiable;
  // Counts unsatisfiable pieces too: for 100 bytes, "bytes=0-9,200-" gives named 2 but one
  // satisfiable piece.
  size_t named = 0;
};

std::optional<uint64_t> parseDigits(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the sum can't overflow. Leading zeros count towards the nineteen.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::optional<RangeSet> parseRange(std::string_view h, uint64_t size) {
  h = TrimSpace(h);
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() < kUnit.size() || !EqualFoldASCII(h.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  h.remove_prefix(kUnit.size());
  RangeSet out;
  for (;;) {
    const size_t comma = h.find(',');
    const std::string_view spec = TrimSpace(h.substr(0, comma));
    // Empty list items are skipped uncounted, so "bytes=,0-4," names one piece.
    if (!spec.empty()) {
      ++out.named;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view a = TrimSpace(spec.substr(0, dash)), b = TrimSpace(spec.substr(dash + 1));
      // A suffix asks for the last n bytes: "-500" of 2000 gives start 1500, length 500, and
      // "-5000" the whole. "-0" is well formed but unsatisfiable, so it is named without adding a
      // piece.
      if (a.empty()) {
        auto n = parseDigits(b);
        if (!n) return std::nullopt;
        if (*n > 0 && size > 0) {
          const uint64_t len = std::min(*n, size);
          out.satisfiable.push_back({size - len, len});
        }
      } else {
        auto first = parseDigits(a);
        if (!first) return std::nullopt;
        // An open end such as "500-" keeps this maximum, which is cut to the last byte below.
        uint64_t last = UINT64_MAX;
        if (!b.empty()) {
          auto l = parseDigits(b);
          if (!l || *l < *first) return std::nullopt;
          last = *l;
        }
        // first < size also means size is at least 1, so size - 1 can't wrap. "0-499" of 200 bytes
        // gives min(499, 199) - 0 + 1 = 200.
        if (*first < size) out.satisfiable.push_back({*first, std::min(last, size - 1) - *first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (out.named == 0) return std::nullopt;
  return out;
}

// If-Range: a date equal to the modification time keeps the Range; a tag (none is ever given
// out) or anything else drops it, so the client gets the whole current content.
bool ifRangeHolds(std::string_view ifRange, int64_t modUnix) {
  ifRange = TrimSpace(ifRange);
  if (ifRange.empty()) return true;
  if (modUnix <= 0) return false;
  auto d = ParseHTTPDate(ifRange);
  // Only the exact second will do; a later date drops the Range too.
  return d && *d == modUnix;
}

}  // namespace

Result<std::shared_ptr<FileSource>> FileSource::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(Sprintf("open %s: %s", path, std::strerror(errno))));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail(Error(Sprintf("stat %s: %s", path, std::strerror(e))));
  }
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(Sprintf("%s: not a regular file", path)));
  }
  // The constructor is private, out of reach of make_shared. From here the object owns the
  // descriptor.
  return std::shared_ptr<FileSource>(new FileSource(fd, uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec)));
}

FileSource::~FileSource() { ::close(fd_); }

Result<size_t> FileSource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so readers sharing
    // one source don't disturb each other. It may return fewer bytes than asked, and 0 at end of
    // file.
    const ssize_t n = ::pread(fd_, out.data(), out.size(), off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Fail(Error(Sprintf("read: %s", std::strerror(errno))));
  }
}

Result<size_t> MemorySource::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  // Also keeps the subtraction below from wrapping.
  if (offset >= bytes_->size()) return size_t{0};
  const size_t n = std::min<uint64_t>(out.size(), bytes_->size() - offset);
  std::memcpy(out.data(), bytes_->data() + offset, n);
  return n;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  const time_t t = time_t(unixSeconds);
  struct tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  const std::string text(TrimSpace(s));
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Fresh for each form, since a failed attempt may leave fields filled in.
    struct tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // Text left over after the date rules the form out.
    if (end == nullptr || *end != '\0') continue;
    return int64_t(timegm(&tm));
  }
  return std::nullopt;
}

ContentRequest ContentRequest::From(const Request& r) {
  ContentRequest q;
  q.method = r.Method();
  q.range = r.Header("Range");
  q.ifRange = r.Header("If-Range");
  q.ifMatch = r.Header("If-Match");
  q.ifUnmodifiedSince = r.Header("If-Unmodified-Since");
  q.ifNoneMatch = r.Header("If-None-Match");
  q.ifModifiedSince = r.Header("If-Modified-Since");
  return q;
}

Response ServeContent(const ContentRequest& q, Response w, std::shared_ptr<const BodySource> content,
                      int64_t modUnix) {
  const bool dated = modUnix > 0;
  // Preconditions in the order a cache and an editing client expect them.
  if (!TrimSpace(q.ifMatch).empty()) {
    if (!tagListMatches(q.ifMatch)) return refuse(std::move(w), 412);
  } else if (dated && !TrimSpace(q.ifUnmodifiedSince).empty()) {
    if (auto d = ParseHTTPDate(q.ifUnmodifiedSince); d && modUnix > *d) return refuse(std::move(w), 412);
  }
  bool notModified = false;
  // A tag list that is present shuts out If-Modified-Since, even when it doesn't match.
  if (!TrimSpace(q.ifNoneMatch).empty()) {
    if (tagListMatches(q.ifNoneMatch)) {
      if (!isGetOrHead(q.method)) return refuse(std::move(w), 412);
      notModified = true;
    }
  } else if (dated && isGetOrHead(q.method) && !TrimSpace(q.ifModifiedSince).empty()) {
    // Equal seconds count as unmodified: changed at 1000, a date of 1000 gives 304 and 999 the
    // content.
    if (auto d = ParseHTTPDate(q.ifModifiedSince); d && modUnix <= *d) notModified = true;
  }
  if (dated) w.headers.emplace_back("Last-Modified", FormatHTTPDate(modUnix));
  if (notModified) {
    dropHeader(w, "Content-Type");
    dropHeader(w, "Content-Length");
    w.status = 304;
    w.body.clear();
    w.source = nullptr;
    return w;
  }
  setDefault(w, "Content-Type", "application/octet-stream");
  w.headers.emplace_back("Accept-Ranges", "bytes");
  // Taken before content is moved into the reply.
  const uint64_t size = content->Size();
  w.status = 200;
  w.body.clear();
  w.source = std::move(content);
  w.sourceOffset = 0;
  w.sourceLength = size;
  if (TrimSpace(q.range).empty() || !isGetOrHead(q.method) || !ifRangeHolds(q.ifRange, modUnix)) return w;
  auto ranges = parseRange(q.range, size);
  if (!ranges) return w;
  if (ranges->satisfiable.empty()) {
    Response r = refuse(std::move(w), 416);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  // Tests named, not the satisfiable count, so a list with one usable piece still gets the whole
  // content.
  if (ranges->named != 1) return w;
  const ByteRange br = ranges->satisfiable.front();
  w.status = 206;
  w.sourceOffset = br.start;
  w.sourceLength = br.length;
  // The last position is inclusive: start 1500 and length 500 of 2000 give "bytes 1500-1999/2000".
  w.headers.emplace_back("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                              std::to_string(br.start + br.length - 1) + "/" + std::to_string(size));
  return w;
}

Response ServeContent(const Request& r, Response base, std::shared_ptr<const BodySource> content, int64_t modUnix) {
  return ServeContent(ContentRequest::From(r), std::move(base), std::move(content), modUnix);
}

Response ServeFile(const Request& r, Response base, std::shared_ptr<const FileSource> file) {
  // Read beforehand, as arguments have no fixed order and the move could empty file first.
  const int64_t mod = file->ModUnix();
  return ServeContent(r, std::move(base), std::move(file), mod);
}

}  // namespace kwo::http

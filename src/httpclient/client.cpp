/*
 * Runs one HTTP exchange per call on libcurl and turns its outcome into a Response or an Error. Do
 * takes a pair of curl handles from the idle list or makes one, sets every option afresh, and
 * drives the transfer on the calling thread while watching the context. During the transfer
 * libcurl calls back into onData, onHeader and openSocket, which write to locals of Do. The pair
 * then returns to the list, unless the context ended the exchange. The mutex guards only that
 * list, so exchanges run in parallel.
 */
#include "httpclient/client.h"

#include <cerrno>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "base/strings.h"

namespace kwo::httpclient {

namespace {

// One flag for the whole process: libcurl's global setup must come before the first handle,
// however many Clients are built at once.
std::once_flag g_curlInit;

struct Sink {
  std::string* body;
  size_t limit;
  bool truncate = false;
  bool overflow = false;
};

// The body never grows past the limit, so limit - size cannot wrap. With limit 10, 8 bytes held
// and 5 arriving, truncate keeps 2 and reports all 5 as taken; otherwise overflow is set and
// nothing is added. A body of exactly the limit passes.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->body->size() + len > s->limit) {
    if (s->truncate) {
      // Keep what fits and drop the rest while the transfer runs on: the status line decides.
      s->body->append(data, s->limit - s->body->size());
      return len;
    }
    s->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  s->body->append(data, len);
  return len;
}

std::string_view trimField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Keeps the status line and header fields of the last response head (an interim 100 or a
// redirect comes first, and its fields are dropped when the next head starts).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  // libcurl hands over one complete header line per call. "HTTP/1.1 503 Service Unavailable"
  // leaves "503 Service Unavailable"; the blank line that ends a head has no colon and is ignored.
  auto* resp = static_cast<Response*>(user);
  std::string_view h(data, size * n);
  if (h.starts_with("HTTP/")) {
    const size_t sp = h.find(' ');
    h.remove_prefix(sp == std::string_view::npos ? h.size() : sp + 1);
    resp->statusLine.assign(trimField(h));
    resp->headers.clear();
  } else if (const size_t colon = h.find(':'); colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(trimField(h.substr(0, colon))), std::string(trimField(h.substr(colon + 1))));
  }
  return size * n;
}

// Carries the address check into openSocket and its refusal back out, since libcurl itself would
// report only a failed connect.
struct AddressGate {
  const std::function<Status(const net::IP&)>* allow;
  std::optional<Error> refused;
};

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* g = static_cast<AddressGate*>(user);
  std::optional<net::IP> ip;
  // The length is checked before the cast, so a short address is refused as unsupported rather
  // than read past its end.
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    ip = net::IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    ip = net::IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
  }
  if (!ip) {
    g->refused = Error(ErrTransport, "http client: unsupported address family");
    return CURL_SOCKET_BAD;
  }
  if (Status st = (*g->allow)(*ip); !st) {
    g->refused = st.error();
    return CURL_SOCKET_BAD;
  }
  // Reached only when a new connection is opened; a reused one had its address checked by the same
  // Client's options at that time.
  return ::socket(a->family, a->socktype, a->protocol);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

// An easy handle keeps its connection cache, so a pooled handle reuses its keep-alive connection;
// the multi handle lets the calling thread wake up to notice a cancelled context.
struct Client::Slot {
  CURL* easy = nullptr;
  // Transfers run through a multi handle keep their connections in that handle's cache, so the two
  // are pooled and freed together.
  CURLM* multi = nullptr;
};

Client::Client(Options opts) : opts_(opts) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees idle slots only. A slot in use belongs to its Do call, which gives it back to this object,
// so no Do may still be running here.
Client::~Client() {
  MutexLock lk(mu_);
  for (Slot* s : idle_) {
    curl_multi_cleanup(s->multi);
    curl_easy_cleanup(s->easy);
    delete s;
  }
  idle_.clear();
}

Client::Slot* Client::take() {
  {
    MutexLock lk(mu_);
    if (!idle_.empty()) {
      // The slot returned last goes out first, as its connection is the likeliest to be still
      // open.
      Slot* s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  auto* s = new Slot;
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  return s;
}

void Client::give(Slot* s) {
  MutexLock lk(mu_);
  idle_.push_back(s);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  KWO_TRY(ctx.Err());
  Slot* slot = take();
  // Either handle can be null when libcurl cannot allocate it; such a slot is freed here and never
  // reaches the pool.
  if (!slot->easy || !slot->multi) {
    if (slot->multi) curl_multi_cleanup(slot->multi);
    if (slot->easy) curl_easy_cleanup(slot->easy);
    delete slot;
    return Fail(Error(ErrTransport, "http client: cannot create a transfer handle"));
  }
  CURL* e = slot->easy;
  // Clears the previous call's options, among them pointers to that call's locals, but keeps live
  // connections.
  curl_easy_reset(e);

  Response resp;
  Sink sink{&resp.body, opts_.maxReplyBytes, opts_.truncateReply};
  AddressGate gate{&opts_.allowAddress, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // At least 1 ms, because libcurl reads 0 as no time-out at all.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, opts_.timeout.count())));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, req.maxRedirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);
  // Fails early when the announced length is already over the limit; onData covers replies that
  // announce none. Truncating callers must not fail on length, so they go without it.
  if (!opts_.truncateReply)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.maxReplyBytes));
  if (opts_.noProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (opts_.allowAddress) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &gate);
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // A reply to HEAD announces a length it never sends.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST") {
    // libcurl does not copy the body; req outlives the transfer because Do blocks. The explicit
    // size lets a body contain zero bytes, and an empty POST still sends a length of 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* hdrs = nullptr;
  // No "Expect: 100-continue" round trip for larger bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  curl_multi_add_handle(slot->multi, e);
  CURLcode done = CURLE_OK;
  bool finished = false;
  Status ctxErr = Ok();
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      done = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // Checked after the completion messages, so a transfer that has finished counts even if the
    // context ends at the same moment.
    ctxErr = ctx.Err();
    if (!ctxErr) break;
    // Short polls keep a cancelled context from waiting on a silent peer.
    curl_multi_poll(slot->multi, nullptr, 0, 20, nullptr);
  }
  curl_multi_remove_handle(slot->multi, e);
  // The handle must let go of the list before it is freed, as it goes on pointing to it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);

  if (!ctxErr) {
    // An abandoned exchange leaves its connection in an unknown state: drop the handle.
    curl_multi_cleanup(slot->multi);
    curl_easy_cleanup(slot->easy);
    delete slot;
    return Fail(ctxErr.error());
  }
  // Another thread may take the slot from here on, so what follows reads only locals. Failed
  // transfers return their slot too.
  give(slot);
  // The specific causes come before the general code: a refused address shows up in libcurl as a
  // connect failure and an overflow as a write error, and both would otherwise end as
  // ErrTransport.
  if (gate.refused) return Fail(*gate.refused);
  if (sink.overflow || done == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Error(ErrReplyTooLarge, "http reply exceeds " + std::to_string(opts_.maxReplyBytes) + " bytes"));
  }
  if (done == CURLE_OPERATION_TIMEDOUT) {
    return Fail(Error(ErrTimeout, "http exchange timed out after " + std::to_string(opts_.timeout.count()) + " ms"));
  }
  if (done != CURLE_OK) {
    // errbuf stays empty when libcurl wrote no detail, for instance after a failed
    // curl_multi_perform; the code's general text stands in.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(done));
    // libcurl's own text for a failed connect does not say why; callers tell an absent server
    // from other faults by the socket's reason.
    if (done == CURLE_COULDNT_CONNECT && osErr == ECONNREFUSED) {
      detail += ": connect: connection refused";
    }
    return Fail(Error(ErrTransport, "http " + req.method + " " + req.url + ": " + detail));
  }
  resp.status = status;
  return resp;
}

}  // namespace kwo::httpclient

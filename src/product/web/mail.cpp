/*
 * Composes the token mails and hands them to an SMTP server through libcurl. tokenMailMessage
 * builds headers and body as one text; sendMail checks the addresses, has libcurl initialised,
 * sets up a fresh handle and then blocks while libcurl pulls the text through readUpload.
 */
#include "product/web/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/gofmt.h"
#include "base/once.h"
#include "base/strings.h"
#include "net/addr.h"

namespace kwo::product::web {

namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The unsent part of the message. It is only a view, so the message must outlive the transfer.
struct Upload {
  std::string_view rest;
};

// Called repeatedly by libcurl until it returns 0, which marks the end. With a 2000-byte buffer, a
// 5000-byte message goes out as 2000, 2000, 1000 and 0.
size_t readUpload(char* buf, size_t size, size_t n, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  const size_t take = std::min(size * n, up->rest.size());
  std::copy_n(up->rest.data(), take, buf);
  up->rest.remove_prefix(take);
  return take;
}

Status curlReady() {
  static OnceStatus once;
  return once.Get([]() -> Status {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail(Error(ErrMailSend, "send mail: curl init"));
    return Ok();
  });
}

}  // namespace

std::string tokenMailSubject(std::string_view kind) {
  if (kind == "verify_email") return "Verify your KWO email";
  if (kind == "password_reset") return "Reset your KWO password";
  return "KWO security token";
}

std::string tokenMailMessage(std::string_view kind, std::string_view to, std::string_view token,
                             std::string_view supportContact) {
  const std::string body = "Your " + std::string(kind) + " token is: " + std::string(token) +
                           "\n\nIf you did not request this, contact " + std::string(supportContact) + ".";
  return "To: " + std::string(to) + "\r\nSubject: " + tokenMailSubject(kind) + "\r\n\r\n" + body + "\r\n";
}

// Accepts "localhost" or a loopback address literal, with or without brackets, so "[::1]" counts.
// Any other host name is treated as remote.
bool mailHostIsLocal(std::string_view host) {
  host = TrimSpace(host);
  if (EqualFoldASCII(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = net::ParseIP(host);
  return ip && ip->IsLoopback();
}

Status sendMail(const MailServer& server, std::string_view to, std::string_view message) {
  // Both addresses become part of SMTP commands, where a line break would end the command early.
  if (hasLineBreak(to) || hasLineBreak(server.from)) return Fail(ErrInvalidEmailAddress);
  KWO_TRY(curlReady());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Error(ErrMailSend, "send mail: curl handle"));
  CURL* c = curl.get();

  const std::string host(TrimSpace(server.host));
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string url = "smtp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(server.port);
  const std::string from = "<" + server.from + ">";
  const std::string rcpt = "<" + std::string(to) + ">";
  curl_slist* rcpts = curl_slist_append(nullptr, rcpt.c_str());
  // libcurl copies string options but not this list, so the guard must keep it alive until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptGuard(rcpts, curl_slist_free_all);
  Upload up{message};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(kMailTimeout).count()));
  // Keeps libcurl from using signals for time-outs, which are unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const bool withAuth = !TrimSpace(server.user).empty();
  // Credentials to a server elsewhere go only over TLS; without credentials, or on this host,
  // STARTTLS is still taken whenever offered.
  curl_easy_setopt(c, CURLOPT_USE_SSL, long(withAuth && !mailHostIsLocal(host) ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (withAuth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.pass.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Fail(Error(ErrMailSend, std::string("send mail: ") + curl_easy_strerror(rc)));
  return Ok();
}

}  // namespace kwo::product::web

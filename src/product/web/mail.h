// Token mail: one plain-text message to one recipient over SMTP. STARTTLS is used whenever the
// server offers it; when credentials are configured and the server is not on this host, TLS is
// required, so the password never crosses a network in the clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::product::web {

inline const ErrorId ErrInvalidEmailAddress{"invalid email address"};
inline const ErrorId ErrMailSend{"send mail"};

inline constexpr std::chrono::seconds kMailTimeout{10};

struct MailServer {
  std::string host;
  int64_t port = 587;
  std::string user;
  std::string pass;
  std::string from;
};

// "Verify your KWO email", "Reset your KWO password", or "KWO security token".
std::string tokenMailSubject(std::string_view kind);
// "To: ..\r\nSubject: ..\r\n\r\n<body>\r\n" with the token mail's body.
std::string tokenMailMessage(std::string_view kind, std::string_view to, std::string_view token,
                             std::string_view supportContact);
// Whether the host is this machine (a loopback address or "localhost").
bool mailHostIsLocal(std::string_view host);

// Sends message from server.from to `to`. A sender or recipient holding CR or LF is refused with
// ErrInvalidEmailAddress before anything is built or sent.
Status sendMail(const MailServer& server, std::string_view to, std::string_view message);

}  // namespace kwo::product::web

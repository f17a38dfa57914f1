// Token mail against a real SMTP sink (Debian's aiosmtpd under the system python3): on loopback,
// and across a veth link in network namespaces, where credentials must never go out in the clear.
#include "support/build_paths.h"
#include "product/web/mail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/hex.h"
#include "p2p/netns_rig.h"
#include "product/web/front.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
const std::string kSink = ::kwo::testing::SourceDir() + "/tests/product/web/smtp_sink.py";

std::string SinkUnavailable() {
  if (!std::filesystem::exists(kPython)) return "no system python3";
  if (kwo::p2p::testing::NetnsRig::Run({kPython, "-c", "import aiosmtpd"}) != 0) return "python3-aiosmtpd missing";
  return "";
}

// The sink's events, read after it is stopped: AUTH mechanisms and message texts.
struct SinkLog {
  std::vector<std::string> auths;
  std::vector<std::string> messages;
};

SinkLog Drain(kwo::testing::ChildProcess& sink) {
  sink.Kill();
  SinkLog log;
  std::istringstream in(sink.ReadAll());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("AUTH ")) log.auths.push_back(line.substr(5));
    if (line.starts_with("DATA ")) {
      auto b = HexDecode(line.substr(5));
      if (b) log.messages.emplace_back(b->begin(), b->end());
    }
  }
  return log;
}

// Starts the sink (argv prefix: how to run it) and returns its port, or 0.
int StartSink(kwo::testing::ChildProcess& sink) {
  if (!sink.WaitReady()) return 0;
  return std::atoi(sink.ReadLine().c_str());
}

TEST(TokenMail, SubjectsAndMessage) {
  EXPECT_EQ(tokenMailSubject("verify_email"), "Verify your KWO email");
  EXPECT_EQ(tokenMailSubject("password_reset"), "Reset your KWO password");
  EXPECT_EQ(tokenMailSubject("other"), "KWO security token");
  EXPECT_EQ(tokenMailMessage("verify_email", "a@b.test", "tok", "help@b.test"),
            "To: a@b.test\r\nSubject: Verify your KWO email\r\n\r\nYour verify_email token is: tok\n\nIf you did not "
            "request this, contact help@b.test.\r\n");
  EXPECT_TRUE(mailHostIsLocal(" localhost "));
  EXPECT_TRUE(mailHostIsLocal("127.0.0.9"));
  EXPECT_TRUE(mailHostIsLocal("::1"));
  EXPECT_FALSE(mailHostIsLocal("198.18.0.2"));
  EXPECT_FALSE(mailHostIsLocal("mail.example"));
}

class LoopbackMail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SinkUnavailable(); !why.empty()) GTEST_SKIP() << why;
    sink_ = std::make_unique<kwo::testing::ChildProcess>(kPython, std::vector<std::string>{"-W", "ignore", kSink, "127.0.0.1", "0"});
    port_ = StartSink(*sink_);
    ASSERT_GT(port_, 0);
  }
  std::unique_ptr<kwo::testing::ChildProcess> sink_;
  int port_ = 0;
};

TEST_F(LoopbackMail, IssuedTokenArrivesAsPlainText) {
  kwo::testing::TempDir dir;
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  service::Config c;
  c.DBPath = dir / "m.sqlite";
  c.WalletsRoot = dir / "wallets";
  c.PublicRegistration = true;
  c.SMTPHost = "127.0.0.1";
  c.SMTPPort = port_;
  c.SMTPFrom = "noreply@shop.test";
  c.SMTPUser = "mailer";
  c.SMTPPass = "mail-secret";
  c.SupportEmail = "help@shop.test";
  c.clock = &clock;
  auto svc = service::NewService(c);
  ASSERT_TRUE(svc) << svc.error().message();
  Front front(**svc);

  // Sign-up mails the verification token; a line break in an address stops the mail before it is
  // built, and the request still succeeds.
  auto signup = front.signupOwner({"owner@shop.test", "correct horse battery", "", "Shop", ""});
  ASSERT_TRUE(signup) << signup.error().message();
  ASSERT_TRUE(signup->token);
  auto refused = front.sendTokenEmail("password_reset", "x@shop.test\r\nRCPT TO:<y@evil.test>", "t", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid email address");
  EXPECT_FALSE(sendMail(MailServer{"127.0.0.1", port_, "", "", "a@b\nc"}, "x@shop.test", "m"));

  const SinkLog log = Drain(*sink_);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0], "To: owner@shop.test\r\nSubject: Verify your KWO email\r\n\r\nYour verify_email token is: " +
                                 signup->token->Plaintext +
                                 "\n\nIf you did not request this, contact help@shop.test.\r\n");
  // On this host credentials may go without TLS.
  EXPECT_EQ(log.auths, std::vector<std::string>{"PLAIN"});
}

TEST(RemoteMail, CredentialsNeverInTheClear) {
  if (auto why = kwo::p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = SinkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::p2p::testing::NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  const std::string host = kwo::p2p::testing::NetnsRig::Addr(1, 0);
  kwo::testing::ChildProcess sink("/usr/bin/env",
                                  {"ip", "netns", "exec", rig.Name(1), kPython, "-W", "ignore", kSink, host, "0"});
  const int port = StartSink(sink);
  ASSERT_GT(port, 0);
  Status withAuth = Ok(), withoutAuth = Ok();
  ASSERT_TRUE(rig.RunIn(0, [&] {
    withAuth = sendMail(MailServer{host, port, "mailer", "mail-secret", "noreply@shop.test"}, "a@shop.test", "x\r\n");
    withoutAuth = sendMail(MailServer{host, port, "", "", "noreply@shop.test"}, "a@shop.test", "y\r\n");
  }));
  const SinkLog log = Drain(sink);
  // The server offers AUTH but no STARTTLS: with credentials nothing is sent, without them the
  // mail goes through, so the refusal is the TLS rule and not the link.
  EXPECT_FALSE(withAuth);
  EXPECT_TRUE(withoutAuth) << withoutAuth.error().message();
  EXPECT_TRUE(log.auths.empty());
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0], "y\r\n");
}

}  // namespace
}  // namespace kwo::product::web

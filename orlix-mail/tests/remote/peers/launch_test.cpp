// The test rig's Dovecot: a port taken before the server binds it, and a start that fails.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orlix_mail_testing/dovecot.hpp"

namespace {

// A listening socket on a free loopback port, as another program would hold it.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(DovecotLaunch, APortTakenBeforeTheBindGetsNewPortsOnce) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  orlix_test::Dovecot dovecot({}, held.port);
  ASSERT_TRUE(dovecot.ready());
  EXPECT_NE(dovecot.port(), held.port);
  EXPECT_NE(dovecot.port(), dovecot.tls_port());
  auto r = dovecot.connect();
  ASSERT_TRUE(r) << r.error();
  orlix_mail::remote::Remote::logout(std::move(*r));
}

TEST(DovecotLaunch, AStartThatFailsSaysTheScriptsOutputAndTheLogs) {
  EXPECT_NONFATAL_FAILURE(
      {
        orlix_test::Dovecot broken({"", "no_such_setting = 1", ""});
      },
      "Unknown setting: no_such_setting");
  EXPECT_NONFATAL_FAILURE(
      {
        orlix_test::Dovecot broken({"", "no_such_setting = 1", ""});
      },
      "--- foreground.log");
}

}  // namespace

// Loopback sockets for test peers: a listening socket on 127.0.0.1 at a port the kernel chose,
// and a port that was just free (for an address nothing listens on). Close-on-exec, so a peer
// process a test starts does not keep them open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orlix_test {

struct LoopbackListener {
  int fd = -1;  // the caller's to close
  std::uint16_t port = 0;
};

namespace loopback_detail {

// A socket bound to 127.0.0.1 at a free port, listening when `backlog` >= 0; fd -1 and `*failed`
// naming the call that failed (errno kept) when one did.
inline LoopbackListener bind_loopback(int backlog, const char** failed) {
  LoopbackListener l;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed = "socket";
    return l;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const char* call = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    call = "bind";
  else if (backlog >= 0 && ::listen(fd, backlog) != 0)
    call = "listen";
  else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    call = "getsockname";
  if (call != nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
    *failed = call;
    return l;
  }
  l.fd = fd;
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace loopback_detail

// Listens on 127.0.0.1 at a free port. Test peers are made outside any assertion, so a failure
// stops the program with the call and the reason on stderr rather than leave a dead peer.
inline LoopbackListener listen_loopback(int backlog) {
  const char* failed = nullptr;
  const LoopbackListener l = loopback_detail::bind_loopback(backlog, &failed);
  if (l.fd < 0) {
    std::fprintf(stderr, "loopback listener: %s: %s\n", failed, std::strerror(errno));
    std::abort();
  }
  return l;
}

// A loopback port that was free a moment ago and that nothing listens on now (it may be taken
// again before use: fine for an address that must refuse, or a peer's own port); 0 when a call
// failed, with the reason on stderr.
inline std::uint16_t just_free_port() {
  const char* failed = nullptr;
  const LoopbackListener l = loopback_detail::bind_loopback(-1, &failed);
  if (l.fd < 0) {
    std::fprintf(stderr, "free loopback port: %s: %s\n", failed, std::strerror(errno));
    return 0;
  }
  ::close(l.fd);
  return l.port;
}

}  // namespace orlix_test

// orlix-mail-host: Thunderbird starts it for the OrlixMail add-on and passes the manifest's
// path and the add-on's id, which it does not need.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "orlix_host/relay.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // every write says MSG_NOSIGNAL; stdout is a pipe too
  std::string path;
  auto listener = orlix_host::listen_socket(path);
  if (!listener) {
    fmt::print(stderr, "orlix-mail-host: {}\n", listener.error());
    return 1;
  }
  return orlix_host::relay(STDIN_FILENO, STDOUT_FILENO, *listener, path);
}

// Arbitrary bytes as what Thunderbird's side of the bridge socket sends: the line reader must
// hand back exactly the bytes before each line feed, and the answer reading must never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orlix_base/fd.hpp"
#include "orlix_mail/bridge_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;  // the whole input must fit the socket's buffer
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  orlix_base::Fd reader(sv[0]), writer(sv[1]);
  if (::send(writer.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    return 0;
  writer.reset();
  orlix_mail::bridge::LineReader lines(reader.get());
  std::string got, line;
  int error = 0;
  while (lines.read_line(std::chrono::milliseconds(1000), line, error) ==
         orlix_mail::bridge::LineReader::Got::Line) {
    got += line;
    got += '\n';
    (void)orlix_mail::json::parse(line);
  }
  if (got != text.substr(0, text.rfind('\n') + 1)) __builtin_trap();
  return 0;
}

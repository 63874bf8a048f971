#include "orlix_base/diag.hpp"

#include <unistd.h>

#include <string>

namespace orlix_base {

void diag(std::string_view line) {
  // One write per line, so lines of several threads never interleave.
  std::string out = "orlix-mail: ";
  for (char c : line) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace orlix_base

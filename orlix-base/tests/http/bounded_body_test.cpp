// The bounded body as libcurl drives it: chunk after chunk into the write callback, each answered
// with what it took. A body at its bound is kept whole; one past it ends the transfer at the
// chunk that passes, however far past it would go, and keeps nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "orlix_base/bounded_body.hpp"

namespace orlix_base {
namespace {

// The chunks of `sizes` into a body of `bound` bytes, until the callback refuses one (as libcurl
// stops there); each chunk's bytes count on from the last, so the text shows their order.
struct Fed {
  std::vector<std::size_t> taken;
  BoundedBody body;
};

Fed feed(std::size_t bound, const std::vector<std::size_t>& sizes) {
  Fed f{{}, BoundedBody(bound)};
  std::size_t sent = 0;
  for (const std::size_t n : sizes) {
    std::string chunk;
    for (std::size_t i = 0; i < n; ++i) chunk.push_back(static_cast<char>('a' + (sent + i) % 26));
    f.taken.push_back(BoundedBody::write(chunk.data(), 1, n, &f.body));
    sent += n;
    if (f.taken.back() != n) break;
  }
  return f;
}

std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(BoundedBody, KeepsABodyUpToItsBoundAndNothingOfOnePast) {
  struct Case {
    const char* what;
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> taken;
    bool over;
  };
  constexpr std::size_t kBound = 40;
  const Case cases[] = {
      {"no body", {}, {}, false},
      {"under the bound", {12, 3}, {12, 3}, false},
      {"at the bound in one chunk", {40}, {40}, false},
      {"at the bound in chunks, then an empty one", {25, 15, 0}, {25, 15, 0}, false},
      {"one byte over in one chunk", {41}, {0}, true},
      {"over at a later chunk", {30, 10, 1}, {30, 10, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed f = feed(kBound, c.chunks);
    EXPECT_EQ(f.taken, c.taken);
    EXPECT_EQ(f.body.over(), c.over);
    std::size_t kept = 0;
    for (const std::size_t n : c.chunks) kept += n;
    EXPECT_EQ(f.body.text(), c.over ? "" : letters(kept));
    EXPECT_EQ(f.body.bound(), kBound);
  }
}

TEST(BoundedBody, FarOverTakesNothingMoreAndNoSizeWrapsPastTheBound) {
  // A megabyte bound in libcurl's 16 KiB chunks against a body of a gigabyte: refused at the
  // first chunk past the megabyte.
  std::vector<std::size_t> chunks(1u << 16, 16u << 10);
  const Fed f = feed(1u << 20, chunks);
  EXPECT_EQ(f.taken.size(), 65u);
  EXPECT_EQ(f.taken.back(), 0u);
  EXPECT_TRUE(f.body.over());
  EXPECT_EQ(f.body.text().size(), 0u);

  // size * count would wrap to 0 here: still past the bound.
  BoundedBody body(40);
  char byte = 'x';
  const std::size_t half = std::numeric_limits<std::size_t>::max() / 2 + 1;
  EXPECT_EQ(BoundedBody::write(&byte, half, 2, &body), 0u);
  EXPECT_TRUE(body.over());
  // Once over, even a byte is refused.
  EXPECT_EQ(BoundedBody::write(&byte, 1, 1, &body), 0u);
  EXPECT_EQ(body.text().size(), 0u);
}

}  // namespace
}  // namespace orlix_base

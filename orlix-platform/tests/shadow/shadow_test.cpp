// The shadow's pure parts: scale limits, tile cutting and byte order, upload bands, the
// fallback shadow and the test for a theme's own shadow. No display.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orlix_platform/shadow.hpp"
#include "shadow_detail.hpp"

namespace {

namespace shadow = orlix_platform::shadow;
namespace detail = orlix_platform::shadow::detail;

TEST(Scale, IsLimitedToOneToFour) {
  const int in[] = {-1, 0, 1, 2, 3, 4, 5, 9};
  const unsigned out[] = {1, 1, 1, 2, 3, 4, 4, 4};
  for (std::size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(detail::clamp_scale(in[i]), out[i]);
}

// Each pixel word carries its own position, so a misplaced row or column shows.
std::vector<std::uint32_t> numbered_canvas(unsigned s) {
  const std::uint32_t size = 257 * s;
  std::vector<std::uint32_t> c(size * size);
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) c[y * size + x] = 0x80000000u | y << 12 | x;
  return c;
}

std::uint32_t word_at(const std::string& bytes, std::size_t i, bool msb) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + k]));
  };
  return msb ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)
             : b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

TEST(Tiles, CutFromTheCanvasAtEveryScale) {
  for (unsigned s : {1u, 2u}) {
    const auto canvas = numbered_canvas(s);
    for (const auto& tile : detail::kTiles) {
      const std::string bytes = detail::tile_bytes(canvas, s, tile, true);
      const std::size_t w = tile.width * s, h = tile.height * s;
      ASSERT_EQ(bytes.size(), w * h * 4);
      for (std::size_t row : {std::size_t{0}, h - 1})
        for (std::size_t col : {std::size_t{0}, w - 1}) {
          const std::uint32_t y = tile.y * s + row, x = tile.x * s + col;
          EXPECT_EQ(word_at(bytes, row * w + col, true), 0x80000000u | y << 12 | x)
              << "s " << s << " tile at " << tile.x << "," << tile.y;
        }
    }
  }
  // Corner tiles 80 units square, edges one unit through the middle.
  EXPECT_EQ(detail::kTiles[1].width * 4, 320);
  EXPECT_EQ(detail::kTiles[0].x, 128);
}

TEST(Tiles, WordsFollowTheServersByteOrder) {
  std::vector<std::uint32_t> canvas(257 * 257, 0x11223344u);
  const auto& top = detail::kTiles[0];
  const std::string msb = detail::tile_bytes(canvas, 1, top, true);
  const std::string lsb = detail::tile_bytes(canvas, 1, top, false);
  EXPECT_EQ(msb.substr(0, 4), "\x11\x22\x33\x44");
  EXPECT_EQ(lsb.substr(0, 4), "\x44\x33\x22\x11");
}

TEST(Bands, StayWithinTheRequestLimit) {
  using B = detail::Band;
  // A corner tile at scale 4: 1280 bytes a row, 46 rows a band.
  EXPECT_EQ(
      detail::bands(320, 320),
      (std::vector<B>{{0, 46}, {46, 46}, {92, 46}, {138, 46}, {184, 46}, {230, 46}, {276, 44}}));
  EXPECT_EQ(detail::bands(4, 320), (std::vector<B>{{0, 320}}));
  EXPECT_EQ(detail::bands(80, 80), (std::vector<B>{{0, 80}}));
  EXPECT_EQ(detail::bands(20000, 3), (std::vector<B>{{0, 1}, {1, 1}, {2, 1}}));  // one row at least
}

std::uint32_t alpha(const std::vector<std::uint32_t>& px, unsigned s, double ux, double uy) {
  const std::size_t size = 257 * s;
  return px[static_cast<std::size_t>(uy * s) * size + static_cast<std::size_t>(ux * s)] >> 24;
}

TEST(Fallback, SoftShadowUnderTheRoundedBox) {
  const auto active = shadow::fallback(1, true, 8);
  const auto backdrop = shadow::fallback(1, false, 8);
  ASSERT_EQ(active.size(), 257u * 257u);
  EXPECT_EQ(alpha(active, 1, 128, 130), 82u);  // inside the box
  EXPECT_EQ(alpha(backdrop, 1, 128, 130), 48u);
  EXPECT_EQ(active[128 * 257 + 128] & 0x00ffffffu, 0u) << "black";
  // At scale 2 the centre of pixel column 409 lies at unit 205, 12 right of the box edge at
  // 193 (radius 0 keeps the edge straight).
  const auto square = shadow::fallback(2, true, 0);
  EXPECT_EQ(square[260 * 514 + 409] >> 24, 31u);
  EXPECT_EQ(alpha(square, 2, 250, 130), 0u);
  EXPECT_EQ(alpha(active, 1, 0, 0), 0u);
  // Scale 2 draws the same shadow with four pixels a unit.
  const auto twice = shadow::fallback(2, true, 8);
  ASSERT_EQ(twice.size(), 514u * 514u);
  EXPECT_EQ(alpha(twice, 2, 128, 130), 82u);
  EXPECT_EQ(alpha(twice, 2, 205, 130), alpha(active, 1, 205, 130));
}

TEST(ThemeShadow, CountsAlphaTwoOrMoreInTheMargins) {
  const unsigned s = 1;
  const std::size_t size = 257, half = 128;
  std::vector<std::uint32_t> canvas(size * size, 0x01000000u);  // alpha 1 counts as nothing
  canvas[half * size + half] = 0xff000000u;                     // inside the box: not looked at
  EXPECT_FALSE(detail::theme_drew_shadow(canvas, s));
  struct Spot {
    std::size_t x, y;
    bool seen;
  } spots[] = {
      {half, 0, true},    {half, 62, true},   {half, 63, false},  // top margin ends at 63
      {0, half, true},    {62, half, true},   {half, 256, true}, {half, 194, true},
      {half, 193, false}, {256, half, false},  // the right margin is not looked at
  };
  for (const auto& spot : spots) {
    auto c = canvas;
    c[spot.y * size + spot.x] = 0x02000000u;
    EXPECT_EQ(detail::theme_drew_shadow(c, s), spot.seen) << spot.x << "," << spot.y;
  }
  EXPECT_TRUE(detail::theme_drew_shadow(shadow::fallback(2, false, 12), 2));
}

}  // namespace

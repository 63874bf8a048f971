// The pure halves of the shadow: cutting the canvas into tiles and the uploads' bands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orlix_platform::shadow::detail {

inline constexpr int kCanvas = 257;  // canvas units
inline constexpr int kMargin = 64;

struct Tile {
  int x, y, width, height;  // canvas units
};

// In the order of the property: top, top-right, right, bottom-right, bottom, bottom-left, left,
// top-left.
inline constexpr std::array<Tile, 8> kTiles = {{
    {128, 0, 1, 80},
    {177, 0, 80, 80},
    {177, 128, 80, 1},
    {177, 177, 80, 80},
    {128, 177, 1, 80},
    {0, 177, 80, 80},
    {0, 128, 80, 1},
    {0, 0, 80, 80},
}};

// Scale factors limited to 1..4.
unsigned clamp_scale(int factor);

// The tile's pixels of a (257·s)² canvas, row by row, each word in the server's byte order.
std::string tile_bytes(const std::vector<std::uint32_t>& canvas, unsigned s, const Tile& tile,
                       bool msb_first);

struct Band {
  int first_row, rows;
  bool operator==(const Band&) const = default;
};

// PutImage bands of at most 60000 bytes (at least one row each) for an image of that size.
std::vector<Band> bands(int width_px, int height_px);

// Whether the theme drew anything into the top, left or bottom margin.
bool theme_drew_shadow(const std::vector<std::uint32_t>& canvas, unsigned s);

}  // namespace orlix_platform::shadow::detail

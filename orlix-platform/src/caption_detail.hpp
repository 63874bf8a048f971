// The pure halves of the caption, apart from the toolkit so that tests reach them.
#pragma once

#include <gdk/gdk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlix_platform::caption::detail {

// The "kwinrc" of the configuration folder: XDG_CONFIG_HOME when it is an absolute path, else
// HOME/.config. An empty or relative value would name a file in the working folder, so it
// counts as unset, and so does such a HOME; without a usable HOME nothing is read.
std::optional<std::filesystem::path> kwinrc_path(const char* home, const char* config_home);

// The layout named by the ButtonsOnLeft/ButtonsOnRight keys of the [org.kde.kdecoration2]
// section; none when the text is not UTF-8 or has neither key.
std::optional<std::string> kwin_layout_from(std::string_view text);

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};

// The rounded shape of a w by h window for corner radius R; none when the radius comes out 0,
// and the shape is left as it was.
std::optional<std::vector<Rect>> rounded_shape(int w, int h, int radius);

// The window edge that a press at (x, y) in a width by height window resizes from, if any.
std::optional<GdkWindowEdge> resize_edge(double x, double y, double width, double height);

}  // namespace orlix_platform::caption::detail

// The caption's pure rules: desktops, the kwinrc reader and its folder, the rounded shape and
// the edge a press resizes from. No display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "caption_detail.hpp"
#include "orlix_platform/caption.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace {

namespace caption = orlix_platform::caption;
namespace detail = orlix_platform::caption::detail;
namespace fs = std::filesystem;
using Text = std::optional<std::string>;

// Entries are split at colons and compared whole, without regard to case but without trimming:
// "ubuntu:GNOME" matches on its second entry and "gnome:" on its first, while " GNOME" and
// "GNOME-Classic" match nothing and get 8. An empty list, or one with only empty entries, also
// gives 8.
TEST(CornerRadius, FollowsTheDesktopList) {
  struct Case {
    const char* desktops;
    int radius;
  } cases[] = {
      {"GNOME", 12}, {"ubuntu:GNOME", 12}, {"pantheon", 12}, {"Unity", 12},
      {"KDE", 8},    {"XFCE", 8},          {"", 8},          {"GNOME-Classic", 8},
      {" GNOME", 8}, {"gnome:", 12},       {"::", 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caption::corner_radius_for(c.desktops), c.radius) << c.desktops;
}

// Before the toolkit starts: no icons, no GTK layout; style, radius and the product rule from
// the desktop list alone.
TEST(Appearance, WithoutTheToolkitFollowsTheDesktopList) {
  const orlix_test::TempDir dir("orlix-caption-home");
  const fs::path& home = dir.path;
  orlix_test::ScopedEnv env;  // every variable set below comes back as it was
  fs::create_directories(home / ".config");
  // Only the left side is set, so the right side comes from the default. That is how the KDE rows
  // below get "close:minimize,maximize,close", which also tells a kwinrc that was read from one
  // that was not.
  std::ofstream(home / ".config" / "kwinrc") << "[org.kde.kdecoration2]\nButtonsOnLeft=X\n";
  env.set("HOME", home.string());
  // Unset, so that the reader goes through HOME. A value left over from the caller's environment
  // would lead it away from the file written above.
  env.set("XDG_CONFIG_HOME", {});
  struct Case {
    // Optional, because an unset variable is a case of its own and needs a way to be told from an
    // empty string.
    Text desktops;
    const char* style;
    const char* layout;
    int radius;
  } cases[] = {
      {"GNOME", "adwaita", ":minimize,maximize,close", 12},
      {"KDE", "breeze", "close:minimize,maximize,close", 8},
      {"kde", "breeze", "close:minimize,maximize,close", 8},
      {"X-KDE", "adwaita", ":minimize,maximize,close", 8},  // not KDE: kwinrc is not read
      {"KDE5", "adwaita", ":minimize,maximize,close", 8},
      {"KDE:OrlixShell", "breeze", "", 8},  // the product rule beats kwinrc
      {"ORLIX", "adwaita", "", 8},
      {std::string("KDE\xff", 4), "adwaita", ":minimize,maximize,close", 8},  // not UTF-8
      {{}, "adwaita", ":minimize,maximize,close", 8},
  };
  for (const auto& c : cases) {
    env.set("XDG_CURRENT_DESKTOP", c.desktops);
    // The structs are compared whole, so whatever is not set here, the icons among them, must
    // still have its default value in the result.
    caption::Appearance want;
    want.style = c.style;
    want.layout = c.layout;
    want.corner_radius = static_cast<std::uint8_t>(c.radius);
    EXPECT_EQ(caption::appearance(), want) << c.desktops.value_or("<unset>");
  }
  // The kwinrc written above still exists, but without HOME it is not looked up, so even KDE ends
  // at the default layout.
  env.set("HOME", {});
  env.set("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_EQ(caption::appearance().layout, ":minimize,maximize,close") << "no HOME, no kwinrc";
}

TEST(Buttons, MapOnlyTheThreeCapitals) {
  EXPECT_EQ(caption::buttons("XIA"), (std::vector<std::string>{"close", "minimize", "maximize"}));
  EXPECT_EQ(caption::buttons("HIAX"), (std::vector<std::string>{"minimize", "maximize", "close"}));
  EXPECT_EQ(caption::buttons("MSixa_"), std::vector<std::string>{});
}

// A side whose key is missing takes its default: nothing on the left, "minimize,maximize,close" on
// the right. A key that is present but empty gives an empty side. For a repeated key the last
// value wins, and sections of the same name add up. Section and key names must match exactly, case
// included.
TEST(KwinLayout, ReadsOnlyTheDecorationSection) {
  struct Case {
    const char* text;
    // An empty optional means that neither key was found. This differs from ":", a valid layout
    // without buttons.
    Text layout;
  } cases[] = {
      {"[org.kde.kdecoration2]\nButtonsOnLeft=XIA\n",
       "close,minimize,maximize:minimize,maximize,close"},
      {"[org.kde.kdecoration2]\nButtonsOnRight=HIAX\n", ":minimize,maximize,close"},
      {"[org.kde.kdecoration2]\nButtonsOnLeft=\nButtonsOnRight=\n", ":"},
      {"[org.kde.kdecoration2]\r\n  ButtonsOnLeft=X  \r\n", "close:minimize,maximize,close"},
      {"\xE2\x80\x83[org.kde.kdecoration2]\nButtonsOnRight=X\xC2\xA0\n",
       ":close"},  // Unicode blanks
      {"[org.kde.kdecoration2]\nButtonsOnLeft=X\nButtonsOnLeft=I\n",
       "minimize:minimize,maximize,close"},
      {"[org.kde.kdecoration2]\nButtonsOnLeft=X\n[Other]\n[org.kde.kdecoration2]\nButtonsOnRight=I",
       "close:minimize"},
      {"[Other]\nButtonsOnLeft=X\n", {}},
      {"ButtonsOnLeft=X\n[org.kde.kdecoration2]\n", {}},  // before any section
      {"[org.kde.kdecoration2][$i]\nButtonsOnLeft=X\n", {}},
      {"[org.kde.Kdecoration2]\nButtonsOnLeft=X\n", {}},
      {"[org.kde.kdecoration2]\nButtonsOnLeft = X\nbuttonsonleft=X\n", {}},
      {"[org.kde.kdecoration2]\nButtonsOnLeft=X\xff\n", {}},  // not UTF-8: nothing counts
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::kwin_layout_from(c.text), c.layout) << c.text;
}

// An empty or relative folder would read a "kwinrc" from the working folder.
TEST(KwinrcPath, IgnoresEmptyAndRelativeFolders) {
  // XDG_CONFIG_HOME counts only when it is absolute, otherwise ".config" under HOME is used. HOME
  // itself must be absolute even where XDG_CONFIG_HOME alone would be enough to build the path.
  struct Case {
    const char* home;
    const char* config_home;
    std::optional<fs::path> path;
  } cases[] = {
      {"/home/u", nullptr, "/home/u/.config/kwinrc"},
      {"/home/u", "/cfg", "/cfg/kwinrc"},
      {"/home/u", "", "/home/u/.config/kwinrc"},
      {"/home/u", "cfg", "/home/u/.config/kwinrc"},
      {nullptr, "/cfg", {}},  // HOME must be set
      {"", "/cfg", {}},
      {"home", nullptr, {}},
  };
  // A null pointer stands for an unset variable. It must not be streamed as a C string, hence the
  // replacement text.
  for (const auto& c : cases)
    EXPECT_EQ(detail::kwinrc_path(c.home, c.config_home), c.path)
        << (c.home ? c.home : "<unset>") << " " << (c.config_home ? c.config_home : "<unset>");
}

TEST(KwinLayout, EmptyConfigHomeReadsTheHomeFileNotTheWorkingFolder) {
  const orlix_test::TempDir dir("orlix-kwinrc-cwd");
  const fs::path& root = dir.path;
  orlix_test::ScopedEnv env;
  fs::create_directories(root / "work");
  fs::create_directories(root / "home" / ".config");
  // The decoy: read by mistake, it would give ":" instead of the ":close" of the home file.
  std::ofstream(root / "work" / "kwinrc")
      << "[org.kde.kdecoration2]\nButtonsOnLeft=\nButtonsOnRight=\n";
  std::ofstream(root / "home" / ".config" / "kwinrc")
      << "[org.kde.kdecoration2]\nButtonsOnRight=X\n";
  // The working folder belongs to the whole process. It is put back at the end, before the
  // temporary folder that contains it goes away.
  const fs::path before = fs::current_path();
  fs::current_path(root / "work");
  env.set("HOME", (root / "home").string());
  for (const char* value : {"", "."}) {
    env.set("XDG_CONFIG_HOME", value);
    EXPECT_EQ(caption::kwin_layout(), Text(":close")) << "XDG_CONFIG_HOME='" << value << "'";
  }
  fs::current_path(before);
}

// Rows as [left, right) spans, from the region's rectangles.
std::vector<std::pair<int, int>> spans(const std::vector<detail::Rect>& rects, int h) {
  // An equal pair marks a row no rectangle has touched yet. Later rectangles on the same row widen
  // its span to cover both, so a gap between them would not show. Every rectangle must lie within
  // the h rows, since the index is not checked.
  std::vector<std::pair<int, int>> rows(h, {0, 0});
  for (const auto& r : rects)
    for (int y = r.y; y < r.y + r.height; ++y) {
      auto& row = rows[y];
      if (row.first == row.second)
        row = {r.x, r.x + r.width};
      else
        row = {std::min(row.first, r.x), std::max(row.second, r.x + r.width)};
    }
  return rows;
}

TEST(RoundedShape, InsetsTheCornerRows) {
  auto rects = detail::rounded_shape(800, 600, 12);
  ASSERT_TRUE(rects);
  auto rows = spans(*rects, 600);
  // The values agree with a circle measured at the middle of each row and rounded. Row 0 is 11.5
  // from the centre line: 12 - sqrt(144 - 132.25) = 8.57, so 9.
  const int insets[] = {9, 6, 5, 4, 3, 2, 1, 1, 1, 0, 0, 0};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(rows[i], std::make_pair(insets[i], 800 - insets[i])) << "row " << i;
    EXPECT_EQ(rows[599 - i], rows[i]) << "row " << 599 - i;
  }
  // Between the corners, rows 12 to 587, the span is the full width.
  for (int y = 12; y < 588; ++y) EXPECT_EQ(rows[y], std::make_pair(0, 800)) << "row " << y;

  auto eight = detail::rounded_shape(100, 100, 8);
  ASSERT_TRUE(eight);
  auto rows8 = spans(*eight, 100);
  const int insets8[] = {5, 3, 2, 1, 1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows8[i].first, insets8[i]) << "row " << i;
}

TEST(RoundedShape, RadiusShrinksToTheWindow) {
  auto small = detail::rounded_shape(20, 10, 12);  // r = min(12, 10, 5) = 5
  ASSERT_TRUE(small);
  auto rows = spans(*small, 10);
  EXPECT_EQ(rows[0], std::make_pair(3, 17));  // inset of row 0 at r = 5
  EXPECT_EQ(rows[9], rows[0]);
  // Row 4 is the last one of the top corner at radius 5, and its inset already rounds to 0.
  EXPECT_EQ(rows[4], std::make_pair(0, 20));
  // Half of a one-pixel side is 0 in whole numbers, so no radius is left and there is no shape to
  // return.
  EXPECT_EQ(detail::rounded_shape(1, 600, 12), std::nullopt);
  EXPECT_EQ(detail::rounded_shape(800, 1, 8), std::nullopt);
}

// A press must lie less than 6 px from an edge to count: 5.99 is west, 6 is nothing. Along that
// band a longer corner zone turns the edge into a corner, so (3, 10) is north-west, while (100,
// 10) is outside the band and gives nothing.
TEST(ResizeEdge, PressTable) {
  using E = std::optional<GdkWindowEdge>;
  struct Case {
    double x, y;
    E edge;
  } cases[] = {
      {3, 100, GDK_WINDOW_EDGE_WEST},
      {3, 10, GDK_WINDOW_EDGE_NORTH_WEST},
      {100, 3, GDK_WINDOW_EDGE_NORTH},
      {100, 10, {}},
      {797, 597, GDK_WINDOW_EDGE_SOUTH_EAST},
      {796, 300, GDK_WINDOW_EDGE_EAST},
      {790, 300, {}},
      {400, 300, {}},
      {794, 3, GDK_WINDOW_EDGE_NORTH_EAST},
      {3, 590, GDK_WINDOW_EDGE_SOUTH_WEST},
      {400, 599, GDK_WINDOW_EDGE_SOUTH},
      {5.99, 300, GDK_WINDOW_EDGE_WEST},
      {6, 300, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::resize_edge(c.x, c.y, 800, 600), c.edge) << c.x << "," << c.y;
  // Narrower than two corner zones: west wins over east, north over south.
  EXPECT_EQ(detail::resize_edge(10, 3, 20, 20), E(GDK_WINDOW_EDGE_NORTH_WEST));
  // y = 17 is 3 px from the bottom and so in the band; x = 10 lies in both the west and the east
  // corner zone.
  EXPECT_EQ(detail::resize_edge(10, 17, 20, 20), E(GDK_WINDOW_EDGE_SOUTH_WEST));
  EXPECT_EQ(detail::resize_edge(17, 10, 20, 20), E(GDK_WINDOW_EDGE_NORTH_EAST));
}

}  // namespace

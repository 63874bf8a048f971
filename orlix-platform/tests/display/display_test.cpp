// The display backend choice over a table of environments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "orlix_platform/display.hpp"
#include "orlix_testing/scoped_env.hpp"

namespace {

using Var = std::optional<std::string>;

TEST(DisplayBackend, ChoiceTable) {
  struct Case {
    Var gdk, wayland, display, desktop;
    Var expected;
  } cases[] = {
      {"", "wayland-0", ":0", "KDE", ""},  // an existing choice, even empty, stays
      {"wayland", "wayland-0", ":0", "KDE", "wayland"},
      {{}, "wayland-0", {}, "KDE", {}},  // no X server
      {{}, {}, ":0", "KDE", {}},         // not on Wayland
      {{}, "wayland-0", ":0", "KDE", "x11"},
      {{}, "wayland-0", ":0", "ubuntu:GNOME", {}},
      {{}, "wayland-0", ":0", "gnome", {}},
      {{}, "wayland-0", ":0", "Unity", {}},
      {{}, "wayland-0", ":0", "Pantheon", {}},
      {{}, "wayland-0", ":0", "GNOME-Classic", "x11"},
      {{}, "wayland-0", ":0", " GNOME", "x11"},
      {{}, "wayland-0", ":0", "::", "x11"},
      {{}, "wayland-0", ":0", {}, "x11"},
      {{}, "wayland-0", ":0", std::string("GNOME\xff", 6), "x11"},  // not UTF-8: empty
      {{}, "", "", "KDE", "x11"},  // set but empty still counts as set
  };
  for (const auto& c : cases) {
    // The suite's own display and desktop come back after each case.
    orlix_test::ScopedEnv env;
    env.set("GDK_BACKEND", c.gdk)
        .set("WAYLAND_DISPLAY", c.wayland)
        .set("DISPLAY", c.display)
        .set("XDG_CURRENT_DESKTOP", c.desktop);
    orlix_platform::prefer_server_side_decorations();
    const char* got = std::getenv("GDK_BACKEND");
    EXPECT_EQ(got ? Var(got) : Var(), c.expected) << c.desktop.value_or("<unset>");
  }
}

}  // namespace

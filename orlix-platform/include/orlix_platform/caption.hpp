// The caption that the page draws: how it should look on this desktop (style, buttons, icons,
// corner radius), and the controls a frameless main window needs (rounded shape on X11, resize
// handles at its edges, the shadow).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlix_platform::caption {

struct Appearance {
  std::string platform = "linux";
  std::string style = "adwaita";                    // "breeze" on KDE
  std::string layout = ":minimize,maximize,close";  // left side ":" right side
  std::map<std::string, std::string> icons;         // "close", "maximise", ... -> data: URL
  std::uint8_t corner_radius = 8;

  bool operator==(const Appearance&) const = default;
};

// Reads the environment, the GTK settings, the icon theme and KDE's "kwinrc" on every call and
// never fails. The GTK steps run only on the thread that owns GLib's default main context (the
// toolkit's main thread) once a default display is open; elsewhere the answer has no icons and
// no GTK layout.
Appearance appearance();

// 12 on GNOME, Pantheon and Unity desktops, else 8. Any thread.
std::uint8_t corner_radius();
std::uint8_t corner_radius_for(std::string_view desktops);

// The button layout KDE's window manager is configured with, from "kwinrc" in the user's
// configuration folder; none when the file is missing, unreadable or names no buttons.
std::optional<std::string> kwin_layout();

// 'I' minimize, 'A' maximize, 'X' close; every other letter is skipped.
std::vector<std::string> buttons(std::string_view letters);

// Main thread. Makes the window frameless (kept managed on X11), rounds its corners on X11,
// lets its edges resize it and installs the shadow. A later call on the same window only
// applies the shape again.
void install_controls(GtkWindow* window);

// Rounds the window now and on every configure and window-state event.
void round_window(GtkWindow* window);

// Recomputes the window's shape: none while maximised or fullscreen, else rounded corners.
void apply(GtkWindow* window);

// A capture-phase press gesture that starts an interactive resize from the window's edges.
void native_resize_handles(GtkWindow* window);

}  // namespace orlix_platform::caption

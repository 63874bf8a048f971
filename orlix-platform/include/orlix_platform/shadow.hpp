// The X11 shadow of the frameless main window: the theme's own window shadow (or a soft one of
// ours when the theme draws none), cut into the eight images of _KDE_NET_WM_SHADOW and kept in
// step with focus, state, scale and theme. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orlix_base/result.hpp"

struct xcb_connection_t;

namespace orlix_platform::shadow {

// Gives the window its shadow when it is an X11 window and the window manager announces
// _KDE_NET_WM_SHADOW; otherwise, and on any failure, does nothing.
void install(GtkWindow* window);

class Shadow {
 public:
  // Takes the connection; its pixmaps go with it when the Shadow goes.
  Shadow(xcb_connection_t* connection, unsigned scale, std::uint32_t window, std::uint32_t atom);

  // Draws and publishes the eight tiles for the window's current state, or removes the
  // property while it is maximised or fullscreen. On failure the previous tiles stay.
  orlix_base::Status refresh(GtkWindow* window);

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const;
  };
  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  std::vector<std::uint32_t> pixmaps_;
  unsigned scale_ = 1;
  std::uint32_t window_ = 0;
  std::uint32_t atom_ = 0;
};

// The (257·s)² ARGB32 pixels of a soft drop shadow under a rounded box of radius r.
std::vector<std::uint32_t> fallback(unsigned s, bool active, double r);

}  // namespace orlix_platform::shadow

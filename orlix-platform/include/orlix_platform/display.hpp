// The display backend choice, made before the window toolkit starts.
#pragma once

namespace orlix_platform {

// Asks GDK for X11 (sets GDK_BACKEND=x11) when GDK_BACKEND is not set, both WAYLAND_DISPLAY and
// DISPLAY are set, and no ":"-separated entry of XDG_CURRENT_DESKTOP is GNOME, Pantheon or
// Unity (ASCII case ignored): the rounded shape and shadow of the window only work on X11.
// Call first thing, while the process has one thread: it changes the environment.
void prefer_server_side_decorations();

}  // namespace orlix_platform

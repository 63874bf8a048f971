// The real peers of the window chrome's tests: GTK on the test display, a connection of the
// test's own to read the server back (properties, pixmaps, clients, shapes), and openbox.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros clash with later names, so these come last.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

extern char** environ;

namespace chrome_test {

// GTK once per process, owned by this thread as the toolkit's main thread.
inline void start_gtk() {
  static bool started = [] {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_main_context_acquire(g_main_context_default());
    return true;
  }();
  ASSERT_TRUE(started) << "no display: window tests run under xvfb-run";
}

// Runs the main loop until done() holds or the time is up; answers done().
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

struct Property {
  xcb_atom_t type = 0;
  int format = 0;
  std::vector<std::uint32_t> values;
};

// The test's own connection, open for the whole test program: properties it sets on the root
// stay, and Xvfb does not reset between tests.
class Server {
 public:
  Server() : c_(xcb_connect(nullptr, nullptr), xcb_disconnect) {}
  xcb_connection_t* get() const { return c_.get(); }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(get())).data->root; }

  xcb_atom_t atom(const char* name) const {
    auto cookie = xcb_intern_atom(get(), 0, static_cast<std::uint16_t>(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
        xcb_intern_atom_reply(get(), cookie, nullptr), free);
    return r ? r->atom : 0;
  }

  std::optional<Property> property(xcb_window_t w, const char* name) const {
    flush_toolkit();
    auto cookie = xcb_get_property(get(), 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> r(
        xcb_get_property_reply(get(), cookie, nullptr), free);
    if (!r || r->type == 0) return std::nullopt;
    Property p{r->type, r->format, {}};
    if (r->format == 32) {
      auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
      p.values.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    }
    return p;
  }

  // What the window manager announces in _NET_SUPPORTED (format 32), with or without
  // _KDE_NET_WM_SHADOW, kept from its own list as it stood at the first call.
  void announce_shadow(bool shadow) {
    if (!wm_atoms_) {
      auto p = property(root(), "_NET_SUPPORTED");
      wm_atoms_ = p ? p->values : std::vector<std::uint32_t>{};
    }
    std::vector<std::uint32_t> atoms = *wm_atoms_;
    if (shadow) atoms.push_back(atom("_KDE_NET_WM_SHADOW"));
    xcb_change_property(get(), XCB_PROP_MODE_REPLACE, root(), atom("_NET_SUPPORTED"), XCB_ATOM_ATOM,
                        32, static_cast<std::uint32_t>(atoms.size()), atoms.data());
    sync();
  }
  // No _NET_SUPPORTED at all, as without a window manager.
  void announce_nothing() {
    announce_shadow(false);
    xcb_delete_property(get(), root(), atom("_NET_SUPPORTED"));
    sync();
  }

  // The size of a pixmap or window, or none once it is gone.
  std::optional<std::pair<int, int>> geometry(std::uint32_t drawable) const {
    flush_toolkit();
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> r(
        xcb_get_geometry_reply(get(), xcb_get_geometry(get(), drawable), nullptr), free);
    if (!r) return std::nullopt;
    return std::make_pair(int(r->width), int(r->height));
  }

  // A pixmap's pixels as the server holds them (ZPixmap, the server's byte order).
  std::string image(std::uint32_t drawable, int w, int h) const {
    auto cookie = xcb_get_image(get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0,
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> r(
        xcb_get_image_reply(get(), cookie, nullptr), free);
    if (!r) return {};
    return std::string(reinterpret_cast<const char*>(xcb_get_image_data(r.get())),
                       static_cast<std::size_t>(xcb_get_image_data_length(r.get())));
  }

  bool msb_first() const {
    return xcb_get_setup(get())->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  }

  // The number of clients connected to the server (X-Resource).
  int clients() const {
    flush_toolkit();
    std::unique_ptr<xcb_res_query_clients_reply_t, decltype(&free)> r(
        xcb_res_query_clients_reply(get(), xcb_res_query_clients(get()), nullptr), free);
    return r ? static_cast<int>(r->num_clients) : -1;
  }

  // GDK's own requests reach the server before the test looks.
  static void flush_toolkit() {
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_sync(d);
  }

  // A round trip: every request sent before, the toolkit's included, has been handled.
  void sync() const {
    flush_toolkit();
    free(xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr));
  }

 private:
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c_;
  std::optional<std::vector<std::uint32_t>> wm_atoms_;
};

inline Server& server() {
  static Server s;
  return s;
}

// Whether the window's bounding shape is set, and its rows as [left, right) spans.
struct Shape {
  bool shaped = false;
  std::vector<std::pair<int, int>> rows;
};
inline Shape read_shape(std::uint32_t xid, int height) {
  Server::flush_toolkit();
  Display* d = XOpenDisplay(nullptr);
  Shape s;
  if (!d) return s;
  int bounding = 0, clip = 0;
  int bx, by, cx, cy;
  unsigned bw, bh, cw, ch;
  XShapeQueryExtents(d, xid, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
  s.shaped = bounding;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, xid, ShapeBounding, &count, &ordering);
  s.rows.assign(height, {0, 0});
  for (int i = 0; i < count; ++i)
    for (int y = rects[i].y; y < rects[i].y + rects[i].height && y < height; ++y) {
      auto& row = s.rows[y];
      const int l = rects[i].x, r = rects[i].x + rects[i].width;
      row = row.first == row.second
                ? std::make_pair(l, r)
                : std::make_pair(std::min(row.first, l), std::max(row.second, r));
    }
  if (rects) XFree(rects);
  XCloseDisplay(d);
  return s;
}

// A program of the test's, stopped by its own PID.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }
  // Waits (pumping the main loop) until it ends; its exit status, or -1.
  int wait() {
    int status = -1;
    pump_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// openbox on the test display, up once it has named its check window on the root.
// openbox on the test display, up once it manages windows: it names its check window on the
// root early in its start, and a window mapped before it is ready may never be framed.
inline Child& openbox() {
  static Child wm({"openbox", "--sm-disable"});
  static const bool up = [] {
    if (!pump_until([] {
          return server().property(server().root(), "_NET_SUPPORTING_WM_CHECK").has_value();
        }))
      return false;
    // A window mapped while openbox still starts may stay unmanaged: probe until one is framed.
    for (int attempt = 0; attempt < 10; ++attempt) {
      GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show(probe);
      const bool framed = pump_until(
          [&] {
            GdkWindow* gdk = gtk_widget_get_window(probe);
            return gdk && server()
                              .property(static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk)),
                                        "_NET_FRAME_EXTENTS")
                              .has_value();
          },
          std::chrono::seconds(1));
      gtk_widget_destroy(probe);
      if (framed) return true;
    }
    return false;
  }();
  EXPECT_TRUE(up) << "openbox did not start";
  return wm;
}

// Runs xdotool with these arguments while the main loop keeps running.
inline int xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Child c(std::move(args));
  return c.running() ? c.wait() : -1;
}

}  // namespace chrome_test

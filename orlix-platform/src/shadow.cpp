/*
 * Gives an X11 window a shadow that the window manager draws, from eight pixmaps named in a window
 * property. The install step first checks that the server and the window manager can take it,
 * uploads once over its own xcb connection, and only then connects the signal handlers. Each
 * refresh draws the theme's shadow, or computes one when the theme drew none, cuts it into tiles,
 * uploads them, switches the property and frees the old pixmaps. The handlers share one cell
 * holding the connection and pixmaps; the window's destroy empties it, after which a late refresh
 * does nothing.
 */
#include "orlix_platform/shadow.hpp"

#include <gdk/gdkx.h>
#include <xcb/xcb.h>
// Xlib names its own result type with a macro.
#undef Status

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "gobject.hpp"
#include "orlix_platform/caption.hpp"
#include "shadow_detail.hpp"

namespace orlix_platform::shadow {

namespace {

namespace pd = orlix_platform::detail;
using namespace detail;
using orlix_base::fail;
using orlix_base::Status;

// Limits the pixel data of one PutImage, unless a single row is already longer.
constexpr int kMaxImageBytes = 60000;

// A failed xcb connection stays failed, so one test also covers the calls before it.
Status connection_state(xcb_connection_t* c) {
  if (int e = xcb_connection_has_error(c))
    return fail("The connection to the X server failed (error " + std::to_string(e) + ").");
  return {};
}

// Every request is waited for, so that a refusal is known before the next step.
Status check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // Costs a round trip. Null means either success or a broken connection, so the connection is
  // tested as well.
  pd::MallocPtr<xcb_generic_error_t> e(xcb_request_check(c, cookie));
  if (e)
    return fail("The X server refused a request (error " + std::to_string(e->error_code) + ").");
  return connection_state(c);
}

// Errors of the requests that are not waited for would pile up in the event queue unread.
void drain(xcb_connection_t* c) {
  // Each event is freed at the end of its pass; null, for an empty queue or a failed connection,
  // ends the loop.
  while (pd::MallocPtr<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
  }
}

// The 0 is only_if_exists: a name the server does not know yet gets an atom too, so no result
// means that the request failed.
std::optional<xcb_atom_t> intern(xcb_connection_t* c, const char* name) {
  auto cookie =
      xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
  xcb_generic_error_t* raw = nullptr;
  pd::MallocPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, &raw));
  pd::MallocPtr<xcb_generic_error_t> error(raw);
  if (!reply || error) return std::nullopt;
  return reply->atom;
}

// Counts n down while the iterator advances; a number past the last screen gives null.
xcb_screen_t* nth_screen(xcb_connection_t* c, int n) {
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; --n, xcb_screen_next(&it))
    if (n == 0) return it.data;
  return nullptr;
}

// Reads at most 4096 atoms, as the length is in 32-bit units. A missing property comes back with
// format 0 and counts as not announced.
bool announces(xcb_connection_t* c, xcb_window_t root, xcb_atom_t supported, xcb_atom_t wanted) {
  auto cookie = xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096);
  xcb_generic_error_t* raw = nullptr;
  pd::MallocPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &raw));
  pd::MallocPtr<xcb_generic_error_t> error(raw);
  if (!reply || error || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  // The reply's length is in bytes, four to an atom.
  const int n = xcb_get_property_value_length(reply.get()) / 4;
  return std::find(atoms, atoms + n, wanted) != atoms + n;
}

// The tiles are created as depth 32 pixmaps, which a screen without that depth would refuse.
bool has_depth_32(xcb_screen_t* screen) {
  for (auto it = xcb_screen_allowed_depths_iterator(screen); it.rem; xcb_depth_next(&it))
    if (it.data->depth == 32) return true;
  return false;
}

// A window that has no GdkWindow yet cannot be fullscreen, but may already count as maximized.
bool fills_screen(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) return true;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

struct PathUnref {
  void operator()(GtkWidgetPath* p) const { gtk_widget_path_unref(p); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// The theme's shadow of a client-side decoration around a 129-unit box, as ARGB32 pixels.
orlix_base::Result<std::vector<std::uint32_t>> draw(GtkWindow* window, unsigned s, bool active,
                                                    int radius) {
  GdkScreen* screen = gtk_window_get_screen(window);
  if (!screen) return fail("Window has no screen");
  std::unique_ptr<GtkWidgetPath, PathUnref> path(gtk_widget_path_new());
  // Builds the path of a "decoration" node inside a window of class "csd", the node on which GTK 3
  // themes put the shadow. No real widget is needed for it.
  gtk_widget_path_append_type(path.get(), GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path.get(), 0, "csd");
  gtk_widget_path_append_type(path.get(), GTK_TYPE_WIDGET);
  gtk_widget_path_iter_set_object_name(path.get(), 1, "decoration");
  pd::GObjectPtr<GtkStyleContext> context(gtk_style_context_new());
  gtk_style_context_set_screen(context.get(), screen);
  gtk_style_context_set_path(context.get(), path.get());

  pd::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  // Application priority outranks the theme, so the shadow follows the window's corner radius and
  // not the theme's own.
  const std::string text = "decoration { border-radius: " + std::to_string(radius) + "px; }";
  GError* raw = nullptr;
  gtk_css_provider_load_from_data(css.get(), text.c_str(), -1, &raw);
  if (pd::ErrorPtr error{raw}) return fail(error->message);
  gtk_style_context_add_provider(context.get(), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_set_state(context.get(),
                              active ? GTK_STATE_FLAG_NORMAL : GTK_STATE_FLAG_BACKDROP);

  // The image is in device pixels, 514 by 514 at scale 2, while the cairo scale lets the drawing
  // below stay in canvas units.
  const int size = kCanvas * static_cast<int>(s);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS)
    return fail(cairo_status_to_string(st));
  cairo_t* cr = cairo_create(surface.get());
  cairo_scale(cr, s, s);
  // The box is 257 - 2 * 64 = 129 units wide. An outer box-shadow falls outside it, into the
  // margin of 64 units.
  gtk_render_background(context.get(), cr, kMargin, kMargin, kCanvas - 2 * kMargin,
                        kCanvas - 2 * kMargin);
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (drawn != CAIRO_STATUS_SUCCESS) return fail(cairo_status_to_string(drawn));
  // Cairo must finish its pending drawing before the pixels are read directly.
  cairo_surface_flush(surface.get());

  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Cairo's rows may be padded to the stride; copying row by row packs them, so later code can
  // index by row * size + col.
  for (int row = 0; row < size; ++row)
    std::copy_n(
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride),
        size, pixels.begin() + static_cast<std::ptrdiff_t>(row) * size);
  return pixels;
}

// One tile as a new pixmap; its id joins created once the server made it.
Status upload(xcb_connection_t* c, xcb_window_t window, const Tile& tile, unsigned s,
              const std::vector<std::uint32_t>& canvas, bool msb_first,
              std::vector<std::uint32_t>& created) {
  const int w = tile.width * static_cast<int>(s), h = tile.height * static_cast<int>(s);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  // When the connection is broken, xcb_generate_id gives no usable id, so the state is tested
  // before the id is used.
  ORLIX_TRY(connection_state(c));
  ORLIX_TRY(check(c, xcb_create_pixmap_checked(c, 32, pixmap, window, static_cast<std::uint16_t>(w),
                                               static_cast<std::uint16_t>(h))));
  // Recorded before the steps that may still fail, so that the caller can free the pixmap if one
  // of them does.
  created.push_back(pixmap);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  ORLIX_TRY(connection_state(c));
  ORLIX_TRY(check(c, xcb_create_gc_checked(c, gc, pixmap, 0, nullptr)));
  const std::string bytes = tile_bytes(canvas, s, tile, msb_first);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  for (const Band& band : bands(w, h)) {
    Status put = check(
        c, xcb_put_image_checked(
               c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(w),
               static_cast<std::uint16_t>(band.rows), 0, static_cast<std::int16_t>(band.first_row),
               0, 32, static_cast<std::uint32_t>(row_bytes * band.rows),
               reinterpret_cast<const std::uint8_t*>(bytes.data()) + row_bytes * band.first_row));
    // Only the graphics context is released here; the pixmap is left to the caller's undo.
    if (!put) {
      xcb_free_gc(c, gc);
      return put;
    }
  }
  return check(c, xcb_free_gc_checked(c, gc));
}

using Cell = std::optional<Shadow>;
using State = std::shared_ptr<Cell>;

// The cell is empty once the window is destroyed. The status is dropped, since a signal handler
// has nobody to return it to.
void refresh_if_held(GtkWindow* window, const State& state) {
  if (*state) (void)(*state)->refresh(window);
}

// GLib calls this when the closure goes, so each handler's data lives exactly as long as its
// connection.
template <class T>
void delete_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// What a handler that may outlive the window holds.
struct Watch {
  GWeakRef window;
  State state;
  Watch(GtkWindow* w, State s) : state(std::move(s)) { g_weak_ref_init(&window, w); }
  ~Watch() { g_weak_ref_clear(&window); }
  // GLib keeps the address of an initialized GWeakRef, so a Watch must stay where it was made.
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Refreshes when the window is still there.
  void refresh() {
    // The weak reference yields a strong one, which keeps the window alive during the refresh and
    // is dropped by the owner below.
    if (auto* w = static_cast<GtkWindow*>(g_weak_ref_get(&window))) {
      pd::GObjectPtr<GtkWindow> held(w);
      refresh_if_held(w, state);
    }
  }
};

// What destroy has to undo. The settings object can outlive the window, so its handler must be
// disconnected explicitly, and the reference held here keeps the object valid until then.
struct Ending {
  State state;
  pd::GObjectPtr<GtkSettings> settings;
  gulong theme_handler = 0;
};

void on_notify(GObject* window, GParamSpec*, gpointer data) {
  refresh_if_held(GTK_WINDOW(window), *static_cast<State*>(data));
}

gboolean on_state_event(GtkWidget* window, GdkEventWindowState*, gpointer data) {
  // The state settles only after the pending events, so the refresh waits for idle.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer w) -> gboolean {
        static_cast<Watch*>(w)->refresh();
        // Removing the source also runs its destroy notify, which deletes the Watch.
        return G_SOURCE_REMOVE;
      },
      new Watch(GTK_WINDOW(window), *static_cast<State*>(data)),
      [](gpointer w) { delete static_cast<Watch*>(w); });
  // FALSE lets the other handlers of the event run.
  return FALSE;
}

void on_theme(GObject*, GParamSpec*, gpointer data) {
  static_cast<Watch*>(data)->refresh();
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ending = static_cast<Ending*>(data);
  if (ending->theme_handler && ending->settings)
    g_signal_handler_disconnect(ending->settings.get(), ending->theme_handler);
  // Zeroed so that a repeated destroy does not disconnect the same handler twice.
  ending->theme_handler = 0;
  // Closing the connection frees its pixmaps on the server.
  ending->state->reset();
}

// Each connection owns a heap copy of the shared pointer, so the cell outlasts whichever handler
// goes first.
void connect_state(GtkWindow* window, const char* signal, GCallback handler, const State& state) {
  g_signal_connect_data(window, signal, handler, new State(state), delete_data<State>,
                        GConnectFlags(0));
}

}  // namespace

namespace detail {

unsigned clamp_scale(int factor) {
  return static_cast<unsigned>(std::clamp(factor, 1, 4));
}

// Scales the tile to pixels first: at scale 2 the top tile covers columns 256 to 257 and rows 0 to
// 159, which gives 1280 bytes.
std::string tile_bytes(const std::vector<std::uint32_t>& canvas, unsigned s, const Tile& tile,
                       bool msb_first) {
  const std::size_t size = kCanvas * s;
  const std::size_t x0 = tile.x * s, y0 = tile.y * s, w = tile.width * s, h = tile.height * s;
  std::string out;
  out.reserve(w * h * 4);
  for (std::size_t row = y0; row < y0 + h; ++row)
    for (std::size_t col = x0; col < x0 + w; ++col) {
      const std::uint32_t p = canvas[row * size + col];
      // Most significant byte first; the little-endian branch reverses it, so 0x52000000 goes out
      // as 00 00 00 52.
      const char b[4] = {static_cast<char>(p >> 24), static_cast<char>(p >> 16),
                         static_cast<char>(p >> 8), static_cast<char>(p)};
      if (msb_first)
        out.append(b, 4);
      else
        out += {b[3], b[2], b[1], b[0]};
    }
  return out;
}

std::vector<Band> bands(int width_px, int height_px) {
  // A corner tile at scale 2 has 640 bytes a row, so 93 rows fit and its 160 rows split into 93
  // and 67. The minimum of 1 keeps the loop advancing when one row exceeds the limit.
  const int per = std::max(1, kMaxImageBytes / (width_px * 4));
  std::vector<Band> out;
  for (int first = 0; first < height_px; first += per)
    out.push_back({first, std::min(per, height_px - first)});
  return out;
}

// Samples a single line of pixels inward from the middle of each of the three sides. It stops
// after 63 of the 64 margin units, short of the box, whose own background would otherwise count;
// an alpha below 2 is ignored.
bool theme_drew_shadow(const std::vector<std::uint32_t>& canvas, unsigned s) {
  const std::size_t size = kCanvas * s, half = size / 2;
  auto drawn = [&](std::size_t x, std::size_t y) { return (canvas[y * size + x] >> 24) >= 2; };
  for (std::size_t k = 0; k < 63 * s; ++k)
    if (drawn(half, k) || drawn(k, half) || drawn(half, size - 1 - k)) return true;
  return false;
}

}  // namespace detail

void Shadow::Disconnect::operator()(xcb_connection_t* c) const {
  xcb_disconnect(c);
}

Shadow::Shadow(xcb_connection_t* connection, unsigned scale, std::uint32_t window,
               std::uint32_t atom)
    : connection_(connection), scale_(scale), window_(window), atom_(atom) {}

// The new tiles are completed beside the old ones before the property changes, so a failed draw or
// upload leaves the earlier shadow in use.
Status Shadow::refresh(GtkWindow* window) {
  xcb_connection_t* c = connection_.get();
  if (fills_screen(window)) {
    // The tiles stay allocated for the restore.
    ORLIX_TRY(check(c, xcb_delete_property_checked(c, window_, atom_)));
    xcb_flush(c);
    return {};
  }
  const unsigned s = clamp_scale(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  scale_ = s;
  const bool active = gtk_window_is_active(window);
  const int radius = caption::corner_radius();
  ORLIX_TRY_ASSIGN(std::vector<std::uint32_t> canvas, draw(window, s, active, radius));
  if (!theme_drew_shadow(canvas, s)) canvas = fallback(s, active, radius);

  std::vector<std::uint32_t> fresh;
  // Frees whatever was uploaded before the failure and passes the status through.
  auto undo = [&](Status failed) {
    for (std::uint32_t id : fresh) xcb_free_pixmap(c, id);
    xcb_flush(c);
    drain(c);
    return failed;
  };
  const bool msb_first = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (const Tile& tile : kTiles)
    if (Status up = upload(c, window_, tile, s, canvas, msb_first, fresh); !up)
      return undo(std::move(up));
  // Eight pixmap ids in the order of kTiles, then four margins in pixels, 128 each at scale 2.
  // Reaching this point means that all eight uploads succeeded, so the copy fills the first eight
  // exactly.
  std::uint32_t values[12];
  std::copy(fresh.begin(), fresh.end(), values);
  std::fill(values + 8, values + 12, static_cast<std::uint32_t>(kMargin * s));
  if (Status set = check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window_, atom_,
                                                        XCB_ATOM_CARDINAL, 32, 12, values));
      !set)
    return undo(std::move(set));
  xcb_flush(c);
  // Only now that the property names the new tiles may the old ones go.
  std::swap(pixmaps_, fresh);
  // After the swap this holds the previous tiles, and nothing on the first refresh.
  for (std::uint32_t id : fresh) xcb_free_pixmap(c, id);
  xcb_flush(c);
  drain(c);
  return {};
}

// A black shadow that fades with distance from a rounded box of 129 units, x from 64 to 193 and y
// from 67 to 196, three units lower than the window.
std::vector<std::uint32_t> fallback(unsigned s, bool active, double r) {
  const std::size_t size = kCanvas * s;
  const double k = active ? 0.32 * 255 : 0.19 * 255;
  std::vector<std::uint32_t> pixels(size * size);
  for (std::size_t n = 0; n < pixels.size(); ++n) {
    const double px = static_cast<double>(n % size) / s + 0.5;
    const double py = static_cast<double>(n / size) / s + 0.5;
    // Distances to the box shrunk by r on each side; taking r off their hypotenuse gives the
    // distance to the rounded outline, 0 inside it.
    const double dx = std::max({(r + 64) - px, px - (193 - r), 0.0});
    const double dy = std::max({(r + 67) - py, py - (196 - r), 0.0});
    const double d = std::max(std::hypot(dx, dy) - r, 0.0);
    // Active, scale 1, r = 10, column 128, row 206: dy is 206.5 - 186 = 20.5, d is 10.5, and
    // exp(-110.25 / 150) * 81.6 rounds to alpha 39.
    const double alpha = std::clamp(std::round(std::exp(-d * d / 150) * k), 0.0, 4294967295.0);
    pixels[n] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(alpha) << 24);
  }
  return pixels;
}

// Any missing requirement ends this quietly, with no handler connected and the window left without
// this shadow.
void install(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(
      xcb_connect(gdk_display_get_name(gdk_window_get_display(gdk)), &screen_number),
      xcb_disconnect);
  // xcb_connect returns an object even when it fails, so the state is tested and not the pointer.
  if (xcb_connection_has_error(c.get())) return;
  const auto atom = intern(c.get(), "_KDE_NET_WM_SHADOW");
  if (!atom) return;
  const auto supported = intern(c.get(), "_NET_SUPPORTED");
  if (!supported) return;
  xcb_screen_t* screen = nth_screen(c.get(), screen_number);
  // Without the window manager's announcement nothing could be expected to draw the property.
  if (!screen || !announces(c.get(), screen->root, *supported, *atom) || !has_depth_32(screen))
    return;

  // The Shadow takes over the connection, so an early return below closes it.
  Shadow shadow(c.release(), clamp_scale(gtk_widget_get_scale_factor(GTK_WIDGET(window))),
                static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk)), *atom);
  if (!shadow.refresh(window)) return;
  auto state = std::make_shared<Cell>(std::move(shadow));

  // Activity, window state and scale each change what a refresh draws or whether a shadow is shown
  // at all.
  connect_state(window, "notify::is-active", G_CALLBACK(on_notify), state);
  connect_state(window, "window-state-event", G_CALLBACK(on_state_event), state);
  connect_state(window, "notify::scale-factor", G_CALLBACK(on_notify), state);
  auto* ending = new Ending{state, nullptr, 0};
  if (GtkSettings* settings = gtk_settings_get_default()) {
    ending->settings.reset(GTK_SETTINGS(g_object_ref(settings)));
    // The settings are shared by the whole application, so this handler gets a weak reference to
    // the window instead of relying on its lifetime.
    ending->theme_handler =
        g_signal_connect_data(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme),
                              new Watch(window, state), delete_data<Watch>, GConnectFlags(0));
  }
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), ending, delete_data<Ending>,
                        GConnectFlags(0));
}

}  // namespace orlix_platform::shadow

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "caption_detail.hpp"
#include "gobject.hpp"
#include "orlix_platform/caption.hpp"
#include "orlix_platform/shadow.hpp"
// After our own headers: Xlib names its own result type with a macro.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace orlix_platform::caption {

namespace {

namespace pd = orlix_platform::detail;

// Set on a window once its controls are in: a page reload installs again, and a second set
// would cost another X connection, eight more pixmaps and a second resize per press.
constexpr char kInstalled[] = "orlix-caption-controls";

constexpr double kBand = 6;     // the edge band that resizes
constexpr double kCorner = 14;  // the corner zones along it

bool on_x11(GdkWindow* gdk) {
  std::string_view type = G_OBJECT_TYPE_NAME(gdk_window_get_display(gdk));
  return type.find("X11") != std::string_view::npos;
}

bool fills_screen(GtkWindow* window, GdkWindow* gdk) {
  return gtk_window_is_maximized(window) ||
         (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN));
}

// Truncates toward zero and saturates; NaN becomes 0.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

gboolean reshape(GtkWidget* window, GdkEvent*, gpointer) {
  apply(GTK_WINDOW(window));
  return FALSE;
}

void on_press(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer data) {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (!window) return;
  pd::GObjectPtr<GtkWindow> held(window);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gtk_window_get_resizable(window) || !gdk || fills_screen(window, gdk)) return;
  const double width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
  const double height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
  const auto edge = detail::resize_edge(x, y, width, height);
  if (!edge) return;
  GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
  const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
  if (!event) return;
  double root_x = 0, root_y = 0;
  if (!gdk_event_get_root_coords(event, &root_x, &root_y)) return;
  // Claimed, the press does not reach the page.
  gtk_gesture_set_sequence_state(GTK_GESTURE(gesture), sequence, GTK_EVENT_SEQUENCE_CLAIMED);
  gtk_window_begin_resize_drag(window, *edge, 1, to_i32(root_x), to_i32(root_y),
                               gdk_event_get_time(event));
  // The window manager owns the pointer now and the release never comes here; a sequence left
  // open would be denied at destroy, and GTK then re-sends its press into the dying window.
  gtk_event_controller_reset(GTK_EVENT_CONTROLLER(gesture));
}

// Ends a press still in progress without handing it on to the window being destroyed.
void end_sequences(GtkWidget*, gpointer gesture) {
  gtk_event_controller_reset(GTK_EVENT_CONTROLLER(gesture));
}

}  // namespace

namespace detail {

std::optional<std::vector<Rect>> rounded_shape(int w, int h, int radius) {
  const int r = std::min({radius, w / 2, h / 2});
  if (r <= 0) return std::nullopt;
  std::vector<Rect> rects{{0, r, w, h - 2 * r}};
  for (int i = 0; i < r; ++i) {
    const double t = r - i - 0.5;
    const double inset = std::ceil(r - std::sqrt(double(r) * r - t * t) - 0.5);
    const int in = inset < 0 ? 0 : to_i32(inset);
    rects.push_back({in, i, w - 2 * in, 1});
    rects.push_back({in, h - 1 - i, w - 2 * in, 1});
  }
  return rects;
}

std::optional<GdkWindowEdge> resize_edge(double x, double y, double width, double height) {
  if (!(x < kBand || y < kBand || x >= width - kBand || y >= height - kBand)) return std::nullopt;
  const int column = x < kCorner ? 0 : x >= width - kCorner ? 2 : 1;
  const int row = y < kCorner ? 0 : y >= height - kCorner ? 2 : 1;
  static constexpr std::optional<GdkWindowEdge> kEdges[3][3] = {
      {GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_WEST, GDK_WINDOW_EDGE_SOUTH_WEST},
      {GDK_WINDOW_EDGE_NORTH, std::nullopt, GDK_WINDOW_EDGE_SOUTH},
      {GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_EAST, GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  return kEdges[column][row];
}

}  // namespace detail

// The shape goes to the X server itself, not through GDK: GDK would also clip every draw of
// the window to it, and cairo draws a clip of many rows through images (a second window-sized
// shared-memory buffer at every full redraw). The server cuts the corners all the same.
void apply(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !on_x11(gdk) || !gdk_display_supports_shapes(gdk_window_get_display(gdk))) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  if (fills_screen(window, gdk)) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(display);
    return;
  }
  // In the server's pixels.
  const int scale = gdk_window_get_scale_factor(gdk);
  const auto rects =
      detail::rounded_shape(gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale,
                            corner_radius() * scale);
  if (!rects) return;
  std::vector<XRectangle> boxes;
  boxes.reserve(rects->size());
  for (const auto& r : *rects)
    boxes.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                     static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, boxes.data(),
                          static_cast<int>(boxes.size()), ShapeSet, Unsorted);
  XFlush(display);
}

void round_window(GtkWindow* window) {
  apply(window);
  g_signal_connect(window, "configure-event", G_CALLBACK(reshape), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(reshape), nullptr);
}

void native_resize_handles(GtkWindow* window) {
  GtkGesture* gesture = gtk_gesture_multi_press_new(GTK_WIDGET(window));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), 1);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, window);
  g_signal_connect_data(
      gesture, "pressed", G_CALLBACK(on_press), weak,
      [](gpointer w, GClosure*) {
        g_weak_ref_clear(static_cast<GWeakRef*>(w));
        delete static_cast<GWeakRef*>(w);
      },
      GConnectFlags(0));
  // This handler's data is the gesture's one reference, so it lives as long as the window.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(end_sequences), gesture,
      [](gpointer g, GClosure*) { g_object_unref(g); }, GConnectFlags(0));
}

void install_controls(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), kInstalled)) {
    apply(window);
    return;
  }
  g_object_set_data(G_OBJECT(window), kInstalled, GINT_TO_POINTER(1));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (on_x11(gdk)) {
      // Managed but without the window manager's frame: the page draws the caption.
      gtk_window_set_decorated(window, TRUE);
      gdk_window_set_decorations(gdk, GdkWMDecoration(0));
    } else {
      gtk_window_set_decorated(window, FALSE);
    }
  }
  round_window(window);
  shadow::install(window);
  native_resize_handles(window);
}

}  // namespace orlix_platform::caption

/*
 * Holds the logout with the portal's Inhibit call and lets it go by closing the request object the
 * portal answers with. hold and release record what is wanted in wanted_ and act at once only when
 * no call is under way; otherwise the callback of that call reads wanted_ and carries on or undoes
 * the hold. The first hold goes through ask to connect, on_bus calls ask again to send Inhibit,
 * and on_inhibited stores the handle. The callbacks carry weak pointers, so a shared_ptr must own
 * the object.
 */
#include "logout_inhibitor.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string_view>

namespace webshell::detail {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInhibit[] = "org.freedesktop.portal.Inhibit";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr guint32 kLogout = 1;
constexpr int kTimeoutMs = 5000;  // a portal slower than this holds nothing

// The portal's name for the window: "x11:<XID>" on X11, else none.
std::string window_id(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (!window) return {};
  // Null until the window is realized, which gives an empty name.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Hexadecimal without a prefix: window 0x2a00007 becomes x11:2a00007.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return fmt::format("x11:{:x}", GDK_WINDOW_XID(gdk));
#else
  (void)window;
#endif
  return {};
}

// Lets the async answers find the inhibitor while it lives.
using Held = std::weak_ptr<LogoutInhibitor>;

}  // namespace

LogoutInhibitor::~LogoutInhibitor() {
  close_handle();
  if (bus_) {
    // The Close call above is only queued; without the flush the connection could go before it is
    // sent.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

void LogoutInhibitor::hold(const std::string& reason, GtkWindow* window) {
  // A hold already wanted keeps its first reason and window; new ones count only after a release.
  if (wanted_) return;
  wanted_ = true;
  reason_ = reason;
  window_id_ = window_id(window);
  if (!asking_ && handle_.empty()) ask();
}

void LogoutInhibitor::release() {
  wanted_ = false;
  // With an Inhibit call under way there is no handle yet; on_inhibited closes it on arrival if it
  // is still unwanted.
  if (!asking_) close_handle();
}

// Takes one step per call: with no bus it starts connecting, with one it sends Inhibit.
void LogoutInhibitor::ask() {
  if (bus_) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason_.c_str()));
    asking_ = true;
    g_dbus_connection_call(bus_, kPortal, kPath, kInhibit, "Inhibit",
                           g_variant_new("(sua{sv})", window_id_.c_str(), kLogout, &options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                           on_inhibited, new Held(weak_from_this()));
    return;
  }
  // Autolaunching a bus to hold a logout would hold nothing anyone sees. A connection of its
  // own: when the program ends, the bus lets the portal know and the hold goes with it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address || std::string_view(address).starts_with("autolaunch:")) {
    g_free(address);
    return;
  }
  asking_ = true;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, on_bus, new Held(weak_from_this()));
  g_free(address);
}

void LogoutInhibitor::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Takes over the weak pointer allocated for this call, so each return frees it.
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (error) g_error_free(error);
  auto self = held->lock();
  if (!self) {
    if (bus) g_object_unref(bus);
    return;
  }
  self->asking_ = false;
  // wanted_ stays set, so only a hold that follows a release tries again.
  if (!bus) return;
  self->bus_ = bus;
  // After a release in the meantime the connection is kept for a later hold, but no Inhibit is
  // sent.
  if (self->wanted_) self->ask();
}

void LogoutInhibitor::on_inhibited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::string handle;
  if (answer) {
    const gchar* path = nullptr;
    g_variant_get(answer, "(&o)", &path);
    handle = path ? path : "";
    g_variant_unref(answer);
  }
  if (error) g_error_free(error);  // no portal, or one without Inhibit: nothing is held
  auto self = held->lock();
  if (!self) {
    // Gone meanwhile: the hold goes with it.
    if (!handle.empty())
      g_dbus_connection_call(G_DBUS_CONNECTION(source), kPortal, handle.c_str(), kRequest, "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                             nullptr);
    return;
  }
  self->asking_ = false;
  // Empty when the call failed, so held() answers false.
  self->handle_ = std::move(handle);
  if (!self->wanted_) self->close_handle();
}

void LogoutInhibitor::close_handle() {
  if (handle_.empty() || !bus_) return;
  g_dbus_connection_call(bus_, kPortal, handle_.c_str(), kRequest, "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  // Cleared without waiting for the portal's answer, so held() is false at once and the same
  // handle isn't closed twice.
  handle_.clear();
}

}  // namespace webshell::detail

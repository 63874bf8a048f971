/*
 * Follows the desktop's colour scheme over a session bus connection of its own and sets GTK's dark
 * preference to match. The constructor starts an asynchronous chain: on_connected keeps the bus,
 * subscribes to changes and then reads the current value, and both on_read and on_changed hand
 * what they get to apply. The callbacks carry a bare pointer to the object, so the destructor
 * cancels what is pending, and the two answers look at their error before they touch the object.
 */
#include "desktop_theme.hpp"

#include <gtk/gtk.h>

#include <string_view>

namespace webshell::detail {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";
constexpr int kTimeoutMs = 1000;  // a portal that is slower than this is not waited for

}  // namespace

DesktopTheme::DesktopTheme() {
  // Autolaunching a bus for a question of looks is not worth a daemon of our own.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address || std::string_view(address).starts_with("autolaunch:")) {
    g_free(address);
    return;
  }
  cancellable_ = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_, on_connected, this);
  g_free(address);
}

DesktopTheme::~DesktopTheme() {
  // Pending calls then finish with a cancelled error, which keeps their callbacks off the
  // destroyed object.
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_object_unref(bus_);
  }
  GtkSettings* gtk = gtk_settings_get_default();
  // Only while overriding: otherwise GTK holds its own value already, and users_preference_ may
  // never have been read.
  if (overriding_ && gtk)
    g_object_set(gtk, "gtk-application-prefer-dark-theme", users_preference_, nullptr);
}

void DesktopTheme::on_connected(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (!bus) {
    g_error_free(error);  // cancelled (the object is gone) or no bus: nothing to follow
    return;
  }
  auto* self = static_cast<DesktopTheme*>(data);
  self->bus_ = bus;
  // Subscribed before the read is sent, so a change between the two is not lost. kNamespace is
  // matched against the signal's first argument, which keeps other namespaces' changes away.
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      on_changed, self, nullptr);
  self->read("ReadOne");
}

void DesktopTheme::read(const char* method) {
  g_dbus_connection_call(bus_, kPortal, kPath, kSettings, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, cancellable_, on_read, this);
}

void DesktopTheme::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // After a cancel the object may be gone, so data is used only once this is ruled out.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // A portal older than ReadOne answers Read, with the value in one more variant.
    const bool older = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (!cancelled && older && !static_cast<DesktopTheme*>(data)->heard_change_)
      static_cast<DesktopTheme*>(data)->read("Read");
    return;
  }
  auto* self = static_cast<DesktopTheme*>(data);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // For dark, Read's (<<uint32 1>>) leaves <uint32 1> in value, and this second unwrapping gives
  // uint32 1. ReadOne's (<uint32 1>) is there already and skips it.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!self->heard_change_) self->apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void DesktopTheme::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The & strings are borrowed from parameters and not freed; v hands over a reference, which is
  // let go at the end.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == kNamespace && std::string_view(key) == kKey) {
    auto* self = static_cast<DesktopTheme*>(data);
    self->heard_change_ = true;
    self->apply(value);
  }
  g_variant_unref(value);
}

// 1 dark, 2 light; 0 (no preference) or anything else gives GTK's own preference back.
void DesktopTheme::apply(GVariant* value) {
  GtkSettings* gtk = gtk_settings_get_default();
  if (!gtk) return;
  const guint32 scheme =
      g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  if (scheme == 1 || scheme == 2) {
    // The user's value is saved only on the way into overriding. With 1, then 2, then 0 it is
    // saved at 1, GTK gets TRUE and then FALSE, and 0 puts the saved value back; saving again at 2
    // would keep the portal's TRUE as the user's.
    if (!overriding_)
      g_object_get(gtk, "gtk-application-prefer-dark-theme", &users_preference_, nullptr);
    overriding_ = true;
    g_object_set(gtk, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
  } else if (overriding_) {
    overriding_ = false;
    g_object_set(gtk, "gtk-application-prefer-dark-theme", users_preference_, nullptr);
  }
}

}  // namespace webshell::detail

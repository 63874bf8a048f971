// The desktop's colour-scheme preference of the Settings portal, handed to GTK (and so to the
// pages' prefers-color-scheme) as its application dark preference. Main thread only.
#pragma once

#include <gio/gio.h>

namespace webshell::detail {

class DesktopTheme {
 public:
  // Asks the session bus's portal, without waiting; with no bus, no portal or an error, GTK's
  // own preference stays as it was.
  DesktopTheme();
  ~DesktopTheme();
  DesktopTheme(const DesktopTheme&) = delete;
  DesktopTheme& operator=(const DesktopTheme&) = delete;

 private:
  static void on_connected(GObject*, GAsyncResult*, gpointer self);
  static void on_read(GObject*, GAsyncResult*, gpointer self);
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, gpointer self);
  void read(const char* method);
  void apply(GVariant* value);

  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool heard_change_ = false;  // a change came before the first answer, which is then stale
  bool overriding_ = false;    // GTK's preference is the portal's, not the user's
  gboolean users_preference_ = FALSE;
};

}  // namespace webshell::detail

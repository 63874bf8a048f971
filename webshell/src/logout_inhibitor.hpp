// The desktop's logout held through the Inhibit portal while a page says something of its could
// be lost. The framework is no GtkApplication, so the portal is asked directly. Main thread only.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace webshell::detail {

class LogoutInhibitor : public std::enable_shared_from_this<LogoutInhibitor> {
 public:
  LogoutInhibitor() = default;
  ~LogoutInhibitor();
  LogoutInhibitor(const LogoutInhibitor&) = delete;
  LogoutInhibitor& operator=(const LogoutInhibitor&) = delete;

  // Asks the portal to hold the logout with the reason, for the window (may be null); without a
  // session bus or a portal that answers, nothing is held and nothing is said.
  void hold(const std::string& reason, GtkWindow* window);
  // Lets the hold go, or the one still being asked for as soon as it is granted.
  void release();
  bool held() const { return !handle_.empty(); }

 private:
  static void on_bus(GObject*, GAsyncResult*, gpointer self);
  static void on_inhibited(GObject*, GAsyncResult*, gpointer self);
  void ask();
  void close_handle();

  bool wanted_ = false;
  bool asking_ = false;  // a bus or an Inhibit call is under way
  std::string reason_;
  std::string window_id_;
  GDBusConnection* bus_ = nullptr;
  std::string handle_;  // the portal's request object while the logout is held
};

}  // namespace webshell::detail

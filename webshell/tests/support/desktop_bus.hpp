// A session bus of the test's own, and the desktop portal's Inhibit on it, for the tests of
// what the program asks the desktop. Main thread only: the portal answers on the default main
// context, which the window's run iterates.
#pragma once

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_testing/temp_dir.hpp"

namespace webshell::testing {

// dbus-daemon with nothing to start, stopped by its PID.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = (dir_.path / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.path.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                             "</policy></busconfig>";
    const std::string config_arg = "--config-file=" + config;
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address",
                          nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr))
      return;
    char c = 0;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && read(out, &c, 1) == 1 && c != '\n') address_ += c;
    close(out);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  orlix_test::TempDir dir_{"webshell-bus"};
  GPid pid_ = 0;
  std::string address_;
};

// The desktop portal's side of a private bus, for a stand-in portal: a connection of its own
// holding the portal's bus name, with the node's first interface answered at the portal's
// object path by `vtable` (called with `data`). Further objects of the node's interfaces can be
// added; each goes with the connection.
class PortalName {
 public:
  PortalName(const std::string& address, const char* node_xml, const GDBusInterfaceVTable* vtable,
             gpointer data) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return;
    node_ = g_dbus_node_info_new_for_xml(node_xml, nullptr);
    if (!node_) return;
    registration_ = add("/org/freedesktop/portal/desktop", 0, vtable, data, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) {
      owned_ = true;
      g_variant_unref(owned);
    }
  }
  ~PortalName() {
    if (!bus_) return;
    for (guint r : added_)
      if (r) g_dbus_connection_unregister_object(bus_, r);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    if (node_) g_dbus_node_info_unref(node_);
  }
  PortalName(const PortalName&) = delete;
  PortalName& operator=(const PortalName&) = delete;

  bool ready() const { return bus_ && registration_ && owned_; }
  GDBusConnection* bus() const { return bus_; }

  // Interface `interface` of the node at `path`; 0 when it could not be registered. `free`
  // lets `data` go with the object.
  guint add(const std::string& path, guint interface, const GDBusInterfaceVTable* vtable,
            gpointer data, GDestroyNotify free) {
    const guint r = g_dbus_connection_register_object(
        bus_, path.c_str(), node_->interfaces[interface], vtable, data, free, nullptr);
    if (r) added_.push_back(r);
    return r;
  }
  void remove(guint registration) {
    std::erase(added_, registration);
    g_dbus_connection_unregister_object(bus_, registration);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::vector<guint> added_;
};

// org.freedesktop.portal.Inhibit as the desktop has it: each Inhibit answers a request object
// whose Close lets the hold go. Records "Inhibit <window> <flags> <reason>" and "Close <n>"
// (n numbers the requests from 1), and counts the holds not yet closed.
class InhibitPortal {
 public:
  explicit InhibitPortal(const std::string& address)
      : portal_(address,
                "<node><interface name='org.freedesktop.portal.Inhibit'>"
                "<method name='Inhibit'><arg type='s' direction='in'/>"
                "<arg type='u' direction='in'/><arg type='a{sv}' direction='in'/>"
                "<arg type='o' direction='out'/></method>"
                "</interface><interface name='org.freedesktop.portal.Request'>"
                "<method name='Close'/></interface></node>",
                &kInhibit, this) {}
  InhibitPortal(const InhibitPortal&) = delete;
  InhibitPortal& operator=(const InhibitPortal&) = delete;

  bool ready() const { return portal_.ready(); }
  const std::vector<std::string>& calls() const { return calls_; }
  int held() const { return held_; }

 private:
  struct Closing {
    InhibitPortal* portal;
    std::size_t n;
  };

  static void on_inhibit(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* args, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<InhibitPortal*>(data);
    const gchar* window = nullptr;
    guint32 flags = 0;
    GVariant* options = nullptr;
    g_variant_get(args, "(&su@a{sv})", &window, &flags, &options);
    const gchar* reason = "";
    g_variant_lookup(options, "reason", "&s", &reason);
    std::string id = window;
    if (id.starts_with("x11:")) id = "x11:<window>";
    self->calls_.push_back("Inhibit " + id + " " + std::to_string(flags) + " " + reason);
    g_variant_unref(options);
    const std::size_t n = self->requests_.size() + 1;
    const std::string path = "/org/freedesktop/portal/desktop/request/t/" + std::to_string(n);
    self->requests_.push_back(
        self->portal_.add(path, 1, &kRequest, new Closing{self, n},
                          [](gpointer p) { delete static_cast<Closing*>(p); }));
    ++self->held_;
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
  }

  static void on_close(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* call, gpointer data) {
    auto* c = static_cast<Closing*>(data);
    InhibitPortal* self = c->portal;
    const std::size_t n = c->n;
    self->calls_.push_back("Close " + std::to_string(n));
    --self->held_;
    g_dbus_method_invocation_return_value(call, nullptr);
    const guint r = self->requests_[n - 1];
    self->requests_[n - 1] = 0;
    self->portal_.remove(r);  // frees c
  }

  static constexpr GDBusInterfaceVTable kInhibit = {on_inhibit, nullptr, nullptr, {}};
  static constexpr GDBusInterfaceVTable kRequest = {on_close, nullptr, nullptr, {}};

  PortalName portal_;
  std::vector<guint> requests_;
  std::vector<std::string> calls_;
  int held_ = 0;
};

}  // namespace webshell::testing

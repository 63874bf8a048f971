#include "lib/one_copy.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "orlix_mail/diag.hpp"

namespace orlixmail {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kApplication[] = "org.freedesktop.Application";
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";
constexpr int kCallMs = 5000;
constexpr guint32 kDoNotQueue = 4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// A restart replaces the program's image in place, and the bus may not have seen the old
// image's connection go yet: the name is asked for this long.
constexpr auto kSettle = std::chrono::seconds(5);
constexpr auto kStep = std::chrono::milliseconds(50);
constexpr std::size_t kMaxAsk = 4096;  // bytes of one raise asked through the FIFO

const char* const kStartupVars[][2] = {{"XDG_ACTIVATION_TOKEN", "activation-token"},
                                       {"DESKTOP_STARTUP_ID", "desktop-startup-id"}};

std::string object_path(std::string_view name) {
  std::string path = "/";
  for (char c : name) path += c == '.' ? '/' : c;
  return path;
}

// The data folder as one text, whichever way its path was spelled.
std::string profile_text(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(dir, ec);
  std::string text = (ec ? dir.lexically_normal() : canon).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The missing folders of the data folder's path, private to the user as the mail service
// makes them; false when it is not a folder of the user's.
bool make_private_folder(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (built == built.root_path() || built.empty()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

struct OneCopy::Held {
  Way way = Way::Unclaimed;
  GDBusConnection* bus = nullptr;
  guint object = 0;
  int lock = -1;
  int fifo = -1;
  guint fifo_source = 0;
  std::string fifo_in;
  std::function<void(std::string_view)> raise;
  std::optional<std::string> asked;  // a raise that came before `raise` was given

  void ask(std::string startup_id) {
    if (raise)
      raise(startup_id);
    else
      asked = std::move(startup_id);
  }

  // The bus name and the FIFO go; the lock stays until the object goes.
  void let_go() {
    if (bus) {
      if (object) g_dbus_connection_unregister_object(bus, object);
      // Closing lets the name go at once, for a copy started right after this one ends.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    bus = nullptr;
    object = 0;
    if (fifo_source) g_source_remove(fifo_source);
    fifo_source = 0;
    if (fifo >= 0) ::close(fifo);
    fifo = -1;
  }

  ~Held() {
    let_go();
    if (lock >= 0) ::close(lock);
  }
};

namespace {

using Held = OneCopy::Held;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* held = static_cast<Held*>(data);
  std::string startup_id;
  if (g_strcmp0(method, "Activate") == 0) {
    GVariant* platform = nullptr;
    g_variant_get(parameters, "(@a{sv})", &platform);
    for (const auto& var : kStartupVars) {
      const gchar* value = nullptr;
      if (startup_id.empty() && g_variant_lookup(platform, var[1], "&s", &value) && value)
        startup_id = value;
    }
    g_variant_unref(platform);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  held->ask(std::move(startup_id));
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {nullptr}};

// The session bus, unless there is none to reach without starting one.
GDBusConnection* session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address || std::string_view(address).starts_with("autolaunch:")) {
    g_free(address);
    return nullptr;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The bus's answer with one unsigned number, or none.
std::optional<guint32> ask_bus(GDBusConnection* bus, const char* method, GVariant* args) {
  GVariant* r =
      g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, method, args, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (!r) return std::nullopt;
  guint32 value = 0;
  g_variant_get(r, "(u)", &value);
  g_variant_unref(r);
  return value;
}

bool activate(GDBusConnection* bus, const std::string& name) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  for (const auto& var : kStartupVars)
    if (const char* value = std::getenv(var[0]); value && *value)
      g_variant_builder_add(&platform, "{sv}", var[1], g_variant_new_string(value));
  GVariant* r =
      g_dbus_connection_call_sync(bus, name.c_str(), object_path(name).c_str(), kApplication,
                                  "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// The profile's name on the bus, for the copy that holds the lock; false when the bus would not
// give it (the copy still runs: the lock holds the profile, and the FIFO raises its window).
bool own_name(Held& held, GDBusConnection* bus, const std::string& name) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (!node) return false;
  // Served from the first moment the name is ours: the calls wait for the main loop.
  held.object = g_dbus_connection_register_object(
      bus, object_path(name).c_str(), node->interfaces[0], &kVtable, &held, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  if (!held.object) return false;
  const auto until = Clock::now() + kSettle;
  for (;;) {
    const auto got = ask_bus(bus, "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue));
    if (!got) return false;
    if (*got == kPrimaryOwner || *got == kAlreadyOwner) return true;
    // The lock is ours, so the owner is a copy that has ended and the bus has not seen go.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kStep);
  }
}

gboolean on_fifo(gint fd, GIOCondition, gpointer data) {
  auto* held = static_cast<Held*>(data);
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held->fifo_in.append(chunk, static_cast<std::size_t>(n));
  }
  for (auto lf = held->fifo_in.find('\n'); lf != std::string::npos; lf = held->fifo_in.find('\n')) {
    std::string line = held->fifo_in.substr(0, lf);
    held->fifo_in.erase(0, lf + 1);
    held->ask(std::move(line));
  }
  if (held->fifo_in.size() > kMaxAsk) held->fifo_in.clear();
  return G_SOURCE_CONTINUE;
}

// Opens the channel of the copy that holds the lock: the FIFO, read on the main loop. Without
// it the profile is still held; a second copy then only ends.
void open_channel(Held& held, const fs::path& fifo) {
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) != 0 && ::mkfifo(fifo.c_str(), 0600) != 0) return;
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  held.fifo = fd;
  held.fifo_source = g_unix_fd_add(fd, G_IO_IN, on_fifo, &held);
}

// Asks the copy that holds the lock to raise its window; false when nobody reads its FIFO.
bool tell(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  std::string line;
  for (const auto& var : kStartupVars)
    if (const char* value = std::getenv(var[0]); line.empty() && value && *value) line = value;
  if (line.size() >= kMaxAsk || line.find('\n') != std::string::npos) line.clear();
  line += '\n';
  const bool told = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
                    ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return told;
}

// Waits for the lock on the profile while another copy holds it: a copy that runs is asked to
// raise its window (on this bus, or through its FIFO from another bus); one that gave up both
// is ending and is waited for.
OneCopy::Claim claim_profile_lock(Held& held, const fs::path& dir, GDBusConnection* bus,
                                  const std::string& name, std::chrono::milliseconds wait) {
  if (!make_private_folder(dir)) return OneCopy::Claim::Unguarded;
  const int fd =
      ::open((dir / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return OneCopy::Claim::Unguarded;
  const auto until = Clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held.lock = fd;
      return OneCopy::Claim::Ours;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return OneCopy::Claim::Unguarded;
    }
    if ((bus && activate(bus, name)) || tell(dir / "running.fifo")) break;
    if (Clock::now() >= until) {
      ::close(fd);
      orlix_mail::diag("OrlixMail is still ending on this profile and did not end in time.");
      return OneCopy::Claim::StillEnding;
    }
    std::this_thread::sleep_for(kStep);
  }
  ::close(fd);
  return OneCopy::Claim::Elsewhere;
}

}  // namespace

OneCopy::OneCopy() : held_(std::make_unique<Held>()) {}
OneCopy::~OneCopy() = default;

std::string OneCopy::bus_name(const fs::path& data_dir, std::string_view identifier) {
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, profile_text(data_dir).c_str(), -1);
  std::string name = fmt::format("{}.p{}", identifier, std::string_view(sum).substr(0, 16));
  g_free(sum);
  return name;
}

OneCopy::Claim OneCopy::claim(const fs::path& data_dir, std::string_view identifier,
                              std::chrono::milliseconds ending_wait) {
  const std::string name = bus_name(data_dir, identifier);
  if (!g_dbus_is_name(name.c_str())) return Claim::Unguarded;
  GDBusConnection* bus = session_bus();
  const Claim claimed = claim_profile_lock(*held_, data_dir, bus, name, ending_wait);
  if (claimed != Claim::Ours) {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    return claimed;
  }
  // The holder: reachable through its FIFO from any bus, and by its name on its own.
  open_channel(*held_, data_dir / "running.fifo");
  held_->way = Way::Lock;
  if (bus) {
    held_->bus = bus;
    if (own_name(*held_, bus, name))
      held_->way = Way::SessionBus;
    else
      orlix_mail::diag("The session bus did not give this profile's name; it runs without it.");
  }
  return Claim::Ours;
}

void OneCopy::let_go() {
  held_->let_go();
}

OneCopy::Way OneCopy::way() const {
  return held_->way;
}

void OneCopy::on_raise(std::function<void(std::string_view)> raise) {
  held_->raise = std::move(raise);
  if (held_->asked && held_->raise) {
    std::string startup_id = std::move(*held_->asked);
    held_->asked.reset();
    held_->raise(startup_id);
  }
}

OneCopy::Claim claim_profile(OneCopy& copy, std::string_view identifier) {
  auto dir = webshell::data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), identifier);
  if (!dir) return OneCopy::Claim::Unguarded;
  return copy.claim(*dir, identifier);
}

void raise_main_window(const webshell::AppHandle& app, std::string_view startup_id) {
  auto window = app.window("main").native();
  if (!window) return;
  GtkWindow* w = *window;
  if (!startup_id.empty()) gtk_window_set_startup_id(w, std::string(startup_id).c_str());
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // Without a start-up id the window manager is given the X server's own time, which it takes
  // as the moment of a user's request.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
  if (startup_id.empty() && native && GDK_IS_X11_WINDOW(native))
    time = gdk_x11_get_server_time(native);
#endif
  gtk_window_present_with_time(w, time);
}

}  // namespace orlixmail

#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Calls on the test's own gnome-keyring (tests/peers/secret-service.sh), for what the tests do
// behind the backends' backs: locking and unlocking the login collection.
namespace orlix_mail::testing_support {

inline constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

inline bool in_keyring_session() {
  return std::getenv("ORLIX_TEST_KEYRING_PASSWORD") != nullptr;
}

// Runs this test program again inside a private keyring session (tests/peers/secret-service.sh)
// unless it is in one already; where that cannot be done it returns, and the tests skip.
inline void reexec_in_keyring_session(int argc, char** argv) {
  if (in_keyring_session() || std::getenv("ORLIX_NO_KEYRING_SESSION") != nullptr) return;
  const std::string script = std::string(ORLIX_SOURCE_DIR) + "/tests/peers/secret-service.sh";
  if (::access(script.c_str(), X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
    return;
  std::vector<char*> args{const_cast<char*>(script.c_str())};
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::setenv("ORLIX_NO_KEYRING_SESSION", "1", 1);  // no second wrap if the script fails
  ::execv(script.c_str(), args.data());
}

// A raw call on the session bus, for what the tests do behind the backend's back.
inline bool bus_call(const char* path, const char* iface, const char* method, GVariant* params,
                     std::string* error = nullptr) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) {
    if (error) *error = e->message;
    g_error_free(e);
    return false;
  }
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, params,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  g_object_unref(bus);
  if (r == nullptr) {
    if (error) *error = e->message;
    g_error_free(e);
    return false;
  }
  g_variant_unref(r);
  return true;
}

inline void lock_collection() {
  const char* paths[] = {kCollection, nullptr};
  ASSERT_TRUE(bus_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(^ao)", paths)));
}

inline void unlock_collection() {
  GError* e = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  ASSERT_NE(s, nullptr);
  const char* pw = std::getenv("ORLIX_TEST_KEYRING_PASSWORD");
  SecretValue* v = secret_value_new(pw, -1, "text/plain");
  GVariant* master = secret_service_encode_dbus_secret(s, v);
  secret_value_unref(v);
  std::string err;
  EXPECT_TRUE(bus_call(
      "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, master), &err))
      << err;
  g_object_unref(s);
}

// Unlocks again however a test ends, so later tests see a working keyring.
struct Relock {
  ~Relock() { unlock_collection(); }
};

}  // namespace orlix_mail::testing_support

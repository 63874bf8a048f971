#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

// Calls on the test's own gnome-keyring (tests/peers/secret-service.sh), for what the tests do
// behind the backends' backs: locking and unlocking the login collection.
namespace orlix_mail::testing_support {

inline constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

inline bool in_keyring_session() { return std::getenv("ORLIX_TEST_KEYRING_PASSWORD") != nullptr; }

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
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method,
                                            params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                            &e);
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
  EXPECT_TRUE(bus_call("/org/freedesktop/secrets",
                       "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, master),
                       &err))
      << err;
  g_object_unref(s);
}

// Unlocks again however a test ends, so later tests see a working keyring.
struct Relock {
  ~Relock() { unlock_collection(); }
};

}  // namespace orlix_mail::testing_support

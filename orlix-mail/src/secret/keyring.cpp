// The keyring backend on libsecret's item-level calls. The simple password calls are not used:
// they answer "not found" for a locked keyring and may raise prompts.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "orlix_about/identifier.hpp"
#include "orlix_mail/secret.hpp"

namespace orlix_mail::secret {
namespace {

// The deleters below give each GLib type its own release routine. unique_ptr does not call them
// for a null pointer, so a result that was never set needs no check before it goes out of scope.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
// Frees the strings as well as the array that holds them, so a path taken from such a list must
// not outlive it.
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using TextPtr = std::unique_ptr<gchar, GFree>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kItem = "org.freedesktop.Secret.Item";
constexpr const char* kPrompt = "org.freedesktop.Secret.Prompt";

Fault unavailable(std::string m) {
  return {FaultKind::Unavailable, std::move(m)};
}
Fault refused(std::string m) {
  return {FaultKind::Refused, std::move(m)};
}

// Only a missing service counts as "no keyring". A time-out, a locked item, a denied call or a
// dismissed prompt is a refusal: the keyring is there, so secrets must not go to the file.
Fault fault_of(const GError* e) {
  // The message is copied because the GError stays with the caller. A null error still gives a
  // fault, and it comes out as Refused.
  std::string text = e != nullptr ? e->message : "unknown keyring error";
  // GLib numbers error codes separately in each domain, so the code means nothing until the domain
  // is known: 2 is SERVICE_UNKNOWN here but G_IO_ERROR_EXISTS among the I/O errors. Errors from
  // other domains fall through to Refused.
  if (e != nullptr && e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return unavailable(std::move(text));
      default:
        break;
    }
  }
  return refused(std::move(text));
}

constexpr const char* kSuiteService = "org.orlixoffice.account";

// DONT_MATCH_NAME makes a search compare the attributes alone. Keyring::put writes no schema name
// into the item's attributes, so a search that also matched the name would miss what put stored.
// The entry with the null name ends the attribute list.
const SecretSchema* suite_schema() {
  static const SecretSchema s = {"org.orlixoffice.suite.Account",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The attribute names must cover those that attributes() fills in for mail items, since libsecret
// checks a search against its schema.
const SecretSchema* mail_schema() {
  static const SecretSchema s = {"org.orlixoffice.mail.Account",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The static string lives until the program ends, so attributes() can put its c_str() into a table
// without copying it.
const std::string& app_id() {
  static const std::string id(orlix_about::kApplicationId);
  return id;
}

// One connection to the Secret Service and the collection the "default" alias names.
struct Session {
  // Owns the proxy from which bus() and name() borrow their pointers; these hold only while the
  // Session lives.
  ServicePtr service;
  std::string collection;
  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())); }
  const char* name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service.get())); }
};

// Connects in three steps: session bus, Secret Service, default collection. The bus is tried
// separately so that its absence is reported as Unavailable whatever the error code; passed
// through fault_of, most codes would turn into Refused.
Result<Session, Fault> open_session() {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (!bus) return fail_with(unavailable(err ? err->message : "no session bus"));
  // GLib wants the error pointer null before each call. The old error already belongs to err, so
  // clearing raw loses nothing.
  raw = nullptr;
  // OPEN_SESSION negotiates the session that Keyring::put later needs to encode a secret for
  // transport.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  err.reset(raw);
  if (!service) return fail_with(fault_of(err.get()));
  raw = nullptr;
  TextPtr path(secret_service_read_alias_dbus_path_sync(service.get(), "default", nullptr, &raw));
  err.reset(raw);
  // The error is tested before the path, because a null path without an error means that the alias
  // names no collection, which is Unavailable rather than a failed call.
  if (err) return fail_with(fault_of(err.get()));
  if (!path || std::string_view(path.get()) == "/")
    return fail_with(unavailable("the keyring has no default collection"));
  return Session{std::move(service), path.get()};
}

// Makes one blocking D-Bus call on the service. GDBus turns a reply of another type than
// reply_type into an error, so callers can unpack the result without checking its shape. A
// floating params value is consumed by the call, and -1 selects the default time-out.
Result<VariantPtr, Fault> call(const Session& s, const std::string& object, const char* iface,
                               const char* method, GVariant* params, const char* reply_type) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(s.bus(), s.name(), object.c_str(), iface, method,
                                               params, G_VARIANT_TYPE(reply_type),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail_with(fault_of(err.get()));
  return reply;
}

// Properties.Get wraps its answer twice: child 0 of the "(v)" tuple is a variant, and the boolean
// is inside that. Each getter returns a new reference, hence two owners. An answer that is not a
// boolean counts as locked, so callers refuse instead of going on.
Result<bool, Fault> collection_locked(const Session& s) {
  ORLIX_TRY_ASSIGN(auto reply, call(s, s.collection, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kCollection, "Locked"), "(v)"));
  VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
  VariantPtr inner(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return true;
  return g_variant_get_boolean(inner.get()) != FALSE;
}

// A call answered with a prompt did nothing; the prompt is dismissed so nothing pops up.
Result<void, Fault> no_prompt(const Session& s, const char* prompt) {
  // The Secret Service gives the path "/" when no prompt is needed.
  if (std::string_view(prompt) == "/") return {};
  (void)call(s, prompt, kPrompt, "Dismiss", nullptr, "()");
  // The outcome of the dismissal is ignored, since the requested operation has not been carried
  // out either way.
  return fail_with(refused("the keyring asked for a prompt"));
}

const SecretSchema* schema(Items items) {
  return items == Items::SuiteAccount ? suite_schema() : mail_schema();
}

// The table has no destroy functions and keeps only borrowed pointers, so key must outlive it. The
// names and values must stay the same as those Keyring::put writes, or stored items would no
// longer be found.
HashPtr attributes(Items items, const std::string& key) {
  HashPtr h(g_hash_table_new(g_str_hash, g_str_equal));
  if (items == Items::SuiteAccount) {
    g_hash_table_insert(h.get(), const_cast<char*>("service"), const_cast<char*>(kSuiteService));
    g_hash_table_insert(h.get(), const_cast<char*>("account"), const_cast<char*>(key.c_str()));
    return h;
  }
  g_hash_table_insert(h.get(), const_cast<char*>("service"), const_cast<char*>(app_id().c_str()));
  g_hash_table_insert(h.get(), const_cast<char*>("username"), const_cast<char*>(key.c_str()));
  g_hash_table_insert(h.get(), const_cast<char*>("target"), const_cast<char*>("default"));
  return h;
}

// Both lists end with a null pointer; a null list and a list with no entries both count as no
// match.
struct Found {
  StrvPtr unlocked;
  StrvPtr locked;
  bool any_locked() const { return locked && locked.get()[0] != nullptr; }
  bool any_unlocked() const { return unlocked && unlocked.get()[0] != nullptr; }
};

Result<Found, Fault> search(const Session& s, Items items, const std::string& key) {
  auto attrs = attributes(items, key);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean done = secret_service_search_for_dbus_paths_sync(
      s.service.get(), schema(items), attrs.get(), nullptr, &unlocked, &locked, &raw);
  ErrorPtr err(raw);
  // The lists get their owners before the result is tested, so they are freed on the failure path
  // too.
  Found f{StrvPtr(unlocked), StrvPtr(locked)};
  if (!done) return fail_with(fault_of(err.get()));
  return f;
}

// The unlocked items under the key; a locked item is refused, and so is finding none in a
// locked collection, which may hide what it holds: that is no answer that the secret is gone.
Result<Found, Fault> search_unlocked(const Session& s, Items items, const std::string& key) {
  ORLIX_TRY_ASSIGN(auto found, search(s, items, key));
  // One locked match refuses the whole lookup, even when unlocked items matched as well.
  if (found.any_locked()) return fail_with(refused("the keyring item is locked"));
  if (!found.any_unlocked()) {
    ORLIX_TRY_ASSIGN(bool locked, collection_locked(s));
    if (locked) return fail_with(refused("the keyring is locked"));
  }
  // An empty result here means that the collection is unlocked and holds no match, so callers may
  // treat it as proof that the secret does not exist.
  return found;
}

}  // namespace

Result<std::optional<std::string>, Fault> Keyring::get(const std::string& key) {
  ORLIX_TRY_ASSIGN(auto s, open_session());
  ORLIX_TRY_ASSIGN(auto found, search_unlocked(s, items_, key));
  // An empty optional says there is no such secret; a Fault says the keyring could not tell.
  if (!found.any_unlocked()) return std::optional<std::string>();
  GError* raw = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(
      s.service.get(), found.unlocked.get()[0], nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return fail_with(fault_of(err.get()));
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  // Built with the explicit length, so a secret containing a zero byte is not cut short.
  return std::optional<std::string>(std::string(bytes, len));
}

Result<void, Fault> Keyring::put(const std::string& key, const std::string& secret) {
  ORLIX_TRY_ASSIGN(auto s, open_session());
  // Checked before anything is built, because creating an item in a locked collection would call
  // for a prompt.
  ORLIX_TRY_ASSIGN(bool locked, collection_locked(s));
  if (locked) return fail_with(refused("the keyring is locked"));

  GVariantBuilder attrs;
  // These pairs mirror attributes(), which get and remove search with; change both together.
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  if (items_ == Items::SuiteAccount) {
    g_variant_builder_add(&attrs, "{ss}", "service", kSuiteService);
    g_variant_builder_add(&attrs, "{ss}", "account", key.c_str());
  } else {
    g_variant_builder_add(&attrs, "{ss}", "service", app_id().c_str());
    g_variant_builder_add(&attrs, "{ss}", "username", key.c_str());
    g_variant_builder_add(&attrs, "{ss}", "target", "default");
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const std::string label = items_ == Items::SuiteAccount
                                ? std::string("OrlixOffice account")
                                : fmt::format("OrlixMail account {}", key);
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  // Ending the attrs builder hands its contents to props, so from here on only props needs
  // clearing on an early return.
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attrs));

  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GVariant* encoded = secret_service_encode_dbus_secret(s.service.get(), value.get());
  if (encoded == nullptr) {
    g_variant_builder_clear(&props);
    return fail_with(refused("the keyring session could not carry the secret"));
  }
  // The format takes the props builder by pointer and ends it, while "@" passes the encoded secret
  // as a ready value. The final TRUE is CreateItem's replace flag: storing a key again updates the
  // item with the same attributes instead of adding a second one.
  ORLIX_TRY_ASSIGN(auto reply,
                   call(s, s.collection, kCollection, "CreateItem",
                        g_variant_new("(a{sv}@(oayays)b)", &props, encoded, TRUE), "(oo)"));
  const gchar* item = nullptr;
  const gchar* prompt = nullptr;
  // "&o" yields pointers into reply, not copies, so reply must stay alive until no_prompt has used
  // the path.
  g_variant_get(reply.get(), "(&o&o)", &item, &prompt);
  return no_prompt(s, prompt);
}

// Deletes each unlocked match, not just the first, so no duplicate is left for a later get to
// return. Finding none is success. A failure or a prompt ends the loop, and items deleted before
// it stay deleted.
Result<void, Fault> Keyring::remove(const std::string& key) {
  ORLIX_TRY_ASSIGN(auto s, open_session());
  ORLIX_TRY_ASSIGN(auto found, search_unlocked(s, items_, key));
  if (!found.any_unlocked()) return {};
  for (gchar** p = found.unlocked.get(); *p != nullptr; ++p) {
    ORLIX_TRY_ASSIGN(auto reply, call(s, *p, kItem, "Delete", nullptr, "(o)"));
    const gchar* prompt = nullptr;
    g_variant_get(reply.get(), "(&o)", &prompt);
    ORLIX_TRY(no_prompt(s, prompt));
  }
  return {};
}

}  // namespace orlix_mail::secret

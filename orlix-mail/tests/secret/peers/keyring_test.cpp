// The keyring backend against a real gnome-keyring Secret Service. The program runs itself
// inside tests/peers/secret-service.sh (a private bus, a fresh HOME, an unlocked keyring);
// without those tools the tests skip.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "orlix_mail/secret.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "run_tests.hpp"
#include "secret/peers/keyring_bus.hpp"

// Runs the keyring backend against a live Secret Service and uses raw D-Bus calls to check what
// the service really holds. main restarts the program inside a private session where it can, and
// the fixture skips the tests where there is none. The tests share one login collection, so they
// remove the items they store and put back the lock state and the default alias. The two tests for
// a bus that has no keyring do their work in a death test child, because GLib shares one session
// bus connection per process and the parent's already points at the working keyring.
extern char** environ;
namespace fs = std::filesystem;
using namespace orlix_mail;
using secret::FaultKind;
using namespace orlix_mail::testing_support;

namespace {

// Returns a reference the caller must unref, or null when there is no bus or the call fails. The
// error text is dropped, so callers turn null into an empty result. A floating params value is
// consumed by the call.
GVariant* bus_get(const char* path, const char* iface, const char* method, GVariant* params) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, params,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  return r;
}

// Unlocked and locked items matching the attributes, as the service reports them.
std::vector<std::string> search_items(const std::map<std::string, std::string>& attrs) {
  // The builder is finished and cleared by the "(a{ss})" conversion in g_variant_new below, so it
  // needs no cleanup of its own.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : attrs) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  std::vector<std::string> out;
  GVariant* r = bus_get("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                        g_variant_new("(a{ss})", &b));
  if (r == nullptr) return out;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  // The reply is two arrays of object paths, unlocked first. Both iterators are allocated here and
  // must be freed.
  g_variant_get(r, "(aoao)", &unlocked, &locked);
  // "&o" lends a pointer into the reply instead of copying it, so the paths go into std::string
  // before the reply is released.
  const gchar* path = nullptr;
  while (g_variant_iter_next(unlocked, "&o", &path)) out.push_back(path);
  while (g_variant_iter_next(locked, "&o", &path)) out.push_back(path);
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(r);
  return out;
}

// An empty map can mean that the call failed as well as that the item has no attributes.
std::map<std::string, std::string> item_attributes(const std::string& item) {
  std::map<std::string, std::string> out;
  GVariant* r = bus_get(item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"));
  if (r == nullptr) return out;
  // Properties.Get wraps its answer in a variant. Unpacking "(v)" gives the a{ss} inside it, with
  // a reference of its own to release.
  GVariant* boxed = nullptr;
  g_variant_get(r, "(v)", &boxed);
  GVariantIter it;
  g_variant_iter_init(&it, boxed);
  const gchar* k = nullptr;
  const gchar* v = nullptr;
  while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out[k] = v;
  g_variant_unref(boxed);
  g_variant_unref(r);
  return out;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can assume a working
    // service.
    if (!in_keyring_session())
      GTEST_SKIP() << "no Secret Service session (tests/peers/secret-service.sh)";
    ASSERT_FALSE(dir.empty());
  }
  // A missing file reads as an empty string, the same as an empty file.
  std::string file_text() {
    std::ifstream in(dir / "passwords.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must stay above dir, which is initialised from it: members are built in the order they are
  // declared.
  orlix_test::TempDir tmp{"orlix-keyring-test"};
  fs::path dir = tmp.path;
  secret::Keyring keyring;
};

TEST_F(KeyringTest, StoresReadsAndRemovesOneItemPerAccount) {
  ASSERT_TRUE(keyring.put("a1", "first"));
  ASSERT_TRUE(keyring.put("a1", "second"));  // replaces, never a second item
  ASSERT_TRUE(keyring.put("a2", "other"));
  auto got = keyring.get("a1");
  ASSERT_TRUE(got);
  // The first star opens the Result, the second the optional inside it. A successful call that
  // finds no item gives an empty optional, which the single-star checks below look for.
  EXPECT_EQ(**got, "second");

  // One item, carrying exactly the attributes other tools look for.
  auto items = search_items({{"service", "org.orlixoffice.mail"}, {"username", "a1"}});
  // Fatal on purpose, since items[0] is read next.
  ASSERT_EQ(items.size(), 1u);
  auto attrs = item_attributes(items[0]);
  attrs.erase("xdg:schema");  // gnome-keyring names the generic schema itself
  EXPECT_EQ(attrs,
            (std::map<std::string, std::string>{
                {"service", "org.orlixoffice.mail"}, {"target", "default"}, {"username", "a1"}}));

  ASSERT_TRUE(keyring.remove("a1"));
  EXPECT_FALSE(*keyring.get("a1"));
  ASSERT_TRUE(keyring.remove("a1"));  // a missing item counts as removed
  EXPECT_EQ(**keyring.get("a2"), "other");
  ASSERT_TRUE(keyring.remove("a2"));
}

// Both stores use the key "suite", so the attributes alone keep the two items apart: another
// service name, and "account" in place of "username".
TEST_F(KeyringTest, SuiteAndMailItemsNeverMeet) {
  secret::Keyring suite(secret::Items::SuiteAccount);
  ASSERT_TRUE(keyring.put("suite", "mail secret"));
  ASSERT_TRUE(suite.put("suite", "suite token"));
  ASSERT_TRUE(suite.put("suite", "suite token 2"));  // replaces its own item only
  EXPECT_EQ(**keyring.get("suite"), "mail secret");
  EXPECT_EQ(**suite.get("suite"), "suite token 2");

  auto items = search_items({{"service", "org.orlixoffice.account"}, {"account", "suite"}});
  ASSERT_EQ(items.size(), 1u);
  auto attrs = item_attributes(items[0]);
  attrs.erase("xdg:schema");
  EXPECT_EQ(attrs, (std::map<std::string, std::string>{{"account", "suite"},
                                                       {"service", "org.orlixoffice.account"}}));

  // Checked in both directions: removing the suite item leaves the mail one, and after storing it
  // again, removing the mail item leaves the suite one.
  ASSERT_TRUE(suite.remove("suite"));
  EXPECT_FALSE(*suite.get("suite"));
  EXPECT_EQ(**keyring.get("suite"), "mail secret");
  ASSERT_TRUE(suite.put("suite", "again"));
  ASSERT_TRUE(keyring.remove("suite"));
  EXPECT_EQ(**suite.get("suite"), "again");
  ASSERT_TRUE(suite.remove("suite"));
}

TEST_F(KeyringTest, SecretInTheFileMovesIntoTheKeyring) {
  { std::ofstream(dir / "passwords.json") << "{\"a3\":\"from the file\"}"; }
  // The stream above closes at the end of its block, so the JSON is on disk before Secrets looks
  // for it.
  auto secrets = secret::Secrets::with(dir, std::make_shared<secret::Keyring>());
  EXPECT_EQ(secrets.store_name(), "keyring");
  EXPECT_EQ(**secrets.get("a3"), "from the file");
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
  EXPECT_EQ(**keyring.get("a3"), "from the file");
  ASSERT_TRUE(secrets.remove("a3"));
  EXPECT_FALSE(*keyring.get("a3"));
}

TEST_F(KeyringTest, LockedKeyringRefusesAndNeverFallsToTheFileUnasked) {
  ASSERT_TRUE(keyring.put("a4", "kept"));
  lock_collection();
  // Declared right after locking, so a fatal assertion that returns early still unlocks the
  // collection for the tests that follow.
  Relock relock;

  // A key that was not stored must be refused too. Reporting it as missing would claim knowledge
  // that a locked keyring does not give.
  for (const char* key : {"a4", "absent"}) {
    auto got = keyring.get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().kind, FaultKind::Refused) << got.error().message;
    auto removed = keyring.remove(key);
    ASSERT_FALSE(removed) << key;
    EXPECT_EQ(removed.error().kind, FaultKind::Refused);
  }
  auto put = keyring.put("a5", "x");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, FaultKind::Refused);

  auto secrets = secret::Secrets::with(dir, std::make_shared<secret::Keyring>());
  auto read = secrets.get("a4");
  ASSERT_FALSE(read);
  // rfind with position 0 matches at the start or not at all, so a result of 0 means the message
  // begins with this sentence.
  EXPECT_EQ(read.error().rfind("The system keyring is locked or would not answer.", 0), 0u);
  // With the last argument false a refusal is an error and no file appears. With true, further
  // down, the file takes the secret.
  EXPECT_FALSE(secrets.put_or("a5", "pw", false));
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
  EXPECT_FALSE(secrets.remove("a4"));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(secrets.put_or("a5", "renewed", true));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the system keyring refused a secret"), std::string::npos) << err;
  EXPECT_EQ(file_text(), "{\"a5\":\"renewed\"}");
  // A refusal does not drop the keyring: it stays the chosen store, which lets the get after
  // unlocking move the secret over.
  EXPECT_EQ(secrets.store_name(), "keyring");

  unlock_collection();
  // Once the keyring takes it, the secret leaves the file.
  EXPECT_EQ(**secrets.get("a5"), "renewed");
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
  ASSERT_TRUE(keyring.remove("a5"));
  ASSERT_TRUE(keyring.remove("a4"));
}

TEST_F(KeyringTest, NoDefaultCollectionIsNoKeyring) {
  // Pointing the alias at "/" clears it, which leaves the service running without a default
  // collection.
  ASSERT_TRUE(bus_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                       g_variant_new("(so)", "default", "/")));
  auto got = keyring.get("a6");
  auto put = keyring.put("a6", "x");
  // The alias is restored before the results are checked, because a fatal assertion in between
  // would leave later tests without a default collection.
  ASSERT_TRUE(bus_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                       g_variant_new("(so)", "default", kCollection)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FaultKind::Unavailable) << got.error().message;
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, FaultKind::Unavailable);
}

// Runs in a child process (its own bus connection): the keyring at `address` is unavailable,
// and the secret lands in the file with one warning.
[[noreturn]] void expect_unavailable_at(const std::string& address, const fs::path& dir) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Built after the address is set, as GLib reads the variable when it first opens the session
  // bus.
  secret::Keyring k;
  auto got = k.get("a7");
  if (got || got.error().kind != FaultKind::Unavailable) {
    fprintf(stderr, "get was not unavailable\n");
    std::_Exit(1);
  }
  auto secrets = secret::Secrets::with(dir, std::make_shared<secret::Keyring>());
  // The first put succeeds even with fallback off, since an unavailable keyring is not a refusal.
  // The second shows whether the warning is repeated.
  if (!secrets.put_or("a7", "pw", false) || secrets.store_name() != "file" ||
      !secrets.put_or("a8", "pw", false)) {
    fprintf(stderr, "the file did not take the secret\n");
    std::_Exit(1);
  }
  // Leaves at once, without destructors or exit handlers; the parent judges the exit code and the
  // stderr text.
  std::_Exit(0);
}

TEST_F(KeyringTest, NoBusIsNoKeyring) {
  // Nothing creates a socket at this path, so connecting fails. The pattern is anchored at both
  // ends and allows one line, so a second warning would fail the test.
  EXPECT_EXIT(
      expect_unavailable_at("unix:path=" + (dir / "no-bus").string(), dir),
      testing::ExitedWithCode(0),
      "^orlix-mail: no system keyring \\([^\n]*\\); keeping secrets in the private file\n$");
}

TEST_F(KeyringTest, BusWithoutSecretServiceIsNoKeyring) {
  // A bus of our own with no services to start, so nothing answers for the keyring.
  const fs::path conf = dir / "bus.conf";
  std::ofstream(conf)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir.string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  // The death test's child runs this body again: it takes the parent's bus from the
  // environment rather than starting one of its own.
  pid_t pid = 0;
  // The call does not return, so the child stops here and starts no daemon.
  if (const char* given = std::getenv("ORLIX_TEST_EMPTY_BUS")) {
    expect_unavailable_at(given, dir);
  }
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the daemon; the copy that dup2 makes on
  // descriptor 1 stays open there.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string conf_arg = "--config-file=" + conf.string();
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(conf_arg.c_str()),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "dbus-daemon", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The daemon prints its address and a newline once it listens. With the parent's write end
  // closed, a daemon that dies early gives end of file and an empty address, not a hang.
  std::string address;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out[0]);
  ASSERT_FALSE(address.empty());
  {
    // The child inherits this variable and takes the early branch above with it.
    orlix_test::ScopedEnv empty_bus("ORLIX_TEST_EMPTY_BUS", address);
    EXPECT_EXIT(expect_unavailable_at(address, dir), testing::ExitedWithCode(0),
                "no system keyring");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before InitGoogleTest, which strips the flags it knows from argv; the restarted program
  // needs them all. On success this call does not return.
  reexec_in_keyring_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // The threadsafe style starts the program afresh for the child. A plain fork would copy the
  // parent's open bus connection without the GLib threads that serve it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return orlix_test::run_all_tests();
}

// The real program in a real window: start-up, the command channel and the setup failures.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/service.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"

// Starts the mail program in a real GTK window and checks start-up from three sides: the page, the
// window and what is left on disk or said on failure. Each case fills StartOptions, whose context
// callback swaps in the page under test and whose ready callback queues a script for the moment
// the page has loaded. The script's JSON comes back to a callback that ends the program with exit,
// so start returns and the case can read the result. The failure cases expect a status other than
// the callback's 0. Environment variables and files have to be in place before start is called.
extern const webshell::AssetTable orlixmail_placeholder_page;
extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// Gives a field as text for comparing: a string comes back bare, anything else as its JSON, so the
// boolean true reads "true". A missing key gives "<absent>", which shows up in the failed
// expectation in place of a null dereference.
std::string member(const Value& v, const char* key) {
  const Value* m = v.find(key);
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : m->dump();
}

// The window's _NET_WM_ICON as the X server holds it: width, height, then ARGB pixels.
std::vector<gulong> net_wm_icon(GtkWindow* window) {
  // These stay as they are if the window has no such property, so the caller gets an empty vector
  // and its size check fails.
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<gulong> out;
  if (gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)),
                       gdk_atom_intern_static_string("_NET_WM_ICON"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type,
                       &format, &length, &data) &&
      format == 32) {
    // Items of format 32 come as longs.
    const auto* items = reinterpret_cast<const gulong*>(data);
    // The length counts bytes, not items. With 8-byte longs, a 32 x 32 icon is 2 + 1024 = 1026
    // items, or 8208 bytes.
    out.assign(items, items + length / sizeof(gulong));
  }
  g_free(data);
  return out;
}

// Answers the program's message dialogs as they open, keeping what each said ("text|secondary").
class DialogWatch {
 public:
  // The timer holds this object's address, which is why copying is ruled out. It sits on the
  // default main context, so it still fires while a dialog waits in a nested loop of that context.
  DialogWatch() : source_(g_timeout_add(50, &DialogWatch::look, this)) {}
  // The id is still valid here because look keeps its source alive by returning G_SOURCE_CONTINUE.
  // Without the removal the timer would go on calling look with a dead object.
  ~DialogWatch() { g_source_remove(source_); }
  DialogWatch(const DialogWatch&) = delete;
  DialogWatch& operator=(const DialogWatch&) = delete;
  std::vector<std::string> said;

 private:
  static gboolean look(gpointer data) {
    auto* self = static_cast<DialogWatch*>(data);
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      // Hidden dialogs are passed over, so one that outlives its answer out of sight is not
      // recorded again 50 ms later.
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* text = nullptr;
      gchar* secondary = nullptr;
      // g_object_get hands out copies of both strings, which are freed below. Either may be null
      // and then counts as empty, so a dialog without secondary text reads "text|".
      g_object_get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
      self->said.push_back(std::string(text ? text : "") + "|" + (secondary ? secondary : ""));
      g_free(text);
      g_free(secondary);
      // The answer comes after the texts are copied, since it may bring the dialog down. A dialog
      // left unanswered could keep start-up waiting for good.
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CLOSE);
    }
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(all);
    return G_SOURCE_CONTINUE;
  }
  guint source_;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the case's body from running at all.
    if (!wt::display_available()) GTEST_SKIP() << "no display";
  }

  // Starts the program with the given page, runs body once the page has loaded, and answers
  // the program's status; the script's JSON lands in result.
  int start(const webshell::AssetTable& page, const std::string& body, std::string& result,
            std::function<void(webshell::AppHandle, webshell::Window)> checks = {}) {
    orlixmail::StartOptions options;
    // The callbacks refer to this call's arguments and locals, which is sound because they are
    // used while start below is still running.
    options.context = [&page] {
      webshell::Config c = orlixmail::context();
      c.assets = page;
      return c;
    };
    options.ready = [&, body](webshell::AppHandle app) {
      wt::after_load(
          app, "main", body,
          [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
            // A failed script leaves its error in result and the program still ends, so the case
            // fails on the text rather than hanging.
            result = r ? *r : "script failed: " + r.error();
            // The checks run before the exit because they need the window alive.
            if (checks) checks(a, w);
            // The status is 0 whether or not the script worked, so callers have to look at result
            // as well.
            a.exit(0);
          });
    };
    return orlixmail::start(options);
  }

  // A start-up that fails, on the placeholder page: the program's status, what it wrote to
  // standard error and what its dialogs said.
  struct Refused {
    int status = 0;
    std::string err;
    std::vector<std::string> said;
  };
  // The script is there for the case where start-up wrongly succeeds: the program then exits with
  // 0 and the status check fails, instead of the window staying open.
  Refused start_refused() {
    std::string result;
    // The watch must be running before start, because the dialogs open inside that call.
    DialogWatch dialogs;
    testing::internal::CaptureStderr();
    Refused out;
    out.status = start(orlixmail_placeholder_page, "return 1;", result);
    out.err = testing::internal::GetCapturedStderr();
    out.said = dialogs.said;
    return out;
  }

  orlix_test::ScopedEnv env_;  // what a case sets comes back as it was
};

TEST_F(Program, OpensItsWindowAndAnswersThePage) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // literal.
  char home[] = "/tmp/orlixmail-home-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  setenv("HOME", home, 1);  // start-up registers the host program in the home folder
  std::string result;
  std::string title;
  int width = 0, height = 0;
  GdkRectangle area{};
  std::vector<gulong> icon;
  std::string window_class;
  // settle turns a rejected call into an err field, so the refusals this case provokes do not stop
  // the script. If a command that should be refused succeeds, its err reads "<absent>" below.
  int status = start(orlixmail_placeholder_page, R"js(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      title: document.title,
      caption: await settle(webshell.invoke('titlebar_default')),
      about: await settle(webshell.invoke('about_info')),
      unknown: await settle(webshell.invoke('mail_statE')),
      appearance: await settle(webshell.invoke('titlebar_appearance')),
      refused: await settle(webshell.invoke('plugin:window|hide')),
      maximized: await settle(webshell.window.isMaximized()),
      badArgs: await settle(webshell.invoke('titlebar_set_max_button', { x: 0, y: 0, height: 0 })),
      plugins: [typeof webshell.dialog.save, typeof webshell.process.relaunch,
                typeof webshell.updater.check].join(),
      unoffered: await settle(webshell.invoke('plugin:updater|download_and_install', { rid: 1 })),
    };
  )js",
                     result, [&](webshell::AppHandle, webshell::Window w) {
                       title = gtk_window_get_title(w.gtk_window());
                       gtk_window_get_size(w.gtk_window(), &width, &height);
                       GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
                       gdk_monitor_get_workarea(gdk_display_get_monitor(display, 0), &area);
                       icon = net_wm_icon(w.gtk_window());
                       window_class = wt::wm_class(w.gtk_window());
                     });
  EXPECT_EQ(status, 0);
  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v) << result;
  EXPECT_EQ(title, "Mail");
  // 1440 x 940 where the screen's work area holds it (the test screen is 1280 x 800).
  EXPECT_EQ(width, std::min(1440, area.width));
  EXPECT_EQ(height, std::min(940, area.height));
  // The window manager's icon: 32 x 32 pixels, not all of them clear.
  ASSERT_GE(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32u);
  EXPECT_EQ(icon[1], 32u);
  // Skips the two size items and tests the top byte of each pixel, its alpha: 0x00ffffff counts as
  // clear, 0xff000000 does not.
  EXPECT_TRUE(std::any_of(icon.begin() + 2, icon.begin() + 2 + 32 * 32,
                          [](gulong argb) { return (argb & 0xff000000u) != 0; }));
  // Both parts are the application identifier, as the desktop entry's name and StartupWMClass.
  using namespace std::string_literals;
  // WM_CLASS is two strings, each ended by a null. The s suffix keeps the embedded nulls, where a
  // plain literal would be cut at the first one.
  EXPECT_EQ(window_class, "org.orlixoffice.mail\0org.orlixoffice.mail\0"s);
  EXPECT_EQ(member(*v, "title"), "Mail");
  EXPECT_EQ(member(*v->find("caption"), "ok"), "true");
  // rfind from position 0 is a prefix test, so the fields after the version are free to differ
  // between builds.
  EXPECT_EQ(member(*v->find("about"), "ok").rfind(R"({"app":"Mail","version":"0.6.1")", 0), 0u);
  // The name differs from mail_state only in its last letter's case, so this also shows that
  // command names are case-sensitive.
  EXPECT_EQ(member(*v->find("unknown"), "err"), "Command mail_statE not found");
  // On the main thread with the toolkit up: the record with the theme's four icons.
  const Value* look = v->find("appearance")->find("ok");
  ASSERT_NE(look, nullptr) << member(*v->find("appearance"), "err");
  EXPECT_EQ(member(*look, "platform"), "linux");
  ASSERT_NE(look->find("icons"), nullptr);
  EXPECT_EQ(look->find("icons")->members().size(), 4u);
  EXPECT_NE(look->find("cornerRadius"), nullptr);
  EXPECT_EQ(member(*v->find("refused"), "err"), "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(member(*v->find("maximized"), "ok"), "false");
  EXPECT_NE(member(*v->find("badArgs"), "err").find("missing required key width"),
            std::string::npos);
  EXPECT_EQ(member(*v, "plugins"), "function,function,function");
  // The updater installs only what its check offered.
  EXPECT_EQ(member(*v->find("unoffered"), "err"),
            "This update is no longer offered; check for updates again.");
  // The host program the build put beside the test is registered with Thunderbird.
  std::ifstream manifest(std::filesystem::path(std::getenv("HOME")) /
                         ".mozilla/native-messaging-hosts/org.orlixoffice.mail.json");
  const std::string text((std::istreambuf_iterator<char>(manifest)), {});
  const auto host =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orlix-mail-host";
  // A manifest that was never written reads as empty text and fails here too.
  EXPECT_NE(text.find("\"path\": \"" + host.string() + "\""), std::string::npos) << text;
  std::filesystem::remove_all(home);
}

// Calls the notifier from several threads at once and checks that nothing is lost, doubled or
// reordered within a thread. The order between threads is left open.
TEST_F(Program, NotifierTurnsEveryChangeIntoOneEvent) {
  std::string result;
  orlixmail::StartOptions options;
  options.context = [] {
    webshell::Config c = orlixmail::context();
    c.assets = orlixmail_placeholder_page;
    return c;
  };
  options.ready = [&](webshell::AppHandle app) {
    auto notify = orlixmail::make_notifier(app);
    // Were this event kept for a later listener, the count below would be 62 and not 61.
    notify(*orlix_mail::json::parse(R"({"accounts":true})"));  // nobody listens yet: lost
    wt::after_load(
        app, "main", R"js(
      window.got = [];
      await webshell.event.listen('mail://changed', (e) => window.got.push(e.payload));
      return true;
    )js",
        [&, notify](orlix_mail::Result<std::string>, webshell::AppHandle a, webshell::Window w) {
          {
            // Leaving the inner block joins the threads, so all 60 calls have returned before the
            // views event is sent and it can be expected last. This callback blocks meanwhile, so
            // a notifier that waited for its thread would hang here.
            std::vector<std::jthread> threads;
            for (int t = 0; t < 3; ++t)
              threads.emplace_back([notify, t] {
                for (int i = 0; i < 20; ++i)
                  notify(*orlix_mail::json::parse("{\"ids\":[\"a1:" + std::to_string(t) + ":" +
                                                  std::to_string(i) + "\"],\"z\":0}"));
              });
          }
          notify(*orlix_mail::json::parse(R"({"views":true})"));
          // Waits up to 400 x 10 ms for the views event, which closes the series. On a timeout it
          // still returns what has arrived, so the count shows how many are missing.
          wt::run_script(w, R"js(
        for (let i = 0; i < 400 && !window.got.some((p) => p.views); i++)
          await new Promise((r) => setTimeout(r, 10));
        return window.got.map((p) => JSON.stringify(p));
      )js",
                         [&, a](orlix_mail::Result<std::string> r) {
                           result = r ? *r : "script failed: " + r.error();
                           a.exit(0);
                         });
        });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v && v->is_array()) << result;
  // 3 threads x 20 events, plus the views event.
  ASSERT_EQ(v->items().size(), 61u) << result;
  EXPECT_EQ(v->items().back().as_string(), R"({"views":true})");
  for (int t = 0; t < 3; ++t) {
    int next = 0;
    for (const auto& p : v->items()) {
      std::string prefix = "{\"ids\":[\"a1:" + std::to_string(t) + ":";
      if (p.as_string().rfind(prefix, 0) != 0) continue;
      // Events of one thread must count up from 0. If thread 1's first event to arrive were
      // "a1:1:1", it would be compared with "a1:1:0" and fail.
      EXPECT_EQ(p.as_string(), prefix + std::to_string(next++) + "\"],\"z\":0}");
    }
    // Catches a thread whose last events are missing, which the loop above cannot notice.
    EXPECT_EQ(next, 20);
  }
}

TEST_F(Program, OpensTheMailServiceInTheDataFolder) {
  const orlix_test::TempDir data("orlixmail-data");
  ASSERT_FALSE(data.path.empty());
  env_.set("XDG_DATA_HOME", data.path.string());
  std::string result;
  int status = start(orlixmail_placeholder_page, R"js(
    return await webshell.invoke('mail_sync').then((v) => ({ ok: v }), (e) => ({ err: e }));
  )js",
                     result);
  env_.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(result, R"({"ok":null})");
  EXPECT_TRUE(std::filesystem::exists(data.path / "org.orlixoffice.mail" / "mail.sqlite3"));
}

// Started with umask 0: the settings folder and the data folder are made private all the same,
// and a settings folder that is there already keeps its mode.
TEST_F(Program, TheSettingsAndDataFoldersAreMadePrivateWhateverTheUmask) {
  const orlix_test::TempDir tmp("orlixmail-umask");
  ASSERT_FALSE(tmp.path.empty());
  // Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
  // matches neither expected mode.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Each round has its own folder names, so the second does not find what the first one made. Only
  // the settings folder is prepared beforehand; the data folder is new both times.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing settings folder" : "a new settings folder");
    const auto config = tmp.path / (existing ? "old-config" : "config");
    const auto data = tmp.path / (existing ? "old-data" : "data");
    const auto settings = config / "org.orlixoffice.mail";
    if (existing) {
      // The mode is set apart from the creation so that the test's own umask cannot change it.
      // 0750 differs from 0700, so a start-up that tightened the folder would be noticed.
      std::filesystem::create_directories(settings);
      ::chmod(settings.c_str(), 0750);
    }
    env_.set("XDG_CONFIG_HOME", config.string());
    env_.set("XDG_DATA_HOME", data.string());
    // With umask 0 nothing is masked out, so a folder made with default permissions would end up
    // 0777. The umask belongs to the whole process and is put back right after the run.
    const mode_t before = ::umask(0);
    std::string result;
    int status = start(orlixmail_placeholder_page, R"js(
      return await webshell.invoke('set_setting', { key: 'uiTheme', value: 'dark' })
        .then((v) => ({ ok: v }), (e) => ({ err: e }));
    )js",
                       result);
    ::umask(before);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, R"({"ok":null})");
    ASSERT_TRUE(std::filesystem::exists(settings / "settings.json"));
    EXPECT_EQ(mode(settings), existing ? 0750u : 0700u);
    EXPECT_EQ(mode(data / "org.orlixoffice.mail"), 0700u);
  }
}

TEST_F(Program, ServiceThatCannotOpenEndsStartUpWithItsSentence) {
  const orlix_test::TempDir data("orlixmail-data");
  ASSERT_FALSE(data.path.empty());
  // A plain file takes the folder's name, so creating the folder fails whatever rights the test
  // runs with.
  std::ofstream(data.path / "org.orlixoffice.mail") << "a file, not a folder";
  env_.set("XDG_DATA_HOME", data.path.string());
  const Refused refused = start_refused();
  env_.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(refused.status, 101);
  EXPECT_NE(
      refused.err.find(
          "orlix-mail: error while running OrlixMail: Failed to setup app: Could not create "),
      std::string::npos)
      << refused.err;
  // Said in a dialog too, naming the folder.
  ASSERT_EQ(refused.said.size(), 1u);
  // The watch joins both texts with "|". Only the start is compared, as the system's reason
  // follows the colon.
  EXPECT_TRUE(refused.said[0].starts_with("Mail could not start|Could not create " +
                                          (data.path / "org.orlixoffice.mail").string() + ": "))
      << refused.said[0];
}

// A mail file that cannot be read ends start-up with a dialog that names it; the file is left
// exactly as it was.
TEST_F(Program, AMailFileThatCannotBeReadIsNamedInADialogAndLeftAsItIs) {
  const orlix_test::TempDir data("orlixmail-data");
  ASSERT_FALSE(data.path.empty());
  const auto folder = data.path / "org.orlixoffice.mail";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto file = folder / "mail.sqlite3";
  // The first page of a real store, its other pages cut off.
  {
    // The block closes the store before its file is cut.
    auto made = orlix_mail::store::Store::open(file.string());
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->put_account("a1", orlix_mail::AccountConfig{}));
  }
  std::filesystem::resize_file(file, 4096);
  // A write-ahead log left beside the file could give SQLite back the pages that were cut off.
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();
  env_.set("XDG_DATA_HOME", data.path.string());
  const Refused refused = start_refused();
  env_.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(refused.status, 101);
  EXPECT_NE(
      refused.err.find("Failed to setup app: The local copy of your mail could not be read: "),
      std::string::npos)
      << refused.err;
  ASSERT_EQ(refused.said.size(), 1u);
  EXPECT_TRUE(refused.said[0].starts_with(
      "Mail could not start|The local copy of your mail could not be read: "))
      << refused.said[0];
  EXPECT_TRUE(refused.said[0].ends_with("\n\nThe mail file: " + file.string())) << refused.said[0];
  EXPECT_TRUE(std::filesystem::exists(file));
  // Equal bytes show that start-up neither repaired the file nor put a new store in its place.
  EXPECT_EQ(bytes(), before);
}

TEST_F(Program, WithoutADataFolderSetupFailsWithItsLine) {
  // Both have to go: without XDG_DATA_HOME the data folder is normally found through HOME.
  env_.set("HOME", std::nullopt).set("XDG_DATA_HOME", std::nullopt);
  const Refused refused = start_refused();
  EXPECT_EQ(refused.status, 101);
  EXPECT_NE(
      refused.err.find("orlix-mail: error while running OrlixMail: Failed to setup app: Could not "
                       "find the data folder: unknown path\n"),
      std::string::npos)
      << refused.err;
  // This message has no part that varies, so the whole list is compared, which also proves there
  // was just one dialog.
  EXPECT_EQ(refused.said, std::vector<std::string>{
                              "Mail could not start|Could not find the data folder: unknown path"});
}

TEST_F(Program, TheRealPageOpensWhole) {
  const std::filesystem::path check = ORLIX_SOURCE_DIR "/page/test/checks/page.js";
  // The check script comes from the source tree and the page from the build; without either there
  // is nothing to test.
  if (!std::filesystem::exists(check) || orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  std::ifstream in(check);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  std::string result;
  int status = start(orlixmail_page, body, result);
  EXPECT_EQ(status, 0);
  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v) << result;
  const Value* failures = v->find("failures");
  ASSERT_NE(failures, nullptr) << result;
  std::vector<std::string> unexpected;
  // Until the mail commands have their bodies, what the page learns from the state is missing.
  bool no_state = orlixmail::find_command("mail_state")->body == nullptr;
  for (const auto& f : failures->items()) {
    const std::string& text = f.as_string();
    bool from_state =
        text.find("state") != std::string::npos || text.find("data-theme") != std::string::npos;
    // A failure is excused only when both hold: the command has no body and the text mentions the
    // state or the theme. Once mail_state has a body, each failure counts.
    if (!(no_state && from_state)) unexpected.push_back(text);
  }
  // Prints the full list, excused failures included.
  EXPECT_TRUE(unexpected.empty()) << failures->dump();
}

}  // namespace

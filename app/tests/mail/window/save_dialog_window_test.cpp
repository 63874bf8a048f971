// Saving an attachment through the real native save dialog of the running program: it opens on
// the main loop in the download folder with the attachment's safe name; cancelling answers null,
// accepting writes the file there.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "lib/context.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"

extern const webshell::AssetTable orlixmail_placeholder_page;

namespace {

namespace fs = std::filesystem;
namespace wt = webshell::testing;

// The attachment's name has both a parent step and a leading dot, so the dialog should offer
// "plan.txt". The line break before the closing boundary belongs to the boundary, so the saved
// contents are "step one" with no line end.
constexpr const char* kRaw =
    "From: Bob <bob@example.org>\r\nTo: Me <me@example.org>\r\nSubject: Plan\r\n"
    "Message-ID: <p1@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nSee the plan.\r\n"
    "--b\r\nContent-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"../.plan.txt\"\r\n\r\nstep one\r\n--b--\r\n";

// What the dialogs were asked, and how they were answered: the first cancelled, the next accepted.
struct Dialogs {
  // Keeps a dialog from being answered twice, and its size decides which answer the next one gets.
  std::set<GtkWidget*> answered;
  std::vector<std::string> names;
  std::vector<std::string> folders;
};

// Runs from a timer on the main loop, so it can answer a dialog while the page's script is still
// waiting for it. It keeps returning G_SOURCE_CONTINUE because a second dialog follows the first;
// the test removes the timer.
gboolean answer_dialogs(gpointer data) {
  auto* d = static_cast<Dialogs*>(data);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_FILE_CHOOSER(w) || !GTK_IS_DIALOG(w) || !gtk_widget_get_visible(w) ||
        d->answered.count(w))
      continue;
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    if (!folder) continue;  // still loading
    char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w));
    d->names.push_back(name ? name : "");
    d->folders.push_back(folder);
    g_free(name);
    g_free(folder);
    // Inserted before the response is sent, since the count includes this dialog: 1 cancels, 2
    // accepts.
    d->answered.insert(w);
    gtk_dialog_response(GTK_DIALOG(w),
                        d->answered.size() == 1 ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  }
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

TEST(SaveDialog, RealDialogCancelsThenSavesIntoTheDownloadFolder) {
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  const fs::path home = std::getenv("HOME");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);

  const orlix_test::TempDir data_dir("orlixmail-dialog");
  ASSERT_FALSE(data_dir.path.empty());
  const fs::path& data = data_dir.path;
  std::string id;
  {
    // The store lives only in this block, so it is closed before the program opens the same
    // database.
    fs::create_directories(data / "org.orlixoffice.mail");
    auto store =
        orlix_mail::store::Store::open((data / "org.orlixoffice.mail" / "mail.sqlite3").string());
    ASSERT_TRUE(store) << store.error();
    orlix_mail::AccountConfig c;
    c.email = "me@example.org";
    c.backend = "imap";
    c.imap = {"127.0.0.1", 1, "none"};
    c.smtp = {"127.0.0.1", 1, "none"};
    ASSERT_TRUE(store->put_account("a1", c));
    auto inbox = store->put_folder("a1", "INBOX", "Inbox", std::string("inbox"));
    ASSERT_TRUE(inbox);
    orlix_mail::Summary s;
    // The same account, folder and number 1 are used for the id, the summary and the raw message,
    // so the id put into the script leads to kRaw.
    s.id = id = orlix_mail::store::message_id("a1", *inbox, 1);
    s.account = "a1";
    s.subject = "Plan";
    ASSERT_TRUE(store->put_message(*inbox, 1, s, 100));
    ASSERT_TRUE(store->set_raw(*inbox, 1, kRaw));
  }
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.string()).set("ORLIX_MAIL_SECRET_STORE", "file");

  // The callbacks hold references to these locals, which works because start returns only after
  // the program has ended.
  Dialogs dialogs;
  guint timer = 0;
  std::string result;
  orlixmail::StartOptions options;
  options.context = [] {
    webshell::Config c = orlixmail::context();
    c.assets = orlixmail_placeholder_page;
    return c;
  };
  options.ready = [&](webshell::AppHandle app) {
    // Started before the script, so it is already polling when the first dialog opens.
    timer = g_timeout_add(50, answer_dialogs, &dialogs);
    // The second save waits for the first to be answered, so the cancel always falls to the first
    // call. A rejected call becomes an err entry, which shows up in the comparison below.
    wt::after_load(app, "main",
                   R"js(
      const save = () => webshell.invoke('mail_save_attachment', { messageId: ")js" +
                       id +
                       R"js(", fileId: "f0" })
        .then((v) => ({ ok: v }), (e) => ({ err: e }));
      return [await save(), await save()];
    )js",
                   [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window) {
                     result = r ? *r : "script failed: " + r.error();
                     a.exit(0);
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  // The id is still 0 if ready never ran. Otherwise the timer is live and points at the local
  // dialogs, so it must go before they do.
  if (timer) g_source_remove(timer);
  env.set("XDG_DATA_HOME", std::nullopt).set("ORLIX_MAIL_SECRET_STORE", std::nullopt);

  std::string saved_json;
  // Quoted as JSON so that a path with characters needing escapes still matches. With HOME as
  // /home/u, the result is [{"ok":null},{"ok":"/home/u/Downloads/plan.txt"}].
  orlix_mail::json::append_quoted(saved_json, (downloads / "plan.txt").string());
  EXPECT_EQ(result, R"([{"ok":null},{"ok":)" + saved_json + "}]");
  // Two entries show that each call opened its own dialog, and that cancelling the first changed
  // neither the name nor the folder offered next.
  EXPECT_EQ(dialogs.names, (std::vector<std::string>{"plan.txt", "plan.txt"}));
  EXPECT_EQ(dialogs.folders, (std::vector<std::string>{downloads.string(), downloads.string()}));
  std::ifstream in(downloads / "plan.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "step one");
}

}  // namespace

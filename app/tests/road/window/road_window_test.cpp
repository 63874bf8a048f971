// The whole road on real peers: the program in its window with the real page, a Dovecot with a
// seeded inbox and the private secret file. The page's command adapter adds the account, asks
// for a sync and lists the server's messages; a flag it sets reaches the server, and a file of a
// message opened from the server is saved where the dialog says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/context.hpp"
#include "lib/save_file.hpp"
#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

// Runs the program inside the test process and drives it with one script in the page. The script
// hands a single JSON object to a native callback, which keeps the text, checks the flag on the
// server and then ends the program. Control comes back from start after that, and the remaining
// checks read what the callbacks left in locals captured by reference, then the files on disk.
extern const webshell::AssetTable orlixmail_page;

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// Waits, bounded, until the server shows the flag on the message with that UID.
bool server_flags_have(const orlix_test::Dovecot& dovecot, const std::string& uid,
                       const std::string& flag) {
  // Up to 600 queries with 100 ms between them give the flag at least a minute; when they run out
  // the answer is false rather than a failure here.
  for (int i = 0; i < 600; ++i) {
    if (dovecot.doveadm("fetch -u alice flags mailbox INBOX uid " + uid).find(flag) !=
        std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Road, AccountAddedInThePageSyncsTheServersMailAndSendsAFlagBack) {
  // Both skips come before Dovecot is started, so a machine without a display or a build without
  // the page does no server work.
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (orlixmail_page.count == 0) GTEST_SKIP() << "no page";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  dovecot.deliver("INBOX", orlix_test::message("Road one", "<road1@example.org>"));
  dovecot.deliver("INBOX", orlix_test::message("Road two", "<road2@example.org>"));
  // The line break before a boundary belongs to the boundary, so the attachment's content is "step
  // one" with no line ending, which is what the saved file is compared with.
  dovecot.deliver("INBOX",
                  "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\n"
                  "Subject: Road file\r\nMessage-ID: <road3@example.org>\r\n"
                  "Date: Mon, 14 Dec 2026 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                  "--b\r\nContent-Type: text/plain\r\n\r\nThe plan.\r\n"
                  "--b\r\nContent-Type: text/plain; name=\"plan.txt\"\r\n"
                  "Content-Disposition: attachment; filename=\"plan.txt\"\r\n\r\n"
                  "step one\r\n--b--\r\n");

  const orlix_test::TempDir data_dir("orlixmail-road");
  ASSERT_FALSE(data_dir.path.empty());
  const std::filesystem::path& data = data_dir.path;
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.string()).set("ORLIX_MAIL_SECRET_STORE", "file");

  const std::string port = std::to_string(dovecot.port());
  // The helper goes first because the script calls addAlice, and the port is spliced in as a bare
  // number. The listener is registered before the account is added, so early changes are caught.
  // If a message is missing, its fields stay null and the script still returns an object for the
  // checks to report on.
  const std::string body = std::string(app_test::kAddAlice) + R"js(
    const server = { host: "127.0.0.1", port: )js" +
                           port + R"js(, security: "none" };
    // The store changes the sync makes reach the page as its one event.
    const changes = [];
    await webshell.event.listen("mail://changed", (e) => changes.push(e.payload));
    const id = await addAlice(server, server);
    await MailBackend.sync();
    const scope = { role: "inbox", folder: null, accounts: [id] };
    let list = [];
    for (let i = 0; i < 600 && list.length < 3; i++) {
      list = await MailBackend.list(scope);
      if (list.length < 3) await new Promise((r) => setTimeout(r, 100));
    }
    // Opening fetches the message from the server; its file is saved where the dialog says.
    const withFile = list.find((m) => m.subject === "Road file");
    let saved = null;
    if (withFile) {
      const message = await MailBackend.message(withFile.id);
      saved = await MailBackend.saveAttachment(withFile.id, message.files[0].id);
    }
    const one = list.find((m) => m.subject === "Road one");
    if (one) await MailBackend.setFlags([one.id], { flagged: true });
    const state = await MailBackend.state();
    let shown = false;
    for (let i = 0; i < 300 && !shown; i++) {
      shown = document.body.innerText.includes("Road two");
      if (!shown) await new Promise((r) => setTimeout(r, 100));
    }
    return { id, subjects: list.map((m) => m.subject).sort(), flagged: one ? one.id : null, saved,
             secretStore: state.secretStore ?? null,
             error: state.accounts.find((a) => a.id === id)?.error ?? null, shown,
             changed: changes.some((p) => p && p.account === id) };
  )js";

  std::string result;
  bool reached = false;
  orlixmail::StartOptions options;
  const std::filesystem::path target = data / "plan.txt";
  std::string offered;
  options.ready = [&](webshell::AppHandle app) {
    // Stands in for the save dialog: it notes the name offered and answers at once with the target
    // path, so nobody has to click. It is in place before the script that saves the file is
    // started.
    app.manage(std::make_shared<orlixmail::SaveDialog>(orlixmail::SaveDialog{
        [&](const webshell::Window&, const webshell::SaveOptions& o, orlixmail::DialogDone done) {
          offered = o.name;
          done(target);
        }}));
    wt::after_load(app, "main", body,
                   [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window) {
                     // A script failure is stored as plain text, which does not parse as JSON, so
                     // the later assertion stops and prints it.
                     result = r ? *r : "script failed: " + r.error();
                     // The flag travels on the account's worker while the program still runs.
                     auto v = orlix_mail::json::parse(result);
                     const Value* id = v ? v->find("flagged") : nullptr;
                     if (id && id->is_string()) {
                       const std::string& text = id->as_string();
                       // The UID is what follows the last colon of the message id: an id ending in
                       // ":12" gives "12". Without a colon, rfind gives npos, adding 1 wraps to 0
                       // and the whole id is used.
                       reached = server_flags_have(dovecot, text.substr(text.rfind(':') + 1),
                                                   "\\Flagged");
                     }
                     // Reached whether or not the script succeeded, so a failed script still ends
                     // the program.
                     a.exit(0);
                   });
  };
  EXPECT_EQ(orlixmail::start(options), 0);
  // The closed window ended the mail service, whose connections signed out of the server.
  std::string who;
  // Sign-out may lag behind the program's end, so this allows about five seconds. The newline in
  // the search ties the name to the start of a line.
  for (int i = 0; i < 50; ++i) {
    who = dovecot.doveadm("who alice");
    if (who.find("\nalice") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(who.find("\nalice"), std::string::npos) << who;
  env.set("XDG_DATA_HOME", std::nullopt).set("ORLIX_MAIL_SECRET_STORE", std::nullopt);

  auto v = orlix_mail::json::parse(result);
  ASSERT_TRUE(v && v->is_object()) << result;
  // The script sorts the subjects, so the order in which the messages arrived does not matter.
  EXPECT_EQ(v->find("subjects")->dump(), R"(["Road file","Road one","Road two"])") << result;
  // The expected path is dumped through the same JSON code, so both sides are escaped alike.
  EXPECT_EQ(v->find("saved")->dump(), orlix_mail::json::Value::string(target.string()).dump());
  EXPECT_EQ(offered, "plan.txt");
  std::ifstream saved(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(saved)), {}), "step one");
  EXPECT_EQ(v->find("secretStore")->dump(), R"("file")") << result;
  EXPECT_TRUE(v->find("error")->is_null()) << result;
  EXPECT_TRUE(v->find("shown")->as_bool()) << "the page's list shows the server's mail";
  EXPECT_TRUE(v->find("changed")->as_bool())
      << "the sync's store change reached the page: " << result;
  EXPECT_TRUE(reached) << "the flag reached Dovecot";
  // The password went only to the private secret file, never into the store.
  int holders = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(data / "org.orlixoffice.mail")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find("alicepw") == std::string::npos) continue;
    ++holders;
    // rfind at position 0 is a prefix test, so names such as "mail.sqlite3-wal" are ruled out
    // along with the database itself.
    EXPECT_EQ(e.path().filename().string().rfind("mail.sqlite3", 0), std::string::npos) << e.path();
    // The mask keeps the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and
    // fails.
    EXPECT_EQ(static_cast<int>(e.status().permissions()) & 077, 0) << e.path();
  }
  // Zero would mean the password was not found under this directory, and two that a second file
  // holds it.
  EXPECT_EQ(holders, 1);
}

}  // namespace

// The page's mail commands against a real store: their arguments, answers and refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "lib/save_file.hpp"
#include "mail/mail_support.hpp"

namespace {

using mail_test::Answer;
using mail_test::call;
using orlix_mail::json::Value;

// The attachment's file name carries parent folders and a leading dot; the save dialog test
// expects it offered as "hidden report.txt". Its base64 body is what the saving test reads back as
// "hello world".
constexpr const char* kReport =
    "From: Bob Stone <bob@example.org>\r\nTo: Me <me@example.org>\r\nSubject: Report\r\n"
    "Message-ID: <r1@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    "--b1\r\nContent-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"../../.hidden report.txt\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8gd29ybGQ=\r\n--b1--\r\n";

// A store with one account whose server is not there, its inbox with two messages (the newer
// one cached whole), then the service opened on it.
class MailCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block ends this store's life before open_app opens the service on the same
      // folder.
      auto store = orlix_mail::store::Store::open((dir_.path / "mail.sqlite3").string());
      ASSERT_TRUE(store) << store.error();
      orlix_mail::AccountConfig c;
      c.email = "me@example.org";
      c.name = "Me";
      c.label = "Home";
      c.color = "#3366ff";
      c.backend = "imap";
      c.imap = {"127.0.0.1", 1, "none"};  // nothing listens: the worker only notes the error
      c.smtp = {"127.0.0.1", 1, "none"};
      ASSERT_TRUE(store->put_account("a1", c));
      // The returned folder id goes into the message ids and is the key for put_message and
      // set_raw, so the folder has to be stored first.
      auto inbox = store->put_folder("a1", "INBOX", "Inbox", std::string("inbox"));
      ASSERT_TRUE(inbox) << inbox.error();
      for (std::uint32_t uid : {1u, 2u}) {
        orlix_mail::Summary s;
        s.id = orlix_mail::store::message_id("a1", *inbox, uid);
        s.account = "a1";
        s.from = {"Bob Stone", "bob@example.org"};
        s.subject = uid == 2 ? "Report" : "Older";
        // Uid 1 gets 1001 and uid 2 gets 1002, so a list with the newest first runs opposite to
        // ids_: its item 0 is ids_[1] and its item 1 is ids_[0].
        s.date = 1000 + uid;
        s.message_id = "<r" + std::to_string(uid) + "@example.org>";
        ASSERT_TRUE(store->put_message(*inbox, uid, s, 100));
        ids_.push_back(s.id);
      }
      // Only uid 2 has its raw text stored, so the tests that open a message or save an attachment
      // use ids_[1]; no server could supply the text of uid 1.
      ASSERT_TRUE(store->set_raw(*inbox, 2, kReport));
    }
    app_ = mail_test::open_app(dir_.path, events_);
  }

  // Hands back the answer unjudged, for tests that expect a refusal or compare the exact text.
  Answer run(const std::string& name, const std::string& args) { return call(app_, name, args); }

  // For commands that must succeed with JSON. A refusal is recorded as a failure but does not stop
  // the test, and text that does not parse becomes a default Value. Expected refusals go through
  // run(), as their text is a plain sentence.
  Value value(const std::string& name, const std::string& args) {
    Answer a = run(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    auto v = orlix_mail::json::parse(a.text);
    EXPECT_TRUE(v) << a.text;
    return v ? *v : Value();
  }

  // The seeded inbox, newest first.
  Value inbox() { return value("mail_list", R"({"scope":{"role":"inbox"}})"); }

  // Members are destroyed in reverse order, so app_ goes before the folder its store lies in. Keep
  // dir_ declared ahead of it.
  mail_test::TempDir dir_;
  std::shared_ptr<mail_test::Events> events_ = std::make_shared<mail_test::Events>();
  webshell::AppHandle app_;
  std::vector<std::string> ids_;  // uid 1, uid 2
};

TEST_F(MailCommands, ArgumentErrorsNameTheKeyAndCallNothing) {
  // The full sentence for an absent key. For mail_sync without folder it is "invalid args `folder`
  // for command `mail_sync`: command mail_sync missing required key folder".
  auto missing = [](const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
           " missing required key " + key;
  };
  // Only the beginning of the sentence for a value of the wrong kind; the detail after the colon
  // is left open, so these rows set exact to false.
  auto wrong = [](const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: ";
  };
  // A message that exists, so a snooze that got through by mistake would show up in the check
  // after the loop.
  const std::string id = ids_[1];
  // Each row names the one key the error must blame. With ids given as an empty list, the blame
  // falls on the absent flags, so an empty list counts as present. The people limit 4294967296 is
  // 2^32, one more than an unsigned 32-bit number holds.
  struct Case {
    std::string cmd, args, error;
    bool exact;
  } cases[] = {
      {"mail_set_flags", "{}", missing("mail_set_flags", "ids"), true},
      {"mail_set_flags", R"({"ids":[]})", missing("mail_set_flags", "flags"), true},
      {"mail_set_flags", R"({"ids":"a1:1:1","flags":{}})", wrong("mail_set_flags", "ids"), false},
      {"mail_set_flags", R"({"ids":[7],"flags":{}})", wrong("mail_set_flags", "ids"), false},
      {"mail_set_flags", R"({"ids":[],"flags":{"seen":"yes"}})", wrong("mail_set_flags", "flags"),
       false},
      {"mail_snooze", R"({"ids":[")" + id + R"("],"until":1.5})", wrong("mail_snooze", "until"),
       false},
      {"mail_snooze", R"({"ids":[")" + id + R"("],"until":"8"})", wrong("mail_snooze", "until"),
       false},
      {"mail_snooze", R"({"until":5})", missing("mail_snooze", "ids"), true},
      {"mail_people", R"({"prefix":"b","limit":-1})", wrong("mail_people", "limit"), false},
      {"mail_people", R"({"prefix":"b","limit":2.5})", wrong("mail_people", "limit"), false},
      {"mail_people", R"({"prefix":"b","limit":"8"})", wrong("mail_people", "limit"), false},
      {"mail_people", R"({"prefix":"b","limit":4294967296})", wrong("mail_people", "limit"), false},
      {"mail_people", R"({"limit":3})", missing("mail_people", "prefix"), true},
      {"mail_list", "{}", missing("mail_list", "scope"), true},
      {"mail_list", R"({"scope":"inbox"})", wrong("mail_list", "scope"), false},
      {"mail_message", R"({"id":5})", wrong("mail_message", "id"), false},
      {"mail_move", R"({"ids":[]})", missing("mail_move", "target"), true},
      {"mail_update_account", R"({"patch":{}})", missing("mail_update_account", "id"), true},
      {"mail_update_account", R"({"id":"a1"})", missing("mail_update_account", "patch"), true},
      {"mail_save_view", R"({"view":{"id":"v-1"}})", wrong("mail_save_view", "view"), false},
      {"mail_delete_view", "{}", missing("mail_delete_view", "id"), true},
      {"mail_add_account", "{}", missing("mail_add_account", "config"), true},
      {"mail_sign_in_again", "{}", missing("mail_sign_in_again", "id"), true},
      {"mail_remove_account", R"({"id":null})", wrong("mail_remove_account", "id"), false},
      {"mail_set_password", R"({"id":"a1"})", missing("mail_set_password", "password"), true},
      {"mail_dismiss_notice", R"({"id":"n1"})", missing("mail_dismiss_notice", "account"), true},
      {"mail_dismiss_notice", R"({"account":"a1","id":1})", wrong("mail_dismiss_notice", "id"),
       false},
      {"mail_set_setting", R"({"key":"theme"})", missing("mail_set_setting", "value"), true},
      {"mail_keep_draft", R"({"draft":null})", missing("mail_keep_draft", "slot"), true},
      {"mail_keep_draft", R"({"slot":"composer","draft":{"subject":"s"}})",
       wrong("mail_keep_draft", "draft"), false},
      {"mail_send", R"({"draft":{"account":"a1"},"slot":5})", wrong("mail_send", "slot"), false},
      {"mail_save_draft", R"({"draft":{"account":"a1"},"slot":[]})",
       wrong("mail_save_draft", "slot"), false},
      {"mail_save_attachment", R"({"fileId":"f1"})", missing("mail_save_attachment", "messageId"),
       true},
      {"mail_save_attachment", R"({"messageId":"a1:1:1"})",
       missing("mail_save_attachment", "fileId"), true},
      {"mail_sync", R"({"account":"a1"})", missing("mail_sync", "folder"), true},
      {"mail_sync", R"({"folder":"Bulk"})", missing("mail_sync", "account"), true},
      {"mail_sync", R"({"account":"a1","folder":7})", wrong("mail_sync", "folder"), false},
  };
  for (const auto& c : cases) {
    Answer a = run(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args;
    // rfind with position 0 can match only at the start, so the other branch tests for a prefix.
    if (c.exact)
      EXPECT_EQ(a.text, c.error) << c.args;
    else
      EXPECT_EQ(a.text.rfind(c.error, 0), 0u) << c.cmd << " " << c.args << ": " << a.text;
  }
  // The refused snoozes changed nothing.
  const Value after = inbox();
  for (const auto& m : after.items()) {
    const Value* snoozed = m.find("snoozedUntil");
    EXPECT_TRUE(!snoozed || snoozed->is_null()) << m.dump();
  }
}

TEST_F(MailCommands, StateListAndMessageAnswerTheStore) {
  Value state = value("mail_state", "{}");
  std::string keys;
  for (const auto& [k, v] : state.members()) keys += k + ",";
  // Comparing the joined names as a prefix fixes the order of the first five keys and leaves room
  // for more after them.
  EXPECT_EQ(keys.rfind("accounts,folders,views,agenda,settings,", 0), 0u) << keys;
  ASSERT_EQ(state.find("accounts")->items().size(), 1u);
  EXPECT_EQ(state.find("accounts")->items()[0].find("id")->as_string(), "a1");
  EXPECT_FALSE(state.find("views")->items().empty());  // the default view

  // Members a command does not read are ignored.
  Value list = value("mail_list", R"({"scope":{"role":"inbox","accounts":null},"other":1})");
  ASSERT_EQ(list.items().size(), 2u);
  EXPECT_EQ(list.items()[0].find("id")->as_string(), ids_[1]);
  EXPECT_EQ(list.items()[1].find("id")->as_string(), ids_[0]);
  // No folder with the role sent was seeded, and that gives an empty list, not an error.
  EXPECT_EQ(value("mail_list", R"({"scope":{"role":"sent"}})").items().size(), 0u);

  Value message = value("mail_message", R"({"id":")" + ids_[1] + R"("})");
  EXPECT_EQ(message.find("subject")->as_string(), "Report");
  // The text part is not counted as a file. The id f0 checked next is the one the attachment tests
  // save.
  ASSERT_EQ(message.find("files")->items().size(), 1u);
  EXPECT_EQ(message.find("files")->items()[0].find("id")->as_string(), "f0");

  Answer gone = run("mail_message", R"({"id":"a1:999:1"})");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, "That message is no longer here.");
}

TEST_F(MailCommands, FlagsAndSnoozesChangeTheListedMessages) {
  // Takes away the events collected so far, so that the search below looks at what came after this
  // point.
  events_->take();
  EXPECT_EQ(run("mail_set_flags",
                R"({"ids":[")" + ids_[0] + R"("],"flags":{"flagged":true,"labels":["b","a"]}})")
                .text,
            "null");
  // The changed message is the older one, so it stands at index 1. Its labels were sent as b, a
  // and come back sorted, and the message at index 0 must stay unflagged.
  Value list = inbox();
  EXPECT_TRUE(list.items()[1].find("flagged")->as_bool());
  EXPECT_EQ(list.items()[1].find("labels")->dump(), R"(["a","b"])");
  EXPECT_FALSE(list.items()[0].find("flagged")->as_bool());
  auto seen = events_->take();
  // The event is searched for among all those taken, so others arriving in the same stretch do no
  // harm.
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"ids":[")" + ids_[0] + R"("]})"), seen.end());

  // One id in the list is unknown, yet the command answers null and the known message is still
  // snoozed. The time does not fit in 32 bits and must come back digit for digit.
  EXPECT_EQ(
      run("mail_snooze", R"({"ids":[")" + ids_[1] + R"(","a1:999:9"],"until":4102444800000})").text,
      "null");
  EXPECT_EQ(inbox().items()[0].find("snoozedUntil")->dump(), "4102444800000");
  // Two ways to end a snooze: the first round sends until as null, the second leaves the key out.
  for (const char* clear : {R"(,"until":null)", ""}) {
    EXPECT_EQ(run("mail_snooze", R"({"ids":[")" + ids_[1] + "\"]" + clear + "}").text, "null");
    const Value list = inbox();
    const Value* after = list.items()[0].find("snoozedUntil");
    EXPECT_TRUE(!after || after->is_null()) << clear;
    // Snoozes the message again, so the second round also has something to clear.
    ASSERT_EQ(run("mail_snooze", R"({"ids":[")" + ids_[1] + R"("],"until":4102444800000})").text,
              "null");
  }

  // An empty target names no place at all, while junk is a role for which this account has no
  // folder; each has its own sentence. Both messages must still be in the inbox afterwards.
  for (auto [target, error] :
       {std::pair{"{}", "Nowhere to move it to."},
        std::pair{R"({"role":"junk"})", "This account has no junk folder."}}) {
    Answer a = run("mail_move", R"({"ids":[")" + ids_[0] + R"("],"target":)" + target + "}");
    EXPECT_FALSE(a.ok) << target;
    EXPECT_EQ(a.text, error);
  }
  EXPECT_EQ(inbox().items().size(), 2u);
}

TEST_F(MailCommands, PeopleCountsZeroAsOne) {
  Value one = value("mail_people", R"({"prefix":"","limit":0})");
  // A limit of 0 is raised to 1 and so still returns a person; it means neither "none" nor "no
  // limit".
  EXPECT_EQ(one.items().size(), 1u) << one.dump();
  // The prefix matches without regard to case, and the two messages from the same address make one
  // person.
  Value bob = value("mail_people", R"({"prefix":"BOB","limit":10})");
  ASSERT_EQ(bob.items().size(), 1u) << bob.dump();
  EXPECT_EQ(bob.items()[0].find("address")->as_string(), "bob@example.org");
  EXPECT_EQ(value("mail_people", R"({"prefix":"zed","limit":10})").items().size(), 0u);
}

TEST_F(MailCommands, ViewsAndSettingsReachTheState) {
  EXPECT_EQ(run("mail_save_view",
                R"({"view":{"id":"v-1","name":"Bob","icon":"view","query":"from:bob"}})")
                .text,
            "null");
  // Asks for the state anew at each call, so the list shows what the last command left behind.
  auto views = [&] {
    std::vector<std::string> out;
    const Value state = value("mail_state", "{}");
    for (const auto& v : state.find("views")->items()) out.push_back(v.find("id")->as_string());
    return out;
  };
  // A newly saved view comes last, after those that were there already.
  EXPECT_EQ(views().back(), "v-1");
  EXPECT_EQ(run("mail_delete_view", R"({"id":"v-1"})").text, "null");
  const auto left = views();
  EXPECT_EQ(std::count(left.begin(), left.end(), "v-1"), 0);
  // The account has a view of its own with the id account-a1, which this command refuses to
  // delete.
  Answer own = run("mail_delete_view", R"({"id":"account-a1"})");
  EXPECT_EQ(own.text, "An account's own view goes when the account does.");

  EXPECT_EQ(run("mail_set_setting", R"({"key":"theme","value":"dark"})").text, "null");
  EXPECT_EQ(value("mail_state", "{}").find("settings")->find("theme")->as_string(), "dark");
  EXPECT_EQ(run("mail_set_setting", R"({"key":"theme","value":null})").text, "null");
  // Held in a variable because find() returns a pointer into it that is used after this statement.
  const Value state = value("mail_state", "{}");
  const Value* theme = state.find("settings")->find("theme");
  // Setting null keeps the key with a null value; it does not remove the setting.
  EXPECT_TRUE(theme && theme->is_null());
  // The key is refused by name, although false would be a plain enough value.
  Answer internal = run("mail_set_setting", R"({"key":"_views_seeded","value":false})");
  EXPECT_FALSE(internal.ok);
  EXPECT_EQ(internal.text, "That setting is not one the window can change.");
}

TEST_F(MailCommands, AccountCommandsAnswerTheServicesRecordsAndSentences) {
  // The patch carries the label alone, and the answer is the account's record with the change in
  // it.
  Value account = value("mail_update_account", R"({"id":"a1","patch":{"label":"Work"}})");
  EXPECT_EQ(account.find("id")->as_string(), "a1");
  EXPECT_EQ(account.find("label")->as_string(), "Work");
  // These arguments have the right shape, so the answer is the service's own sentence and not an
  // "invalid args" one. In the new account only the email address is malformed.
  struct Case {
    const char* cmd;
    std::string args;
    const char* error;
  } cases[] = {
      {"mail_update_account", R"({"id":"a9","patch":{"label":"x"}})",
       "That account is not in OrlixMail."},
      {"mail_set_password", R"({"id":"a1","password":""})",
       "Enter the password or app password for this account."},
      {"mail_sign_in_again", R"({"id":"a1"})",
       "This account does not sign in through the browser."},
      {"mail_add_account",
       R"({"config":{"email":"not an address","name":"","label":"","color":"","backend":"imap",)"
       R"("auth":"","provider":null,"imap":{"host":"127.0.0.1","port":1,"security":"none"},)"
       R"("smtp":{"host":"127.0.0.1","port":1,"security":"none"},"user":"","password":"pw"}})",
       "That is not an email address."},
  };
  for (const auto& c : cases) {
    Answer a = run(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.text, c.error) << c.cmd;
  }
  // With neither key, sync is accepted even though the account's server cannot be reached. Giving
  // just one of account and folder is an argument error, as the table in the first test shows.
  EXPECT_EQ(run("mail_sync", "{}").text, "null");
  Answer folder = run("mail_sync", R"({"account":"a9","folder":"Bulk"})");
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.text, "That account is not connected.");
  // Removing the account takes its messages along: the inbox list at the end is empty, where the
  // two seeded messages stood before.
  EXPECT_EQ(run("mail_remove_account", R"({"id":"a1"})").text, "null");
  EXPECT_TRUE(value("mail_state", "{}").find("accounts")->items().empty());
  EXPECT_EQ(run("mail_sync", "{}").text, "null");  // also with no account
  EXPECT_EQ(inbox().items().size(), 0u);
}

// A stand-in for the save dialog that answers as told and notes how it was asked.
struct DialogLog {
  // Set by a test before it calls save(). Left empty, it acts as a user who cancels.
  std::optional<std::filesystem::path> answer;
  int shown = 0;
  webshell::SaveOptions options;
  // The thread the dialog was called on, to be compared with the test's own.
  std::thread::id thread;
};

// Adds a save dialog to the seeded store that needs no user, so that saving can be tested from the
// command down to the file on disk.
class SaveAttachment : public MailCommands {
 protected:
  void SetUp() override {
    // Has to run first, because it creates the app_ that the dialog is then registered with.
    MailCommands::SetUp();
    // The callback holds its own share of the log. Members of this class are destroyed before the
    // base's app_, so a bare reference to log_ could outlive it.
    app_.manage(std::make_shared<orlixmail::SaveDialog>(
        orlixmail::SaveDialog{[log = log_](const webshell::Window&, const webshell::SaveOptions& o,
                                           orlixmail::DialogDone done) {
          ++log->shown;
          log->options = o;
          log->thread = std::this_thread::get_id();
          // Answers at once, on the same thread. The notes are made before this call because the
          // command may go on from inside it.
          done(log->answer);
        }}));
  }
  Answer save(const std::string& message, const std::string& file) {
    return run("mail_save_attachment",
               R"({"messageId":")" + message + R"(","fileId":")" + file + "\"}");
  }
  std::shared_ptr<DialogLog> log_ = std::make_shared<DialogLog>();
  // Apart from dir_, which holds the database, so that an empty folder proves nothing was written.
  mail_test::TempDir out_;
};

TEST_F(SaveAttachment, ServiceRefusalShowsNoDialog) {
  // The message is there but f0 is its only file, so f9 is refused. The second call fails earlier,
  // on the message itself. Neither may get as far as asking the user for a path.
  Answer absent = save(ids_[1], "f9");
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.text, "That attachment is not in the message.");
  Answer gone = save("a1:999:1", "f0");
  EXPECT_EQ(gone.text, "That message is no longer here.");
  EXPECT_EQ(log_->shown, 0);
}

TEST_F(SaveAttachment, CancellingWritesNothing) {
  Answer a = save(ids_[1], "f0");
  // Cancelling counts as success with a null answer, which tells it apart from a save, whose
  // answer is the path.
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(log_->shown, 1);
  // Only the last path component, without its leading dot, is offered.
  EXPECT_EQ(log_->options.name, "hidden report.txt");
  EXPECT_TRUE(log_->options.title.empty());
  // A suggested folder is optional, but one that is given has to exist.
  if (log_->options.folder) {
    EXPECT_TRUE(std::filesystem::is_directory(*log_->options.folder));
  }
  EXPECT_EQ(log_->thread, std::this_thread::get_id()) << "the dialog runs on the main loop";
  EXPECT_TRUE(std::filesystem::is_empty(out_.path));
}

TEST_F(SaveAttachment, ChosenPathGetsTheContentOrTheWritesError) {
  log_->answer = out_.path / "saved.txt";
  Answer a = save(ids_[1], "f0");
  ASSERT_TRUE(a.ok) << a.text;
  std::string expected;
  // The answer is the path as a JSON string. Quoting the expected path with the same routine keeps
  // the comparison right for characters that need escaping.
  orlix_mail::json::append_quoted(expected, (out_.path / "saved.txt").string());
  EXPECT_EQ(a.text, expected);
  std::ifstream in(out_.path / "saved.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello world");

  // The parent folder does not exist. Saving does not create it, and the answer gives the chosen
  // path with the system's reason.
  log_->answer = out_.path / "missing" / "saved.txt";
  Answer b = save(ids_[1], "f0");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.text, "Could not save " + (out_.path / "missing" / "saved.txt").string() +
                        ": No such file or directory");
}

}  // namespace

// What a screen reader is told by the real window, as it happens: the program with the real page
// on a desktop of the test's own (X server, runtime folder, session bus and so its own
// accessibility bus) against Dovecot and the SMTP sink, its AT-SPI events heard beside real keys
// (orlix_testing/screen_reader.hpp's ReaderEvents), and, where Orca is installed, what Orca
// speaks of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/startup.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/invitation.hpp"
#include "orlix_mail_testing/smtp_sink.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/screen_reader.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "page_driver.hpp"
#include "road_account.hpp"

namespace {

namespace wt = webshell::testing;
using orlix_mail::json::Value;

// The desktop comes before GTK starts, for the whole program.
orlix_test::OwnDesktop& desktop() {
  static orlix_test::OwnDesktop d("1280x800");
  return d;
}

std::string two(int n) {
  return std::to_string(100 + n).substr(1);
}

// A plain message from Bob at the given minute of one morning.
std::string mail(const std::string& subject, int minute) {
  return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: <heard" + two(minute) +
         "@example.org>\r\nDate: Mon, 14 Dec 2026 10:" + two(minute) +
         ":00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Text of " +
         subject + ".\r\n";
}

// An invitation from Carol, the newest message.
std::string invitation() {
  return orlix_test::invitation_message(
      {"Carol Organiser", "carol@example.net", "heard", "Heard review", "Shall we?", ""});
}

// Runs body in the page now and waits, turning the main loop, for its JSON answer (bounded).
std::string page_now(webshell::Window window, const std::string& body) {
  std::optional<std::string> out;
  wt::run_script(window, app_test::kUntil + body, [&](orlix_mail::Result<std::string> r) {
    out = r ? *r : "script failed: " + r.error();
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!out && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  return out ? *out : "the script did not answer";
}

// The program on the test's desktop against Dovecot (IMAP) and `smtp`, with Alice's account
// added and `rows` rows drawn; `steps` then runs on its main loop with the window, and the
// program ends after it unless its window has closed meanwhile. Answers the program's status.
int with_window(orlix_test::Dovecot& dovecot, std::uint16_t smtp, size_t rows,
                const std::function<void(webshell::Window)>& steps) {
  const orlix_test::TempDir data("orlixmail-heard");
  EXPECT_FALSE(data.path.empty());
  orlix_test::ScopedEnv env;
  env.set("XDG_DATA_HOME", data.path.string()).set("ORLIX_MAIL_SECRET_STORE", "file");
  const std::string body =
      std::string(app_test::kAddAlice) +
      "const imap = { host: \"127.0.0.1\", port: " + std::to_string(dovecot.port()) +
      ", security: \"none\" };\nconst smtp = { host: \"127.0.0.1\", port: " + std::to_string(smtp) +
      ", security: \"none\" };" + R"js(
    await addAlice(imap, smtp);
    await MailBackend.sync();
    for (let i = 0; i < 600 && document.querySelectorAll("#message-list .row").length < )js" +
      std::to_string(rows) + R"js(; i++)
      await new Promise((r) => setTimeout(r, 100));
    return document.querySelectorAll("#message-list .row").length;
  )js";
  std::string drawn;
  orlixmail::StartOptions options;
  options.ready = [&](webshell::AppHandle app) {
    wt::after_load(
        app, "main", body,
        [&](orlix_mail::Result<std::string> r, webshell::AppHandle a, webshell::Window w) {
          drawn = r ? *r : "script failed: " + r.error();
          if (drawn == std::to_string(rows)) steps(w);
          a.exit(0);
        });
  };
  const int status = orlixmail::start(options);
  EXPECT_EQ(drawn, std::to_string(rows));
  return status;
}

std::string text_at(const Value& v, const char* key) {
  const Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : "";
}

// The events heard, parsed (lines that are not JSON objects are left out).
std::vector<Value> parsed(const std::vector<std::string>& lines) {
  std::vector<Value> out;
  for (const auto& l : lines)
    if (auto v = orlix_mail::json::parse(l); v && v->is_object()) out.push_back(std::move(*v));
  return out;
}

// How often a reader was given `sentence` as a notification coming into view.
int notified(const std::vector<Value>& events, const std::string& sentence) {
  int n = 0;
  for (const auto& e : events)
    if (text_at(e, "type") == "object:state-changed:showing" && e.find("detail1")->dump() == "1" &&
        text_at(e, "role") == "notification" && text_at(e, "name") == sentence)
      n++;
  return n;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The notices both readers are checked on: how each case is set up and pressed, and each
// sentence it shows with how often a reader is to be told it.
struct NoticeCase {
  std::string name;
  std::string before;                             // a page script that sets the case up
  std::vector<std::vector<std::string>> presses;  // then real keys, each group 8 s after the last
  std::vector<std::pair<std::string, int>> told;  // each sentence, and how often it is told
  std::vector<std::string> heard;                 // what the reader got from the case's start
};

// Eight rows: seven fillers and Carol's invitation, the newest.
void deliver_notice_mailbox(orlix_test::Dovecot& dovecot) {
  for (int i = 1; i <= 7; i++) dovecot.deliver("INBOX", mail("Filler " + std::to_string(i), i));
  dovecot.deliver("INBOX", invitation());
}

// Ordered so that no notice of one case is still up when the next joins its moves.
std::vector<NoticeCase> notice_cases() {
  const std::string choose = R"js(
    const row = (s) => [...document.querySelectorAll("#message-list .row")].find((r) => r.textContent.includes(s));
    const choose = async (s) => {
      row(s).click();
      $("message-list").focus();
      return until(() => $("message-subject").textContent === s && !$("message").classList.contains("loading"));
    };
  )js";
  return {
      {"e on a row",
       choose + R"js(return await choose("Filler 7");)js",
       {{"e"}},
       {{"Archived", 1}},
       {}},
      {"a quick reply",
       choose + R"js(
         await choose("Filler 1");
         $("quick-reply-text").focus();
         $("quick-reply-text").value = "Yes, gladly.";
         $("quick-reply-text").dispatchEvent(new Event("input"));
         return true;)js",
       {{"ctrl+Return"}},
       {{"Reply sent to Bob", 1}},
       {}},
      {"e on two rows in turn",
       choose + R"js(return await choose("Filler 6");)js",
       {{"e", "e"}},
       {{"Archived", 1}, {"Archived 2 messages", 1}},
       {}},
      {"a send",
       R"js(
         $("compose").click();
         if (!(await until(() => !$("composer").hidden))) return false;
         $("compose-to").value = "ann@example.org";
         $("compose-subject").value = "Heard";
         $("compose-body").focus();
         document.execCommand("insertText", false, "Dear Ann.");
         return true;)js",
       {{"ctrl+Return"}},
       {{"Sent", 1}},
       {}},
      {"e on two rows 8 s apart",
       choose + R"js(return await choose("Filler 4");)js",
       {{"e"}, {"e"}},
       {{"Archived", 2}},
       {}},
      {"Accept",
       choose + R"js(
         await choose("Invitation: Heard review");
         if (!(await until(() => !$("invite-card").hidden))) return false;
         document.querySelector('#invite-actions [data-answer="accept"]').focus();
         return true;)js",
       {{"Return"}},
       {{"Sent your answer to Carol Organiser.", 1}},
       {}},
  };
}

// A reader listening while a case runs: started before its keys, answering what it heard.
struct Listening {
  std::function<void(int)> wait;  // turns the main loop for this many ms
  std::function<std::vector<std::string>()> done;
};

// Runs each case in the window, `listen` giving the reader of each.
void run_notice_cases(webshell::Window w, std::vector<NoticeCase>& cases,
                      const std::function<Listening()>& listen) {
  for (auto& c : cases) {
    const std::string set = page_now(w, c.before);
    ASSERT_EQ(set, "true") << c.name;
    Listening heard = listen();
    for (size_t i = 0; i < c.presses.size(); i++) {
      if (i > 0) heard.wait(8000);
      orlix_test::press_keys(c.presses[i], getpid());
    }
    const std::string shown =
        page_now(w, "const want = " + Value::string(c.told.back().first).dump() + R"js(;
      return await until(() => !$("toast").hidden && $("toast").querySelector("span").textContent === want);)js");
    EXPECT_EQ(shown, "true") << c.name;
    // What is told comes over the bus after the page has drawn the notice.
    heard.wait(2000);
    c.heard = heard.done();
  }
}

// Each notice the page shows reaches a reader as an event, once: the window's notification
// coming into view with the sentence as its name (the page's own status region gives no event of
// its own). Real keys where the notice follows a key; the same sentence shown again once the
// first has gone is told again, and moves joined into one notice are told as each joins.
TEST(Heard, EachNoticeReachesAReaderOnceAsANotification) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  deliver_notice_mailbox(dovecot);
  std::vector<NoticeCase> cases = notice_cases();
  with_window(dovecot, sink.port(), 8, [&](webshell::Window w) {
    run_notice_cases(w, cases, [] {
      auto events = std::make_shared<orlix_test::ReaderEvents>(getpid());
      EXPECT_TRUE(events->ready()) << "the listener did not start";
      return Listening{[events](int ms) { events->wait(ms); }, [events] { return events->stop(); }};
    });
  });
  for (const auto& c : cases)
    for (const auto& [sentence, times] : c.told)
      EXPECT_EQ(notified(parsed(c.heard), sentence), times) << c.name << ": " << sentence << "\n"
                                                            << joined(c.heard);
}

// Orca on the test's desktop (Debian's orca, with a preferences folder of its own and
// speech-dispatcher's dummy output, so nothing is played): what it speaks is read from its
// debug log, each line "SPEECH OUTPUT: '...'".
class Orca {
 public:
  // Orca's letter navigation in web content as Orca+Z leaves it: on (Orca's default) or off.
  enum Letters { kLettersToOrca, kLettersToThePage };

  explicit Orca(Letters letters) : dir_("orlixmail-orca") {
    if (dir_.path.empty()) return;
    const auto config = dir_.path / "config" / "speech-dispatcher";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(dir_.path / "prefs");
    if (letters == kLettersToThePage)
      std::ofstream(dir_.path / "prefs" / "user-settings.conf")
          << R"({"general": {"structuralNavigationEnabled": false}, "pronunciations": {},)"
             R"( "keybindings": {}, "profiles": {"default": {"profile": ["Default", "default"]}}})";
    std::ofstream(config / "speechd.conf") << "AddModule \"dummy\" \"sd_dummy\" \"\"\n"
                                              "DefaultModule dummy\nTimeout 5\n";
    log_ = dir_.path / "orca.log";
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      const std::string_view v(*e);
      if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("HOME=")) env.emplace_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + (dir_.path / "config").string());
    env.push_back("HOME=" + dir_.path.string());
    std::vector<std::string> argv = {"orca",         "--replace",
                                     "--user-prefs", (dir_.path / "prefs").string(),
                                     "--debug-file", log_.string()};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Ready once it has said so. Orca has stayed silent for a minute at its start here, right
    // after the suite's Orca before it ended: one more start then.
    for (int tries = 0; tries < 2 && !ready_; tries++) {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (posix_spawnp(&pid_, "orca", &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&actions);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < end) {
        ready_ = spoken(0).size() > 0;
        if (!ready_) turn(100);
      }
    }
  }
  ~Orca() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Orca(const Orca&) = delete;
  Orca& operator=(const Orca&) = delete;

  // Whether the orca program is on this machine.
  static bool installed() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
      if (::access((std::string(dir) + "/orca").c_str(), X_OK) == 0) return true;
    return false;
  }
  bool ready() const { return ready_; }

  // Stops Orca where it is (its events wait on the bus) or lets it go on: a reader behind on its
  // events, as on a loaded machine.
  // For a failure's message: whether Orca still runs, and the end of what it logged.
  std::string state() const {
    const bool runs = pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::string(runs ? "orca runs" : "orca has ended") + "; the end of its log:\n" +
           text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }

  void hold(bool stopped) const {
    if (pid_ > 0) ::kill(pid_, stopped ? SIGSTOP : SIGCONT);
  }

  // The log's length now: spoken(from) reads what was spoken after it.
  std::size_t mark() const {
    std::error_code e;
    auto n = std::filesystem::file_size(log_, e);
    return e ? 0 : static_cast<std::size_t>(n);
  }

  // Each text spoken after `from`, in order.
  std::vector<std::string> spoken(std::size_t from) const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    const std::string key = "SPEECH OUTPUT: '";
    for (size_t at = text.find(key, std::min(from, text.size())); at != std::string::npos;
         at = text.find(key, at + 1)) {
      const size_t start = at + key.size();
      const size_t close = text.find('\'', start);
      const size_t line = text.find('\n', start);
      if (close == std::string::npos || (line != std::string::npos && close > line)) continue;
      out.push_back(text.substr(start, close - start));
    }
    return out;
  }

  // Waits until Orca has said all it will: its log unchanged for 3 s (within 30 s).
  void settle() const {
    std::size_t last = mark();
    auto still = std::chrono::steady_clock::now();
    const auto end = still + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - still < std::chrono::seconds(3)) {
      turn(100);
      if (const std::size_t now = mark(); now != last) {
        last = now;
        still = std::chrono::steady_clock::now();
      }
    }
  }

  // Turns the main loop for `ms`, so that the program answers Orca meanwhile.
  static void turn(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }

 private:
  orlix_test::TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// How often Orca spoke the sentence: alone, or after the role it names first ("notification").
// Orca ends a sentence with a full stop when it has none.
int spoken_times(const std::vector<std::string>& spoken, const std::string& sentence) {
  const std::string stopped = sentence.ends_with(".") ? sentence : sentence + ".";
  int n = 0;
  for (const auto& s : spoken)
    for (const auto& said : {sentence, stopped})
      if (s == said || s == "notification " + said) {
        n++;
        break;
      }
  return n;
}

std::string listed(const std::vector<std::string>& spoken) {
  std::string out;
  for (const auto& s : spoken) out += "  '" + s + "'\n";
  return out;
}

// With Orca running, each notice of the table is spoken once (twice for the same sentence shown
// again 8 s later). Orca's letter navigation is off, as Orca+Z leaves it: Orca 43's WebKitGtk
// script otherwise takes the list's letters for itself (it gives letters to the page only from
// an editable object, a focused entry, list or menu item, or a selectable list item, and
// WebKitGTK marks no row selectable), so e would never reach the page.
TEST(Heard, OrcaSpeaksEachNoticeOnce) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (!Orca::installed()) GTEST_SKIP() << "orca is not installed (Debian's package orca)";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  deliver_notice_mailbox(dovecot);
  std::vector<NoticeCase> cases = notice_cases();
  bool ready = false;
  std::string orca_state;
  with_window(dovecot, sink.port(), 8, [&](webshell::Window w) {
    Orca orca(Orca::kLettersToThePage);
    ready = orca.ready();
    if (!ready) return;
    // The window given the X focus first, and what Orca says of it said.
    orlix_test::press_keys({"shift"}, getpid());
    orca.settle();
    run_notice_cases(w, cases, [&orca] {
      // What Orca says of the case's set-up said first: Orca reads a notification's name when
      // it comes to its event, and behind a queue of events that can be after it is gone.
      orca.settle();
      const std::size_t from = orca.mark();
      return Listening{[](int ms) { Orca::turn(ms); },
                       [&orca, from] {
                         orca.settle();
                         return orca.spoken(from);
                       }};
    });
    orca_state = orca.state();
  });
  ASSERT_TRUE(ready) << "orca did not start";
  // Orca reads a notification's name when it comes to its event: moves joined before it came
  // to the first are each heard with their own sentence, since each is told on a label of its
  // own.
  bool all_heard = true;
  for (const auto& c : cases)
    for (const auto& [sentence, times] : c.told) {
      EXPECT_EQ(spoken_times(c.heard, sentence), times) << c.name << ": " << sentence << "\n"
                                                        << listed(c.heard);
      all_heard = all_heard && spoken_times(c.heard, sentence) == times;
    }
  if (!all_heard) ADD_FAILURE() << orca_state;
}

// A reader that comes to a notice's event only after the notice has gone still speaks that
// notice's sentence, however the notice went: by itself or by its Undo. (One with another after
// it is read from a label of its own: the cases above. Held longer, Orca would drop its event
// among the list's as a flood.)
TEST(Heard, OrcaComingLateToANoticeSpeaksItsSentence) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  if (!Orca::installed()) GTEST_SKIP() << "orca is not installed (Debian's package orca)";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw"});
  ASSERT_NE(sink.port(), 0);
  deliver_notice_mailbox(dovecot);
  struct Late {
    std::string name;
    std::string gone;  // the page's script that shows the notice and ends it, answering true
    std::string told;
    std::vector<std::string> heard;
  };
  const std::string archive = R"js(
    const row = (s) => [...document.querySelectorAll("#message-list .row")].find((r) => r.textContent.includes(s));
    const shown = (s) => until(() => !$("toast").hidden && $("toast").querySelector("span").textContent === s);
    const archive = async (s) => {
      row(s).click();
      if (!(await until(() => $("message-subject").textContent === s))) return false;
      document.querySelector('[data-action="archive"]').click();
      return shown("Archived");
    };
  )js";
  std::vector<Late> cases = {
      {"the notice ends by itself",
       archive + R"js(
         if (!(await archive("Filler 3"))) return false;
         return until(() => $("toast").hidden, 150);)js",
       "Archived",
       {}},
      {"the notice ends by its Undo",
       archive + R"js(
         if (!(await archive("Filler 2"))) return false;
         $("toast").querySelector("button").click();
         return until(() => row("Filler 2") !== undefined && $("toast").hidden, 150);)js",
       "Archived",
       {}},
  };
  bool ready = false;
  std::vector<std::string> set;
  with_window(dovecot, sink.port(), 8, [&](webshell::Window w) {
    Orca orca(Orca::kLettersToThePage);
    ready = orca.ready();
    if (!ready) return;
    for (auto& c : cases) {
      orca.settle();
      const std::size_t from = orca.mark();
      orca.hold(true);
      set.push_back(page_now(w, c.gone));
      Orca::turn(1000);
      orca.hold(false);
      orca.settle();
      c.heard = orca.spoken(from);
    }
  });
  ASSERT_TRUE(ready) << "orca did not start";
  ASSERT_EQ(set, std::vector<std::string>(cases.size(), "true"));
  for (const auto& c : cases)
    EXPECT_EQ(spoken_times(c.heard, c.told), 1) << c.name << "\n" << listed(c.heard);
}

// In the tree read with --tree ([role, name, description, states, [children], text]), whether
// an object reads these words, as its name or its text.
bool read_in(const Value& node, const std::string& words) {
  if (!node.is_array() || node.items().size() < 6) return false;
  const auto& n = node.items();
  for (size_t at : {size_t{1}, size_t{5}})
    if (n[at].is_string() && n[at].as_string() == words) return true;
  if (n[4].is_array())
    for (const auto& child : n[4].items())
      if (read_in(child, words)) return true;
  return false;
}

// A quick reply to a server that holds the message's final dot for 15 s: the reply says
// "Sending…" in the tree a reader reads, its text kept read-only; the window's Close meanwhile
// says why it waits, in the notice and told to the reader once, and the window goes once the
// reply is delivered, once.
TEST(Heard, AQuickReplyBeingSentSaysSoAndTheCloseThatWaitsSaysWhy) {
  ASSERT_TRUE(desktop().ready()) << "Xvfb or dbus-daemon did not start";
  if (!wt::display_available()) GTEST_SKIP() << "no display";
  orlix_test::Dovecot dovecot;
  ASSERT_TRUE(dovecot.ready());
  orlix_test::SmtpSink sink({"--auth", "alice:alicepw", "--data-delay", "15"});
  ASSERT_NE(sink.port(), 0);
  dovecot.deliver("INBOX", mail("Slow answer", 1));
  const std::string waiting = "Sending… The window closes when it has been sent.";
  std::string set, sending, tree_text, shown;
  std::vector<std::string> heard;
  bool tree_says = false, closed = false;
  std::size_t delivered_at_close = 99;
  with_window(dovecot, sink.port(), 1, [&](webshell::Window w) {
    set = page_now(w, R"js(
      document.querySelector("#message-list .row").click();
      if (!(await until(() => $("message-subject").textContent === "Slow answer" && !$("message").classList.contains("loading"))))
        return false;
      $("quick-reply-text").focus();
      $("quick-reply-text").value = "Yes, slowly.";
      $("quick-reply-text").dispatchEvent(new Event("input"));
      return true;)js");
    if (set != "true") return;
    orlix_test::press_keys({"ctrl+Return"}, getpid());
    sending = page_now(w, R"js(
      await until(() => !$("quick-reply-status").hidden);
      return [$("quick-reply-status").hidden ? null : $("quick-reply-status").textContent,
              $("quick-reply-text").value, $("quick-reply-text").readOnly];)js");
    for (int i = 0; i < 5 && !tree_says; i++) {
      tree_text = orlix_test::read_screen(getpid(), {"--tree"});
      auto v = orlix_mail::json::parse(tree_text);
      tree_says = v && v->is_object() && v->find("tree") && read_in(*v->find("tree"), "Sending…");
    }
    orlix_test::ReaderEvents events(getpid());
    ASSERT_TRUE(events.ready()) << "the listener did not start";
    GtkWindow* gtk = w.gtk_window();
    g_signal_connect_swapped(gtk, "destroy", G_CALLBACK(+[](bool* c) { *c = true; }), &closed);
    wt::send_delete(w);
    shown = page_now(w, "const want = " + Value::string(waiting).dump() + R"js(;
      await until(() => !$("toast").hidden && $("toast").querySelector("span").textContent === want);
      return $("toast").hidden ? null : $("toast").querySelector("span").textContent;)js");
    events.wait(1500);
    heard = events.lines();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closed && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    delivered_at_close = sink.messages().size();
    events.stop();
  });
  ASSERT_EQ(set, "true");
  EXPECT_EQ(sending, "[\"Sending…\",\"Yes, slowly.\",true]");
  EXPECT_TRUE(tree_says) << "no \"Sending…\" in the tree: " << tree_text;
  EXPECT_EQ(shown, Value::string(waiting).dump());
  EXPECT_EQ(notified(parsed(heard), waiting), 1) << joined(heard);
  EXPECT_TRUE(closed) << "the window did not close once the reply was sent";
  EXPECT_EQ(delivered_at_close, 1u) << "the window closed before the server answered";
  EXPECT_EQ(sink.messages().size(), 1u);
}

}  // namespace

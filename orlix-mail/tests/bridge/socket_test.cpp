/*
 * Tests the connection beneath the mail backend: where the socket is looked for, which folders and
 * socket owners are accepted, and how request, answer and event lines are written and read.
 * Environment variables choose the socket; Env sets them for one scope, and FakeAddon sets the
 * socket variable itself, so these tests depend on process-wide state. Bridge::connect sends
 * nothing on its own, so here a test's first call has id 1 and takes the script's first reply. A
 * Bridge must be gone, or its connection closed by the add-on, before requests() is called.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "bridge/fake_addon.hpp"
#include "orlix_mail/bridge_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlix_mail::FailureKind;
using orlix_mail::bridge::Bridge;
using orlix_mail::bridge::kNotRunning;
using orlix_mail::bridge::kSendUnanswered;
using orlix_mail::bridge::Timing;
using orlix_mail::json::Value;
using orlix_test::FakeAddon;

// Sets (or with nullopt unsets) a variable for the life of the object.
class Env {
 public:
  // Objects for the same variable must be destroyed in reverse order of creation, as nested scopes
  // do, or the wrong value is put back.
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The value is copied before the change below, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left behind as an empty string.
  ~Env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The socket variable wins as soon as it is set, even when empty, and then there are no folders to
// check. An empty runtime folder counts as unset and leads to the one under TMPDIR. There a
// missing USER, or one that is not valid UTF-8 such as "b\xff", becomes "user", while an empty one
// stays empty.
TEST(Place, FollowsTheFirstRuleThatApplies) {
  using O = std::optional<std::string>;
  struct Case {
    O socket, runtime, user;
    std::string path;
    // The folders to check, outermost first.
    std::vector<std::string> dirs;
  } cases[] = {
      {"", "/run/u", "ann", "", {}},
      {"/s/b.sock", "/run/u", "ann", "/s/b.sock", {}},
      {std::nullopt, "/run/u", "ann", "/run/u/orlixmail/bridge.sock", {"/run/u/orlixmail"}},
      {std::nullopt,
       "",
       "ann",
       "/t/orlixmail-ann/orlixmail/bridge.sock",
       {"/t/orlixmail-ann", "/t/orlixmail-ann/orlixmail"}},
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       "/t/orlixmail-user/orlixmail/bridge.sock",
       {"/t/orlixmail-user", "/t/orlixmail-user/orlixmail"}},
      {std::nullopt,
       std::nullopt,
       "",
       "/t/orlixmail-/orlixmail/bridge.sock",
       {"/t/orlixmail-", "/t/orlixmail-/orlixmail"}},
      {std::nullopt,
       std::nullopt,
       "b\xff",
       "/t/orlixmail-user/orlixmail/bridge.sock",
       {"/t/orlixmail-user", "/t/orlixmail-user/orlixmail"}},
  };
  Env tmp("TMPDIR", "/t");
  for (const auto& c : cases) {
    // Made anew in each round, so every case starts from the outer environment.
    Env s("ORLIX_MAIL_BRIDGE_SOCKET", c.socket), r("XDG_RUNTIME_DIR", c.runtime), u("USER", c.user);
    const auto place = orlix_mail::bridge::socket_place();
    EXPECT_EQ(place.path, c.path);
    EXPECT_EQ(place.dirs, c.dirs);
  }
}

// Gives each test its own empty root folder and removes it with all that the test put there.
class Dirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char templ[] = "/tmp/orlix-dirs-XXXXXX";
    root_ = ::mkdtemp(templ);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

// A link is judged as a link, not by the folder it leads to, and a plain file fails even with mode
// 0700. Checking stops at the first folder that fails: with "/open" before a missing "/good/x",
// the error names "/open". A folder that cannot be examined gets a different sentence, with the
// system's reason.
TEST_F(Dirs, PassOnlyWhenTheUsersAlone) {
  const std::string good = root_ + "/good", open = root_ + "/open", link = root_ + "/link",
                    file = root_ + "/file", missing = root_ + "/missing";
  ::mkdir(good.c_str(), 0700);
  ::mkdir(open.c_str(), 0700);
  ::chmod(open.c_str(), 0750);
  // The target passes when checked directly, so the refusal can only come from the link.
  fs::create_directory_symlink(good, link);
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0700);
  const std::string unsafe =
      " belongs to another user or is open to others, so the Thunderbird connection is not safe "
      "there";
  struct Case {
    std::vector<std::string> dirs;
    std::string error;  // empty: passes
  } cases[] = {
      {{}, ""},
      {{good}, ""},
      {{open}, open + unsafe},
      {{link}, link + unsafe},
      {{file}, file + unsafe},
      {{open, good + "/x"}, open + unsafe},  // the outer one first
      {{good, missing}, "cannot check " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = orlix_mail::bridge::check_dirs(c.dirs);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
}

// A dangling link, a plain file and a missing path all give the same sentence. With the socket
// variable set there are no folders to check, so the socket path alone decides.
TEST_F(Dirs, ASocketPathThatIsNoListeningSocketIsNotRunning) {
  const std::string dangling = root_ + "/dangling", file = root_ + "/file",
                    missing = root_ + "/missing";
  fs::create_symlink(root_ + "/nowhere", dangling);
  std::ofstream(file) << "x";
  for (const auto& path : {dangling, file, missing}) {
    Env s("ORLIX_MAIL_BRIDGE_SOCKET", path);
    auto b = Bridge::connect();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), kNotRunning) << path;
  }
}

TEST(Connect, RefusesASocketOfAnotherUser) {
  FakeAddon addon;
  // Giving a file to another user takes privileges, so without them the test stops here. serve()
  // is not called, yet the listener would take a connection into its queue, so only the owner can
  // be the reason for the refusal.
  ASSERT_EQ(::chown(addon.path().c_str(), 65534, 65534), 0);  // nobody
  auto b = Bridge::connect();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), addon.path() +
                           " belongs to another user, so the Thunderbird connection is not safe "
                           "there");
}

TEST(Connect, ChecksTheRuntimeFolderBeforeConnecting) {
  char templ[] = "/tmp/orlix-run-XXXXXX";
  const std::string run = ::mkdtemp(templ);
  ::mkdir((run + "/orlixmail").c_str(), 0700);
  // A plain file in the socket's place: had connecting been tried first, the error would be
  // kNotRunning instead of the folder's.
  std::ofstream(run + "/orlixmail/bridge.sock") << "";
  ::chmod((run + "/orlixmail").c_str(), 0750);
  Env s("ORLIX_MAIL_BRIDGE_SOCKET", std::nullopt), r("XDG_RUNTIME_DIR", run);
  auto b = Bridge::connect();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), run +
                           "/orlixmail belongs to another user or is open to others, so the "
                           "Thunderbird connection is not safe there");
  fs::remove_all(run);
}

// Keys are sorted at every depth, not just at the top: "a" comes before "z", and inside it "b"
// before "y".
TEST(Call, WritesSortedCompactRequestsNumberedFromOne) {
  FakeAddon addon;
  addon.serve({"{\"id\":$ID,\"result\":1}\n", "{\"id\":$ID,\"result\":2}\n"});
  {
    auto b = Bridge::connect();
    ASSERT_TRUE(b) << b.error();
    auto params =
        Value::object({{"z", Value::integer(1)},
                       {"a", Value::object({{"y", Value::null()}, {"b", Value::array()}})}});
    ASSERT_TRUE(b->call_checked("list", params));
    ASSERT_TRUE(b->call_checked("hello", Value::object()));
  }
  EXPECT_EQ(addon.requests(),
            (std::vector<std::string>{
                R"({"id":1,"method":"list","params":{"a":{"b":[],"y":null},"z":1}})",
                R"({"id":2,"method":"hello","params":{}})"}));
}

// The call is the connection's first, so $ID becomes 1. Lines that are valid JSON but not its
// answer are skipped: other ids, the string "1", the number 1.0, arrays and events. A skipped
// event is remembered for take_change_seen, whatever its content. An error wins over a result in
// the same line, and a missing result reads as null. An empty or broken line ends the call at
// once, whereas a connection closed in mid-line counts as not running.
TEST(Call, ReadsAnswersAsTheLineProtocolSays) {
  const std::string unreadable = "Thunderbird's answer could not be read: ";
  struct Case {
    std::string reply;
    std::string result;  // the result's JSON, or the failure's sentence
    std::optional<FailureKind> kind;
    bool change_seen = false;
  } cases[] = {
      {"{\"id\":$ID,\"result\":{\"a\":1}}\n", R"({"a":1})", std::nullopt},
      {"{\"result\":2,\"id\":$ID}\r\n", "2", std::nullopt},
      {"{\"id\":$ID}\n", "null", std::nullopt},
      {"{\"event\":\"changed\",\"data\":{}}\n{\"id\":0,\"result\":7}\n{\"id\":$ID,\"result\":3}\n",
       "3", std::nullopt, true},
      {"{\"event\":5}\n{\"id\":$ID,\"result\":3}\n", "3", std::nullopt, true},
      {"[1]\n\"x\"\n{\"id\":\"$ID\",\"result\":0}\n{\"id\":$ID.0}\n{\"id\":$ID,\"result\":4}\n",
       "4", std::nullopt},
      {"{\"id\":$ID,\"error\":\"no such folder\",\"result\":1}\n",
       "Thunderbird said: no such folder", FailureKind::Refused},
      {"{\"id\":$ID,\"error\":5}\n", "Thunderbird said: an error", FailureKind::Refused},
      {"\n", unreadable, FailureKind::Connection},
      {"{\"id\":$ID,\n", unreadable, FailureKind::Connection},
      {"{\"id\":$ID,\"result\":\"\xff\"}\n",
       "Thunderbird did not answer: stream did not contain valid UTF-8", FailureKind::Connection},
      {"{\"id\":$ID,\"res<close>", kNotRunning, FailureKind::Connection},
      {"<close>", kNotRunning, FailureKind::Connection},
      {"", "Thunderbird did not answer: Connection timed out", FailureKind::Connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeAddon addon;
    addon.serve({c.reply});
    // The wait is short for the sake of the empty reply, which runs into it in full.
    auto b = Bridge::connect(Timing{200ms});
    ASSERT_TRUE(b) << b.error();
    auto r = b->call_checked("hello", Value::object());
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->dump(), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.kind);
      if (c.result == unreadable)
        EXPECT_TRUE(r.error().message.starts_with(unreadable)) << r.error().message;
      else
        EXPECT_EQ(r.error().message, c.result);
    }
    EXPECT_EQ(b->take_change_seen(), c.change_seen);
    EXPECT_FALSE(b->take_change_seen());  // looking clears it
  }
}

// A send's wait is counted from the request: the events Thunderbird's own window brings about
// do not renew it, whereas they renew the wait of any other call.
TEST(Call, ASendWaitsOnceForItsWhole) {
  const std::string event = "{\"event\":\"changed\",\"data\":{\"why\":\"updated\"}}\n";
  FakeAddon addon;
  addon.serve({"<sleep>" + event});
  // The event arrives after about 200 ms, within the send's 300 ms. If it renewed the wait, or if
  // the 60 s read wait applied to a send, the call would go on far longer.
  Timing t{60s, 300ms, 10ms};
  auto b = Bridge::connect(t);
  ASSERT_TRUE(b) << b.error();
  const auto start = std::chrono::steady_clock::now();
  auto r = b->call_checked("send", Value::object(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kSendUnanswered);
  EXPECT_EQ(r.error().kind, FailureKind::Temporary);
  // The bound lies well above 300 ms and well below 60 s, so a slow machine passes and the wrong
  // wait does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Thunderbird may hold a send behind its own question for longer than any one read may take:
// the add-on's answer at its limit still reaches the caller.
TEST(Call, ASendReadsOnPastTheReadBoundToItsOwnDeadline) {
  FakeAddon addon;
  addon.serve({"<sleep>{\"id\":$ID,\"error\":\"still asking\"}\n"});
  // The answer comes after 200 ms, four times the read wait of 50 ms but well within the send's 5
  // s.
  auto b = Bridge::connect(Timing{50ms, 5000ms, 0ms});
  ASSERT_TRUE(b) << b.error();
  auto r = b->call_checked("send", Value::object(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Thunderbird said: still asking");
  EXPECT_EQ(r.error().kind, FailureKind::Refused);
}

TEST(Call, AGoneAddonIsNotRunningWithoutEndingTheProcess) {
  FakeAddon addon;
  addon.serve({"<close>"});
  auto b = Bridge::connect();
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->call_checked("hello", Value::object()));
  (void)addon.requests();
  std::this_thread::sleep_for(50ms);
  // The peer is gone: the write would raise SIGPIPE without MSG_NOSIGNAL.
  for (int i = 0; i < 3; ++i) {
    auto r = b->call_checked("hello", Value::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotRunning);
  }
}

TEST(Call, ReadsALongAnswerLine) {
  // Far more than a single read brings, so the line has to be put together from many pieces. The
  // short line sent after it must not end up in the result.
  const std::string big(3'000'000, 'q');
  FakeAddon addon;
  addon.serve({"{\"id\":$ID,\"result\":\"" + big + "\"}\n{\"id\":9}\n"});
  auto b = Bridge::connect();
  ASSERT_TRUE(b);
  auto r = b->call_checked("raw", Value::object());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->as_string(), big);
}

// One line settles the wait: an event yields its data, or null if it has none, and an answer line
// yields no event. Silence until the time is up is no failure either, unlike in a call.
TEST(NextEvent, WaitsForOneLine) {
  struct Case {
    std::string lines;
    std::string got;  // the data's JSON, "none", or the sentence
  } cases[] = {
      {"{\"event\":\"changed\",\"data\":{\"why\":\"new\"}}\n", R"({"why":"new"})"},
      {"{\"event\":\"changed\"}\n", "null"},
      {"{\"id\":1,\"result\":1}\n", "none"},
      {"", "none"},
      {"\n", "Thunderbird's message could not be read: "},
      {"\xff\n", "stream did not contain valid UTF-8"},
      {"<close>", kNotRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    FakeAddon addon;
    // The request only starts the script; the lines come after the call's answer.
    addon.serve({"{\"id\":$ID}\n" + c.lines});
    auto b = Bridge::connect();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->call_checked("hello", Value::object()));
    auto r = b->next_event(100ms);
    // Folds the three outcomes into one string: the failure's sentence, "none" for no event, or
    // the data's JSON.
    std::string got = !r ? r.error() : !*r ? "none" : (*r)->dump();
    EXPECT_TRUE(got.starts_with(c.got)) << got;
  }
}

TEST(NextEvent, DropsAnAnswerLineAndLeavesTheReadTimeOutAsItWas) {
  FakeAddon addon;
  addon.serve({"{\"id\":$ID}\n{\"id\":5,\"result\":1}\n{\"event\":\"changed\",\"data\":1}\n",
               "<sleep>{\"id\":$ID,\"result\":2}\n"});
  auto b = Bridge::connect(Timing{5000ms});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->call_checked("hello", Value::object()));
  // The line with id 5 ends this wait without an event, and the event behind it is left for the
  // next one.
  auto dropped = b->next_event(1000ms);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  auto event = b->next_event(1000ms);
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->dump(), "1");
  // On a socket a zero receive timeout means no limit at all, so 0 ms is refused rather than taken
  // as "do not wait".
  auto zero = b->next_event(0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "cannot set a 0 duration timeout");
  auto quiet = b->next_event(20ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  // An answer that comes well after the event wait's 20 ms still reaches the call.
  auto r = b->call_checked("hello", Value::object());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), "2");
}

}  // namespace

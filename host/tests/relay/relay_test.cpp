/*
 * Runs the real host as a child process and checks how it relays between Thunderbird, played by
 * the test on the host's stdin and stdout, and clients on a Unix socket. Typically a client writes
 * a line of JSON, next takes the message the host made of it, the test answers under the id found
 * there, and the client reads the answer under its own id. Other tests push the limits on
 * connections, queued bytes and unfinished lines, or check shutdown, file modes and refusals. The
 * Frames tests use FrameReader directly, without a host.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "orlix_base/base64.hpp"
#include "orlix_base/json.hpp"
#include "orlix_host/relay.hpp"
#include "orlix_mail/bridge_socket.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "relay/host_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = orlix_base::json;
using orlix_test::Client;
using orlix_test::Host;

// Gives each test its own folder and socket path, so hosts of different tests never meet. It
// starts no host, because some tests need another environment or user; env() hands the path to
// those that use the usual one.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orlix-host-XXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = dir_ + "/bridge.sock";
    ::setenv("ORLIX_MAIL_BRIDGE_SOCKET", path_.c_str(), 1);  // for the program's own connect
  }
  void TearDown() override {
    ::unsetenv("ORLIX_MAIL_BRIDGE_SOCKET");
    fs::remove_all(dir_);
  }
  std::vector<std::string> env() const { return {"ORLIX_MAIL_BRIDGE_SOCKET=" + path_}; }

  // Reads the host's next message to Thunderbird and answers it as `answer` says.
  static json::Value next(Host& host) {
    // Nothing is sent back here: the test answers with host.send, using the id in the returned
    // value. ASSERT macros cannot be used in a function that returns a value, so a missing message
    // is recorded as a failure and read as the text null.
    auto m = host.receive();
    EXPECT_TRUE(m);
    auto v = json::parse(m.value_or("null"));
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }

  std::string dir_, path_;
};

// Gives the id as JSON text, ready to be pasted into an answer, or an empty string when the
// message has none.
std::string id_of(const json::Value& v) {
  return v.find("id") ? v.find("id")->dump() : "";
}

TEST_F(Relay, KeepsTheAnswersOfConnectionsThatUseTheSameIdsApart) {
  Host host(env());
  Client a(path_), b(path_);
  ASSERT_TRUE(a.connected() && b.connected());
  a.write(R"({"id":1,"method":"hello","params":{"who":"a"}})"
          "\n");
  json::Value first = next(host);
  b.write(R"({"id":1,"method":"hello","params":{"who":"b"}})"
          "\n");
  json::Value second = next(host);
  // Both clients chose id 1, so only the ids the host hands out can tell Thunderbird's answers
  // apart.
  EXPECT_NE(id_of(first), id_of(second));
  EXPECT_EQ(first.find("params")->dump(), R"({"who":"a"})");
  // Answered out of order, with an answer to an id the host never gave and a non-object.
  host.send(R"({"id":)" + id_of(second) + R"(,"result":"b"})");
  host.send(R"({"id":9999,"result":"lost"})");
  host.send(R"([1,2])");
  host.send(R"({"id":)" + id_of(first) + R"(,"result":"a"})");
  // Each client's first line is its own answer with its own id 1 put back, so neither the unknown
  // id 9999 nor the array reached a client.
  EXPECT_EQ(a.line(), R"({"id":1,"result":"a"})");
  EXPECT_EQ(b.line(), R"({"id":1,"result":"b"})");
}

TEST_F(Relay, WritesEventsToEveryConnectionAndDropsAnswersForClosedOnes) {
  Host host(env());
  Client a(path_);
  {
    std::optional<Client> gone(path_);
    gone->write(R"({"id":3,"method":"raw","params":{"id":1}})"
                "\n");
    json::Value asked = next(host);
    // The connection closes while its request is still open, so the answer sent next has nowhere
    // to go. The host must drop it and carry on, which b's hello then shows.
    gone.reset();
    host.send(R"({"id":)" + id_of(asked) + R"(,"result":{"data":""}})");
  }
  Client b(path_);
  ASSERT_TRUE(b.connected());
  // b's hello proves b is accepted before the event goes out.
  b.write(R"({"id":1,"method":"hello","params":{}})"
          "\n");
  host.send(R"({"id":)" + id_of(next(host)) + R"(,"result":{}})");
  ASSERT_EQ(b.line(), R"({"id":1,"result":{}})");
  host.send(R"({"event":"changed","data":{"why":"new","folderId":"f"}})");
  // The event is the first line a ever gets, so the answers meant for the other two connections
  // did not stray to it.
  EXPECT_EQ(a.line(), R"({"event":"changed","data":{"why":"new","folderId":"f"}})");
  EXPECT_EQ(b.line(), R"({"event":"changed","data":{"why":"new","folderId":"f"}})");
}

// The lines break these rules: a line is a JSON object, its id is a whole number from 1 up, and
// its method is a string. Breaking one costs the client its connection, without an error line.
TEST_F(Relay, DropsAClientThatSendsABadLineAndServesTheOthers) {
  const char* bad[] = {
      "not json\n",
      "[1]\n",
      R"({"method":"hello"})"
      "\n",
      R"({"id":0,"method":"hello"})"
      "\n",
      R"({"id":-1,"method":"hello"})"
      "\n",
      R"({"id":1.5,"method":"hello"})"
      "\n",
      R"({"id":"1","method":"hello"})"
      "\n",
      R"({"id":1,"method":5})"
      "\n",
      R"({"id":1})"
      "\n",
  };
  Host host(env());
  Client good(path_);
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    Client c(path_);
    c.write(line);
    EXPECT_TRUE(c.closed_silently());
  }
  good.write(R"({"id":7,"method":"hello","params":{}})"
             "\n");
  // The first message to come out is the good client's hello, so none of the bad lines was passed
  // on to Thunderbird.
  json::Value asked = next(host);
  EXPECT_EQ(asked.find("method")->as_string(), "hello");
  host.send(R"({"id":)" + id_of(asked) + R"(,"result":1})");
  EXPECT_EQ(good.line(), R"({"id":7,"result":1})");
}

// A request longer than one native message goes in numbered pieces, each under Thunderbird's
// limit, carrying the one id the host gave it; one past the bound goes nowhere.
TEST_F(Relay, CutsALongRequestIntoPiecesAndRefusesOnePastTheBound) {
  Host host(env());
  Client c(path_);
  // The text is 2 MiB of x with a two-byte character at each end. The pieces carry base64 of raw
  // bytes, so they are decoded one by one and joined before the text is compared.
  const std::string text = "\u00e9" + std::string(2 * 1024 * 1024, 'x') + "\u00e9";
  c.write(R"({"id":4,"method":"send","params":{"text":")" + text + "\"}}\n");
  std::string joined;
  std::string id;
  for (std::uint64_t n = 1;; ++n) {
    auto m = host.receive();
    ASSERT_TRUE(m);
    EXPECT_LT(m->size(), orlix_mail::bridge::kMaxMessage);
    auto v = json::parse(*m);
    ASSERT_TRUE(v && v->find("piece") && v->find("pieces") && v->find("data")) << m->substr(0, 80);
    // The first piece sets the id that all later ones must repeat. The loop ends when the piece
    // number equals the announced count; a lost piece ends it through receive's time limit.
    if (n == 1) id = id_of(*v);
    EXPECT_EQ(id_of(*v), id);
    EXPECT_EQ(v->find("piece")->dump(), std::to_string(n));
    auto bytes = orlix_base::base64::decode(v->find("data")->as_string());
    ASSERT_TRUE(bytes);
    joined += *bytes;
    if (v->find("pieces")->dump() == std::to_string(n)) break;
  }
  // Joined, the pieces are the client's request with the host's id in place of 4. A single answer
  // under that id then settles the whole request.
  EXPECT_EQ(joined, R"({"id":)" + id + R"(,"method":"send","params":{"text":")" + text + "\"}}");
  host.send(R"({"id":)" + id + R"(,"result":true})");
  EXPECT_EQ(c.line(), R"({"id":4,"result":true})");

  // The text alone is as long as the bound, so the JSON around it takes the request past it. The
  // client gets an error under its own id 5 and keeps its connection, as request 6 shows.
  const std::string past(orlix_mail::bridge::kMaxRequest, 'x');
  c.write(R"({"id":5,"method":"send","params":{"text":")" + past + "\"}}\n");
  EXPECT_EQ(c.line(20000),
            std::string(R"({"id":5,"error":")") + orlix_mail::bridge::kTooLarge + "\"}");
  c.write(R"({"id":6,"method":"hello","params":{}})"
          "\n");
  json::Value asked = next(host);  // the one past the bound never reached "Thunderbird"
  EXPECT_EQ(asked.find("method")->as_string(), "hello");
  host.send(R"({"id":)" + id_of(asked) + R"(,"result":2})");
  EXPECT_EQ(c.line(), R"({"id":6,"result":2})");
}

// The host's own time, user and system, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in parentheses and may itself hold spaces or parentheses, so reading
  // starts two characters after the last closing one.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // What is left begins at field 3. Fields 3 to 13 are read and thrown away, which leaves 14 and
  // 15, the user and system time.
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// Shows that the host still accepts and relays after a test has strained it. It takes the next
// message on the host's stdout as its own, so callers must have read all earlier requests. A
// failed ASSERT leaves only this function, not the calling test.
void answers_hello(Host& host, const std::string& path) {
  Client c(path);
  ASSERT_TRUE(c.connected());
  c.write(R"({"id":1,"method":"hello","params":{}})"
          "\n");
  auto m = host.receive(10000);
  ASSERT_TRUE(m);
  auto v = json::parse(*m);
  ASSERT_TRUE(v);
  host.send(R"({"id":)" + id_of(*v) + R"(,"result":"here"})");
  EXPECT_EQ(c.line(10000), R"({"id":1,"result":"here"})");
}

TEST_F(Relay, OutOfDescriptorsItWaitsInsteadOfSpinning) {
  Host host(env());
  Client first(path_);
  ASSERT_TRUE(first.connected());
  const struct rlimit low { 12, 12 };
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<Client>> many;
  // A connect to a Unix socket succeeds once it is queued, before the host accepts it. With 12
  // descriptors the host cannot take all 20, and those left waiting keep its listening socket
  // readable, which would make a plain poll loop spin.
  for (int i = 0; i < 20; ++i) many.push_back(std::make_unique<Client>(path_));
  const std::uint64_t before = cpu_ticks(host.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t spent = cpu_ticks(host.pid()) - before;
  // The bound is 0.3 s of processor time over 3 s of waiting, a tenth of one core; at 100 ticks a
  // second that is fewer than 30 ticks.
  EXPECT_LT(static_cast<double>(spent) / static_cast<double>(::sysconf(_SC_CLK_TCK)), 0.3);
  // Closing the clients gives the host its descriptors back. The limit of 12 stays in force, so
  // the next hello shows that it resumes accepting by itself.
  many.clear();
  answers_hello(host, path_);
}

TEST_F(Relay, HoldsAtMostSixtyFourConnections) {
  Host host(env());
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < orlix_host::kMaxConnections; ++i) {
    held.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(held.back()->connected());
  }
  // The kernel completes this connect as well; the refusal is the host closing it at once. The
  // figure below must therefore not count it.
  Client over(path_);
  EXPECT_TRUE(over.closed_silently());
  EXPECT_EQ(host.figures()["connections"], orlix_host::kMaxConnections);
  held.pop_back();
  answers_hello(host, path_);
}

// Connections that never read their answers: the bytes queued over all of them stay under the
// host's bound, the stuck ones are dropped, and a new connection is still answered.
TEST_F(Relay, BoundsTheBytesQueuedOverAllConnections) {
  Host host(env());
  std::vector<std::unique_ptr<Client>> stuck;
  const std::string answer = R"(,"result":{"data":")" + std::string(4 << 20, 'r') + "\"}}";
  // Four connections with 12 answers of 4 MiB each make 192 MiB that no client reads. Each request
  // is taken from the host before its answer goes out, as the answer needs the host's id.
  for (int c = 0; c < 4; ++c) {
    stuck.push_back(std::make_unique<Client>(path_));
    for (int i = 1; i <= 12; ++i) {
      stuck.back()->write(R"({"id":)" + std::to_string(i) +
                          R"(,"method":"raw","params":{}})"
                          "\n");
      host.send(R"({"id":)" + id_of(next(host)) + answer);
    }
  }
  auto f = host.figures();
  EXPECT_LE(f["most_queued"], orlix_host::kMaxQueued);
  // Passing half the bound shows that the answers really piled up and the upper check meant
  // something. A figure missing from the output would read as 0 and fail here.
  EXPECT_GT(f["most_queued"], orlix_host::kMaxQueued / 2);
  EXPECT_LT(f["connections"], 4u);
  answers_hello(host, path_);
}

// Connections that send without a line feed are dropped once the line passes the bound.
TEST_F(Relay, DropsALineThatPassesTheBound) {
  Host host(env());
  std::vector<std::thread> senders;
  std::atomic<int> cut{0};
  for (int c = 0; c < 3; ++c)
    senders.emplace_back([&] {
      Client c(path_);
      const std::string chunk(1 << 20, 'x');
      // Each client offers up to 200 MiB without a line feed. A write fails once the host has
      // closed the connection, and that failure is what cut counts.
      for (int i = 0; i < 200; ++i)
        if (!c.write(chunk)) {
          ++cut;
          return;
        }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(cut, 3);
  auto f = host.figures();
  // A connection has at most one unfinished line, so three of them can hold no more than three
  // times the bound of one. After the drops the current figure must be back at 0.
  EXPECT_LE(f["most_partial"], 3 * orlix_host::kMaxLine);
  EXPECT_EQ(f["partial"], 0u);
  answers_hello(host, path_);
}

// Many connections each holding a long line, none past the bound of one: the unfinished lines
// over all of them stay under the host's bound, the largest going first, and a new connection
// is still answered.
TEST_F(Relay, BoundsTheUnfinishedLinesOverAllConnections) {
  Host host(env());
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<Client>> holding;
  for (int c = 0; c < kClients; ++c) {
    holding.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(holding.back()->connected());
  }
  std::vector<std::thread> senders;
  // The 24 clients offer 39 MiB each, 936 MiB in all, and no line ever ends. Each thread borrows a
  // pointer to its client, so holding must outlive the joins below.
  for (auto& client : holding)
    senders.emplace_back([c = client.get()] {
      const std::string chunk(1 << 20, 'x');
      if (!c->write(R"({"id":1,"method":"send","params":{"text":")")) return;
      for (int i = 0; i < 39; ++i)
        if (!c->write(chunk)) return;  // closed by the host
    });
  for (auto& t : senders) t.join();
  // Until the host has read what the sockets still hold.
  const std::size_t fit = orlix_host::kMaxQueued / (39u << 20);
  auto f = host.figures();
  // Looks again every 50 ms for up to 5 s. fit is how many whole 39 MiB lines the shared bound has
  // room for, rounded down, so more connections than that means the host is not done reading and
  // dropping.
  for (int i = 0; i < 100 && f["connections"] > fit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f = host.figures();
  }
  EXPECT_LE(f["most_partial"], orlix_host::kMaxQueued);
  EXPECT_LE(f["partial"], orlix_host::kMaxQueued);
  EXPECT_LE(f["connections"], fit);
  answers_hello(host, path_);
}

TEST_F(Relay, AClientThatStopsReadingDoesNotHoldUpAnother) {
  Host host(env());
  Client slow(path_), quick(path_);
  const std::string answer = R"(,"result":")" + std::string(1 << 20, 'r') + "\"}";
  // 24 answers of 1 MiB go to a client that reads none, far more than a socket normally buffers. A
  // host that blocked while writing to it would never get to quick's request.
  for (int i = 1; i <= 24; ++i) {
    slow.write(R"({"id":)" + std::to_string(i) +
               R"(,"method":"raw","params":{}})"
               "\n");
    host.send(R"({"id":)" + id_of(next(host)) + answer);
  }
  quick.write(R"({"id":1,"method":"hello","params":{}})"
              "\n");
  host.send(R"({"id":)" + id_of(next(host)) + R"(,"result":3})");
  EXPECT_EQ(quick.line(), R"({"id":1,"result":3})");
}

TEST_F(Relay, EndsWithThunderbird) {
  // The tails end the input after nothing, after two of the four length bytes, and after a length
  // of 16 with only 5 bytes of its message. The sizes are given because a plain C string would
  // stop at the first zero byte.
  struct Case {
    const char* what;
    std::string tail;  // bytes written before stdin closes
  } cases[] = {{"at a message's end", ""},
               {"inside a length", std::string("\x10\x00", 2)},
               {"inside a message", std::string("\x10\x00\x00\x00{\"id\"", 9)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(env());
    Client a(path_), b(path_);
    ASSERT_TRUE(a.connected() && b.connected());
    host.send_raw(c.tail);
    host.close_stdin();
    // wait gives -1 for a host it had to kill after 5 s, so 0 means the host ended by itself once
    // its stdin closed, even in the middle of a message.
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(a.closed_silently());
    EXPECT_TRUE(b.closed_silently());
    // The host must take its socket file with it. Bridge::connect, which finds the path through
    // the variable set in SetUp, then reports that nothing is running.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    auto again = orlix_mail::bridge::Bridge::connect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), orlix_mail::bridge::kNotRunning);
  }
}

TEST_F(Relay, MakesItsFoldersPrivateAndItsSocketTheUsersAlone) {
  const std::string runtime = dir_ + "/run";
  ::mkdir(runtime.c_str(), 0755);
  // A umask of 0 takes no bits away, so the modes 0600 and 0700 checked below must come from the
  // host itself.
  const mode_t old = ::umask(0);  // the host inherits it
  // The first round names the socket directly. The second removes that variable, so the host falls
  // back to XDG_RUNTIME_DIR and makes the orlixmail folder there; the number of entries tells the
  // rounds apart.
  for (const auto& env :
       {std::vector<std::string>{"ORLIX_MAIL_BRIDGE_SOCKET=" + path_},
        std::vector<std::string>{"ORLIX_MAIL_BRIDGE_SOCKET", "XDG_RUNTIME_DIR=" + runtime}}) {
    Host host(env);
    const std::string sock = env.size() == 1 ? path_ : runtime + "/orlixmail/bridge.sock";
    Client c(sock);
    ASSERT_TRUE(c.connected());
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (env.size() == 2) {
      ASSERT_EQ(::lstat((runtime + "/orlixmail").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  ::umask(old);
}

TEST_F(Relay, ReplacesAStaleSocketButNothingElse) {
  // A socket file left behind, as after a crash: bind one and close it.
  {
    // bind creates the file and closing the descriptor does not remove it, so a socket file stays
    // behind with nobody listening.
    orlix_base::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  {
    Host host(env());
    Client c(path_);
    EXPECT_TRUE(c.connected());
  }
  // The host above has ended and removed its socket, so this makes an ordinary file at the same
  // path. The next host must fail, name the path in its error and leave the content as it is.
  std::ofstream(path_) << "keep";
  Host host(env());
  EXPECT_NE(host.wait(), 0);
  EXPECT_NE(host.errors().find(path_), std::string::npos);
  std::ifstream in(path_);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST_F(Relay, LeavesAFolderOpenToOthers) {
  const std::string runtime = dir_ + "/run";
  ::mkdir(runtime.c_str(), 0755);
  ::mkdir((runtime + "/orlixmail").c_str(), 0750);
  ::chmod((runtime + "/orlixmail").c_str(), 0750);
  Host host({"ORLIX_MAIL_BRIDGE_SOCKET", "XDG_RUNTIME_DIR=" + runtime});
  // The folder exists with mode 0750, which lets its group in. The host gives up instead of
  // tightening the mode, and puts no socket there.
  EXPECT_NE(host.wait(), 0);
  EXPECT_NE(host.errors().find(runtime + "/orlixmail belongs to another user or is open to others"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(runtime + "/orlixmail/bridge.sock"));
}

TEST_F(Relay, ClosesAnotherUsersConnectionWithoutAByte) {
  constexpr uid_t kNobody = 65534;
  const std::string runtime = dir_ + "/nobody";
  ::mkdir(runtime.c_str(), 0700);
  // Giving a folder to another user takes root's rights, so this test has to run as root.
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  ::chmod(dir_.c_str(), 0755);  // nobody must reach its folder
  // nobody runs a copy of its own: the built one may lie in a checkout closed to it (/root is
  // 0700). The host links only system libraries, so its file is all it needs.
  const std::string exe = dir_ + "/orlix-mail-host";
  ASSERT_TRUE(fs::copy_file(ORLIX_HOST_EXE, exe));
  ::chmod(exe.c_str(), 0755);
  const std::string closed = orlix_test::closed_to_others(dir_);
  ASSERT_EQ(closed, "") << "the user nobody cannot enter " << closed
                        << ", so it cannot run the host copied below it";
  Host host({"ORLIX_MAIL_BRIDGE_SOCKET", "XDG_RUNTIME_DIR=" + runtime}, kNobody, exe);
  Client root(runtime + "/orlixmail/bridge.sock");
  // Root passes the file modes that keep other users out, so the connect succeeds and only the
  // host itself can turn the connection away. If the child could not change user or start the
  // program, its stderr says why.
  ASSERT_TRUE(root.connected()) << host.errors();
  EXPECT_TRUE(root.closed_silently());
}

TEST(Frames, ComeWholeOutOfPiecesAndRoundTrip) {
  orlix_host::FrameReader r;
  const std::string a = orlix_host::frame("{\"a\":1}"), b = orlix_host::frame("");
  const std::string all = a + b;
  // Feeds 14 of the 15 bytes one at a time: the first frame is 4 length bytes and 7 of text, the
  // second a length of 0 alone. That leaves the reader three bytes into the second length.
  for (char c : all.substr(0, all.size() - 1)) r.feed(std::string_view(&c, 1));
  EXPECT_EQ(r.next(), "{\"a\":1}");
  EXPECT_EQ(r.next(), std::nullopt);
  EXPECT_TRUE(r.partial());
  r.feed(all.substr(all.size() - 1));
  // An empty message is still a message, and differs from the nullopt that means none is complete.
  EXPECT_EQ(r.next(), "");
  EXPECT_FALSE(r.partial());
}

// A length alone reserves nothing, whatever it announces; the room grows with the bytes that
// came and never past the message begun.
TEST(Frames, RoomFollowsTheBytesThatCame) {
  std::string head(4, '\0');
  const auto most = static_cast<std::uint32_t>(orlix_host::kMaxQueue);
  std::memcpy(head.data(), &most, 4);
  orlix_host::FrameReader announced;
  announced.feed(head + "{\"a\":");
  EXPECT_EQ(announced.next(), std::nullopt);
  // The header announces kMaxQueue bytes but only five follow, so the room must stay small.
  EXPECT_LT(announced.room(), 4096u);

  const std::string message(3u << 20, 'x');
  const std::string framed = orlix_host::frame(message);
  orlix_host::FrameReader pieces;
  std::size_t most_room = 0;
  for (std::size_t at = 0; at < framed.size(); at += 65536) {
    pieces.feed(std::string_view(framed).substr(at, 65536));
    most_room = std::max(most_room, pieces.room());
  }
  // The frame is 3 MiB and 4 bytes, fed in 64 KiB steps. A buffer that just doubled would jump
  // from 2 to 4 MiB; here the room must peak at exactly the frame's size.
  EXPECT_EQ(most_room, framed.size());
  EXPECT_EQ(pieces.next(), message);
}

}  // namespace

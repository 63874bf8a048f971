// The listener against real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "orlix_signin/listener.hpp"

namespace orlix_signin {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte through http_answer, so a change to the served page, even one space, has
// to be repeated here.
const char kSuccessPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>You are signed in</title><style>"
    "body{font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;"
    "height:100vh;margin:0;background:#f6f7f9;color:#16181d}div{text-align:center}h1{font-size:"
    "20px;"
    "margin:0 0 8px}p{color:#6b7488;margin:0}</style></head><body><div><h1>You are signed in</h1>"
    "<p>You can close this tab and go back to where you started.</p></div></body></html>";
const char kStoppedPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign-in stopped</title><style>"
    "body{font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;"
    "height:100vh;margin:0;background:#f6f7f9;color:#16181d}div{text-align:center}h1{font-size:"
    "20px;"
    "margin:0 0 8px}p{color:#6b7488;margin:0}</style></head><body><div><h1>Sign-in stopped</h1>"
    "<p>Nothing was shared. You can close this tab.</p></div></body></html>";

// The tests compare the whole answer, so the header order and spelling matter as much as the page.
// Content-Length is the size in bytes, and the blank line before the page is part of the expected
// text.
std::string http_answer(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// A client socket; reads are bounded so that a fault fails the test instead of hanging it.
class Client {
 public:
  // Connects at once but only records the outcome, because some tests need a refused connection:
  // that is how they see that the port is closed.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Sixty seconds per receive. Tests that must show the listener did not block pick budgets well
    // beyond this value.
    timeval tv{60, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }
  // A short write counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error return, where SIGPIPE would otherwise end the whole test program.
  bool send(const std::string& s) {
    return ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // An orderly end, a reset and the receive timeout all stop the loop and return what has
      // arrived so far. A connection closed without an answer therefore reads as an empty string.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void shutdown_writing() { ::shutdown(fd_.get(), SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering switched on with a time of zero makes the close send a reset and drop unsent data.
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

 private:
  Fd fd_;
  bool connected_ = false;
};

// Keeps the port apart from the listener, since the listener is moved into the wait while the test
// still needs the port to connect.
struct Open {
  Listener listener;
  std::uint16_t port;
};

Open open() {
  auto r = open_listener();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // Port 0 would mean that no real port was reported. The number returned beside the listener and
  // the listener's own must agree.
  EXPECT_NE(r->port, 0);
  EXPECT_EQ(r->port, r->listener.port());
  return Open{std::move(r->listener), r->port};
}

// Waits for the state "s".
std::future<Result<Callback>> wait_async(Listener l, WaitTiming t = {}) {
  // The async policy starts the wait on its own thread right away, leaving the test free to play
  // the browser. The future's destructor blocks until the wait ends, so a test that leaves early
  // is still held up to the deadline. The lambda is mutable because it moves its captured listener
  // out.
  return std::async(std::launch::async, [l = std::move(l), t]() mutable {
    return wait_for_callback(std::move(l), "s", t);
  });
}

// Deadline first, request budget last; the middle value is 10 ms in every test that uses this
// helper.
WaitTiming fast(std::chrono::milliseconds deadline = 60s, std::chrono::milliseconds request = 30s) {
  return WaitTiming{deadline, 10ms, request};
}

TEST(Listener, AnswersTheCodeWithTheSuccessPageAndCloses) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /?code=abc&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The fields are code, state and error, in that order; an absent parameter is nullopt, not an
  // empty string.
  EXPECT_EQ(*r, (Callback{"abc", "s", std::nullopt}));
  EXPECT_EQ(answer(true), http_answer(kSuccessPage));
  // The listener is gone once the wait is over.
  EXPECT_FALSE(Client(port).connected());
}

// A refusal that carries the right state is a result, not a failure: the wait returns a value
// whose error is set and whose code is absent.
TEST(Listener, AnErrorWithoutCodeGetsTheStoppedPageAndEndsTheWait) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  Client c(port);
  ASSERT_TRUE(c.send("GET /?error=access_denied&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kStoppedPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (Callback{std::nullopt, "s", "access_denied"}));
}

// Each block closes its client before the next one connects. The final code "c2" shows that none
// of the three earlier visits ended the wait.
TEST(Listener, RequestsWithoutParametersAreAnsweredAndTheWaitGoesOn) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  {
    Client icon(port);
    ASSERT_TRUE(icon.send("GET /favicon.ico HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(icon.read_all(), http_answer(kStoppedPage));
  }
  {
    Client gone(port);  // closes without sending anything
    ASSERT_TRUE(gone.connected());
  }
  {
    Client bad(port);  // a request line that is not UTF-8
    // The state is right and a code is present, yet the raw 0xFF byte makes the line unusable, so
    // it must not count as the callback.
    ASSERT_TRUE(bad.send("GET /?state=s&code=\xFF HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(bad.read_all(), http_answer(kStoppedPage));
  }
  Client c(port);
  ASSERT_TRUE(c.send("GET /?code=c2&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, "c2");
}

TEST(Listener, AConnectionClosedWithoutDataGetsTheStoppedPage) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  Client half(port);
  ASSERT_TRUE(half.connected());
  // Closes just the sending half: the listener sees the end of the data while the client can still
  // read the answer.
  half.shutdown_writing();
  EXPECT_EQ(half.read_all(), http_answer(kStoppedPage));
  Client c(port);
  ASSERT_TRUE(c.send("GET /?code=after&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  EXPECT_EQ(w.get()->code, "after");
}

TEST(Listener, ResetConnectionsAreDroppedAndTheWaitGoesOn) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  Client before(port);  // reset before it is accepted
  before.reset();
  std::this_thread::sleep_for(50ms);
  Client partial(port);  // reset halfway through its line
  ASSERT_TRUE(partial.send("GET /?state=s&code=half"));
  // Gives the half line time to reach the listener before the reset, so the fault strikes during
  // reading and not before it. If the piece were taken for a whole line, the code would come back
  // as "half".
  std::this_thread::sleep_for(50ms);
  partial.reset();
  Client c(port);
  ASSERT_TRUE(c.send("GET /?code=whole&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, "whole");
}

TEST(Listener, RequestsWithAnotherStateAreAnsweredAndTheWaitGoesOn) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  // The state must equal "s" exactly. The list covers a wrong, missing and empty state, another
  // case, a longer value, and "s%00", which decodes to two bytes and would pass a comparison that
  // stops at the zero byte. In the last query the repeated key takes its final value, "t".
  for (const char* query : {"code=evil&state=wrong", "code=evil", "error=access_denied",
                            "error=server_error&state=", "code=evil&state=S", "code=evil&state=ss",
                            "code=evil&state=s%00", "state=s&code=evil&state=t"}) {
    Client other(port);
    ASSERT_TRUE(other.send(std::string("GET /?") + query + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(other.read_all(), http_answer(kStoppedPage)) << query;
  }
  Client c(port);
  ASSERT_TRUE(c.send("GET /?code=mine&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (Callback{"mine", "s", std::nullopt}));
}

TEST(Listener, ASilentConnectionDoesNotHoldUpTheBrowsersRequest) {
  auto [l, port] = open();
  // With a budget far beyond the client's read guard, serving the silent one first would fail.
  auto w = wait_async(std::move(l), fast(10min, 10min));
  Client silent(port);
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(50ms);  // let the listener take the silent one first
  // The silent client stays open until the test ends, so this request has to be served beside it,
  // not after it.
  Client c(port);
  ASSERT_TRUE(c.send("GET /?code=c&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  EXPECT_EQ(w.get()->code, "c");
}

TEST(Listener, ASlowConnectionIsCutAtItsBudgetAndTheWaitGoesOn) {
  auto [l, port] = open();
  // Sixty seconds for the wait as a whole, but 300 ms for each request.
  auto w = wait_async(std::move(l), fast(60s, 300ms));
  Client slow(port);
  const std::string line = "GET /?code=slow&state=s HTTP/1.1\r\n";
  for (char ch : line) {  // one byte every 50 ms: 1.7 s in all
    // Bytes keep coming every 50 ms, so a timer restarted by each byte would never run out; the
    // budget has to cover the request as a whole. It is spent after about six of the 34 bytes. A
    // failed send means the cut has been noticed, and the loop ends early.
    if (!slow.send(std::string(1, ch))) break;
    std::this_thread::sleep_for(50ms);
  }
  // Closed without an answer, though the line was complete in the end.
  EXPECT_EQ(slow.read_all(), "");
  Client c(port);
  ASSERT_TRUE(c.send("GET /?code=fast&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  EXPECT_EQ(w.get()->code, "fast");
}

TEST(Listener, ARequestBeingReadWhenTheDeadlinePassesIsFinished) {
  auto [l, port] = open();
  // The deadline falls during the 600 ms pause, with the request half sent and its own 20 s budget
  // barely used. The code "late" arrives in two pieces, "la" and "te", so a correct result proves
  // that both were read.
  auto w = wait_async(std::move(l), fast(300ms, 20s));
  Client c(port);
  ASSERT_TRUE(c.send("GET /?state=s&code=la"));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.send("te HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, "late");
}

TEST(Listener, ALineLongerThanTheLimitIsCutAndParsed) {
  auto [l, port] = open();
  auto w = wait_async(std::move(l), fast());
  // The state comes before the long code, so it survives the cut and the request still matches.
  const std::string head = "GET /?state=s&code=";
  Client c(port);
  ASSERT_TRUE(c.send(head + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), http_answer(kSuccessPage));
  auto r = w.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The limit of 8192 bytes counts the whole line. The head takes 19 of them, which leaves 8173 of
  // the 9000 letters in the code.
  EXPECT_EQ(r->code, std::string(8192 - head.size(), 'x'));
}

TEST(Listener, WithoutABrowserTheWaitTimesOut) {
  auto [l, port] = open();
  // Runs on the test's own thread, since no client has to act meanwhile. The refused connection
  // below shows that a timed out wait has already given up its port on return.
  auto r = wait_for_callback(std::move(l), "s", fast(200ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Sign-in timed out. Nothing was changed.");
  EXPECT_FALSE(Client(port).connected());
}

// The browser's return to a stopped wait: the "stopped" page, after which the port closes.
void stopped_page_then_closed(std::uint16_t port) {
  // This visit has no parameters and must not use up the stopped page, which the real return below
  // still needs.
  Client icon(port);
  ASSERT_TRUE(icon.send("GET /favicon.ico HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(icon.read_all(), http_answer(kStoppedPage));
  Client back(port);
  // Code and state are both right, but the caller has already been told that the wait stopped, so
  // the browser must not be shown success.
  ASSERT_TRUE(back.send("GET /?code=late&state=s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(back.read_all(), http_answer(kStoppedPage));
  bool closed = false;
  // The port closes some time after the answer, so it is probed up to 500 times with 10 ms pauses,
  // about 5 s. Each probe is itself a connection, dropped at once.
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = !Client(port).connected();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

TEST(Listener, AStopperEndsTheWaitBeforeOrDuringIt) {
  {
    auto [l, port] = open();
    // Stopped before the wait begins: the request has to be remembered and end the wait as soon as
    // it starts.
    l.stopper().stop();
    auto r = wait_for_callback(std::move(l), "s", fast());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kStopped);
    stopped_page_then_closed(port);
  }
  {
    auto [l, port] = open();
    // Taken before the listener is moved away; it must still reach the wait that then owns the
    // listener.
    const Stopper stop = l.stopper();
    auto w = wait_async(std::move(l), fast());
    Client idle(port);  // an open connection does not keep the wait alive
    std::this_thread::sleep_for(50ms);
    stop.stop();
    auto r = w.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kStopped);
    stopped_page_then_closed(port);
  }
  {
    // A flag of the caller's own stops it the same way.
    auto [l, port] = open();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The flag has to be handed over before the move. It is shared, so the test can set it while
    // the wait runs on another thread.
    l.stop_with(flag);
    auto w = wait_async(std::move(l), fast());
    std::this_thread::sleep_for(50ms);
    flag->store(true);
    auto r = w.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kStopped);
    stopped_page_then_closed(port);
  }
  {
    // A stopped wait holds the port no longer than its deadline.
    auto [l, port] = open();
    l.stopper().stop();
    // The wait returns at once, but the port stays open for the browser's return. None comes here,
    // so the 300 ms deadline is what must release it.
    EXPECT_EQ(wait_for_callback(std::move(l), "s", fast(300ms)).error(), kStopped);
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = !Client(port).connected();
      if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
  }
  {
    auto [l, port] = open();
    // A listener closed before the wait reports kStopped, the same as a stopped one, and not a
    // timeout.
    l.close();
    EXPECT_FALSE(Client(port).connected());
    auto r = wait_for_callback(std::move(l), "s", fast());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kStopped);
  }
}

}  // namespace
}  // namespace orlix_signin

// The mail commands' routine onto the pool: answers once, also when the job throws.
#include <gtest/gtest.h>

#include <future>

#include "lib/context.hpp"
#include "lib/service.hpp"

namespace {

// What the reply callback recorded. The defaults leave times at 0, so a call that was never
// answered can be told from one answered with ok false.
struct Outcome {
  bool ok = false;
  std::string text;
  int times = 0;
};

// Hands the job to blocking() on the application's pool and waits, so the tests read a finished
// Outcome as if the call had been synchronous.
Outcome run(const orlixmail::MailJob& job) {
  auto app = webshell::AppHandle::detached(orlixmail::context());
  app.manage(std::make_shared<orlixmail::Service>());
  Outcome out;
  std::promise<void> done;
  {
    webshell::Invocation inv{"mail_state", orlix_base::json::Value::object(), webshell::Window(),
                             app, webshell::Reply([&](bool ok, std::string text) {
                               out.ok = ok;
                               out.text = std::move(text);
                               ++out.times;
                             })};
    auto held = std::make_shared<webshell::Invocation>(std::move(inv));
    // The closure shares ownership of the invocation but borrows done, which lives in this frame
    // and is set only after blocking() has returned.
    app.spawn_blocking([held, job, &done] {
      orlixmail::blocking(*held, job);
      done.set_value();
    });
    // Blocks until set_value. What the pool thread wrote to out before that is visible here, so
    // out needs no lock.
    done.get_future().get();
  }
  return out;
}

TEST(Blocking, AnswersTheJobsValueOrSentenceOnce) {
  Outcome good =
      run([](const auto&) -> orlix_base::Result<std::string> { return std::string("[1]"); });
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.text, "[1]");
  EXPECT_EQ(good.times, 1);
  Outcome bad = run([](const auto&) -> orlix_base::Result<std::string> {
    return orlix_base::fail("The local copy of your mail could not be read: disk I/O error");
  });
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "The local copy of your mail could not be read: disk I/O error");
  EXPECT_EQ(bad.times, 1);
}

// The exception must end inside blocking(): if it escaped, set_value would be skipped. Its what()
// text follows a fixed prefix in the answer.
TEST(Blocking, JobThatThrowsAnswersThatTheServiceStopped) {
  Outcome o = run([](const auto&) -> orlix_base::Result<std::string> {
    throw std::runtime_error("poisoned lock");
  });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "The mail service stopped: poisoned lock");
  EXPECT_EQ(o.times, 1);
}

}  // namespace

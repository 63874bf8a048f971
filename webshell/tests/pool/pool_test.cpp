// The blocking pool: long waits never hold up the jobs behind them, a throwing job is said in
// a diagnostic line and does not take its worker down, and the pool joins its threads as it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

#include "webshell/app.hpp"
#include "webshell/pool.hpp"

namespace {

TEST(BlockingPool, LongWaitsDoNotStarveLaterJobs) {
  webshell::BlockingPool pool;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 16; ++i)
    pool.spawn([&, gate] {
      ++waiting;
      gate.wait();
    });
  std::promise<int> later;
  pool.spawn([&] { later.set_value(7); });
  auto f = later.get_future();
  // Would hang for ever with a fixed pool smaller than the number of waiting jobs.
  EXPECT_EQ(f.get(), 7);
  EXPECT_GE(pool.threads(), 17u);
  release.set_value();
}

TEST(BlockingPool, ThrowingJobIsSaidAndLeavesTheWorkerServing) {
  webshell::BlockingPool pool(1);
  ::testing::internal::CaptureStderr();
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> done;
  pool.spawn([&] { done.set_value(); });
  done.get_future().get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orlix-mail: a pool job ended with an exception: boom\n");
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, DestructionWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    webshell::BlockingPool pool;
    pool.spawn([&] {
      started.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished);
}

}  // namespace

namespace {

TEST(BlockingPool, JobHoldingTheLastApplicationHandle) {
  // The pool's own job drops the last handle, and with it the pool: no deadlock, no crash.
  std::promise<void> go;
  auto finished = std::make_shared<std::promise<void>>();
  auto ran = finished->get_future();
  {
    auto app = webshell::AppHandle::detached(webshell::Config{});
    app.spawn_blocking([app, ready = go.get_future().share(), finished]() mutable {
      ready.wait();
      app = webshell::AppHandle();
      finished->set_value();
    });
  }
  go.set_value();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the job that dropped the last handle never finished";
}

}  // namespace

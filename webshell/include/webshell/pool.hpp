// The pool for blocking command work. It grows a thread whenever a job arrives and no worker is
// free, so a job that waits a long time (a sign-in of several minutes, a dialog left open) never
// holds up the jobs behind it. Threads stay for later jobs; the pool joins them when it goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace webshell {

class BlockingPool {
 public:
  // max_threads bounds the growth; beyond it jobs wait for a free worker.
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();  // lets running jobs finish, drops queued ones, joins every worker
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Any thread. A job answers its own failures and must not throw; what escapes one is caught
  // and said on the diagnostics (orlix_base::diag), and the worker goes on with the next job.
  void spawn(std::function<void()> job);

  std::size_t threads() const;

  // Whether the calling thread is a worker of some pool: such a thread must not be the one
  // that destroys its pool.
  static bool on_worker_thread();

 private:
  void work(std::stop_token stop);

  mutable std::mutex m_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  std::vector<std::jthread> workers_;
};

}  // namespace webshell

#include "webshell/pool.hpp"

#include <exception>
#include <string>

#include "orlix_base/diag.hpp"

namespace webshell {

namespace {
thread_local bool in_worker = false;
}

bool BlockingPool::on_worker_thread() {
  return in_worker;
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(m_);
    queue_.clear();
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
  cv_.notify_all();
  // The jthreads join here, after each has finished the job it was running.
}

void BlockingPool::spawn(std::function<void()> job) {
  std::lock_guard lock(m_);
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && workers_.size() < max_threads_)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  cv_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(m_);
  return workers_.size();
}

void BlockingPool::work(std::stop_token stop) {
  in_worker = true;
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    --idle_;
    if (!got) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Jobs answer their own failures; what escapes one is said, and the worker goes on.
    try {
      job();
    } catch (const std::exception& e) {
      orlix_base::diag(std::string("a pool job ended with an exception: ") + e.what());
    } catch (...) {
      orlix_base::diag("a pool job ended with an exception that says nothing of itself");
    }
    job = nullptr;  // release what the job holds before waiting again
    lock.lock();
  }
}

}  // namespace webshell

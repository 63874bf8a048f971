// Thread primitives of the mail service: an unbounded channel, a one-answer reply slot, a
// named-thread starter and a lock wrapper that stays failed once an operation broke under it.
//
// Every type here may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orlix_mail/result.hpp"

namespace orlix_mail::util {

// ---- Channel: many senders, one receiver, unbounded ----
//
// It closes when the last sender goes (the receiver drains what is queued, then sees the end)
// or when the receiver goes (sends fail from then on, and what was queued is dropped). A
// waiting receiver wakes at once when the last sender goes.

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 1;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard l(s_->mu);
      if (!s_->receiver) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard l(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class Wait { Item, TimedOut, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock l(s_->mu);
    s_->ready.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(l);
  }

  // Waits at most `limit` for the next value.
  Wait recv_for(std::chrono::milliseconds limit, std::optional<T>& out) {
    std::unique_lock l(s_->mu);
    const bool woke =
        s_->ready.wait_for(l, limit, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!woke) return Wait::TimedOut;
    out = take(l);
    return out ? Wait::Item : Wait::Closed;
  }

  // Drops what is queued and refuses later sends.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->mu);
      s_->receiver = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
    // `dropped` goes here, outside the lock: its values may own reply slots.
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- Reply slot: exactly one answer, or none ----
//
// The waiter wakes at once when the answering end goes without answering (a dropped job).

namespace detail {
template <class T>
struct SlotState {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> value;
  std::optional<std::string> cause;  // why the answering end went without an answer
  bool sender = true;
  bool waiter = true;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::SlotState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~ReplySender() { reset(); }

  // False when nobody waits any more; the answer is then dropped.
  bool send(T value) {
    if (!s_) return false;
    bool taken = false;
    {
      std::lock_guard l(s_->mu);
      if (s_->waiter && !s_->value) {
        s_->value.emplace(std::move(value));
        taken = true;
      }
    }
    reset();
    return taken;
  }

  // Goes without answering, leaving the reason for the waiter.
  void abandon(std::string cause) {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->cause = std::move(cause);
    }
    reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->sender = false;
    }
    s_->done.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::SlotState<T>> s_;
};

template <class T>
class ReplyWaiter {
 public:
  explicit ReplyWaiter(std::shared_ptr<detail::SlotState<T>> s) : s_(std::move(s)) {}
  ReplyWaiter(ReplyWaiter&&) noexcept = default;
  ReplyWaiter(const ReplyWaiter&) = delete;
  ~ReplyWaiter() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    s_->waiter = false;
  }

  // The answer, or none when `limit` passed or the answering end went without one (then
  // dropped() tells which).
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock l(s_->mu);
    s_->done.wait_for(l, limit, [&] { return s_->value.has_value() || !s_->sender; });
    if (!s_->value) {
      dropped_ = !s_->sender;
      cause_ = s_->cause;
      return std::nullopt;
    }
    std::optional<T> v(std::move(s_->value));
    s_->value.reset();
    return v;
  }

  // After a wait without an answer: the answering end went (true) or the time ran out.
  bool dropped() const { return dropped_; }
  // The reason the answering end left, when it gave one.
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  std::shared_ptr<detail::SlotState<T>> s_;
  bool dropped_ = false;
  std::optional<std::string> cause_;
};

template <class T>
std::pair<ReplySender<T>, ReplyWaiter<T>> reply_slot() {
  auto s = std::make_shared<detail::SlotState<T>>();
  return {ReplySender<T>(s), ReplyWaiter<T>(s)};
}

// ---- Named threads ----

// At most 15 bytes (the kernel's limit), cut at a UTF-8 boundary.
std::string thread_name(std::string_view name);

// Starts a thread whose name is set before `body` runs. Fails with the system's reason.
Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body);

// A named thread whose end can be waited for until a deadline.
class Running {
 public:
  Running() = default;
  Running(Running&&) noexcept = default;
  Running& operator=(Running&& o) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(o.thread_);
    ended_ = std::move(o.ended_);
    return *this;
  }
  // One never joined is let go rather than ending the program.
  ~Running() {
    if (thread_.joinable()) thread_.detach();
  }
  static Result<Running> start(std::string name, std::move_only_function<void()> body);

  // Joins it once its body has ended, waiting until `deadline` at most; a thread that has
  // not ended by then (or is the calling thread) is detached and false answered.
  bool join_until(std::chrono::steady_clock::time_point deadline);

  // Whether its body has ended (a join then waits only for the thread's exit).
  bool ended() const;
  // Runs `then` on the ending thread once the body has ended, or here at once when it has.
  void when_ended(std::function<void()> then);

  explicit operator bool() const { return thread_.joinable(); }

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::function<void()> then;
  };
  std::thread thread_;
  std::shared_ptr<Ended> ended_;
};

// Joins the threads handed to it as each one ends, on a thread of its own (started with the
// first one), so that whoever lets a thread go never waits for it.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { (void)close(std::chrono::steady_clock::now()); }

  void adopt(Running thread);
  // Handed over and not joined yet.
  std::size_t unjoined() const;
  // Ends its own thread, then joins what is left, waiting until `deadline` at most; answers
  // how many had not ended by then (they are let go).
  std::size_t close(std::chrono::steady_clock::time_point deadline);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<Running> held;
    std::size_t joining = 0;
    std::size_t ended = 0;  // ends seen since the thread last looked
    bool closing = false;
  };
  static void reap(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::mutex start_mu_;
  std::thread thread_;
};

// ---- A lock that stays failed ----
//
// `with` runs an operation on the guarded value under the lock. An operation that ends with an
// exception marks the lock failed for good: that call and every later one answer
// "The mail service stopped: {e}" without running.

namespace detail {
template <class R>
struct Flatten {
  using type = Result<R>;
};
template <class R>
struct Flatten<Result<R, std::string>> {
  using type = Result<R, std::string>;
};
template <>
struct Flatten<void> {
  using type = Status;
};
}  // namespace detail

std::string stopped_sentence(const std::string& reason);

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  template <class F>
  auto with(F&& f) -> typename detail::Flatten<std::invoke_result_t<F, T&>>::type {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard l(mu_);
    if (failed_) return fail(stopped_sentence(*failed_));
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (const std::exception& e) {
      failed_ = e.what();
    } catch (...) {
      failed_ = "an unknown failure";
    }
    return fail(stopped_sentence(*failed_));
  }

  bool failed() const {
    std::lock_guard l(mu_);
    return failed_.has_value();
  }
  // What broke the lock, once it is failed.
  std::optional<std::string> failure() const {
    std::lock_guard l(mu_);
    return failed_;
  }

  // For tests of the failed state: breaks the lock as a crashing operation would.
  void break_for_test(std::string reason) {
    std::lock_guard l(mu_);
    failed_ = std::move(reason);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failed_;
  T value_;
};

}  // namespace orlix_mail::util

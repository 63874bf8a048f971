/*
 * Starts named threads, records when their bodies have returned, and joins them in the background
 * or at shutdown. A Running shares a mutex-guarded end flag with its thread; joining waits for
 * that flag up to a deadline and detaches the thread if it does not come. The Reaper takes over
 * such handles: each ending thread wakes the reaper's own thread, which joins it, and closing
 * deals with whatever is still held.
 */
#include "threads.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

namespace orlix_mail::util {

// Linux limits a thread name to 15 bytes plus the terminator, and setting a longer one fails. With
// 14 ASCII letters followed by a two-byte character, byte 15 is a continuation byte, so the cut
// moves back to 14 and the whole character is dropped.
std::string thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

// std::thread reports that it could not start by throwing; callers get that as a failed Result.
Result<std::thread> start_thread(std::string name, std::move_only_function<void()> body) {
  try {
    return std::thread([name = thread_name(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

Result<Running> Running::start(std::string name, std::move_only_function<void()> body) {
  Running r;
  // Shared by the handle and the thread, so the flag outlives whichever of them goes first, also
  // after a detach.
  r.ended_ = std::make_shared<Ended>();
  auto t = start_thread(std::move(name), [ended = r.ended_, body = std::move(body)]() mutable {
    body();
    std::function<void()> then;
    {
      std::lock_guard l(ended->mu);
      ended->ended = true;
      // Taken under the lock but called after it is released, so the callback can take other locks
      // or query this thread's state.
      then = std::move(ended->then);
    }
    ended->cv.notify_all();
    if (then) then();
  });
  if (!t) return fail(std::move(t).error());
  r.thread_ = std::move(*t);
  return r;
}

// True means joined, or nothing to join; false means the thread was detached and may still be
// running.
bool Running::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  bool ended = false;
  // A thread cannot join itself, so a call from the thread's own body skips the wait and detaches.
  if (thread_.get_id() != std::this_thread::get_id()) {
    std::unique_lock l(ended_->mu);
    ended = ended_->cv.wait_until(l, deadline, [&] { return ended_->ended; });
  }
  if (!ended) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

bool Running::ended() const {
  if (!ended_) return true;
  std::lock_guard l(ended_->mu);
  return ended_->ended;
}

// The flag is tested under the mutex the ending thread sets it under, so the callback runs either
// there or right here, and an end in between is not missed. A second call before the end replaces
// the first callback.
void Running::when_ended(std::function<void()> then) {
  if (ended_) {
    std::unique_lock l(ended_->mu);
    if (!ended_->ended) {
      ended_->then = std::move(then);
      return;
    }
  }
  then();
}

void Reaper::adopt(Running thread) {
  if (!thread) return;
  // A weak pointer, so a thread that outlives the Reaper does not keep its state alive.
  std::weak_ptr<State> weak = s_;
  thread.when_ended([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard l(s->mu);
      ++s->ended;
    }
    s->wake.notify_all();
  });
  // Held until the reaper thread is stored, so two adopts cannot both start one and close cannot
  // miss one being started. It is taken before the state's mutex.
  std::lock_guard started(start_mu_);
  {
    std::lock_guard l(s_->mu);
    if (s_->closing) {
      (void)thread.join_until(std::chrono::steady_clock::now());
      return;
    }
    s_->held.push_back(std::move(thread));
    // It may have ended before it was held, unseen by a look made then.
    ++s_->ended;
  }
  s_->wake.notify_all();
  if (thread_.joinable()) return;
  // Without a thread of its own, what it holds is joined when it closes.
  auto reaper = start_thread("reaper", [s = s_] { reap(s); });
  if (reaper) thread_ = std::move(*reaper);
}

void Reaper::reap(const std::shared_ptr<State>& s) {
  std::unique_lock l(s->mu);
  for (;;) {
    s->wake.wait(l, [&] { return s->closing || s->ended > 0; });
    if (s->closing) return;
    // Reset before the scan and under the lock: one pass covers several endings, and a later one
    // raises the count again.
    s->ended = 0;
    std::vector<Running> done;
    for (auto it = s->held.begin(); it != s->held.end();) {
      if (it->ended()) {
        done.push_back(std::move(*it));
        it = s->held.erase(it);
      } else {
        ++it;
      }
    }
    // Keeps these threads in the unjoined count while they are in neither list.
    s->joining = done.size();
    // Outside the lock: an ending thread takes it to wake this one.
    l.unlock();
    for (auto& t : done) (void)t.join_until(std::chrono::steady_clock::time_point::max());
    done.clear();
    l.lock();
    s->joining = 0;
  }
}

std::size_t Reaper::unjoined() const {
  std::lock_guard l(s_->mu);
  return s_->held.size() + s_->joining;
}

// Closing is set first, so a later adopt no longer adds to the held list and the swap below gets
// everything. The threads left share one deadline; if one of three has not ended by then, it is
// detached and the answer is 1.
std::size_t Reaper::close(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard l(s_->mu);
    s_->closing = true;
  }
  s_->wake.notify_all();
  {
    std::lock_guard l(start_mu_);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Running> left;
  {
    std::lock_guard l(s_->mu);
    left.swap(s_->held);
  }
  std::size_t late = 0;
  for (auto& t : left) late += t.join_until(deadline) ? 0 : 1;
  return late;
}

std::string stopped_sentence(const std::string& reason) {
  return fmt::format("The mail service stopped: {}", reason);
}

}  // namespace orlix_mail::util

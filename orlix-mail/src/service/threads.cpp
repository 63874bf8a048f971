#include "threads.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

namespace orlix_mail::util {

std::string thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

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
  r.ended_ = std::make_shared<Ended>();
  auto t = start_thread(std::move(name), [ended = r.ended_, body = std::move(body)]() mutable {
    body();
    {
      std::lock_guard l(ended->mu);
      ended->ended = true;
    }
    ended->cv.notify_all();
  });
  if (!t) return fail(std::move(t).error());
  r.thread_ = std::move(*t);
  return r;
}

bool Running::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  bool ended = false;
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

std::string stopped_sentence(const std::string& reason) {
  return fmt::format("The mail service stopped: {}", reason);
}

}  // namespace orlix_mail::util

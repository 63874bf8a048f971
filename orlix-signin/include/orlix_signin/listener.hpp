// The loopback sign-in listener: a browser sign-in ends with the provider sending the browser to
// http://127.0.0.1:{port}/...; this receives that one request, answers a small page and hands
// over the query's code, state and error. Used by the mail OAuth sign-in and the suite sign-in.
//
// Thread-safety: a Listener is owned by one thread at a time (it may be moved between threads);
// a Stopper may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_base/fd.hpp"
#include "orlix_base/result.hpp"

namespace orlix_signin {

using orlix_base::Result;

// What the redirect carried; the state is the one the wait was handed.
struct Callback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  bool operator==(const Callback&) const = default;
};

struct WaitTiming {
  std::chrono::milliseconds deadline{300'000};  // for the browser to come back
  std::chrono::milliseconds poll{120};          // longest sleep between looks at deadline and stop
  std::chrono::milliseconds request{5'000};     // total reading budget of one connection
};

// A file descriptor with one owner.
using orlix_base::Fd;

// Ends a wait from another thread: a running wait stops within one poll interval, a later one at
// once; either answers kStopped. A wait stopped while it ran keeps the port until the browser's
// return with its state, or its deadline, answering the "stopped" page, so that a browser that
// finishes later is told; then the listener closes.
class Stopper {
 public:
  void stop() const { flag_->store(true); }
  bool stopped() const { return flag_->load(); }

 private:
  friend class Listener;
  explicit Stopper(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline constexpr std::string_view kStopped = "The sign-in was cancelled.";

struct Opened;

// A non-blocking TCP listener on 127.0.0.1. Its port is valid until it is closed.
class Listener {
 public:
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  std::uint16_t port() const { return port_; }
  bool is_open() const { return fd_.valid(); }
  void close() { fd_.reset(); }
  Stopper stopper() const { return Stopper(stop_); }
  // Also ends the wait, as a Stopper does, once `flag` is set (from any thread).
  void stop_with(std::shared_ptr<const std::atomic<bool>> flag) { also_ = std::move(flag); }

 private:
  friend Result<Opened> open_listener();
  friend Result<Callback> wait_for_callback(Listener listener, std::string_view expected_state,
                                            const WaitTiming& timing);
  Listener(Fd fd, std::uint16_t port)
      : fd_(std::move(fd)), port_(port), stop_(std::make_shared<std::atomic<bool>>(false)) {}

  Fd fd_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<const std::atomic<bool>> also_;
};

struct Opened {
  Listener listener;
  std::uint16_t port;
};

// Binds 127.0.0.1 on a port the system picks. "Could not listen: {}", "Could not read the port:
// {}", "Could not set the listener: {}".
Result<Opened> open_listener();

// Takes the listener over and closes it however the wait ends. Connections are served side by
// side, each with its own reading budget, so a silent or broken one (a browser's preconnect, a
// reset) is closed without ending the wait; requests that carry neither code nor error (an icon),
// and requests whose state is not `expected_state` (another page or process on this machine),
// get the "stopped" page and the wait goes on. Only a code or error with the expected state ends
// it. Blocks for at most the deadline plus one connection's budget.
// Failures: "Could not accept: {}", "Sign-in timed out. Nothing was changed.", kStopped.
Result<Callback> wait_for_callback(Listener listener, std::string_view expected_state,
                                   const WaitTiming& timing = {});

// code, state and error from the query of an HTTP request line; the path is not looked at.
Callback parse_request_line(std::string_view line);

// The whole HTTP answer: the success page or the "stopped" page.
std::string answer(bool success);

// Writes the answer to an accepted connection and closes it; write failures are ignored.
void respond(Fd connection, bool success);

}  // namespace orlix_signin

// The browser sign-ins under way: shared state that holds at most one open loopback listener
// between the suite sign-in's "begin" and "await" commands, the stopper of the suite sign-in's
// wait while it runs, and the stop flags of the mail sign-ins that wait for the browser.
// Registered empty at start-up; `cancel_sign_in` ends every one of them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orlix_signin/listener.hpp"

namespace orlixmail::account {

struct PendingSignIn {
  std::mutex lock;  // held only to replace, take, stop or close, steps that cannot fail
  std::optional<orlix_signin::Listener> listener;
  std::optional<orlix_signin::Stopper> waiting;
  std::vector<std::shared_ptr<std::atomic<bool>>> mail;

  void cancel() {
    std::lock_guard<std::mutex> hold(lock);
    listener.reset();
    if (waiting) waiting->stop();
    waiting.reset();
    for (auto& flag : mail) flag->store(true);
    mail.clear();
  }
};

// A mail sign-in's stop flag, known to `cancel_sign_in` for as long as this lives.
class MailSignIn {
 public:
  explicit MailSignIn(std::shared_ptr<PendingSignIn> pending)
      : pending_(std::move(pending)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    if (!pending_) return;
    std::lock_guard<std::mutex> hold(pending_->lock);
    pending_->mail.push_back(flag_);
  }
  ~MailSignIn() {
    if (!pending_) return;
    std::lock_guard<std::mutex> hold(pending_->lock);
    std::erase(pending_->mail, flag_);
  }
  MailSignIn(const MailSignIn&) = delete;
  MailSignIn& operator=(const MailSignIn&) = delete;

  std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<PendingSignIn> pending_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace orlixmail::account

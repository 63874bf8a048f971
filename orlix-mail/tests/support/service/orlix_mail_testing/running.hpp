// What tests do to a running mail service behind its commands: put rows into its store as a sync
// would, wait for an account's worker, and keep the events it announces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/service.hpp"
#include "service/core.hpp"

namespace orlix_mail::testing_support {

// Stores `m` under `uid` in the account's folder `path`, made with `role` if it is new; answers
// the message's identifier, or "" after a failed expectation.
inline std::string put_message(service::Mail& mail, const std::string& account,
                               const std::string& path, std::uint32_t uid,
                               const std::optional<std::string>& role, Summary m) {
  auto id = mail.core().store->with([&](store::Store& s) -> Result<std::string> {
    ORLIX_TRY_ASSIGN(auto folder, s.put_folder(account, path, path, role));
    m.id = store::message_id(account, folder, uid);
    m.account = account;
    ORLIX_TRY(s.put_message(folder, uid, m, 10));
    return m.id;
  });
  EXPECT_TRUE(id) << id.error();
  return id ? *id : "";
}

inline void put_folder(service::Mail& mail, const std::string& account, const std::string& path,
                       const std::string& role) {
  ASSERT_TRUE(mail.core().store->with(
      [&](store::Store& s) { return s.put_folder(account, path, path, role); }));
}

inline bool stored(service::Mail& mail, const std::string& id) {
  auto m = mail.core().store->with([&](store::Store& s) { return s.summary(id); });
  return m && m->has_value();
}

// The stored answered flag, nothing when the message is not stored.
inline std::optional<bool> answered(service::Mail& mail, const std::string& id) {
  auto m = mail.core().store->with([&](store::Store& s) { return s.summary(id); });
  if (!m || !*m) return std::nullopt;
  return (*m)->answered;
}

// Queues an empty store job behind what the account's worker has queued and waits for it.
inline Status run_queued(service::Mail& mail, const std::string& id) {
  return service::ask(mail.core(), id, [](service::Reply r) {
    service::job::Store barrier;
    barrier.reply = std::move(r);
    return service::Job(std::move(barrier));
  });
}

// The service's events as compact JSON. Workers may still announce after the test, so the
// notifier shares ownership of the list it writes to.
struct Announced {
  std::mutex mu;
  std::vector<std::string> events;

  static service::Notifier recorder(std::shared_ptr<Announced> to) {
    return [to = std::move(to)](const json::Value& v) {
      std::lock_guard l(to->mu);
      to->events.push_back(v.dump());
    };
  }
  // The events so far; later calls answer only newer ones.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    auto out = events;
    events.clear();
    return out;
  }
};

}  // namespace orlix_mail::testing_support

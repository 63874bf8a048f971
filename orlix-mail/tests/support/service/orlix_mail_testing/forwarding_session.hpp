// A session that passes every call to another one (a real session, as a rule): a test's
// session derives from it and overrides only the calls it watches or breaks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/service/backends.hpp"

namespace orlix_mail::service::testing_support {

// Wraps one ImapSession and hands arguments and results through unchanged, keeping no state but
// the wrapped session. A derived class can count, alter or fail a call and still reach the real
// one through the base method or `s_`. Calls the wrapped session makes on itself do not come back
// through these overrides.
class ForwardingSession : public ImapSession {
 public:
  // Takes ownership; `s` must not be null, since the methods dereference it unchecked.
  explicit ForwardingSession(std::unique_ptr<ImapSession> s) : s_(std::move(s)) {}
  std::vector<std::string> capabilities() const override { return s_->capabilities(); }
  Result<std::vector<ListedFolder>> folders() override { return s_->folders(); }
  Result<FolderState> sync_folder(const std::string& p, const Known& k, std::uint32_t w,
                                  const std::string& a,
                                  const std::optional<std::string>& n) override {
    return s_->sync_folder(p, k, w, a, n);
  }
  Result<std::string> fetch(const std::string& p, std::uint32_t u) override {
    return s_->fetch(p, u);
  }
  Checked store_checked(const std::string& p, const Uids& u, const Flags& f,
                        const RemoteFlags& b) override {
    return s_->store_checked(p, u, f, b);
  }
  Result<CopyUids, Failure> move_checked(const std::string& f, const Uids& u, const std::string& t,
                                         bool c) override {
    return s_->move_checked(f, u, t, c);
  }
  // `s` is seen and `d` is draft; swapping the two bools would still compile.
  Checked append(const std::string& p, const std::string& b, bool s, bool d) override {
    return s_->append(p, b, s, d);
  }
  Status delete_messages(const std::string& p, const Uids& u) override {
    return s_->delete_messages(p, u);
  }
  // `stop` goes on by reference, so a caller setting it during the wait is seen by the wrapped
  // session.
  Result<bool> idle(const std::string& p, std::uint32_t seconds,
                    const std::atomic<bool>& stop) override {
    return s_->idle(p, seconds, stop);
  }
  // ImapSession has its own body for this call, so without this override the base would answer
  // instead of the wrapped session.
  Result<std::optional<std::uint32_t>, Failure> uidvalidity(const std::string& p) override {
    return s_->uidvalidity(p);
  }
  Result<bool, Failure> listed(const std::string& p) override { return s_->listed(p); }
  Result<Uids, Failure> uids_with_message_id(const std::string& p, const std::string& m) override {
    return s_->uids_with_message_id(p, m);
  }
  Status noop() override { return s_->noop(); }
  Status create(const std::string& p) override { return s_->create(p); }
  Result<std::string> personal_prefix() override { return s_->personal_prefix(); }
  void logout() override { s_->logout(); }

 protected:
  // Destroyed with the wrapper, which does not call logout() itself.
  std::unique_ptr<ImapSession> s_;
};

}  // namespace orlix_mail::service::testing_support

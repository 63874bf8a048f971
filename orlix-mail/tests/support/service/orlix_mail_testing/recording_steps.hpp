// Account steps that only record, among the fake server's calls, which folder syncs and
// flushes the worker was asked for; the full sync does nothing, so stored rows stay as put.
#pragma once

#include "orlix_mail_testing/fakes.hpp"
#include "service/core.hpp"

namespace orlix_test {

class RecordingSteps final : public orlix_mail::service::Steps {
 public:
  explicit RecordingSteps(std::shared_ptr<orlix_mail::service::fakes::Peer> peer)
      : peer_(std::move(peer)) {}
  orlix_mail::Status sync_account(orlix_mail::service::Link&, orlix_mail::service::AccountWork&,
                                  const std::optional<std::string>& folder) override {
    if (folder) (void)peer_->take("sync:" + *folder);
    return orlix_mail::ok();
  }
  orlix_mail::Result<bool> sync_one(orlix_mail::service::Link&, orlix_mail::service::AccountWork&,
                                    const orlix_mail::store::FolderRow&) override {
    return false;
  }
  orlix_mail::Result<orlix_mail::service::Flushed> flush(
      orlix_mail::service::Link&, orlix_mail::service::AccountWork&) override {
    (void)peer_->take("flush");
    return orlix_mail::service::Flushed{};
  }
  void watch_inbox(orlix_mail::service::AccountWork,
                   orlix_mail::util::Sender<orlix_mail::service::Job>,
                   std::shared_ptr<std::atomic<bool>>) override {}
  void watch_thunderbird(orlix_mail::service::AccountWork,
                         orlix_mail::util::Sender<orlix_mail::service::Job>,
                         std::shared_ptr<std::atomic<bool>>) override {}

 private:
  std::shared_ptr<orlix_mail::service::fakes::Peer> peer_;
};

}  // namespace orlix_test

// The account sync, the flush and the watchers of the service. They are built separately;
// until then a sync or flush answers that it is not there yet, and the watchers end at once,
// which leaves each account to its worker's idle timer.
#include "service/core.hpp"

namespace orlix_mail::service {
namespace {

constexpr const char* kNoSync = "Syncing mail with the server is not available in this version yet.";

class Unbuilt final : public Steps {
 public:
  Status sync_account(Link&, AccountWork&, const std::optional<std::string>&) override {
    return fail(kNoSync);
  }
  Result<bool> sync_one(Link&, AccountWork&, const store::FolderRow&) override { return fail(kNoSync); }
  Result<Flushed> flush(Link&, AccountWork&) override { return fail(kNoSync); }
  void watch_inbox(AccountWork, util::Sender<Job>, std::shared_ptr<std::atomic<bool>>) override {}
  void watch_thunderbird(AccountWork, util::Sender<Job>, std::shared_ptr<std::atomic<bool>>) override {}
};

}  // namespace

std::shared_ptr<Steps> account_steps() { return std::make_shared<Unbuilt>(); }

}  // namespace orlix_mail::service

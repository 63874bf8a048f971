/*
 * Binds the service's OAuth interface to the free functions of this namespace. Calls are forwarded
 * as they come; sign_in and refresh, which talk to a provider, also get the Timing copied in at
 * construction.
 */
#include "orlix_mail/oauth.hpp"
#include "orlix_mail/service/backends.hpp"

namespace orlix_mail::oauth {
namespace {

class Backend final : public service::OAuth {
 public:
  explicit Backend(const Timing& timing) : timing_(timing) {}
  std::optional<std::string> provider_for_email(const std::string& email) override {
    // The oauth:: qualifier matters: a bare name would find this member and recurse.
    return oauth::provider_for_email(email);
  }
  Result<Provider> provider(const std::string& name) override { return oauth::provider(name); }
  Result<Tokens> sign_in(const Provider& provider, const std::string& email,
                         const service::Opener& open) override {
    return oauth::sign_in(provider, email, open, timing_);
  }
  Result<Tokens> refresh(const Provider& provider, const std::string& refresh_token) override {
    return oauth::refresh(provider, refresh_token, timing_);
  }

 private:
  Timing timing_;
};

}  // namespace

std::shared_ptr<service::OAuth> backend(const Timing& timing) {
  return std::make_shared<Backend>(timing);
}

}  // namespace orlix_mail::oauth

// The mail service as shared state, the change notifier, and the one routine through which
// the mail commands run their service operation on the blocking pool.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orlix_mail/json.hpp"
#include "orlix_mail/result.hpp"
#include "webshell/app.hpp"

namespace orlix_mail::service {
class Mail;
}

namespace orlixmail {

// Registered once by the setup step, never replaced; every mail command clones the reference.
struct Service {
  std::shared_ptr<orlix_mail::service::Mail> mail;
};

// The change notifier the mail service keeps: any thread; each call becomes one event
// "mail://changed" carrying the value unchanged to every window that listens.
std::function<void(const orlix_mail::json::Value&)> make_notifier(webshell::AppHandle app);

// Opens the mail service on the data folder with the change notifier and registers it as
// shared state for the mail commands. Fails with the service's own sentence.
orlix_mail::Status open_service(const webshell::AppHandle& app,
                                const std::filesystem::path& folder);

// Runs call with the mail service on the calling thread (a pool thread) and gives its result; a
// call that throws gives "The mail service stopped: {e}".
template <class T, class Call>
orlix_mail::Result<T> with_mail(const webshell::AppHandle& app, const Call& call) {
  // A copy of the shared reference for the length of the call; none once the window has closed.
  auto service = app.try_state<Service>();
  if (!service) return orlix_mail::fail("Mail is closing.");
  std::shared_ptr<orlix_mail::service::Mail> mail = service->mail;
  try {
    return call(mail);
  } catch (const std::exception& e) {
    return orlix_mail::fail(std::string("The mail service stopped: ") + e.what());
  } catch (...) {
    return orlix_mail::fail("The mail service stopped: the job ended without a result");
  }
}

using MailJob = std::function<orlix_mail::Result<std::string>(
    const std::shared_ptr<orlix_mail::service::Mail>&)>;

// Runs job with the mail service and answers the call with its JSON text or its sentence. Call
// on the blocking pool. A job that throws answers "The mail service stopped: {e}".
void blocking(webshell::Invocation& inv, const MailJob& job);

}  // namespace orlixmail

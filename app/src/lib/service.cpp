#include "lib/service.hpp"

namespace orlixmail {

std::function<void(const orlix_mail::json::Value&)> make_notifier(webshell::AppHandle app) {
  // Holds the application handle and nothing else; a payload that cannot be sent is dropped.
  return [app](const orlix_mail::json::Value& change) { app.emit("mail://changed", change.dump()); };
}

orlix_mail::Status open_service(const webshell::AppHandle&, const std::filesystem::path&) {
  // The mail service joins here once it exists; until then nothing is opened.
  return {};
}

void blocking(webshell::Invocation& inv, const MailJob& job) {
  std::shared_ptr<Service> service = inv.app.state<Service>();
  std::shared_ptr<orlix_mail::service::Mail> mail = service->mail;
  try {
    inv.reply.answer(job(mail));
  } catch (const std::exception& e) {
    inv.reply.error(std::string("The mail service stopped: ") + e.what());
  } catch (...) {
    inv.reply.error("The mail service stopped: the job ended without a result");
  }
}

}  // namespace orlixmail

#include "lib/service.hpp"

#include "orlix_mail/service.hpp"
#include "orlix_mail/wiring.hpp"

namespace orlixmail {

std::function<void(const orlix_mail::json::Value&)> make_notifier(webshell::AppHandle app) {
  // Holds the application handle and nothing else; a payload that cannot be sent is dropped.
  return
      [app](const orlix_mail::json::Value& change) { app.emit("mail://changed", change.dump()); };
}

orlix_mail::Status open_service(const webshell::AppHandle& app,
                                const std::filesystem::path& folder) {
  // Creating the folder is the service's own job; the service reaches the servers through the
  // real IMAP, OAuth and SMTP modules.
  orlix_mail::service::Options options;
  options.backends = orlix_mail::service::real_backends();
  auto mail = orlix_mail::service::Mail::open(folder, make_notifier(app), std::move(options));
  if (!mail) return orlix_mail::fail(std::move(mail).error());
  app.manage(std::make_shared<Service>(Service{std::move(*mail)}));
  // What an earlier run left written or being sent goes to Drafts; it waits on the servers, so
  // it runs on the pool.
  app.spawn_blocking([app] {
    (void)with_mail<bool>(app, [](const std::shared_ptr<orlix_mail::service::Mail>& mail) {
      mail->save_left();
      return orlix_mail::Result<bool>(true);
    });
  });
  return {};
}

void blocking(webshell::Invocation& inv, const MailJob& job) {
  inv.reply.answer(with_mail<std::string>(inv.app, job));
}

}  // namespace orlixmail

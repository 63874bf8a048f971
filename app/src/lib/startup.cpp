#include "lib/startup.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "account/pending.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/one_copy.hpp"
#include "lib/service.hpp"
#include "orlix_about/identifier.hpp"
#include "orlix_host/host_manifest.hpp"
#include "orlix_mail/diag.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_platform/display.hpp"
#include "webshell/plugins.hpp"

namespace orlixmail {

using orlix_mail::fail;

namespace {

struct ContextJob {
  const std::function<webshell::Config()>* make;
  std::optional<webshell::Config> config;
  std::string failure;
};

void* build_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->config = (*job->make)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// A failed start-up is said in a small dialog of its own before the program ends: started from
// a launcher, nobody reads standard error. The sentence names the file or folder; where it does
// not, the mail file is named below it. Nothing is moved or deleted.
void show_setup_failure(webshell::AppHandle& app, const std::string& sentence,
                        const std::string& file) {
  if (gdk_display_get_default() == nullptr) return;
  std::string text = sentence;
  if (!file.empty() && sentence.find(file) == std::string::npos &&
      sentence.find(std::filesystem::path(file).parent_path().string()) == std::string::npos)
    text += "\n\nThe mail file: " + file;
  GtkWindow* parent = app.window("main").gtk_window();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", "Mail could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Mail");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Before the program's window exists: the same small dialog, on its own.
void show_start_failure(const std::string& sentence) {
  orlix_mail::diag(sentence);
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", "Mail could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Mail");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

webshell::Status setup(webshell::AppHandle app) {
  auto folder = app.data_dir();
  if (!folder) {
    const std::string why = "Could not find the data folder: " + folder.error();
    show_setup_failure(app, why, "");
    return fail(why);
  }
  if (auto opened = open_service(app, *folder); !opened) {
    show_setup_failure(app, opened.error(), (*folder / "mail.sqlite3").string());
    return opened;
  }
  // The bridge host is optional: a missing program or a failed registration changes nothing
  // here, and the user can register it later from the settings.
  if (auto host = host_path()) (void)orlix_host::install_host(*host);
  return {};
}

}  // namespace

orlix_mail::Result<webshell::Config> build_context(std::size_t stack_size,
                                                   const std::function<webshell::Config()>& make) {
  ContextJob job{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  if (!job.config)
    return fail("building the generated application context panicked during creation: " +
                job.failure);
  return std::move(*job.config);
}

int start(const StartOptions& options) {
  // The window's class (both parts, webshell::Builder::run) and its Wayland app id are the
  // program's name: the application identifier, the desktop entry's name, so that launchers
  // match the window to the entry. GTK reads it when it starts.
  g_set_prgname(orlix_about::kApplicationId);
  orlix_platform::prefer_server_side_decorations();

  webshell::Builder builder;
  if (options.plugins) {
    for (auto& p : options.plugins()) builder.plugin(std::move(p));
  } else {
    builder.plugin(webshell::dialog_plugin());
    builder.plugin(webshell::process_plugin());
    builder.plugin(webshell::updater_plugin());
  }
  builder.manage(std::make_shared<account::PendingSignIn>());
  auto ready = options.ready;
  // Outlives the run; the raise it serves holds the application, so the setup step holds no
  // share of it.
  OneCopy one_copy;
  // The service as the ending finds it; the managed state owns it.
  auto service = std::make_shared<std::weak_ptr<orlix_mail::service::Mail>>();
  builder.setup([ready, copy = &one_copy, service](webshell::AppHandle app) -> webshell::Status {
    ORLIX_TRY(setup(app));
    if (auto opened = app.try_state<Service>()) *service = opened->mail;
    copy->on_raise([app](std::string_view startup_id) { raise_main_window(app, startup_id); });
    if (ready) ready(app);
    return {};
  });
  builder.invoke_handler(dispatch);
  // From the moment the end is settled, a copy started on the profile waits for this one to end,
  // and the service's own end keeps within the ending's bound.
  builder.on_ending([copy = &one_copy, service](std::chrono::steady_clock::time_point bound) {
    copy->let_go();
    if (auto mail = service->lock()) mail->end_by(bound);
  });

  auto config = build_context(options.stack_size, options.context ? options.context : context);
  if (!config) {
    orlix_mail::diag(config.error());
    return 101;
  }
  switch (claim_profile(one_copy, config->identifier)) {
    case OneCopy::Claim::Elsewhere:
      return 0;
    case OneCopy::Claim::StillEnding:
      show_start_failure(
          "OrlixMail is still ending on this profile and did not end within 25 seconds. Start "
          "it again in a moment.");
      return 1;
    case OneCopy::Claim::Ours:
    case OneCopy::Claim::Unguarded:
      break;
  }
  auto status = builder.run(std::move(*config));
  if (!status) {
    orlix_mail::diag("error while running OrlixMail: " + status.error());
    return 101;
  }
  return *status;
}

void run() {
  int status = start(StartOptions{});
  std::fflush(nullptr);
  std::_Exit(status);
}

int main() {
  run();
}

orlix_mail::Result<std::filesystem::path> host_path_beside(const std::filesystem::path& exe) {
  std::filesystem::path host = exe.parent_path() / "orlix-mail-host";
  std::error_code ec;
  if (!std::filesystem::exists(host, ec))
    return fail(fmt::format("The bridge program is missing; it should be at {}.", host.string()));
  return host;
}

orlix_mail::Result<std::filesystem::path> host_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return host_path_beside(exe);
}

}  // namespace orlixmail

// A mail service on a real store in a temp folder, shared by the application handle as the
// program does, and a way to call the page's commands through the dispatcher.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/service.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/service.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_mail/wiring.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace mail_test {

struct Answer {
  bool ok = false;
  std::string text;
};

// A folder of its own under $TMPDIR, removed with the value.
struct TempDir : orlix_test::TempDir {
  TempDir() : orlix_test::TempDir("orlixmail-mail") {}
};

struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }
};

// Opens the real service on folder (real server modules, the private secret file) and
// registers it on a detached application handle.
inline webshell::AppHandle open_app(const std::filesystem::path& folder,
                                    const std::shared_ptr<Events>& events,
                                    orlix_mail::service::Options options = {}) {
  if (!options.backends.imap) options.backends = orlix_mail::service::real_backends();
  options.keyring = std::shared_ptr<orlix_mail::secret::Store>();
  auto mail = orlix_mail::service::Mail::open(
      folder,
      [events](const orlix_mail::json::Value& v) {
        std::lock_guard l(events->mu);
        events->seen.push_back(v.dump());
      },
      std::move(options));
  EXPECT_TRUE(mail) << mail.error();
  auto app = webshell::AppHandle::detached(orlixmail::context());
  if (mail) app.manage(std::make_shared<orlixmail::Service>(orlixmail::Service{*mail}));
  return app;
}

// Dispatches one call and waits for its answer, running the main context meanwhile (the save
// dialog is shown from it).
inline Answer call(const webshell::AppHandle& app, const std::string& name,
                   const std::string& args) {
  auto parsed = orlix_mail::json::parse(args);
  EXPECT_TRUE(parsed) << args;
  auto answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> got = answered->get_future();
  webshell::Invocation inv{name, parsed ? *parsed : orlix_mail::json::Value::object(),
                           webshell::Window(), app,
                           webshell::Reply([answered](bool ok, std::string text) {
                             answered->set_value(Answer{ok, std::move(text)});
                           })};
  EXPECT_TRUE(orlixmail::dispatch(inv)) << name;
  while (got.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE);
  return got.get();
}

}  // namespace mail_test

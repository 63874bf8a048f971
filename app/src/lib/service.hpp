// The mail service as shared state, and opening it in the setup step.
#pragma once

#include <filesystem>

#include "orlix_mail/result.hpp"
#include "webshell/app.hpp"

namespace orlixmail {

// Opens the mail service on the data folder with the change notifier and registers it as
// shared state for the mail commands. Fails with the service's own sentence.
orlix_mail::Status open_service(const webshell::AppHandle& app, const std::filesystem::path& folder);

}  // namespace orlixmail

// Add to tasks: a message becomes a task on the suite's to-do service, OrlixList. The four
// values are checked here, then the task is posted once with the suite account's token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orlix_base/result.hpp"
#include "orlix_signin/account.hpp"
#include "orlixmail/version.hpp"
#include "webshell/app.hpp"

namespace orlixmail::tasks {

inline constexpr std::string_view kUserAgent = kProductAndVersion;

// The site's JSON answer as compact text, or one sentence. Blocks for the request.
orlix_base::Result<std::string> add_task_at(const orlix_signin::account::At& at,
                                            const std::string& title, const std::string& notes,
                                            std::optional<std::uint8_t> priority,
                                            const std::optional<std::string>& due_date);

// The settings file's place, then add_task_at; a job that throws answers "The task could not
// be sent: {e}".
orlix_base::Result<std::string> add_task(const webshell::AppHandle& app, const std::string& title,
                                         const std::string& notes,
                                         std::optional<std::uint8_t> priority,
                                         const std::optional<std::string>& due_date);

void mail_add_task(webshell::Invocation& inv);

}  // namespace orlixmail::tasks

// The command layer: the table of the page's 42 commands, how each is chosen and on which
// thread it runs. Main-thread commands run inside dispatch; pooled ones are handed to the
// blocking pool at once and answer when they end.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "orlix_platform/caption.hpp"
#include "webshell/app.hpp"

namespace orlixmail {

enum class Kind { Main, Pooled, Task };

struct CommandInfo {
  std::string_view name;
  Kind kind;
  void (*body)(webshell::Invocation&);  // nullptr: not in this version yet
};

// Every command name, in the table's order.
std::span<const CommandInfo> commands();

// The entry with exactly this name (case and blanks count), or nullptr. Allocates nothing.
const CommandInfo* find_command(std::string_view name);

// The framework's command handler. A name without a command, or whose body is not in this
// version yet, is declined: the framework answers "Command {name} not found".
bool dispatch(webshell::Invocation& inv);

// The same for the given entry (nullptr declines). A pooled body that throws writes one
// diagnostic line naming the command and, when it has not answered, answers with an error.
bool dispatch_to(const CommandInfo* command, webshell::Invocation& inv);

// The About answer, compact JSON with the keys in their fixed order.
std::string about_info(const webshell::AppHandle& app);

// The caption's appearance as titlebar_appearance answers it: compact, members in their fixed
// order, the icons' keys in byte order.
std::string appearance_json(const orlix_platform::caption::Appearance& a);

}  // namespace orlixmail

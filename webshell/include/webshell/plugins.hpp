// The framework's plug-ins: native file dialogs and process exit and restart.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "webshell/app.hpp"

namespace webshell {

// "plugin:dialog|save": {defaultPath?, title?} answers the chosen path or null.
Plugin dialog_plugin();

// "plugin:process|exit": {code?} ends the program; "plugin:process|restart" starts it again.
// A restart runs $APPIMAGE when set, else the executable resolved at start (never
// /proc/self/exe, which after an in-place update would still be the old, replaced image).
Plugin process_plugin();

struct SaveOptions {
  std::string title;
  std::optional<std::filesystem::path> folder;  // where the dialog starts
  std::string name;                             // suggested file name
};

// Shows the native save dialog over the window (main thread only) and calls done with the
// chosen path, or none when the user cancels.
void save_dialog(const Window& parent, const SaveOptions& options,
                 std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace webshell

// The framework's plug-ins: native file dialogs, process exit and restart, and self-update.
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
// Each first asks the calling window's page as its Close does (webshell.window.onCloseRequested)
// and goes ahead once the page answers "close" or has finished; a page that keeps its window
// fails the call with its reason. A restart runs $APPIMAGE when set, else the executable
// resolved at start (never /proc/self/exe, which after an in-place update would still be the
// old, replaced image).
Plugin process_plugin();

struct UpdaterOptions {
  std::string extra_ca_file;  // tests only: a CA to trust beside the system store
};

// Self-update with the settings under "updater" in Config::plugins ("endpoints", "pubkey") and
// Config::version as the running version. "plugin:updater|check": {} answers null or
// {rid, version, currentVersion, notes}; "plugin:updater|download_and_install": {rid, channel?}
// installs the release that check offered under rid over the running image ($APPIMAGE, else the
// executable resolved at start), only once its signature holds, and sends its progress to the
// calling window as the event "webshell://updater" {channel, event, data}. Both run on the pool.
Plugin updater_plugin(UpdaterOptions options = {});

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

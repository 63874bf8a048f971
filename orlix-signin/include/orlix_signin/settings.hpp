// The suite settings file "settings.json" in the application's configuration folder, with the
// rules that decide which keys the window may read or write. Every call reads the file anew;
// every change rewrites it whole (0600, through a private temporary, then one rename), under an
// advisory lock on "settings.json.lock" so that writers on other threads or in a second copy of
// the program never lose each other's keys.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orlix_base/result.hpp"

namespace orlix_signin::settings {

using orlix_base::Result;
using Map = nlohmann::json;  // always an object; keys in byte order

// $XDG_CONFIG_HOME (else ~/.config) / org.orlixoffice.mail / settings.json; creates the folder.
// "Failed to resolve app config dir: {e}" or "Failed to create app config dir: {e}".
Result<std::filesystem::path> settings_path();

// Never fails: anything unusable reads as an empty object.
Map read_at(const std::filesystem::path& path);

// Sets the key (null removes it) and rewrites the file. Only a missing file counts as empty;
// a file that does not parse is kept aside before it is replaced, as "settings.json.bad" or the
// first free of "settings.json.bad.1" to ".bad.9"; a kept copy is never replaced.
Result<void> set_at(const std::filesystem::path& path, const std::string& key, const Map& value);

Map read();
Map get(const std::string& key);  // null when absent
Result<void> set(const std::string& key, const Map& value);

bool window_may_read(std::string_view key);
bool window_may_write(std::string_view key);

// "That setting is not available to the window." for keys outside the window rules.
Result<Map> window_get(const std::string& key);
Result<void> window_set(const std::string& key, const Map& value);

// Opens a sign-in address in the system browser: https with any host, or http on 127.0.0.1 with
// a port; no user part, blanks or control characters. "Only a secure web address can be opened".
Result<void> open_in_browser(std::string_view address);

}  // namespace orlix_signin::settings

// The native-messaging host manifest that lets Thunderbird start the bridge host program for
// our add-on: ~/.mozilla/native-messaging-hosts/{application id}.json. Main thread only.
#pragma once

#include <filesystem>
#include <string>

#include "orlix_base/result.hpp"

namespace orlix_host {

// The manifest's text for this host path: five members in name order, two-space indent,
// line feeds, no final line feed.
std::string host_manifest(const std::filesystem::path& host);

// Writes the manifest unless the file already holds exactly this text; answers its path.
// "No home folder", "Could not create {folder}: {e}", "Could not write {file}: {e}".
orlix_base::Result<std::filesystem::path> install_host(const std::filesystem::path& host);

}  // namespace orlix_host

// The Thunderbird add-on the program carries: its files, their package (a stored ZIP, the
// ".xpi"), the Thunderbird profile it goes into and the install itself. Caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_base/result.hpp"

namespace orlix_host {

struct XpiEntry {
  std::string name;  // relative, "/" between folders
  std::string_view bytes;
};

// The add-on's five files in packing order: manifest.json, background.js, the three icons.
std::vector<XpiEntry> addon_files();

// CRC-32 as ZIP has it (reflected 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

// A ZIP of the entries, stored, in list order; cannot fail.
std::string xpi(const std::vector<XpiEntry>& entries);

// The default profile folder listed in root/profiles.ini, or none; reads only.
std::optional<std::filesystem::path> profile_from_ini(const std::filesystem::path& root);

// A profile the add-on can go into.
struct Profile {
  std::filesystem::path folder;
  std::string name;             // its Name in profiles.ini, else the folder's own name
  bool one_of_several = false;  // the roots list more than one profile
};

// Whether a Thunderbird runs on the profile now: its "lock" link ("address:+pid") names a live
// process. ".parentlock" stays after Thunderbird ends, so it tells nothing.
bool thunderbird_runs_on(const std::filesystem::path& profile);

// The profile a Thunderbird runs on, in any root under HOME; else the default profile of the
// first root that names one; or none.
std::optional<Profile> choose_profile();

// choose_profile's folder.
std::optional<std::filesystem::path> thunderbird_profile();

// Writes the package as extensions/{add-on id}.xpi in the profile, whole or not at all;
// whether Thunderbird holds the profile open, or "Could not open Thunderbird's add-on folder:
// {e}" / "Could not put the add-on in Thunderbird: {e}".
orlix_base::Result<bool> install_addon(const std::filesystem::path& profile,
                                       std::string_view package);

}  // namespace orlix_host

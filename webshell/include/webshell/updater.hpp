// Self-update: ask the update endpoint for a newer release, download it beside the running
// image, check its minisign signature (Ed25519, prehashed "ED" or legacy "Ed", and the trusted
// comment's signature) against the configured public key, and only then move it over the image.
// The trusted comment names the signed version ("OrlixMail 0.7.0"): it must be the offered one,
// so an older signed build can never be offered as a newer one. Nothing unverified is ever
// installed; on any failure the old image and no temporary remain.
//
// Blocking calls: run them off the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_base/result.hpp"

namespace webshell::updater {

using orlix_base::Result;
using orlix_base::Status;

struct Settings {
  // Addresses with "{{target}}", "{{arch}}" and "{{current_version}}" filled in before asking.
  std::vector<std::string> endpoints;
  std::string pubkey;           // Base64 of a minisign public-key file
  std::string current_version;  // a semantic version
  std::string target = "linux";
  std::string arch;           // empty: this machine's
  std::string extra_ca_file;  // tests only: a CA to trust beside the system store
  // A download is cut past this many bytes (and past the length its server announces), or when
  // it has taken this long in all.
  std::uint64_t max_download_bytes = 512ull << 20;
  std::chrono::seconds download_time_limit{1800};
  // Once set, a download under way stops within about a second and its partial file goes.
  const std::atomic<bool>* abandoned = nullptr;
};

// The endpoint's answer: 204 for no update, or 200 with this object.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // the .minisig file's text
  std::string notes;
  bool operator==(const Release&) const = default;
};

// True when `candidate` is a semantic version above `current`; false when either does not parse.
bool newer(std::string_view candidate, std::string_view current);

// The first endpoint that answers decides; none when there is no newer release. A release whose
// address is not https is refused.
Result<std::optional<Release>> check(const Settings& settings);

Status verify(std::string_view pubkey_base64, std::string_view data,
              std::string_view signature_text);

enum class Event { Started, Progress, Finished };
// Started carries the announced length (0 when unknown), Progress the chunk length.
using Progress = std::function<void(Event, std::uint64_t)>;

// Downloads, verifies and moves the release over `image` (keeping the image's mode). The
// partial file lies beside the image, locked (flock) while it is written; it goes when the
// download fails or is abandoned.
Status download_and_install(const Settings& settings, const Release& release,
                            const std::filesystem::path& image, const Progress& progress);

// Removes the partial files of downloads beside `image` that were left by a program that ended
// during one (a kill, a crash). The folder is shared by every profile and user of the image, so
// a file whose lock another download holds is left alone.
void remove_abandoned_downloads(const std::filesystem::path& image);

}  // namespace webshell::updater

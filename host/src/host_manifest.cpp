/*
 * Builds the JSON manifest that tells Thunderbird where the host program lies and puts it in the
 * native-messaging folder under HOME. install_host makes the whole text first, compares it with
 * the file on disk and writes when they differ; the file's path comes back either way. A missing
 * HOME, a folder that cannot be made and a failed write come back as error sentences.
 */
#include "orlix_host/host_manifest.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "orlix_about/identifier.hpp"
#include "orlix_base/json.hpp"

namespace orlix_host {

namespace {

namespace json = orlix_base::json;
using orlix_base::fail;
using orlix_base::Result;

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);  // invalid UTF-8 becomes U+FFFD
  return out;
}

// A path as text, the way the manifest and the error sentences show it.
std::string shown(const std::filesystem::path& p) {
  // The round trip through JSON leaves quotes and backslashes as they were but replaces invalid
  // UTF-8, so any path can stand in a sentence.
  std::string q = json_string(p.native());
  return json::parse(q)->as_string();
}

}  // namespace

std::string host_manifest(const std::filesystem::path& host) {
  std::string s = "{\n";
  s += "  \"allowed_extensions\": [\n    " + json_string(orlix_about::kAddonId) + "\n  ],\n";
  s += "  \"description\": " + json_string("OrlixMail's bridge to Thunderbird") + ",\n";
  s += "  \"name\": " + json_string(orlix_about::kApplicationId) + ",\n";
  s += "  \"path\": " + json_string(host.native()) + ",\n";
  s += "  \"type\": \"stdio\"\n}";
  return s;
}

Result<std::filesystem::path> install_host(const std::filesystem::path& host) {
  std::string text = host_manifest(host);
  const char* home = std::getenv("HOME");
  if (!home) return fail("No home folder");
  std::filesystem::path folder =
      std::filesystem::path(home) / ".mozilla" / "native-messaging-hosts";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Could not create {}: {}", shown(folder), ec.message()));
  std::filesystem::path file = folder / (std::string(orlix_about::kApplicationId) + ".json");

  {
    // A manifest that is missing or cannot be opened falls through to the write.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), {});
      if (old == text) return file;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out << text;
  // Text still in the buffer meets a full disk here, where the state can be checked; the
  // destructor would hide it.
  if (out) out.flush();
  if (!out) {
    std::error_code why(errno ? errno : EIO, std::generic_category());
    return fail(fmt::format("Could not write {}: {}", shown(file), why.message()));
  }
  return file;
}

}  // namespace orlix_host

/*
 * Carries out two desktop jobs for the page: setting up the Thunderbird add-on and installing the
 * native caption controls. Add-on setup installs the host first, then puts the package into a
 * Thunderbird profile or, when none is found, saves it as a file for the user to install by hand.
 * The work goes through the AddonBridge, SetupPlaces and InstallControls arguments, and thin
 * command wrappers supply the real ones and turn the outcome into a reply.
 */
#include "lib/desktop.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <system_error>

#include "lib/save_file.hpp"
#include "lib/startup.hpp"
#include "orlix_base/file.hpp"
#include "orlix_host/addon.hpp"
#include "orlix_host/host_manifest.hpp"
#include "orlix_mail/json.hpp"

namespace orlixmail {

namespace fs = std::filesystem;
using orlix_mail::fail;

namespace {

constexpr std::string_view kHint =
    "Thunderbird's menu button (\xE2\x98\xB0, top right) shows a dot: open the menu and turn on "
    "OrlixMail.";

}  // namespace

orlix_mail::Status ThunderbirdBridge::install_host(const fs::path& host) {
  // ORLIX_TRY returns early with the error, so the success value below is reached only when the
  // host was installed.
  ORLIX_TRY(orlix_host::install_host(host));
  return {};
}

std::string ThunderbirdBridge::package() {
  return orlix_host::xpi(orlix_host::addon_files());
}

std::optional<orlix_host::Profile> ThunderbirdBridge::thunderbird_profile() {
  return orlix_host::choose_profile();
}

orlix_mail::Result<bool> ThunderbirdBridge::install_addon(const fs::path& profile,
                                                          std::string_view package) {
  return orlix_host::install_addon(profile, package);
}

SetupPlaces setup_places(const webshell::AppHandle& app) {
  SetupPlaces p;
  // The places are functions, so a folder is looked up only when setup needs it; data_dir, for
  // one, is not asked when a download folder exists.
  p.host_path = [] { return host_path(); };
  p.download_dir = []() -> std::optional<fs::path> {
    // GLib returns null when no download folder is configured. Null and an empty string both give
    // nullopt, which sends setup to the data folder.
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d)
      return fs::path(d);
    return std::nullopt;
  };
  // The handle is captured by copy, because the returned SetupPlaces may outlive the reference
  // passed in.
  p.data_dir = [app] { return app.data_dir(); };
  return p;
}

orlix_mail::Result<std::string> mail_thunderbird_setup(AddonBridge& bridge,
                                                       const SetupPlaces& places) {
  ORLIX_TRY_ASSIGN(fs::path host, places.host_path());
  // A failure here ends the setup before an add-on is placed in a profile or saved.
  ORLIX_TRY(bridge.install_host(host));
  const std::string package = bridge.package();
  if (auto profile = bridge.thunderbird_profile()) {
    ORLIX_TRY_ASSIGN(bool running, bridge.install_addon(profile->folder, package));
    // With several profiles the user must know which one holds it.
    const std::string where =
        profile->one_of_several ? fmt::format(", in its profile \"{}\"", profile->name) : "";
    if (running)
      return fmt::format(
          "The OrlixMail add-on is in Thunderbird{}. Close Thunderbird and open it again. {}",
          where, kHint);
    return fmt::format("The OrlixMail add-on is in Thunderbird{}. Open Thunderbird. {}", where,
                       kHint);
  }
  fs::path folder;
  if (auto d = places.download_dir()) {
    folder = std::move(*d);
  } else {
    ORLIX_TRY_ASSIGN(fs::path data, places.data_dir());
    folder = std::move(data);
  }
  // The error_code overload reports failure without throwing, and a folder that already exists is
  // not an error.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const fs::path saved = folder / kSavedAddonName;
  if (auto w = orlix_base::replace_file(saved, package, orlix_base::FileMode::keep_existing(0644),
                                        kTempPrefix);
      !w)
    return fail("Could not save the add-on: " + w.error());
  return fmt::format(
      "Thunderbird's profile was not found, so the add-on is saved at {}. In Thunderbird, open "
      "Add-ons and Themes, choose Install Add-on From File, and pick it.",
      saved.string());
}

orlix_mail::Status titlebar_install(const webshell::Window& window,
                                    const InstallControls& install) {
  // A window without a native handle ends here with an error, so install is not called for it.
  ORLIX_TRY_ASSIGN(GtkWindow * native, window.native());
  install(native);
  return {};
}

void mail_thunderbird_setup_command(webshell::Invocation& inv, AddonBridge& bridge) {
  auto said = mail_thunderbird_setup(bridge, setup_places(inv.app));
  if (!said) return inv.reply.error(std::move(said).error());
  std::string out;
  // The sentence can hold quotes around a profile name, or a file path, so it must be escaped to
  // be a valid JSON string.
  orlix_mail::json::append_quoted(out, *said);
  inv.reply.ok(std::move(out));
}

void mail_thunderbird_setup_command(webshell::Invocation& inv) {
  ThunderbirdBridge bridge;
  mail_thunderbird_setup_command(inv, bridge);
}

void titlebar_install_command(webshell::Invocation& inv, const InstallControls& install) {
  auto done = titlebar_install(inv.window, install);
  if (!done) return inv.reply.error(std::move(done).error());
  inv.reply.ok("null");
}

}  // namespace orlixmail

// Tying the program to the desktop around it: the Thunderbird add-on setup and handing the
// window to the window chrome for the page's own caption. Both are written against the
// operations of the bridge and of the window chrome given here, so tests can give fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_host/addon.hpp"
#include "orlix_mail/result.hpp"
#include "webshell/app.hpp"

namespace orlixmail {

// What the add-on setup needs of the Thunderbird bridge.
class AddonBridge {
 public:
  virtual ~AddonBridge() = default;
  // Writes the native-messaging host manifest for this host program; success or one sentence.
  virtual orlix_mail::Status install_host(const std::filesystem::path& host) = 0;
  // The add-on package (a stored ZIP of the add-on's files); never fails.
  virtual std::string package() = 0;
  // The profile Thunderbird runs on, else its default profile, or none.
  virtual std::optional<orlix_host::Profile> thunderbird_profile() = 0;
  // Puts the package into the profile; whether Thunderbird is running on it, or one sentence.
  virtual orlix_mail::Result<bool> install_addon(const std::filesystem::path& profile,
                                                 std::string_view package) = 0;
};

// The bridge's own operations: the host manifest, the embedded add-on, the real profile.
class ThunderbirdBridge final : public AddonBridge {
 public:
  orlix_mail::Status install_host(const std::filesystem::path& host) override;
  std::string package() override;
  std::optional<orlix_host::Profile> thunderbird_profile() override;
  orlix_mail::Result<bool> install_addon(const std::filesystem::path& profile,
                                         std::string_view package) override;
};

// Where the add-on setup looks: the host program and the folders for a saved package.
struct SetupPlaces {
  std::function<orlix_mail::Result<std::filesystem::path>()> host_path;
  std::function<std::optional<std::filesystem::path>()>
      download_dir;  // none: the platform names none
  std::function<orlix_mail::Result<std::filesystem::path>()> data_dir;
};

// The running program's places: the host beside the executable, the user's download folder
// as the desktop names it, the application data folder of the path resolver.
SetupPlaces setup_places(const webshell::AppHandle& app);

inline constexpr std::string_view kSavedAddonName = "orlixmail-thunderbird.xpi";

// Registers the host program and installs the add-on into the profile Thunderbird runs on (else
// its default profile), or
// saves the package where the user can install it by hand; the sentence for the user, or the
// first step's error.
orlix_mail::Result<std::string> mail_thunderbird_setup(AddonBridge& bridge,
                                                       const SetupPlaces& places);

// The window chrome's hand-over: given the native window, it makes the caption the page's.
using InstallControls = std::function<void(GtkWindow*)>;

// Hands the calling window's native window to install; the framework's error text when the
// window has none. Nothing is remembered between calls.
orlix_mail::Status titlebar_install(const webshell::Window& window, const InstallControls& install);

// The command bodies (main thread): no keyed arguments; the first answers the sentence as a
// JSON string, the second null.
void mail_thunderbird_setup_command(webshell::Invocation& inv, AddonBridge& bridge);
// The same with the real bridge: the command's body.
void mail_thunderbird_setup_command(webshell::Invocation& inv);
void titlebar_install_command(webshell::Invocation& inv, const InstallControls& install);

}  // namespace orlixmail

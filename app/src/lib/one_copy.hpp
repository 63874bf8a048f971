// One running copy per profile: two engines on one mail store and one set of tokens would each
// renew a token with the refresh token the other just rotated. A copy started on a profile that
// already runs asks the running copy to raise its window and ends.
//
// The profile is the data folder. Its claim is a session-bus name made of the application
// identifier and a hash of the folder's path ("org.orlixoffice.mail.p" and 16 hexadecimal
// digits), whose owner serves org.freedesktop.Application.Activate, as GTK applications do with
// their identifier; other profiles (another HOME) run side by side. Without a session bus (an
// address to autolaunch counts as none) the claim is an flock on "running.lock" in the data
// folder, and the channel to the running copy is the FIFO "running.fifo" beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/app.hpp"

namespace orlixmail {

class OneCopy {
 public:
  enum class Claim {
    Ours,       // this process runs the profile while the object lives
    Elsewhere,  // another copy runs it and was asked to raise its window
    Unguarded,  // no claim could be made (no data folder, say): the program runs as before
  };
  enum class Way { Unclaimed, SessionBus, Lock };

  OneCopy();
  ~OneCopy();
  OneCopy(const OneCopy&) = delete;
  OneCopy& operator=(const OneCopy&) = delete;

  // Claims the profile of `data_dir` for the application `identifier`, before the toolkit
  // starts: the main loop that will run serves the running copy's side.
  Claim claim(const std::filesystem::path& data_dir, std::string_view identifier);
  Way way() const;

  // Called on the main thread for each raise another copy asks for, with the start-up id or
  // activation token that copy was started with (empty when none); one asked before this was
  // given runs as soon as it is given.
  void on_raise(std::function<void(std::string_view startup_id)> raise);

  // The bus name that names the profile.
  static std::string bus_name(const std::filesystem::path& data_dir, std::string_view identifier);

  struct Held;

 private:
  std::unique_ptr<Held> held_;
};

// The program's use of it in start-up: the profile of the configured identifier's data folder,
// as the framework resolves it; Unguarded when that cannot be resolved.
OneCopy::Claim claim_profile(OneCopy& copy, std::string_view identifier);
// Brings the window "main" to the front, with the other copy's start-up id where it had one.
void raise_main_window(const webshell::AppHandle& app, std::string_view startup_id);

}  // namespace orlixmail

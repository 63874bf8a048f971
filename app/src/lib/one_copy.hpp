// One running copy per profile: two engines on one mail store and one set of tokens would each
// renew a token with the refresh token the other just rotated. A copy started on a profile that
// already runs asks the running copy to raise its window and ends.
//
// The profile is the data folder. It is held by an flock on "running.lock" in the data folder,
// on any session bus or none. The holder reads the FIFO "running.fifo" beside it, and on a
// session bus also owns a name made of the application identifier and a hash of the folder's
// path ("org.orlixoffice.mail.p" and 16 hexadecimal digits), serving
// org.freedesktop.Application.Activate as GTK applications do; other profiles (another HOME)
// run side by side. When its ending begins the holder gives up the name and the FIFO and keeps
// the lock until it ends, so that a copy started meanwhile, finding the lock held and nobody to
// ask, waits for it and then runs.
#pragma once

#include <chrono>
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
    Ours,         // this process runs the profile while the object lives
    Elsewhere,    // another copy runs it and was asked to raise its window
    StillEnding,  // another copy was ending and did not end within the wait
    Unguarded,    // no claim could be made (no data folder, say): the program runs as before
  };
  enum class Way {
    Unclaimed,
    SessionBus,  // the lock, and the profile's name on the session bus
    Lock,        // the lock alone (no session bus, or one that did not give the name)
  };

  // As long as an ending may take (20 s) and 5 s more.
  static constexpr std::chrono::milliseconds kEndingWait{25000};

  OneCopy();
  ~OneCopy();
  OneCopy(const OneCopy&) = delete;
  OneCopy& operator=(const OneCopy&) = delete;

  // Claims the profile of `data_dir` for the application `identifier`, before the toolkit
  // starts: the main loop that will run serves the running copy's side. A copy that holds the
  // profile and can be asked neither on the bus nor through its FIFO is ending: its lock is
  // waited for up to `ending_wait`.
  Claim claim(const std::filesystem::path& data_dir, std::string_view identifier,
              std::chrono::milliseconds ending_wait = kEndingWait);
  Way way() const;

  // The ending has begun: the name and the FIFO go, the lock stays while the object lives.
  void let_go();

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

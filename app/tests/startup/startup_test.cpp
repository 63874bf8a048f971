// Start-up failures that need no window: the configuration thread and the host program's place.
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "lib/context.hpp"
#include "lib/one_copy.hpp"
#include "lib/startup.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace {

TEST(Startup, ConfigurationIsBuiltOnAThreadWithItsOwnStack) {
  std::size_t seen = 0;
  auto config = orlixmail::build_context(std::size_t{8} << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
    return orlixmail::context();
  });
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->windows.size(), 1u);
  EXPECT_GE(seen, std::size_t{8} << 20);
}

TEST(Startup, ThreadThatCannotStartGivesItsLineAndStatus) {
  orlixmail::StartOptions options;
  options.stack_size = std::numeric_limits<std::size_t>::max() / 2;
  testing::internal::CaptureStderr();
  int status = orlixmail::start(options);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err.rfind("orlix-mail: unable to create thread with 8MiB stack: ", 0), 0u) << err;
}

TEST(Startup, FailingConfigurationGivesItsLineAndStatus) {
  orlixmail::StartOptions options;
  options.context = []() -> webshell::Config { throw std::runtime_error("no memory"); };
  testing::internal::CaptureStderr();
  int status = orlixmail::start(options);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err,
            "orlix-mail: building the generated application context panicked during creation: no "
            "memory\n");
}

TEST(Startup, HostProgramBesideTheExecutable) {
  const orlix_test::TempDir tmp("orlixmail-exe");
  ASSERT_FALSE(tmp.path.empty());
  const std::filesystem::path& dir = tmp.path;
  auto missing = orlixmail::host_path_beside(dir / "orlix-mail");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The bridge program is missing; it should be at " +
                                 (dir / "orlix-mail-host").string() + ".");
  std::ofstream(dir / "orlix-mail-host") << "#!/bin/sh\n";
  auto found = orlixmail::host_path_beside(dir / "orlix-mail");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "orlix-mail-host");
  // The build puts the host program beside orlix-mail, whose folder the test programs share.
  auto beside = orlixmail::host_path();
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(*beside,
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orlix-mail-host");
}

// The name names the profile: the same folder however it is spelled, another folder another
// name, each a name the bus takes.
TEST(OneCopyName, NamesTheDataFolder) {
  const orlix_test::TempDir a("orlixmail-name");
  const std::string id = "org.orlixoffice.mail";
  const std::string name = orlixmail::OneCopy::bus_name(a.path, id);
  EXPECT_TRUE(name.starts_with(id + ".p")) << name;
  EXPECT_EQ(name.size(), id.size() + 2 + 16) << name;
  EXPECT_EQ(orlixmail::OneCopy::bus_name(a.path / "x" / "..", id), name);
  EXPECT_EQ(orlixmail::OneCopy::bus_name(a.path.string() + "/", id), name);
  EXPECT_NE(orlixmail::OneCopy::bus_name(a.path / "other", id), name);
}

// Without a bus: the lock in the data folder holds the profile, a second claim asks the holder
// through the FIFO and is refused, and the profile is free again once the holder goes.
TEST(OneCopyLock, HoldsTheProfileAndTellsTheHolder) {
  orlix_test::ScopedEnv env;
  const orlix_test::TempDir runtime("orlixmail-runtime");
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt).set("XDG_RUNTIME_DIR", runtime.path.string());
  const orlix_test::TempDir data("orlixmail-data");
  const auto profile = data.path / "org.orlixoffice.mail";
  env.set("DESKTOP_STARTUP_ID", "launcher_TIME42");
  auto holder = std::make_unique<orlixmail::OneCopy>();
  ASSERT_EQ(holder->claim(profile, "org.orlixoffice.mail"), orlixmail::OneCopy::Claim::Ours);
  EXPECT_EQ(holder->way(), orlixmail::OneCopy::Way::Lock);
  std::vector<std::string> raised;
  holder->on_raise([&](std::string_view id) { raised.emplace_back(id); });
  {
    orlixmail::OneCopy second;
    EXPECT_EQ(second.claim(profile, "org.orlixoffice.mail"), orlixmail::OneCopy::Claim::Elsewhere);
  }
  for (int i = 0; i < 100 && raised.empty(); ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(raised, std::vector<std::string>{"launcher_TIME42"});
  orlixmail::OneCopy elsewhere;
  EXPECT_EQ(elsewhere.claim(data.path / "another", "org.orlixoffice.mail"),
            orlixmail::OneCopy::Claim::Ours);
  holder.reset();
  orlixmail::OneCopy next;
  EXPECT_EQ(next.claim(profile, "org.orlixoffice.mail"), orlixmail::OneCopy::Claim::Ours);
}

// A holder whose ending has begun gives up its FIFO and keeps the lock: a second claim finds
// nobody to ask and waits for the lock, then holds the profile; a holder that does not end
// within the wait leaves the second claim with StillEnding, and nothing of it raised.
TEST(OneCopyLock, ASecondStartWaitsForAnEndingHolderThenRuns) {
  orlix_test::ScopedEnv env;
  const orlix_test::TempDir runtime("orlixmail-runtime");
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt).set("XDG_RUNTIME_DIR", runtime.path.string());
  const orlix_test::TempDir data("orlixmail-data");
  const auto profile = data.path / "org.orlixoffice.mail";
  struct Case {
    const char* name;
    bool holder_ends;
    orlixmail::OneCopy::Claim second;
  };
  const Case cases[] = {{"the holder ends", true, orlixmail::OneCopy::Claim::Ours},
                        {"the holder does not end", false, orlixmail::OneCopy::Claim::StillEnding}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = std::make_unique<orlixmail::OneCopy>();
    ASSERT_EQ(holder->claim(profile, "org.orlixoffice.mail"), orlixmail::OneCopy::Claim::Ours);
    int raised = 0;
    holder->on_raise([&](std::string_view) { ++raised; });
    holder->let_go();
    std::optional<orlixmail::OneCopy::Claim> second;
    std::atomic<bool> done{false};
    std::thread starting([&] {
      orlixmail::OneCopy copy;
      second = copy.claim(profile, "org.orlixoffice.mail", std::chrono::milliseconds(3000));
      done = true;
    });
    // Still waiting while the holder ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(done) << "the second start did not wait";
    if (c.holder_ends) holder.reset();
    starting.join();
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(second, std::optional(c.second));
    EXPECT_EQ(raised, 0) << "an ending holder was asked to raise its window";
  }
}

}  // namespace

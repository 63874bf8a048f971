// Start-up failures that need no window: the configuration thread and the host program's place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "lib/context.hpp"
#include "lib/startup.hpp"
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

}  // namespace

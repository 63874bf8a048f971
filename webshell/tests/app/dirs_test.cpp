// Where the data and configuration folders are, from the environment's values.
#include <gtest/gtest.h>

#include "webshell/app.hpp"

namespace {

// An XDG value counts only when it is absolute: unset, empty and `relative` fall back to the home
// folder, where data goes below `.local/share` and configuration below `.config`. A home that is
// unset or not absolute gives the error `unknown path`.
TEST(Dirs, AnAbsoluteXdgFolderElseTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* data;  // empty: "unknown path"
    const char* config;
  } cases[] = {
      {"/x", "/home/a", "/x/org.id", "/x/org.id"},
      {nullptr, "/home/a", "/home/a/.local/share/org.id", "/home/a/.config/org.id"},
      {"", "/home/a", "/home/a/.local/share/org.id", "/home/a/.config/org.id"},
      {"relative", "/home/a", "/home/a/.local/share/org.id", "/home/a/.config/org.id"},
      {nullptr, "home/a", "", ""},
      {nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    // A null pointer must not reach std::string, so an unset value is written as `(none)` in the
    // failure text.
    const std::string what =
        std::string(c.xdg ? c.xdg : "(none)") + " " + (c.home ? c.home : "(none)");
    auto data = webshell::data_dir_from(c.xdg, c.home, "org.id");
    auto config = webshell::config_dir_from(c.xdg, c.home, "org.id");
    if (*c.data) {
      ASSERT_TRUE(data) << what;
      EXPECT_EQ(data->string(), c.data) << what;
      ASSERT_TRUE(config) << what;
      EXPECT_EQ(config->string(), c.config) << what;
    } else {
      ASSERT_FALSE(data) << what;
      EXPECT_EQ(data.error(), "unknown path") << what;
      ASSERT_FALSE(config) << what;
      EXPECT_EQ(config.error(), "unknown path") << what;
    }
  }
}

}  // namespace

// The facts that identify the running build, as the About panel shows them. Everything but the
// three texts the caller passes is fixed when the program is built.
#pragma once

#include <string>

namespace orlix_about {

struct About {
  std::string app;
  std::string version;
  std::string suite_version;
  std::string release;
  std::string build;
  std::string commit;       // 10 hexadecimal digits, or "unknown" when git could not be read
  std::string commit_date;  // ISO 8601 with the committer's offset
  bool modified = false;    // tracked files had uncommitted changes
  std::string git_state;    // "clean", "modified" or "git failed"
  std::string built;        // ISO 8601 in UTC, ending in "Z"
  std::string target;
  std::string profile;
  std::string framework;

  bool operator==(const About&) const = default;
};

About about(std::string app, std::string version, std::string framework);

}  // namespace orlix_about

/*
 * Starts a program looked up through PATH, with no shell between, and returns once it is spawned,
 * so a later failing exit code is not reported.
 */
#include "orlix_signin/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace orlix_signin {

orlix_base::Result<void> launch(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return orlix_base::fail(std::strerror(err));
  // Reaps the child on a thread of its own: the caller does not wait, and no zombie stays behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace orlix_signin

/*
 * Fills one About record from two sources: the caller's three texts are moved in, the other fields
 * are copied from the constants in build_facts.hpp, so equal arguments give equal records within
 * one build.
 */
#include "orlix_about/about.hpp"

#include "orlix_about/build_facts.hpp"

namespace orlix_about {

About about(std::string app, std::string version, std::string framework) {
  About a;
  a.app = std::move(app);
  a.version = std::move(version);
  a.suite_version = facts::kSuiteVersion;
  a.release = facts::kRelease;
  a.build = facts::kBuild;
  a.commit = facts::kCommit;
  a.commit_date = facts::kCommitDate;
  a.modified = facts::kModified;
  a.git_state = facts::kGitState;
  a.built = facts::kBuilt;
  a.target = facts::kTarget;
  a.profile = facts::kProfile;
  a.framework = std::move(framework);
  return a;
}

}  // namespace orlix_about

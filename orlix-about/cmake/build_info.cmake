# Writes the build facts header OUT. Run at every build; the header is rewritten only when a fact
# changed, and the build time is taken anew only then, so an unchanged tree does not recompile.
# Inputs: SOURCE_DIR OUT SUITE_VERSION RELEASE_BATCH PROFILE PROCESSOR.
find_package(Git QUIET)

set(commit "unknown")
set(commit_date "unknown")
set(git_state "git failed")
set(modified false)
set(build_number "0")

if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} show -s --format=%cI HEAD
                  OUTPUT_VARIABLE date_out RESULT_VARIABLE date_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-list --count HEAD
                  OUTPUT_VARIABLE count_out RESULT_VARIABLE count_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Untracked files do not count: the build folder inside the tree never makes a build modified.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE status_out RESULT_VARIABLE status_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_rc EQUAL 0 AND date_rc EQUAL 0 AND count_rc EQUAL 0 AND status_rc EQUAL 0
     AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 10 commit)
    set(commit_date "${date_out}")
    set(build_number "${count_out}")
    if(status_out STREQUAL "")
      set(git_state "clean")
    else()
      set(git_state "modified")
      set(modified true)
    endif()
  endif()
endif()
if(DEFINED ENV{BUILD_NUMBER} AND "$ENV{BUILD_NUMBER}" MATCHES "^[0-9]+$")
  set(build_number "$ENV{BUILD_NUMBER}")
endif()

set(target "${PROCESSOR}-unknown-linux-gnu")
set(facts "suite=${SUITE_VERSION};batch=${RELEASE_BATCH};build=${build_number};commit=${commit};date=${commit_date};state=${git_state};target=${target};profile=${PROFILE}")

set(old_facts "")
set(old_built "")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old_lines)
  foreach(line IN LISTS old_lines)
    if(line MATCHES "^// facts: (.*)$")
      set(old_facts "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^inline constexpr char kBuilt\\[\\] = \"(.*)\";$")
      set(old_built "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

# string(TIMESTAMP) honours SOURCE_DATE_EPOCH, so a reproducible build gets its fixed time.
if(DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT old_facts STREQUAL facts OR old_built STREQUAL "")
  string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(built "${old_built}")
endif()

set(text "// Generated at build time; do not edit.
// facts: ${facts}
#pragma once
namespace orlix_about::facts {
inline constexpr char kSuiteVersion[] = \"${SUITE_VERSION}\";
inline constexpr char kRelease[] = \"${SUITE_VERSION}-r${RELEASE_BATCH}\";
inline constexpr char kBuild[] = \"${build_number}\";
inline constexpr char kCommit[] = \"${commit}\";
inline constexpr char kCommitDate[] = \"${commit_date}\";
inline constexpr bool kModified = ${modified};
inline constexpr char kGitState[] = \"${git_state}\";
inline constexpr char kBuilt[] = \"${built}\";
inline constexpr char kTarget[] = \"${target}\";
inline constexpr char kProfile[] = \"${PROFILE}\";
}  // namespace orlix_about::facts
")

set(old_text "")
if(EXISTS ${OUT})
  file(READ ${OUT} old_text)
endif()
if(NOT old_text STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()

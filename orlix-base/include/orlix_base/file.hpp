// Replacing a file whole: the new contents go to a temporary file in the same folder, which is
// renamed over the old one once complete, so a reader finds the old file or the new one, never a
// part. A symlink at the path is replaced, not followed. Failures are the system's text alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_base/fd.hpp"
#include "orlix_base/result.hpp"

namespace orlix_base {

// How the permission bits of the replaced file are chosen.
class FileMode {
 public:
  // 0600 from the first byte on, whatever mode a file already there had.
  static FileMode private_file() { return FileMode(Rule::Private, 0600); }
  // A regular file already there keeps its mode (its permission bits from the first byte on, so
  // a private file's new contents are never open to others); a new one gets `mode` under the
  // umask.
  static FileMode keep_existing(mode_t mode) { return FileMode(Rule::KeepExisting, mode); }
  // Only the owner may reach the contents until they are complete, then `mode` exactly: a
  // program image must never be run half-written.
  static FileMode when_complete(mode_t mode) { return FileMode(Rule::WhenComplete, mode); }

 private:
  friend class Replacement;
  enum class Rule { Private, KeepExisting, WhenComplete };
  FileMode(Rule rule, mode_t mode) : rule_(rule), mode_(mode) {}
  Rule rule_;
  mode_t mode_;
};

// One replacement under way: a fresh temporary file beside the target, named `temp_prefix`
// followed by random letters; it is removed again unless rename_over took it.
class Replacement {
 public:
  static Result<Replacement> begin(const std::filesystem::path& path, FileMode mode,
                                   std::string_view temp_prefix);
  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  ~Replacement();

  // The temporary file, for a writer of its own (a download).
  int fd() const { return fd_.get(); }
  Status write(std::string_view bytes);
  // The contents are complete: the final mode, then to the disk; the file stays open.
  Status finish();
  // Renames the finished file over the target, then closes it.
  Status rename_over();

 private:
  Replacement(std::filesystem::path path, std::filesystem::path temp, FileMode mode,
              std::optional<mode_t> existing, Fd fd);
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once renamed
  FileMode mode_;
  std::optional<mode_t> existing_;  // the mode a regular file at the path had (KeepExisting)
  Fd fd_;
};

// The whole replacement of `path` by `bytes`; on failure the file at path is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, FileMode mode,
                    std::string_view temp_prefix);

}  // namespace orlix_base

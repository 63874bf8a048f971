#include "lib/save_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "orlix_mail/fd.hpp"

namespace orlixmail {

namespace {

using orlix_mail::fail;
using orlix_mail::Fd;
using orlix_mail::Status;

// Removes the temporary file unless the rename took it.
class TempPath {
 public:
  explicit TempPath(std::filesystem::path p) : path_(std::move(p)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

std::string suggested_name(std::string_view name) {
  // The last component that has anything in it.
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) last = name.substr(start, i - start);
      start = i + 1;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < last.size(); ++i) {
    auto c = static_cast<unsigned char>(last[i]);
    if (is_control(c)) continue;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (c == 0xc2 && i + 1 < last.size()) {
      auto next = static_cast<unsigned char>(last[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    if (c == '.' && out.empty()) continue;
    out += static_cast<char>(c);
  }
  if (out.empty()) return "attachment";
  return out;
}

namespace {

// The whole replacing write: 0, or the system's error of the step that failed.
int replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  // The mode of a file already there (not of what a symlink points to); otherwise `mode`
  // under the user's umask, which open applies.
  struct stat existing {};
  std::optional<mode_t> keep;
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    keep = existing.st_mode & 07777;

  std::random_device random;
  std::optional<TempPath> temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto candidate = folder / fmt::format(".orlix-save-{:08x}{:08x}", random(), random());
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      temp.emplace(std::move(candidate));
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  if (fd < 0) return EEXIST;
  Fd file(fd);
  // The kept permissions go on before the contents do, so the new contents of a private file
  // are never open to others; the whole mode again at the end, since a write clears set-id bits.
  if (keep && ::fchmod(file.get(), *keep & 0777) != 0) return errno;

  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  if (keep && ::fchmod(file.get(), *keep) != 0) return errno;
  if (::fsync(file.get()) != 0) return errno;
  if (const int e = file.close(); e != 0) return e;
  // rename replaces a symlink at path itself, never its target.
  if (::rename(temp->path().c_str(), path.c_str()) != 0) return errno;
  temp->release();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());  // the rename lasts; the file is saved either way
  return 0;
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  if (const int e = replace(path, bytes, mode); e != 0) return fail(std::strerror(e));
  return {};
}

Status save_file(const std::filesystem::path& path, std::string_view bytes) {
  if (const int e = replace(path, bytes, 0666); e != 0)
    return fail(fmt::format("Could not save {}: {}", path.string(), std::strerror(e)));
  return {};
}

}  // namespace orlixmail

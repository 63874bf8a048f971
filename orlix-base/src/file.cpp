#include "orlix_base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace orlix_base {
namespace {

Err<std::string> system_error(int e) {
  return fail(std::strerror(e));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Replacement::Replacement(std::filesystem::path path, std::filesystem::path temp, FileMode mode,
                         std::optional<mode_t> existing, Fd fd)
    : path_(std::move(path)),
      temp_(std::move(temp)),
      mode_(mode),
      existing_(existing),
      fd_(std::move(fd)) {}

Replacement::Replacement(Replacement&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::exchange(o.temp_, {})),
      mode_(o.mode_),
      existing_(o.existing_),
      fd_(std::move(o.fd_)) {}

Replacement::~Replacement() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<Replacement> Replacement::begin(const std::filesystem::path& path, FileMode mode,
                                       std::string_view temp_prefix) {
  const std::filesystem::path folder = folder_of(path);
  // The mode of a file already there (not of what a symlink points to).
  std::optional<mode_t> existing;
  struct stat st {};
  if (mode.rule_ == FileMode::Rule::KeepExisting && ::lstat(path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode))
    existing = st.st_mode & 07777;
  const mode_t create = mode.rule_ == FileMode::Rule::KeepExisting ? mode.mode_ : 0600;

  // A fresh name each time: a file left by an earlier run, or planted, is never written through.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp = folder / fmt::format("{}{:08x}{:08x}", temp_prefix, random(), random());
    Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return system_error(errno);
    }
    Replacement r(path, std::move(temp), mode, existing, std::move(fd));
    // The permission bits go on before the contents; the whole mode again at the end, since a
    // write clears set-id bits.
    std::optional<mode_t> first;
    if (mode.rule_ == FileMode::Rule::Private) first = 0600;
    if (existing) first = *existing & 0777;
    if (first && ::fchmod(r.fd_.get(), *first) != 0) return system_error(errno);
    return r;
  }
  return system_error(EEXIST);
}

Status Replacement::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status Replacement::finish() {
  std::optional<mode_t> last;
  if (mode_.rule_ == FileMode::Rule::WhenComplete) last = mode_.mode_;
  if (existing_) last = *existing_;
  if (last && ::fchmod(fd_.get(), *last) != 0) return system_error(errno);
  if (::fsync(fd_.get()) != 0) return system_error(errno);
  return {};
}

Status Replacement::rename_over() {
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return system_error(errno);
  temp_.clear();
  // Closed only now, so a lock its writer holds on it lasts through the rename; the contents
  // reached the disk in finish().
  fd_.reset();
  // The rename lasts; the file is replaced either way.
  Fd dir(::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, FileMode mode,
                    std::string_view temp_prefix) {
  ORLIX_TRY_ASSIGN(Replacement r, Replacement::begin(path, mode, temp_prefix));
  ORLIX_TRY(r.write(bytes));
  ORLIX_TRY(r.finish());
  return r.rename_over();
}

}  // namespace orlix_base

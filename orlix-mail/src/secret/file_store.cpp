/*
 * Stores secrets as one JSON object of strings in passwords.json in the given folder. Put and
 * remove load the whole map, change one entry and write everything back, holding mu_ throughout so
 * that calls on one store cannot undo each other's change. Reading takes no lock itself, which is
 * why those two can call it under theirs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "orlix_base/file.hpp"
#include "orlix_mail/fd.hpp"
#include "orlix_mail/json.hpp"
#include "orlix_mail/secret.hpp"

namespace orlix_mail::secret {
namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

}  // namespace

FileStore::FileStore(const std::filesystem::path& folder) : path_(folder / "passwords.json") {}

std::map<std::string, std::string> FileStore::read() const {
  std::map<std::string, std::string> out;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt the read before it delivers a byte; errno EINTR means try again, not
    // end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [k, v] : parsed->members()) {
    if (!v.is_string()) return {};
    out[k] = v.as_string();
  }
  return out;
}

Status FileStore::write(const std::map<std::string, std::string>& secrets) {
  std::lock_guard l(mu_);
  return write_locked(secrets);
}

Status FileStore::put(const std::string& key, const std::string& secret) {
  std::lock_guard l(mu_);
  auto map = read();
  map[key] = secret;
  return write_locked(map);
}

Status FileStore::remove(const std::string& key) {
  std::lock_guard l(mu_);
  auto map = read();
  // An absent key counts as removed, and the file is left untouched.
  if (map.erase(key) == 0) return ok();
  return write_locked(map);
}

// The caller must hold mu_.
Status FileStore::write_locked(const std::map<std::string, std::string>& secrets) {
  // An empty map is stored as no file at all, so removing the last key deletes it; ENOENT means it
  // was already gone.
  if (secrets.empty()) {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return ok();
    return fail(fmt::format("Could not remove the password file: {}", errno_text(errno)));
  }
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : secrets) w.key(k).string(v);
  w.end_object();
  const std::string& bytes = w.text();

  if (auto saved = orlix_base::replace_file(path_, bytes, orlix_base::FileMode::private_file(),
                                            "passwords.json.tmp-");
      !saved)
    return fail(fmt::format("Could not save the password: {}", saved.error()));
  return ok();
}

}  // namespace orlix_mail::secret

#include "webshell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "orlix_base/fd.hpp"
#include "orlix_base/file.hpp"
#include "orlix_base/json.hpp"

namespace webshell::updater {
namespace {

using orlix_base::fail;

bool g_sodium_ready = false;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_sodium_ready = sodium_init() >= 0;
  });
}

struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

void common_options(CURL* c, const Settings& s, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "OrlixMail-updater");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!s.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.extra_ca_file.c_str());
}

std::string fill(std::string t, std::string_view key, std::string_view value) {
  for (auto p = t.find(key); p != std::string::npos; p = t.find(key, p + value.size()))
    t.replace(p, key.size(), value);
  return t;
}

std::string machine_arch() {
  utsname u{};
  if (uname(&u) != 0) return "x86_64";
  return u.machine;
}

std::size_t to_string_cb(char* p, std::size_t sz, std::size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() + sz * n > (1u << 20)) return 0;  // an answer is small; refuse floods
  s->append(p, sz * n);
  return sz * n;
}

// A semantic version: numbers and pre-release identifiers (build metadata ignored).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(std::string(s));
}

std::optional<SemVer> parse_semver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view pre;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer out;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = v.find('.');
    const auto n = number(i < 2 ? v.substr(0, dot) : v);
    if (!n || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) v.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const auto id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    out.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return out;
}

int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    }
    if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::optional<std::string> base64_decode(std::string_view s) {
  std::string out(s.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(),
                        s.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    const auto nl = t.find('\n');
    std::string_view l = t.substr(0, nl);
    if (l.ends_with('\r')) l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

bool newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_semver(candidate), b = parse_semver(current);
  return a && b && compare(*a, *b) > 0;
}

Result<std::optional<Release>> check(const Settings& s) {
  global_init();
  if (s.endpoints.empty()) return fail("No update address is configured.");
  std::string last_error;
  for (const auto& endpoint : s.endpoints) {
    std::string url = fill(endpoint, "{{target}}", s.target);
    url = fill(url, "{{arch}}", s.arch.empty() ? machine_arch() : s.arch);
    url = fill(url, "{{current_version}}", s.current_version);
    Curl c;
    if (!c.h) return fail("The update check could not start.");
    std::string body;
    common_options(c.h, s, url);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, to_string_cb);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(c.h);
    if (rc != CURLE_OK) {
      last_error = curl_easy_strerror(rc);
      continue;
    }
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 204) return std::optional<Release>{};
    if (status != 200) {
      last_error = fmt::format("the update server answered {}", status);
      continue;
    }
    auto v = orlix_base::json::parse(body);
    if (!v || !v->is_object()) return fail("The update server's answer could not be read.");
    Release r;
    for (auto [key, field] : {std::pair{"version", &r.version},
                              {"url", &r.url},
                              {"signature", &r.signature},
                              {"notes", &r.notes}}) {
      const auto* m = v->find(key);
      if (m && m->is_string())
        *field = m->as_string();
      else if (std::string_view(key) != "notes")
        return fail("The update server's answer could not be read.");
    }
    if (!newer(r.version, s.current_version)) return std::optional<Release>{};
    return std::optional<Release>(std::move(r));
  }
  return fail(last_error);
}

Status verify(std::string_view pubkey_base64, std::string_view data, std::string_view sigtext) {
  global_init();
  if (!g_sodium_ready) return fail("The update's signature could not be checked.");
  const auto pkfile = base64_decode(pubkey_base64);
  if (!pkfile) return fail("The update key is not valid.");
  const auto pl = lines(*pkfile);
  if (pl.size() < 2) return fail("The update key is not valid.");
  const auto pk = base64_decode(pl[1]);
  if (!pk || pk->size() != 42 || pk->compare(0, 2, "Ed") != 0)
    return fail("The update key is not valid.");
  const auto sl = lines(sigtext);
  if (sl.size() < 4 || !sl[0].starts_with("untrusted comment:") ||
      !sl[2].starts_with("trusted comment: "))
    return fail("The update's signature could not be read.");
  const auto sig = base64_decode(sl[1]);
  const auto global = base64_decode(sl[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("The update's signature could not be read.");
  if (sig->compare(2, 8, *pk, 2, 8) != 0) return fail("The update was signed with another key.");
  const auto* key = reinterpret_cast<const unsigned char*>(pk->data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc = -1;
  if (sig->compare(0, 2, "ED") == 0) {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(s, h, sizeof h, key);
  } else if (sig->compare(0, 2, "Ed") == 0) {
    rc = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key);
  } else {
    return fail("The update's signature could not be read.");
  }
  if (rc != 0) return fail("The update's signature does not match it.");
  const std::string g = sig->substr(10, 64) + std::string(sl[2].substr(17));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(g.data()), g.size(),
                                  key) != 0)
    return fail("The update's signature does not match it.");
  return {};
}

namespace {

struct Download {
  int fd = -1;
  const Progress* progress = nullptr;
  bool started = false;
  CURL* curl = nullptr;
  bool write_failed = false;
};

std::size_t to_file_cb(char* p, std::size_t sz, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  if (!d->started) {
    d->started = true;
    curl_off_t len = -1;
    curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (*d->progress) (*d->progress)(Event::Started, len > 0 ? static_cast<std::uint64_t>(len) : 0);
  }
  std::size_t done = 0;
  const std::size_t total = sz * n;
  while (done < total) {
    const ssize_t w = ::write(d->fd, p + done, total - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      d->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  if (*d->progress) (*d->progress)(Event::Progress, total);
  return total;
}

std::string read_all(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Status download_and_install(const Settings& s, const Release& release,
                            const std::filesystem::path& image, const Progress& progress) {
  global_init();
  if (!image.is_absolute()) return fail("There is no program file to replace.");
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("There is no program file to replace.");
  // Beside the image, so the final rename stays on one file system.
  auto replacement =
      orlix_base::Replacement::begin(image, orlix_base::FileMode::when_complete(st.st_mode & 07777),
                                     image.filename().string() + ".update-");
  if (!replacement)
    return fail(fmt::format("The update could not be stored: {}", replacement.error()));
  const int fd = replacement->fd();
  Curl c;
  if (!c.h) return fail("The download could not start.");
  Download d{fd, &progress, false, c.h, false};
  common_options(c.h, s, release.url);
  curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, to_file_cb);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &d);
  const CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    return fail(d.write_failed ? "The update could not be stored."
                               : fmt::format("The download failed: {}", curl_easy_strerror(rc)));
  }
  if (progress) progress(Event::Finished, 0);
  if (::fsync(fd) != 0)
    return fail(fmt::format("The update could not be stored: {}", std::strerror(errno)));
  const std::string data = read_all(fd);
  if (auto ok = verify(s.pubkey, data, release.signature); !ok) return fail(ok.error());
  if (auto done = replacement->finish(); !done)
    return fail(fmt::format("The update could not be stored: {}", done.error()));
  if (auto renamed = replacement->rename_over(); !renamed)
    return fail(fmt::format("The update could not be installed: {}", renamed.error()));
  return {};
}

}  // namespace webshell::updater

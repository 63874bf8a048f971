/*
 * Finds a newer release over HTTPS and replaces the running program's file with it once its
 * minisign signature has been checked. check asks the configured endpoints in turn and yields a
 * release only if its version is higher than the current one. download_and_install checks the
 * signed comment first, streams the body into a locked partial file beside the image, checks the
 * data signature, and only then renames the file into place. Both use the same curl options, and
 * they and verify run global_init before touching either library.
 */
#include "webshell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "orlix_base/bounded_body.hpp"
#include "orlix_base/fd.hpp"
#include "orlix_base/file.hpp"
#include "orlix_base/json.hpp"

namespace webshell::updater {
namespace {

using orlix_base::fail;

// Written inside the call_once in global_init and read by read_signature, so a caller has to run
// global_init first; otherwise each signature is refused as uncheckable.
bool g_sodium_ready = false;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // sodium_init returns 1 when the library was already initialised, so only a negative result
    // counts as failure.
    g_sodium_ready = sodium_init() >= 0;
  });
}

struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

// Sets what the check and the download have in common. There is no limit on total time here, only
// on connecting and on stalling: a transfer below 1 byte per second for 60 seconds is ended. fetch
// adds its own total limit.
void common_options(CURL* c, const Settings& s, const std::string& url) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // Redirects have a protocol list of their own; restricting it too keeps an https address from
  // leading to another scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "OrlixMail-updater");
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!s.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.extra_ca_file.c_str());
}

std::string fill(std::string t, std::string_view key, std::string_view value) {
  // The search resumes after the inserted text, so a value that itself contains the key is not
  // expanded again and cannot make the loop endless.
  for (auto p = t.find(key); p != std::string::npos; p = t.find(key, p + value.size()))
    t.replace(p, key.size(), value);
  return t;
}

std::string machine_arch() {
  utsname u{};
  if (uname(&u) != 0) return "x86_64";
  return u.machine;
}

constexpr std::size_t kMaxAnswer = 1u << 20;  // an answer is small; refuse floods

bool secure_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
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
  // Leading zeros are refused, so "0" passes and "01" does not. At most 18 digits are taken, which
  // always fits 64 bits, so stoull cannot throw for overflow.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(std::string(s));
}

std::optional<SemVer> parse_semver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Build metadata goes before the dash is looked for, because it may hold dashes itself:
  // "1.0.0+a-b" is the plain release 1.0.0. With "v1.2.3-rc.2+7", the core becomes "1.2.3" and the
  // pre-release part "rc.2".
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
    // A trailing dot, as in "rc.", would otherwise end the loop unnoticed and be read as "rc".
    if (pre.empty()) return std::nullopt;
  }
  return out;
}

// Returns -1, 0 or 1 in semantic version order; the first difference decides.
int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // With equal numbers, a version without pre-release identifiers ranks higher: 1.2.0 is above
  // 1.2.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Numeric identifiers are compared as text, so no length can overflow: more digits means
      // larger, and equal lengths fall through to the string comparison. Thus "rc.10" is above
      // "rc.9", since 10 has two digits and 9 has one.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below one with other characters, so "1" comes before "beta".
      return an ? -1 : 1;
    }
    if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list wins: "rc.1" is above "rc".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::optional<std::string> base64_decode(std::string_view s) {
  // Decoded data is never longer than its base64 text, so the input length is room enough; the
  // resize below cuts it to the real length.
  std::string out(s.size(), '\0');
  std::size_t n = 0;
  // No characters are set to be ignored and no end pointer is passed, so the whole input must be
  // valid base64; a stray space or line break makes it fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(),
                        s.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

// The views point into the given text, which must outlive them. A final newline adds no empty
// line, and empty text gives an empty list.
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

// False when either version cannot be parsed, so an unreadable version is never taken as an
// update.
bool newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_semver(candidate), b = parse_semver(current);
  return a && b && compare(*a, *b) > 0;
}

// An endpoint that fails in transfer, sends too much or answers with an unexpected status is
// passed over for the next one. A 204 or a 200 ends the search, even if the 200 cannot be read or
// offers nothing newer. An empty optional means there is no update; an error means no endpoint
// gave a usable answer.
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
    orlix_base::BoundedBody answer(kMaxAnswer);
    common_options(c.h, s, url);
    curl_easy_setopt(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswer));
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &orlix_base::BoundedBody::write);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    const CURLcode rc = curl_easy_perform(c.h);
    // Size is tested before the general transfer error, so that an oversized answer gets its own
    // message.
    if (answer.over() || rc == CURLE_FILESIZE_EXCEEDED) {
      last_error = "The update server's answer is too large.";
      continue;
    }
    if (rc != CURLE_OK) {
      last_error = curl_easy_strerror(rc);
      continue;
    }
    const std::string& body = answer.text();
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
    // Version, url and signature must be present as strings; missing or non-string notes just stay
    // empty.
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
    if (!secure_address(r.url))
      return fail("The update server offered an address that is not secure.");
    return std::optional<Release>(std::move(r));
  }
  // Reached only when every endpoint was passed over; the message is that of the last one tried.
  return fail(last_error);
}

namespace {

// A minisign signature read against the key, before any of the signed data is seen.
struct Signature {
  std::string key;  // 32 bytes
  std::string sig;  // 64 bytes
  bool prehashed = false;
  std::string comment;
  std::string global;  // 64 bytes: over sig and the trusted comment
};

// Checks form and key identity only; nothing is verified until check_comment and check_data use
// the result. The key is base64 around a whole key file, whose second line is base64 again,
// whereas the signature text is taken as plain lines.
Result<Signature> read_signature(std::string_view pubkey_base64, std::string_view sigtext) {
  if (!g_sodium_ready) return fail("The update's signature could not be checked.");
  const auto pkfile = base64_decode(pubkey_base64);
  if (!pkfile) return fail("The update key is not valid.");
  const auto pl = lines(*pkfile);
  if (pl.size() < 2) return fail("The update key is not valid.");
  const auto pk = base64_decode(pl[1]);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte key. A signature
  // line has the same head before its 64 bytes, hence 74 below.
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
  // Compares the key ids at bytes 2 to 9, so that a signature from another key gets a clearer
  // message than a failed verification.
  if (sig->compare(2, 8, *pk, 2, 8) != 0) return fail("The update was signed with another key.");
  Signature out;
  // "ED" marks a signature over the BLAKE2b hash of the data and "Ed" one over the data itself;
  // this decides what check_data must be given.
  if (sig->compare(0, 2, "ED") == 0)
    out.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0)
    return fail("The update's signature could not be read.");
  out.key = pk->substr(10, 32);
  out.sig = sig->substr(10, 64);
  // 17 is the length of "trusted comment: ", whose presence was checked above.
  out.comment = std::string(sl[2].substr(17));
  out.global = *global;
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The signed bytes are the 64-byte data signature followed by the comment, which ties the comment
// to that signature. It says nothing of the data until check_data has passed with the same
// Signature.
Status check_comment(const Signature& sig) {
  const std::string signed_part = sig.sig + sig.comment;
  if (crypto_sign_verify_detached(bytes(sig.global), bytes(signed_part), signed_part.size(),
                                  bytes(sig.key)) != 0)
    return fail("The update's signature does not match it.");
  return {};
}

// `message` is the data itself (legacy) or its BLAKE2b-512 hash (prehashed).
Status check_data(const Signature& sig, std::string_view message) {
  if (crypto_sign_verify_detached(bytes(sig.sig), bytes(message), message.size(), bytes(sig.key)) !=
      0)
    return fail("The update's signature does not match it.");
  return {};
}

std::string blake2b(std::string_view data) {
  std::string h(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(h.data()), h.size(), bytes(data), data.size(),
                     nullptr, 0);
  return h;
}

}  // namespace

Status verify(std::string_view pubkey_base64, std::string_view data, std::string_view sigtext) {
  global_init();
  ORLIX_TRY_ASSIGN(const Signature sig, read_signature(pubkey_base64, sigtext));
  // The temporary hash string lives until check_data returns, so the view of it stays valid for
  // the call.
  ORLIX_TRY(check_data(sig, sig.prehashed ? std::string_view(blake2b(data)) : data));
  return check_comment(sig);
}

namespace {

// State shared by fetch, which runs the transfer, and to_file_cb, which libcurl calls for each
// piece. progress must point to an object, though that function may be empty; the flags tell fetch
// why the callback stopped.
struct Download {
  int fd = -1;
  const Progress* progress = nullptr;
  CURL* curl = nullptr;
  std::uint64_t limit = 0;  // the ceiling, lowered to the announced length on the first bytes
  std::uint64_t received = 0;
  bool started = false;
  bool write_failed = false;
  bool too_large = false;
  // Prehashed signatures hash the data as it arrives, so it is never held in memory.
  crypto_generichash_state* hash = nullptr;
};

// A nonzero return makes libcurl abort the transfer.
int abandon_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abandoned = static_cast<const std::atomic<bool>*>(user);
  return abandoned->load() ? 1 : 0;
}

// Returning anything but the full count makes libcurl end the transfer, so both failure paths set
// a flag and return 0.
std::size_t to_file_cb(char* p, std::size_t sz, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t total = sz * n;
  if (!d->started) {
    d->started = true;
    // Stays negative when the server announces no length; the ceiling then remains as it was and
    // Started reports 0.
    curl_off_t len = -1;
    curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len > 0 && static_cast<std::uint64_t>(len) < d->limit)
      d->limit = static_cast<std::uint64_t>(len);
    if (*d->progress) (*d->progress)(Event::Started, len > 0 ? static_cast<std::uint64_t>(len) : 0);
  }
  // received never exceeds limit, so the subtraction cannot wrap. With a limit of 60 and 40 bytes
  // received, a piece of 30 is refused because only 20 are left.
  if (total > d->limit - d->received) {
    d->too_large = true;
    return 0;
  }
  d->received += total;
  if (d->hash) crypto_generichash_update(d->hash, reinterpret_cast<unsigned char*>(p), total);
  std::size_t done = 0;
  // write may take only part of the piece or be interrupted by a signal, so it is repeated from
  // where it stopped.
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

// A legacy signature covers the data itself: it is read through a mapping of the downloaded
// file (at most the download ceiling), not copied into memory.
Status check_legacy(const Signature& sig, int fd, std::uint64_t size) {
  // mmap refuses a length of zero, so an empty file is checked as empty data.
  if (size == 0) return check_data(sig, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    return fail(fmt::format("The update could not be stored: {}", std::strerror(errno)));
  const Status ok = check_data(sig, std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return ok;
}

Status fetch(const Settings& s, const Release& release, Download& d) {
  Curl c;
  if (!c.h) return fail("The download could not start.");
  // Must be set before the transfer starts, since to_file_cb asks this handle for the announced
  // length.
  d.curl = c.h;
  common_options(c.h, s, release.url);
  // Turns HTTP statuses of 400 and above into errors, so that an error page is not stored as the
  // update.
  curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L);
  // Lets libcurl refuse an announced length over the limit at once; to_file_cb catches a body that
  // grows past it unannounced.
  curl_easy_setopt(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(d.limit));
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, static_cast<long>(s.download_time_limit.count()));
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, to_file_cb);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &d);
  if (s.abandoned) {
    // Called at least once a second, data or not.
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, abandon_cb);
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, s.abandoned);
  }
  const CURLcode rc = curl_easy_perform(c.h);
  // Asked first, and whatever rc says, so a download that completes just as it is abandoned is not
  // installed either.
  if (s.abandoned && s.abandoned->load()) return fail("The download was abandoned.");
  if (d.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("The download failed: the update is larger than allowed.");
  if (d.write_failed) return fail("The update could not be stored.");
  if (rc != CURLE_OK) return fail(fmt::format("The download failed: {}", curl_easy_strerror(rc)));
  return {};
}

// Shared by locked_partial and remove_abandoned_downloads, which must agree on it for leftovers to
// be found. An image named "mail" gives "mail.update-".
std::string partial_prefix(const std::filesystem::path& image) {
  return image.filename().string() + ".update-";
}

// A fresh partial file, locked for as long as it is written. A start that found it in the gap
// between its creation and the lock may have removed it: then another is made.
Result<orlix_base::Replacement> locked_partial(const std::filesystem::path& image, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto r = orlix_base::Replacement::begin(image, orlix_base::FileMode::when_complete(mode),
                                            partial_prefix(image));
    if (!r) return r;
    // The kernel drops the lock when the file's last descriptor closes, even after a crash; that
    // is how remove_abandoned_downloads tells a leftover from a running download.
    if (::flock(r->fd(), LOCK_EX | LOCK_NB) != 0)
      return fail(fmt::format("the partial file could not be locked: {}", std::strerror(errno)));
    struct stat st {};
    if (::fstat(r->fd(), &st) != 0) return fail(std::strerror(errno));
    if (st.st_nlink > 0 || attempt == 2) return r;
  }
}

}  // namespace

// Deletes leftover partial files beside the image, on a best-effort basis: a file that cannot be
// opened, is not a regular file, belongs to another user or is locked is left alone, and no error
// is reported.
void remove_abandoned_downloads(const std::filesystem::path& image) {
  const std::string prefix = partial_prefix(image);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(image.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of a matching name from
    // blocking the open.
    orlix_base::Fd fd(::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    // Held: a download of another profile or user is writing it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlink(e.path().c_str());
  }
}

Status download_and_install(const Settings& s, const Release& release,
                            const std::filesystem::path& image, const Progress& progress) {
  global_init();
  if (!image.is_absolute()) return fail("There is no program file to replace.");
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("There is no program file to replace.");
  // The trusted comment is checked before any byte is fetched: it must name the offered version,
  // and that version must be newer than this one.
  ORLIX_TRY_ASSIGN(const Signature sig, read_signature(s.pubkey, release.signature));
  ORLIX_TRY(check_comment(sig));
  // For version 1.4.0 the comment must read exactly "OrlixMail 1.4.0". An older release also
  // carries a valid signature, so the version has to be newer as well.
  if (sig.comment != "OrlixMail " + release.version || !newer(release.version, s.current_version))
    return fail("The update's signature is for another version.");
  // Beside the image, so the final rename stays on one file system.
  auto replacement = locked_partial(image, st.st_mode & 07777);
  if (!replacement)
    return fail(fmt::format("The update could not be stored: {}", replacement.error()));
  crypto_generichash_state hash;
  // The output length is part of the BLAKE2b computation, so it must be the same here, in
  // crypto_generichash_final and in blake2b.
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  Download d;
  d.fd = replacement->fd();
  d.progress = &progress;
  d.limit = s.max_download_bytes;
  d.hash = sig.prehashed ? &hash : nullptr;
  ORLIX_TRY(fetch(s, release, d));
  // Finished means that all bytes have arrived; the signature check and the rename can still fail
  // after it.
  if (progress) progress(Event::Finished, 0);
  // The data goes to disk before the rename, so that a crash cannot leave the image's name on a
  // file with missing contents.
  if (::fsync(d.fd) != 0)
    return fail(fmt::format("The update could not be stored: {}", std::strerror(errno)));
  if (sig.prehashed) {
    std::string h(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&hash, reinterpret_cast<unsigned char*>(h.data()), h.size());
    ORLIX_TRY(check_data(sig, h));
  } else {
    // received counts the bytes written to the partial file, so it is the length to map.
    ORLIX_TRY(check_legacy(sig, d.fd, d.received));
  }
  if (auto done = replacement->finish(); !done)
    return fail(fmt::format("The update could not be stored: {}", done.error()));
  // The existing image is untouched up to this point; each earlier failure returns before the
  // rename.
  if (auto renamed = replacement->rename_over(); !renamed)
    return fail(fmt::format("The update could not be installed: {}", renamed.error()));
  return {};
}

}  // namespace webshell::updater
